// The web view side: asset scheme, navigation lock-down, page-load hook and
// the page-command endpoint.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "framework/internal/app_core.h"

namespace brindlex::framework::internal {

namespace {

// kIpcScript spells the same name out in messageHandlers.brindlex, and the signal detail in
// CreateWebView is built from this constant. All must agree, or page messages reach no handler.
constexpr const char* kMessageHandler = "brindlex";

// The framework's page-side interface, installed before any other script of
// the page. It keeps its own copies of what it needs, so a page that replaces
// JSON or postMessage afterwards cannot redirect page commands. Page messages
// are posted as JSON strings: objects crossing the process boundary lose
// their key order.
constexpr const char* kIpcScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.brindlex;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify, parse = JSON.parse;
  const callbacks = new Map();
  let nextCallback = 1;
  function transformCallback(fn, once) {
    const id = nextCallback++;
    callbacks.set(id, { fn, once: !!once });
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  function runCallback(id, data) {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.fn(data);
  }
  async function invoke(cmd, payload) {
    const reply = await post(stringify({ cmd, payload: payload === undefined ? {} : payload }));
    const answer = parse(reply);
    if (Object.prototype.hasOwnProperty.call(answer, 'err')) throw answer.err;
    return answer.ok;
  }
  class Channel {
    #next = 0;
    #held = new Map();
    constructor(onmessage) {
      this.onmessage = onmessage || (() => {});
      this.id = transformCallback(({ index, message }) => {
        this.#held.set(index, message);
        while (this.#held.has(this.#next)) {
          const m = this.#held.get(this.#next);
          this.#held.delete(this.#next);
          this.#next++;
          this.onmessage(m);
        }
      });
    }
    toJSON() { return '__CHANNEL__:' + this.id; }
  }
  async function listen(event, handler) {
    const cb = transformCallback(handler);
    const eventId = await invoke('plugin:event|listen', { event, handler: cb });
    return () => {
      unregisterCallback(cb);
      return invoke('plugin:event|unlisten', { event, eventId });
    };
  }
  function emit(event, payload) { return invoke('plugin:event|emit', { event, payload }); }
  Object.defineProperty(globalThis, '__BRINDLEX_IPC__', {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback, runCallback, Channel, listen, emit }),
  });
})();)JS";

// Both fields stay empty when the text does not parse, which IsAppOrigin then treats as foreign.
struct ParsedUri {
  std::string scheme;
  std::string host;
};

// The view need not end in a null byte, so it is copied before GLib reads it. The scheme is
// lowered for the exact comparison in IsAppOrigin; the host is kept as parsed.
ParsedUri ParseUri(std::string_view uri) {
  ParsedUri out;
  std::string text(uri);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return out;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  if (scheme) out.scheme = scheme;
  for (auto& c : out.scheme) c = g_ascii_tolower(c);
  if (host) out.host = host;
  g_uri_unref(parsed);
  return out;
}

bool IsAppOrigin(const AppCore& core, std::string_view uri) {
  ParsedUri p = ParseUri(uri);
  return !core.context.scheme.empty() && p.scheme == core.context.scheme && p.host == "localhost";
}

// Navigations a frame may make: the application's pages, blobs it made and
// empty documents. A navigation decision cannot tell the main frame from an
// iframe, so the rule is by URL for all frames.
bool AllowsNavigation(const AppCore& core, std::string_view uri) {
  if (uri == "about:blank" || uri == "about:srcdoc") return true;
  if (uri.starts_with("blob:")) return IsAppOrigin(core, uri.substr(5));
  return IsAppOrigin(core, uri);
}

bool HasGpuRenderNode() {
  // The static result is worked out on the first call and kept for the process, so a device that
  // appears later is not noticed.
  static const bool found = [] {
    GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
    if (dir == nullptr) return false;
    bool any = false;
    while (const char* name = g_dir_read_name(dir)) {
      if (!g_str_has_prefix(name, "renderD")) continue;
      std::string path = std::string("/dev/dri/") + name;
      // Opening the node, not just listing it, matters: it can exist while this process lacks
      // permission to use it. The first one that opens settles the answer.
      int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd >= 0) {
        close(fd);
        any = true;
        break;
      }
    }
    g_dir_close(dir);
    return any;
  }();
  return found;
}

// Ends the request with a load error. WebKit does not take the GError over, so it is freed here.
void FinishWithError(WebKitURISchemeRequest* request, const std::string& text) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Answers one asset request. A foreign URI, an absent asset source and a failed Serve all end as
// load errors; anything Serve returns, whatever its status, goes out as a normal response. The
// core arrives as a raw pointer from RegisterAssetScheme and must outlive the web context.
void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  Guard("asset scheme", [&] {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (uri == nullptr || !IsAppOrigin(*core, uri)) {
      FinishWithError(request, "not found");
      return;
    }
    if (!core->context.assets) {
      FinishWithError(request, "not found");
      return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    Result<AssetResponse> served = core->context.assets->Serve(path ? path : "/");
    if (!served) {
      FinishWithError(request, served.error().text());
      return;
    }
    // The body moves to the heap so that the GBytes can point into it without copying. The free
    // function deletes the string when the last reference to the bytes goes, which may be long
    // after this callback returns.
    auto* body = new std::string(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(served->status), nullptr);
    if (!served->content_type.empty()) {
      webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Appending keeps repeated names as separate headers, where replacing would leave just the
    // last.
    for (const auto& [name, value] : served->headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    // With headers of its own the response shows the page only those, so the
    // media type goes among them too.
    if (!served->content_type.empty() && soup_message_headers_get_one(headers, "Content-Type") == nullptr) {
      soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These drop only the references made here. The request holds the response, the response the
    // stream and the stream the bytes, so the body stays alive until WebKit has read it.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  });
}

// TRUE tells WebKit that the decision has been made here; FALSE leaves it to the default handling.
// So only refusals return TRUE, and permitted navigations as well as response decisions fall
// through.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  auto* w = static_cast<WindowShared*>(data);
  gboolean handled = FALSE;
  Guard("navigation policy", [&] {
    // Refused without looking at the URI: even the application's own pages get no second window
    // this way.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      handled = TRUE;
      return;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (uri == nullptr || !AllowsNavigation(*w->core, uri)) {
      webkit_policy_decision_ignore(decision);
      handled = TRUE;
    }
  });
  return handled;
}

// window.open and friends: no new web view is ever made.
GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// WebKit reports started, then committed, then finished. The commit resets the per-document state,
// while started and finished go to the page-load hook if there is one.
void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data) {
  auto* w = static_cast<WindowShared*>(data);
  Guard("page load", [&] {
    const char* uri = webkit_web_view_get_uri(view);
    std::string url = uri ? uri : "";
    // The reset waits for the commit because the old document is still in place when a load
    // starts, and a load that fails before committing must leave its listeners alone.
    if (load_event == WEBKIT_LOAD_COMMITTED) {
      // A new document: the old page's callbacks are gone with it.
      w->committed_uri = url;
      w->document.fetch_add(1);
      w->listeners.clear();
      return;
    }
    if (load_event != WEBKIT_LOAD_STARTED && load_event != WEBKIT_LOAD_FINISHED) return;
    AppCore& core = *w->core;
    if (!core.page_load) return;
    // The signal carries a raw pointer, but Window needs shared ownership. When the last owner has
    // gone, the event is dropped.
    std::shared_ptr<WindowShared> self = w->self.lock();
    if (!self) return;
    PageLoadEvent event{load_event == WEBKIT_LOAD_STARTED ? PageLoadEvent::Kind::kStarted
                                                          : PageLoadEvent::Kind::kFinished,
                        url};
    core.page_load(Window(self), event);
  });
}

gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                         gpointer data) {
  auto* w = static_cast<WindowShared*>(data);
  Guard("page message", [&] {
    std::shared_ptr<WindowShared> self = w->self.lock();
    // The reply may be answered after this handler returns, so it needs a reference of its own.
    // This function gives that reference back only on the early exit below; otherwise it stays
    // with the dispatched message.
    webkit_script_message_reply_ref(reply);
    if (!self) {
      webkit_script_message_reply_return_error_message(reply, "window is gone");
      webkit_script_message_reply_unref(reply);
      return;
    }
    DispatchPageMessage(*w->core, self, value, reply);
  });
  // TRUE tells WebKit that the reply is being handled, even if the answer comes later.
  return TRUE;
}

}  // namespace

// Applies the same origin rule as navigation, and keeps the full URI beside the verdict.
CommandOrigin OriginOf(const AppCore& core, std::string_view uri) {
  return CommandOrigin{IsAppOrigin(core, uri), std::string(uri)};
}

// Creates the web context that CreateWebView hands to its views, so it has to run before the first
// view is made. Website data and cache go to separate directories under the application's own.
void RegisterAssetScheme(AppCore& core) {
  std::string data = core.data_dir + "/webkitgtk";
  std::string cache = core.cache_dir + "/webkitgtk";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  core.web_context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(core.web_context, core.context.scheme.c_str(), OnSchemeRequest, &core,
                                         nullptr);
  // Secure and CORS-enabled, never local: a local scheme breaks module scripts.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, core.context.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, core.context.scheme.c_str());
}

// Builds a view with its scripts, settings and handlers. The handlers receive w as a raw pointer,
// so w must outlive the view or the signals must be disconnected first. The returned widget
// carries a floating reference, which the container it is added to takes over.
WebKitWebView* CreateWebView(AppCore& core, WindowShared& w, const std::string& init_script) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kMessageHandler, nullptr);
  std::string signal = std::string("script-message-with-reply-received::") + kMessageHandler;
  g_signal_connect(ucm, signal.c_str(), G_CALLBACK(OnScriptMessage), &w);
  // The null entry stands for kIpcScript. It comes first because scripts run in the order they are
  // added, so init_script can already use the interface.
  for (const std::string* source : {static_cast<const std::string*>(nullptr), &init_script}) {
    const char* text = source ? source->c_str() : kIpcScript;
    if (source && source->empty()) continue;
    // Injection is limited to the top frame, so iframes do not get the interface, and happens at
    // document start, ahead of the page's own scripts.
    WebKitUserScript* script =
        webkit_user_script_new(text, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                               nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Without a GPU render node the accelerated (DMA-BUF) renderer shows
  // nothing at all: script runs but no frame reaches the window.
  if (!HasGpuRenderNode()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif

  // The context and the content manager can be set only during construction, hence g_object_new
  // with properties.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core.web_context,
                                            "user-content-manager", ucm, "settings", settings, nullptr));
  // The view holds its own references by now, so the local ones can go.
  g_object_unref(settings);
  g_object_unref(ucm);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), &w);
  g_signal_connect(view, "create", G_CALLBACK(OnCreate), &w);
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), &w);
  return view;
}

// Fire and forget: with no callback, neither the result nor a script error comes back. The null
// world name selects the page's own script world, where __BRINDLEX_IPC__ is defined. Without a
// view the script is dropped, not queued.
void EvaluateInPage(WindowShared& w, const std::string& script) {
  if (w.view == nullptr) return;
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

}  // namespace brindlex::framework::internal
