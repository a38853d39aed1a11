/* An independent ICE peer for interop tests, on libnice: one UDP component
 * that echoes every datagram it receives, the controlled side unless told
 * otherwise (two of them, one controlling, make a libnice pair).
 *
 *   nice_peer ADDRESS [--no-remote-candidates] [--controlling]
 *
 * gathers host candidates on ADDRESS only, writes one JSON line to stdout
 *   {"ufrag":"...","pwd":"...","candidates":["<candidate line>",...]}
 * reads one such line from stdin (the other peer's), then reports
 *   {"state":"ready"} / {"state":"failed"}
 * and runs until stdin closes. With --no-remote-candidates it ignores the
 * peer's candidates and learns it from its checks (peer-reflexive). */
#include <json-glib/json-glib.h>
#include <nice/agent.h>
#include <stdio.h>
#include <string.h>

/* Shared by main and the libnice and GLib callbacks. These all run on the one thread that drives
   this loop, so nothing here is locked. */
static GMainLoop *loop;
static NiceAgent *agent;
static guint stream_id;
static gboolean use_remote_candidates = TRUE;
static gboolean controlling = FALSE;

/* Prints what builder holds as one line and leaves the builder to the caller. The generator keeps
   its own copy of the root, so both are released here. */
static void write_json(JsonBuilder *builder) {
  JsonGenerator *gen = json_generator_new();
  JsonNode *root = json_builder_get_root(builder);
  json_generator_set_root(gen, root);
  gchar *text = json_generator_to_data(gen, NULL);
  printf("%s\n", text);
  /* On a pipe stdout is fully buffered; without the flush the other process would wait for a line
     that is still held here. */
  fflush(stdout);
  g_free(text);
  json_node_unref(root);
  g_object_unref(gen);
}

static void report_state(const char *state) {
  JsonBuilder *b = json_builder_new();
  json_builder_begin_object(b);
  json_builder_set_member_name(b, "state");
  json_builder_add_string_value(b, state);
  json_builder_end_object(b);
  write_json(b);
  g_object_unref(b);
}

/* Input after the description is read and thrown away; only the end of stdin matters. Returning
   FALSE removes the watch, TRUE keeps it. */
static gboolean on_stdin(GIOChannel *source, GIOCondition cond, gpointer data) {
  (void)data;
  gchar buf[4096];
  gsize n = 0;
  /* Pending input is read first even if the hang-up flag is set too; a hang-up or error without
     input counts as the end. */
  GIOStatus st = (cond & G_IO_IN) ? g_io_channel_read_chars(source, buf, sizeof buf, &n, NULL) : G_IO_STATUS_EOF;
  if (st == G_IO_STATUS_EOF || st == G_IO_STATUS_ERROR || (st == G_IO_STATUS_NORMAL && n == 0)) {
    g_main_loop_quit(loop);
    return FALSE;
  }
  return TRUE;
}

/* Blocks in getline until the other side's description arrives, and the main loop handles nothing
   else meanwhile. A missing or malformed line asks the loop to quit. */
static void read_remote(void) {
  char *line = NULL;
  size_t cap = 0;
  if (getline(&line, &cap, stdin) < 0) {
    fprintf(stderr, "no remote description\n");
    g_main_loop_quit(loop);
    return;
  }
  JsonParser *parser = json_parser_new();
  if (!json_parser_load_from_data(parser, line, -1, NULL)) {
    fprintf(stderr, "bad remote description: %s\n", line);
    g_main_loop_quit(loop);
    return;
  }
  JsonObject *obj = json_node_get_object(json_parser_get_root(parser));
  /* Needed even when the candidates are ignored, since the credentials are what the peer's
     connectivity checks are verified with. */
  nice_agent_set_remote_credentials(agent, stream_id, json_object_get_string_member(obj, "ufrag"),
                                    json_object_get_string_member(obj, "pwd"));
  GSList *remotes = NULL;
  JsonArray *cands = json_object_get_array_member(obj, "candidates");
  /* With --no-remote-candidates the loop body never runs, remotes stays NULL and no candidate is
     handed to the agent. */
  for (guint i = 0; use_remote_candidates && i < json_array_get_length(cands); i++) {
    /* The lines this program exchanges are bare, while the libnice parser expects the SDP
       attribute prefix. One that does not parse is reported on stderr and skipped, and the others
       still count. */
    gchar *sdp = g_strconcat("a=candidate:", json_array_get_string_element(cands, i), NULL);
    NiceCandidate *c = nice_agent_parse_remote_candidate_sdp(agent, stream_id, sdp);
    if (c) {
      remotes = g_slist_append(remotes, c);
    } else {
      fprintf(stderr, "unparsed candidate: %s\n", sdp);
    }
    g_free(sdp);
  }
  if (remotes) nice_agent_set_remote_candidates(agent, stream_id, 1, remotes);
  /* libnice copies the candidates it is given, so the list and its elements are still owned here. */
  g_slist_free_full(remotes, (GDestroyNotify)nice_candidate_free);
  /* obj, cands and the strings taken from them belong to the parser, so it is released only after
     their last use. */
  g_object_unref(parser);
  free(line);
  /* The watch starts only after the description has been read; otherwise on_stdin could swallow
     it. */
  GIOChannel *in = g_io_channel_unix_new(0);
  /* A NULL encoding makes the channel binary. With the default UTF-8, invalid bytes would give an
     error status, which on_stdin takes as the end. */
  g_io_channel_set_encoding(in, NULL, NULL);
  g_io_add_watch(in, G_IO_IN | G_IO_HUP | G_IO_ERR, on_stdin, NULL);
}

/* Writes the local description before it waits for the remote one, so two of these peers can be
   joined without both waiting for the other to begin. */
static void on_gathering_done(NiceAgent *a, guint stream, gpointer data) {
  (void)data;
  gchar *ufrag = NULL, *pwd = NULL;
  nice_agent_get_local_credentials(a, stream, &ufrag, &pwd);
  JsonBuilder *b = json_builder_new();
  json_builder_begin_object(b);
  json_builder_set_member_name(b, "ufrag");
  json_builder_add_string_value(b, ufrag);
  json_builder_set_member_name(b, "pwd");
  json_builder_add_string_value(b, pwd);
  json_builder_set_member_name(b, "candidates");
  json_builder_begin_array(b);
  GSList *locals = nice_agent_get_local_candidates(a, stream, 1);
  for (GSList *i = locals; i; i = i->next) {
    gchar *sdp = nice_agent_generate_local_candidate_sdp(a, i->data);
    const char *line = sdp;
    /* "a=candidate:1 1 UDP" first loses "a=" and then "candidate:", leaving "1 1 UDP". line points
       into sdp, so sdp is freed only after the builder has copied the text. */
    if (g_str_has_prefix(line, "a=")) line += 2;
    if (g_str_has_prefix(line, "candidate:")) line += strlen("candidate:");
    json_builder_add_string_value(b, line);
    g_free(sdp);
  }
  g_slist_free_full(locals, (GDestroyNotify)nice_candidate_free);
  json_builder_end_array(b);
  json_builder_end_object(b);
  write_json(b);
  g_object_unref(b);
  g_free(ufrag);
  g_free(pwd);
  read_remote();
}

/* Intermediate states are not reported. Each change to ready or failed writes its own line, so a
   reader may see more than one. */
static void on_state(NiceAgent *a, guint stream, guint component, guint state, gpointer data) {
  (void)a, (void)stream, (void)component, (void)data;
  if (state == NICE_COMPONENT_STATE_READY) report_state("ready");
  if (state == NICE_COMPONENT_STATE_FAILED) report_state("failed");
}

/* Echoes on the stream and component the datagram came from. The result of the send is ignored, so
   an echo that cannot be sent is simply lost, as with UDP. */
static void on_receive(NiceAgent *a, guint stream, guint component, guint len, gchar *buf, gpointer data) {
  (void)data;
  nice_agent_send(a, stream, component, len, buf);
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: nice_peer ADDRESS [--no-remote-candidates] [--controlling]\n");
    return 2;
  }
  for (int i = 2; i < argc; i++) {
    if (strcmp(argv[i], "--no-remote-candidates") == 0) {
      use_remote_candidates = FALSE;
    } else if (strcmp(argv[i], "--controlling") == 0) {
      controlling = TRUE;
    } else {
      fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  loop = g_main_loop_new(NULL, FALSE);
  agent = nice_agent_new(g_main_loop_get_context(loop), NICE_COMPATIBILITY_RFC5245);
  /* TCP candidates and UPnP port mapping are turned off, which leaves plain UDP candidates. */
  g_object_set(agent, "controlling-mode", controlling, "ice-tcp", FALSE, "upnp", FALSE, NULL);
  NiceAddress addr;
  nice_address_init(&addr);
  if (!nice_address_set_from_string(&addr, argv[1])) {
    fprintf(stderr, "bad address %s\n", argv[1]);
    return 2;
  }
  /* Once an address is added explicitly, libnice gathers on it alone instead of on every interface
     it finds. */
  nice_agent_add_local_address(agent, &addr);
  /* Both handlers are connected before gathering starts, so its completion cannot be missed. */
  g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(on_gathering_done), NULL);
  g_signal_connect(agent, "component-state-changed", G_CALLBACK(on_state), NULL);
  stream_id = nice_agent_add_stream(agent, 1);
  /* libnice reads the component's sockets through this context; unless it is attached,
     connectivity checks are not processed either, not just data. */
  nice_agent_attach_recv(agent, stream_id, 1, g_main_loop_get_context(loop), on_receive, NULL);
  if (!nice_agent_gather_candidates(agent, stream_id)) {
    fprintf(stderr, "gathering failed\n");
    return 1;
  }
  /* Returns after on_stdin or read_remote quits the loop. */
  g_main_loop_run(loop);
  g_object_unref(agent);
  g_main_loop_unref(loop);
  return 0;
}
