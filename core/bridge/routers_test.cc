/*
 * Sends whole JSON commands through the bridge and compares the replies, mostly as exact text, for
 * the peer, TURN probe, update, service bootstrap and log operations. RoutersTest starts each of
 * its cases with an initialised host on document 2, while the plain tests at the end meet a host
 * that they have not initialised. Table rows run in order against the same process state, so a row
 * may depend on what an earlier one stored. The update and bootstrap owners last as long as the
 * process, which makes their first initialise a turning point within a table.
 */
#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/bridge/internal/test_owners.h"
#include "core/nativep2p/turn_cache.h"
#include "core/versioninfo/versioninfo.h"

namespace brindlex::bridge {
namespace {

using testing::Call;
using testing::HostFixture;
using testing::Reply;

// The rows of a table form a sequence, not independent cases: moving one past an initialise, for
// example, changes the reply it should get.
struct RouterCase {
  const char* name;
  std::string command;
  std::string want;  // the whole reply
};

// A mismatch does not end the loop, so the later rows still run and report. When several rows
// fail, look at the first one, since the others may only follow from the state it left.
void RunRouterTable(const std::vector<RouterCase>& cases) {
  for (const RouterCase& c : cases) EXPECT_EQ(Call(c.command).text, c.want) << c.name;
}

// The text is inserted without JSON escaping, so it must hold no quote or backslash. Callers that
// expect a result beside the failure write the result member themselves and append this reply with
// substr(1), which drops its opening brace.
std::string RouterFailure(std::string_view code, std::string_view text) {
  return R"({"error_code":")" + std::string(code) + R"(","error_summary":"Desktop native operation: )" +
         std::string(text) + R"("})";
}

// Gives each peer and update test a running host with a current document. The epoch is 2 so that 1
// can serve as a stale one.
class RoutersTest : public HostFixture {
 protected:
  // The host has to be initialised before a document begins. Both checks are fatal, so a test body
  // does not run on a half-prepared host, where each of its replies would differ for the same
  // uninteresting reason.
  void SetUp() override {
    HostFixture::SetUp();
    ASSERT_FALSE(Initialize().Has("error_code"));
    ASSERT_EQ(Call(R"({"operation":"begin_document","document_epoch":2})").text, "{}");
  }
};

// Covers the peer operations first without a peer, then through the life of one peer: create, read
// its statistics, drain its events, close it, and find it gone.
TEST_F(RoutersTest, PeerOperations) {
  // The same failure is expected for an id that was never given out and, at the end of the test,
  // for one whose peer has been closed.
  const std::string no_peer =
      RouterFailure("desktop_native_failed", "native peer is closed or belongs to another document");
  // The two stale rows show that the epoch is checked before the operation's name, because even an
  // unknown name answers as superseded. With the right epoch, an unknown name fails on the missing
  // peer instead. Closing an unknown peer is no failure and answers zero counters, whereas polling
  // one fails. The probe without an account shows a result and a failure in one reply.
  RunRouterTable({
      {"capabilities", R"({"operation":"p2p_capabilities","document_epoch":2})",
       R"({"result":{"ice_phase_receiver_version":1,"ice_path_fact_version":1,"ice_phase_enabled":true}})"},
      {"capabilities with a stale epoch", R"({"operation":"p2p_capabilities","document_epoch":1})",
       RouterFailure("desktop_document_superseded", "Desktop document superseded")},
      {"unknown name with a stale epoch", R"({"operation":"p2p_nonsense","document_epoch":1})",
       RouterFailure("desktop_document_superseded", "Desktop document superseded")},
      {"close of an unknown peer", R"({"operation":"p2p_close","document_epoch":2,"peer_id":"12"})",
       R"({"result":{"received_frames":0,"polled_frames":0,"accepted_sends":0,"queued_events":0,"polls_received":0,"polls_returned":0}})"},
      {"poll of an unknown peer", R"({"operation":"p2p_poll","document_epoch":2,"peer_id":"12"})", no_peer},
      {"unknown name without a peer", R"({"operation":"p2p_nonsense","document_epoch":2})", no_peer},
      {"startup family", R"({"operation":"p2p_startup_family","document_epoch":2,"peer_config":{}})",
       R"({"result":4})"},
      {"forget preference", R"({"operation":"p2p_forget_preference","document_epoch":2})", "{}"},
      {"forget probe", R"({"operation":"p2p_turn_probe_forget","document_epoch":2,"turn_probe":{"account_id":"a"}})",
       "{}"},
      {"probe without nodes",
       R"({"operation":"p2p_turn_probe","document_epoch":2,"turn_probe":{"account_id":"a","online":true}})",
       R"({"result":{"summary":null,"provisional":false}})"},
      {"probe without an account answers its status beside the failure",
       R"({"operation":"p2p_turn_probe","document_epoch":2,"turn_probe":{"online":true}})",
       R"({"result":{"summary":null,"provisional":false},"error_code":"desktop_native_failed","error_summary":"Desktop native operation: native TURN probe is unavailable"})"},
  });
  // A created peer is found by the per-peer operations until it is closed.
  Reply create = Call(R"({"operation":"p2p_create","document_epoch":2,"peer_config":{}})");
  // Fatal, as are the checks down to the poll count: everything after them uses the id or the
  // observation, and would fail less clearly without them.
  ASSERT_FALSE(create.Has("error_code")) << create.text;
  const std::string id = create.String("result");
  ASSERT_FALSE(id.empty()) << create.text;
  // With the brace dropped by substr(1), the two parts read as one object: a null result followed
  // by the error members. A null result is thus written out, unlike an empty one, which is left
  // out of the reply.
  EXPECT_EQ(Call(R"({"operation":"p2p_stats","document_epoch":2,"peer_id":")" + id + R"("})").text,
            R"({"result":null,)" + RouterFailure("desktop_native_failed", "native selected transport unavailable").substr(1));
  // A new peer may have queued a diagnostic while it was made (a network
  // snapshot that was not read in time on a loaded machine). Those events
  // are polled first; "p2p_close" then answers the removed peer's counters
  // with nothing left unpolled.
  const Reply observed = Call(R"({"operation":"test_peer_observation"})");
  // Each Find can answer null, so the pointer is tested before the next step down, and a reply of
  // another shape fails the assertion with its text instead of crashing the test.
  const json::Value* peers = observed.doc.root().Find("result");
  peers = peers != nullptr ? peers->Find("peers") : nullptr;
  // Exactly one peer must exist, which is what makes the first item the peer created above.
  ASSERT_TRUE(peers != nullptr && peers->items().size() == 1u) << observed.text;
  const json::Value* queued = peers->items()[0].Find("queued_events");
  ASSERT_TRUE(queued != nullptr) << observed.text;
  const int polls = std::stoi(std::string(queued->number_text()));
  // Bounds the loop below, so an unexpectedly large count fails here with the observation printed.
  ASSERT_LE(polls, 32) << observed.text;
  // Polls exactly as often as events were counted. The number of polls is then known, and the
  // closing counters can be compared exactly although the number of queued events varies between
  // runs.
  for (int i = 0; i < polls; ++i) {
    const Reply event = Call(R"({"operation":"p2p_poll","document_epoch":2,"peer_id":")" + id + R"("})");
    EXPECT_EQ(event.ResultRaw("kind"), R"("diagnostic")") << event.text;
  }
  const std::string count = std::to_string(polls);
  // Both poll counters must equal the number of polls made. With one queued diagnostic the reply
  // has "polls_received":1, "polls_returned":1 and "queued_events":0; with none, all three are 0.
  EXPECT_EQ(Call(R"({"operation":"p2p_close","document_epoch":2,"peer_id":")" + id + R"("})").text,
            R"({"result":{"received_frames":0,"polled_frames":0,"accepted_sends":0,"queued_events":0,"polls_received":)" +
                count + R"(,"polls_returned":)" + count + "}}");
  EXPECT_EQ(Call(R"({"operation":"p2p_stats","document_epoch":2,"peer_id":")" + id + R"("})").text, no_peer);
}

// A "p2p_turn_probe" command of document 2 for the account with the nodes
// (a JSON array) and online false, so nothing is measured.
std::string TurnProbe(std::string_view account, std::string_view nodes) {
  // Both arguments go in unescaped: the account must be plain text, and nodes must already be
  // valid JSON with its brackets.
  return R"({"operation":"p2p_turn_probe","document_epoch":2,"turn_probe":{"account_id":")" + std::string(account) +
         R"(","nodes":)" + std::string(nodes) + R"(,"online":false}})";
}

// Each rejected list differs from an accepted one in a single respect, so the expected failure can
// have only that cause. The failures still carry the probe's status as their result.
TEST_F(RoutersTest, TurnProbeNodeChecks) {
  const std::string key(32, 'a');
  // Only the key varies between nodes. The address stays the same, which also shows that the
  // address does not cause the rejections, since the last row accepts it.
  auto node = [](const std::string& server_key) {
    return R"({"server_key":")" + server_key + R"(","urls":["turn:t.example"]})";
  };
  std::string nine;
  // Builds nine different keys of full length, 31 letters and one digit from 0 to 8, so that
  // neither a repeated nor a malformed key can be what is refused. The first node gets no comma
  // before it.
  for (int i = 0; i < 9; ++i) nine += std::string(i ? "," : "") + node(std::string(31, 'a') + std::to_string(i));
  const std::string invalid = RouterFailure("desktop_native_failed", "invalid independent TURN node");
  // A valid node that has not been measured has nothing to summarise, hence the null summary in a
  // reply without a failure.
  const std::string ok = R"({"result":{"summary":null,"provisional":false}})";
  RunRouterTable({
      {"nine nodes", TurnProbe("a", "[" + nine + "]"),
       R"({"result":{"summary":null,"provisional":false},"error_code":"desktop_native_failed","error_summary":"Desktop native operation: too many native TURN probe nodes"})"},
      {"upper-case key", TurnProbe("a", "[" + node(std::string(32, 'A')) + "]"),
       R"({"result":{"summary":null,"provisional":false},)" + invalid.substr(1)},
      {"31-digit key", TurnProbe("a", "[" + node(std::string(31, 'a')) + "]"),
       R"({"result":{"summary":null,"provisional":false},)" + invalid.substr(1)},
      {"repeated key", TurnProbe("a", "[" + node(key) + "," + node(key) + "]"),
       R"({"result":{"summary":null,"provisional":false},)" + invalid.substr(1)},
      {"one valid node", TurnProbe("a", "[" + node(key) + "]"), ok},
  });
}

// Follows the remembered round-trip times of two accounts through switching, forgetting and a
// change of document. Cache files written by the test take the place of measurements, and distinct
// times (11, 22, 33, 44) tell which version of which file an answer came from.
TEST_F(RoutersTest, TurnProbeAccountsReopenFromTheirCacheFiles) {
  std::string cloud;
  {
    // The lock covers only this copy. It is released before the first command is sent, since
    // commands may take the host lock themselves and it cannot be taken twice by one thread.
    std::lock_guard<std::mutex> lock(Host().mu);
    // The cache path is computed from the cloud address as well as the account, so the test has to
    // use the host's own value to write the file that the probe will read.
    cloud = Host().config.cloud.base_url;
  }
  const std::string key(32, 'a');
  // The key matches the one that remember stores, so the cached entry belongs to the node being
  // asked about.
  const std::string nodes = R"([{"server_key":")" + key + R"(","urls":["turn:t.example"]}])";
  auto cache_of = [&](const std::string& account) {
    return nativep2p::turnCachePath(home_, "desktop", {account, cloud, "desktop"});
  };
  // Writes a cache file with one entry measured five seconds ago, without failures or a cooldown,
  // so that nothing but its absence should keep it from being reported. A failed write ends only
  // this lambda, not the test, and would show up again in the next rtt_of.
  auto remember = [&](const std::string& account, int64_t rtt) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_FALSE(nativep2p::writeTurnCache(cache_of(account),
                                           {{key, {.RTT = rtt, .Transport = "tcp", .Measured = now - 5,
                                                   .Failures = 0, .Cooldown = 0}}}));
  };
  // Asks for the account's summary and returns the first node's time, or -1 when there is none.
  // The call itself has an effect: it makes the account the current one and opens its measurer,
  // which reads the file at that moment.
  auto rtt_of = [&](const std::string& account) -> int64_t {
    Reply reply = Call(TurnProbe(account, nodes));
    EXPECT_FALSE(reply.Has("error_code")) << reply.text;
    Result<json::Document> summary = json::Document::Parse(reply.ResultRaw("summary"));
    // A summary of null parses well but is no array, so it gives -1 like an empty array does. Only
    // then is it valid to look at the first item.
    if (!summary || summary->root().kind() != json::Kind::kArray || summary->root().items().empty()) return int64_t{-1};
    return std::stoll(std::string(summary->root().items()[0].Find("rtt_ms")->number_text()));
  };
  // An empty path would make the file checks below meaningless, so it is ruled out before the
  // first write.
  ASSERT_FALSE(cache_of("A").empty());
  remember("A", 11);
  remember("B", 22);
  EXPECT_EQ(rtt_of("A"), 11);
  EXPECT_EQ(rtt_of("B"), 22);
  // A's measurer was closed when B came; A's file is read again on return.
  remember("A", 33);
  EXPECT_EQ(rtt_of("A"), 33);

  // Forgetting another account removes its file; forgetting the current one
  // drops its measurer and its file.
  EXPECT_EQ(Call(R"({"operation":"p2p_turn_probe_forget","document_epoch":2,"turn_probe":{"account_id":"B"}})").text,
            "{}");
  EXPECT_FALSE(std::filesystem::exists(cache_of("B")));
  EXPECT_EQ(Call(R"({"operation":"p2p_turn_probe_forget","document_epoch":2,"turn_probe":{"account_id":"A"}})").text,
            "{}");
  EXPECT_FALSE(std::filesystem::exists(cache_of("A")));
  // With both the measurer and the file gone nothing is remembered. This call also opens a new
  // measurer for A, one that found no file, and the check after the next write relies on that.
  EXPECT_EQ(rtt_of("A"), -1);

  // The next document's peer owner serves the same account from the file.
  remember("A", 44);
  EXPECT_EQ(rtt_of("A"), -1);  // the open measurer read the file before it was written
  ASSERT_EQ(Call(R"({"operation":"begin_document","document_epoch":3})").text, "{}");
  // Written out because TurnProbe always names document 2, which is superseded by now.
  Reply next = Call(R"({"operation":"p2p_turn_probe","document_epoch":3,"turn_probe":{"account_id":"A","nodes":)" +
                    nodes + R"(}})");
  // Looks for the one member that matters, because the rest of the summary is not fixed by this
  // test.
  EXPECT_NE(next.ResultRaw("summary").find(R"("rtt_ms":44)"), std::string::npos) << next.text;
}

// The table walks through the life of the update owner. Before the initialise, an action is
// refused as outside the packaged application; the initialise then meets the unavailable failure
// and stores it; from there on every action repeats that failure, even one with an unknown name,
// and a second initialise is refused.
TEST_F(RoutersTest, UpdateOperationsWithoutAPackagedApplication) {
  // Taken from the same normalised stamp that the router reports, so the expected status holds for
  // whatever build the test is compiled into.
  const versioninfo::Info info = versioninfo::Stamped().Normalized();
  const std::string outside = RouterFailure("desktop_native_failed", "Desktop self-update is unavailable outside its packaged app");
  const std::string unavailable =
      "Desktop self-update is unavailable for this installation Desktop self-update requires its App bundle";
  // The status row sends null, which decodes to an empty input, whereas a missing member fails as
  // empty JSON. The malformed row comes before the initialise and still gets the decoding error,
  // since the input is decoded before the owner is looked at.
  RunRouterTable({
      {"status", R"({"operation":"update_status","update":null})",
       R"({"result":{"phase":"idle","current":{"tag":")" + info.tag + R"(","commit":")" + info.commit +
           R"(","build_time":")" + info.build_time + R"("},"revision":0}})"},
      {"action without an update member", R"({"operation":"update_cancel"})",
       RouterFailure("desktop_native_failed", "unexpected end of JSON input")},
      {"action before initialising", R"({"operation":"update_cancel","update":{}})", outside},
      {"malformed update member", R"({"operation":"update_check","update":{"policy":{"bucket":"x"}}})",
       RouterFailure("desktop_native_failed", "json: cannot decode string into updateInput.policy.bucket of type int64")},
      {"initialise", R"({"operation":"update_initialize","update":{"app_path":"/opt/Brindlex","config_path":"x"}})",
       R"({"result":{"available":false,"error_summary":"Desktop native operation: )" + unavailable + R"("}})"},
      {"action after unavailable", R"({"operation":"update_check","update":{}})",
       RouterFailure("desktop_native_failed", unavailable)},
      {"unknown action without a manager", R"({"operation":"update_nonsense","update":{}})",
       RouterFailure("desktop_native_failed", unavailable)},
      {"second initialise", R"({"operation":"update_initialize","update":{}})",
       RouterFailure("desktop_native_failed", "Desktop update owner already initialized")},
  });
}

// Uses no fixture because it needs a host without a configuration. It also needs a process in
// which no initialise has stored an outcome yet, since the update owner is never cleared.
TEST(UpdateRouterTest, InitializeWithAConfigurationPathNeedsAnInitialisedHost) {
  // A configuration path in the command is not enough: the updater takes the host's own path, and
  // that is still empty here.
  EXPECT_EQ(Call(R"({"operation":"update_initialize","update":{"config_path":"/x/desktop.toml"}})").text,
            RouterFailure("desktop_native_failed", "Desktop configuration must initialize before its updater"));
  // Nothing was stored, so a later initialise is not refused as a second one:
  // an installation directory that does not exist fails again, storing
  // nothing either, and a bundle of another name answers "available": false.
  EXPECT_EQ(Call(R"({"operation":"update_initialize","update":{"app_path":"/nonexistent/Brindlex Desktop.app"}})")
                .text,
            RouterFailure("desktop_native_failed", "Desktop client update: lstat /nonexistent: No such file or directory"));
  // Unlike the two failures before it, this answer is stored, so any later initialise in the same
  // process is refused.
  EXPECT_EQ(Call(R"({"operation":"update_initialize","update":{"app_path":"/opt/Brindlex"}})").text,
            R"({"result":{"available":false,"error_summary":"Desktop native operation: Desktop self-update is unavailable for this installation Desktop self-update requires its App bundle"}})");
}

// The rows before the initialise get fixed statuses at revision 0: skipped for start and dismiss,
// idle for status. Afterwards a manager answers, and its revision shows the changes: 0 when new, 1
// after the skipped start, 2 after the dismissal.
TEST(ServiceBootstrapRouterTest, WithoutAndWithAManager) {
  // The dismissal's state file goes to a folder of the test's own.
  char state_dir[] = "/tmp/bootstrap-router-XXXXXX";
  // mkdtemp replaces the six X characters in place, so the name must be a writable array, and it
  // is complete only after this call.
  ASSERT_NE(::mkdtemp(state_dir), nullptr);
  // Cancel succeeds with nothing to cancel. The malformed row sends a number where a bool is
  // needed and is refused before its operation name is considered.
  RunRouterTable({
      {"start without a manager", R"({"operation":"service_bootstrap_start"})",
       R"({"result":{"phase":"skipped","progress":0,"revision":0}})"},
      {"status without a manager", R"({"operation":"service_bootstrap_status","service_bootstrap":null})",
       R"({"result":{"phase":"idle","progress":0,"revision":0}})"},
      {"dismiss without a manager", R"({"operation":"service_bootstrap_dismiss"})",
       R"({"result":{"phase":"skipped","progress":0,"revision":0}})"},
      {"cancel", R"({"operation":"service_bootstrap_cancel"})", "{}"},
      {"unknown", R"({"operation":"service_bootstrap_nonsense"})",
       RouterFailure("desktop_native_failed", "unsupported Desktop service bootstrap action")},
      {"malformed", R"({"operation":"service_bootstrap_start","service_bootstrap":{"retry":1}})",
       RouterFailure("desktop_native_failed",
               "json: cannot decode number into serviceBootstrapInput.retry of type bool")},
      {"initialise",
       R"({"operation":"service_bootstrap_initialize","service_bootstrap":{"policy":{"desktop_feed":"f","state_dir":")" +
           std::string(state_dir) + R"("}}})",
       R"({"result":{"phase":"idle","progress":0,"revision":0}})"},
      {"start skips", R"({"operation":"service_bootstrap_start"})",
       R"({"result":{"phase":"skipped","progress":0,"revision":1}})"},
      {"dismiss raises the revision", R"({"operation":"service_bootstrap_dismiss"})",
       R"({"result":{"phase":"skipped","progress":0,"revision":2}})"},
  });
  // Removed only after the table has run, since its last row is the dismissal that writes into the
  // folder.
  std::filesystem::remove_all(state_dir);
}

// Joins the records with commas but without brackets, which the caller adds: a count of 3 gives
// {},{},{}. The first record is written unconditionally, so the count should be at least 1.
std::string ManyEmptyRecords(int count) {
  std::string records = "{}";
  for (int i = 1; i < count; ++i) records += ",{}";
  return records;
}

// No host is initialised, so there is no log owner, and each operation shows its own answer to
// that. Input checks come first: the wrong source, the non-object record, the 33 records and the
// 4501 ms budget are refused for what they are. In the wrong-source row the second key differs
// from the first only in case, yet it counts as the component. The flush without an owner reports
// a closed log with zero counts.
TEST(LogOperationsTest, WithoutALogOwner) {
  RunRouterTable({
      {"native_log", R"({"operation":"native_log","text":"window_hidden"})",
       RouterFailure("desktop_native_failed", "Desktop log owner is unavailable")},
      {"log_records", R"({"operation":"log_records","records":[{"component":"h5"}]})",
       RouterFailure("desktop_host_stopped", "Desktop native host has stopped")},
      {"log_records of the wrong source", R"({"operation":"log_records","records":[{"component":"h5","COMPONENT":"desktop"}]})",
       RouterFailure("desktop_native_failed", "Desktop frontend log source must be h5")},
      {"native record that is not an object", R"({"operation":"native_log_records","records":[7]})",
       RouterFailure("desktop_native_failed",
               "decode Desktop source identity: json: cannot decode number into record of type object")},
      {"too many records", R"({"operation":"native_log_records","records":[)" + ManyEmptyRecords(33) + "]}",
       RouterFailure("desktop_native_failed", "Desktop log batch exceeds record limit")},
      {"emergency_flush", R"({"operation":"emergency_flush"})", R"({"result":{"accepted":0,"closed":true,"written":0}})"},
      {"emergency_flush over budget", R"({"operation":"emergency_flush","shutdown_budget_ms":4501})",
       RouterFailure("desktop_native_failed", "invalid native emergency drain budget")},
      {"start_logging before initialize", R"({"operation":"start_logging"})",
       RouterFailure("desktop_native_failed", "Desktop log owner cannot start in current lifecycle")},
  });
}

}  // namespace
}  // namespace brindlex::bridge
