// Native peers as the page drives them: every command through DesktopCall,
// the core in network namespace "a", a libwebrtc answerer (@roamhq/wrtc under
// Node, echoing every frame) in "b". Skipped without namespaces (root) or
// without node and npm.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/base/encoding.h"
#include "tests/peer/peer_session.h"

namespace brindlex {
namespace {

using namespace peer_testing;
using namespace std::chrono_literals;

class PeerBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string skip = host_.Start(/*node=*/true, /*logging=*/true);
    if (!skip.empty()) GTEST_SKIP() << skip;
  }

  // A created, connected peer whose channel is open.
  std::unique_ptr<PeerSession> Connected() {
    auto s = std::make_unique<PeerSession>(host_);
    EXPECT_TRUE(s->StartNode());
    Json created = s->Create();
    EXPECT_FALSE(created.contains("error_code")) << created;
    Json remote = s->Connect();
    EXPECT_FALSE(remote.contains("error_code")) << remote;
    EXPECT_TRUE(s->WaitForKind("open")) << Json(s->events.Values()).dump();
    return s;
  }

  PeerHost host_;
};

Json Text(const std::string& text) { return {{"text", text}}; }
Json Binary(const std::string& bytes) { return {{"data", encoding::Base64Encode(bytes)}, {"binary", true}}; }

TEST_F(PeerBridgeTest, FullExchangeCarriesTextAndBinaryFramesAndCounters) {
  PeerSession s(host_);
  ASSERT_TRUE(s.StartNode());
  ASSERT_FALSE(s.Create({{"observation_context", {{"trace_id", "not-a-uuid"}}}}).contains("error_code"));
  EXPECT_EQ(Summary(s.Do("p2p_stats")), "Desktop native operation: native selected transport unavailable");
  EXPECT_EQ(Summary(s.Do("p2p_send", Text("early"))), "Desktop native operation: native data channel is not open");
  EXPECT_EQ(Summary(s.Do("p2p_channel", {{"label", "other"}})),
            "Desktop native operation: unsupported native channel label");

  Json remote = s.Connect();
  ASSERT_FALSE(remote.contains("error_code")) << remote;
  EXPECT_EQ(remote["result"], Json({{"enabled", false}, {"description", nullptr}}));
  ASSERT_TRUE(s.WaitForKind("open")) << Json(s.events.Values()).dump();
  EXPECT_EQ(Summary(s.Do("p2p_channel", {{"label", "brindlex"}})),
            "Desktop native operation: native channel already created or closed");

  // Data may flow over a valid pair before the agent nominates it; until
  // then the answer is "native selected pair unavailable".
  Json stats;
  ASSERT_TRUE(webrtc::testing::PollUntil([&] {
    stats = s.Do("p2p_stats");
    if (stats.contains("error_code")) {
      EXPECT_EQ(Summary(stats), "Desktop native operation: native selected pair unavailable");
      return false;
    }
    return true;
  }, 20s)) << stats;
  EXPECT_EQ(stats["result"]["native-transport"]["selectedCandidatePairId"], "native-pair");
  EXPECT_EQ(stats["result"]["native-pair"]["selected"], true);
  EXPECT_EQ(stats["result"]["native-local"]["candidateType"], "host");
  // Either family may win the pair; the addresses are a's and b's.
  const std::string local = stats["result"]["native-local"]["address"];
  const std::string remote_address = stats["result"]["native-remote"]["address"];
  EXPECT_TRUE(local == "10.77.1.2" || local == "fd77:1::2") << local;
  EXPECT_TRUE(remote_address == "10.77.2.2" || remote_address == "fd77:2::2") << remote_address;
  EXPECT_FALSE(stats["result"]["native-local"].contains("url"));

  // Each frame comes back from the echo as a "message" event; empty frames
  // carry neither text nor data. One frame at a time: libwebrtc under load
  // may send a channel's first messages back out of order.
  const std::string full(65536, '\x5a');
  const struct {
    Json send;
    Json event;
  } frames[] = {
      {Text("hello"), {{"kind", "message"}, {"text", "hello"}}},
      {Text(""), {{"kind", "message"}}},
      {Binary(std::string("\0\1\2", 3)), {{"kind", "message"}, {"data", "AAEC"}, {"binary", true}}},
      {Binary(""), {{"kind", "message"}, {"binary", true}}},
      {Binary(full), {{"kind", "message"}, {"data", encoding::Base64Encode(full)}, {"binary", true}}},
  };
  uint64_t sequence = 0;
  for (size_t i = 0; i < std::size(frames); ++i) {
    Json sent = s.Do("p2p_send", frames[i].send);
    ASSERT_TRUE(sent.contains("result") && !sent.contains("error_code")) << sent;
    EXPECT_GT(sent["result"]["sequence"].get<uint64_t>(), sequence);
    sequence = sent["result"]["sequence"];
    ASSERT_TRUE(s.WaitForMessages(i + 1, 20s)) << i;
    const std::vector<Json> messages = s.Messages();
    ASSERT_EQ(messages.size(), i + 1);
    EXPECT_EQ(messages[i], frames[i].event) << i;
  }

  // Refusals: nothing is sent, counted or applied.
  const struct {
    const char* name;
    std::string operation;
    Json fields;
    std::string want;
  } refusals[] = {
      {"frame one byte over", "p2p_send", Binary(full + "x"), "native outbound frame exceeds budget"},
      {"base64 text one character over", "p2p_send", {{"data", std::string(87385, 'A')}, {"binary", true}},
       "native outbound frame exceeds budget"},
      {"description one byte over", "p2p_remote",
       {{"description", {{"type", "answer"}, {"sdp", std::string(65537, 'v')}}}},
       "native SDP exceeds signaling budget"},
      {"candidate one byte over", "p2p_candidate",
       {{"candidate", {{"candidate", std::string(4097, 'c')}, {"sdpMid", "0"}}}},
       "native candidate exceeds signaling budget"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(Summary(s.Do(r.operation, r.fields)), "Desktop native operation: " + r.want) << r.name;
  }
  // 4,096 bytes pass the budget and reach the stack, which refuses the text.
  const std::string at_limit = Summary(s.Do("p2p_candidate", {{"candidate", {{"candidate", std::string(4096, 'c')}}}}));
  EXPECT_NE(at_limit, "");
  EXPECT_EQ(at_limit.find("signaling budget"), std::string::npos) << at_limit;

  // The peer still works after the refusals.
  ASSERT_FALSE(s.Do("p2p_send", Text("after")).contains("error_code"));
  ASSERT_TRUE(s.WaitForMessages(std::size(frames) + 1, 20s));
  // Most often the next poll is already waiting when the close comes.
  (void)webrtc::testing::PollUntil([&] { return s.Polling(); }, 2s);
  std::this_thread::sleep_for(50ms);

  Json closed = s.Close();
  ASSERT_TRUE(closed.contains("result")) << closed;
  const Json& o = closed["result"];
  EXPECT_EQ(o["received_frames"], std::size(frames) + 1);
  EXPECT_EQ(o["accepted_sends"], std::size(frames) + 1);
  EXPECT_EQ(o["polled_frames"], std::size(frames) + 1);
  EXPECT_GE(o["polls_received"].get<uint64_t>(), std::size(frames) + 2);
  EXPECT_TRUE(o.contains("queued_events"));
  EXPECT_FALSE(o.contains("ice_phase_timeout_retry"));

  // A poll that was waiting learns of the close, without a failure; one
  // that comes after the close finds no peer. Which of the two happens is
  // the scheduler's choice.
  const auto after_close = [&] {
    return s.WaitForKind("closed", 0s) ||
           s.poll_failures.WaitFor([](const std::string& f) { return !f.starts_with("candidate: "); }, 0ms);
  };
  ASSERT_TRUE(webrtc::testing::PollUntil(after_close, 20s));
  if (s.WaitForKind("closed", 0s)) EXPECT_EQ(s.events.Values().back(), Json({{"kind", "closed"}}));
  // Before its open event no message was delivered.
  const std::vector<Json> all = s.events.Values();
  for (const Json& e : all) {
    if (e["kind"] == "open") break;
    EXPECT_NE(e["kind"], "message") << e;
  }
}

TEST_F(PeerBridgeTest, MungedFingerprintClosesWithASummaryAndNoOpen) {
  PeerSession s(host_);
  ASSERT_TRUE(s.StartNode());
  ASSERT_FALSE(s.Create().contains("error_code"));
  Json remote = s.Connect([](std::string& sdp) {
    const size_t at = sdp.find("a=fingerprint:sha-256 ");
    ASSERT_NE(at, std::string::npos);
    char& digit = sdp[at + std::string_view("a=fingerprint:sha-256 ").size()];
    digit = digit == '0' ? '1' : '0';
  });
  ASSERT_FALSE(remote.contains("error_code")) << remote;
  ASSERT_TRUE(s.WaitForKind("closed", 30s)) << Json(s.events.Values()).dump();
  const std::vector<Json> events = s.events.Values();
  const Json closed = events.back();
  EXPECT_EQ(closed["kind"], "closed");
  EXPECT_FALSE(closed.value("error_summary", "").empty()) << closed;
  EXPECT_FALSE(s.WaitForKind("open", 0s)) << Json(s.events.Values()).dump();

  // A refused identity is no goodbye: the page sees the connection's failed
  // state, then the end with the certificate check named as its cause.
  const Json failed = {{"kind", "state"}, {"state", "failed"}};
  EXPECT_NE(std::find(events.begin(), events.end(), failed), events.end()) << Json(events).dump();
  const std::string summary = closed.value("error_summary", "");
  EXPECT_NE(summary.find("certificate check failed"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("native data channel closed"), std::string::npos) << summary;
  // The peer's log names the cause too.
  const std::string logs = host_.home() + "/.brindlex/logs";
  std::string all;
  EXPECT_TRUE(webrtc::testing::PollUntil([&] {
    all.clear();
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(logs, ec)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path());
      all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all.find("remote certificate does not match the remote fingerprint") != std::string::npos;
  }, 10s)) << logs << "\n" << all;
}

// The remote's channel closes within a second of each way a peer ends
// here: the page's close and the retirement of its document. The closing
// messages go out before the peer's network stops carrying packets.
TEST_F(PeerBridgeTest, RemoteLearnsOfEveryCloseWithinASecond) {
  const struct {
    const char* name;
    std::function<Json(PeerSession&)> end;
  } ends[] = {
      {"p2p_close", [](PeerSession& s) { return s.Close(); }},
      {"document retirement",
       [](PeerSession&) { return Call({{"operation", "begin_document"}, {"document_epoch", 2}}); }},
  };
  for (const auto& end : ends) {
    std::unique_ptr<PeerSession> s = Connected();
    ASSERT_TRUE(s && s->node().WaitFor("event", "open")) << end.name;
    // The channel carries data both ways before the end.
    ASSERT_FALSE(s->Do("p2p_send", Text("before the end")).contains("error_code")) << end.name;
    ASSERT_TRUE(s->WaitForMessages(1)) << end.name;
    const auto start = std::chrono::steady_clock::now();
    const Json reply = end.end(*s);
    EXPECT_FALSE(reply.contains("error_code")) << end.name << " " << reply;
    const auto left = 1000ms - std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(s->node().lines.WaitFor([](const std::string& line) {
      return Json::parse(line, nullptr, false).value("event", "") == "closed";
    }, std::max(left, 0ms))) << end.name;
  }
}

TEST_F(PeerBridgeTest, RemoteLearnsOfShutdownWithinASecond) {
  std::unique_ptr<PeerSession> s = Connected();
  ASSERT_TRUE(s && s->node().WaitFor("event", "open"));
  const auto start = std::chrono::steady_clock::now();
  const Json reply = Call({{"operation", "shutdown"}, {"shutdown_budget_ms", 3000}});
  EXPECT_FALSE(reply.contains("error_code")) << reply;
  const auto left =
      1000ms - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_TRUE(s->node().lines.WaitFor([](const std::string& line) {
    return Json::parse(line, nullptr, false).value("event", "") == "closed";
  }, std::max(left, 0ms)));
}

TEST_F(PeerBridgeTest, PhaseWithoutAnExactOfferIdentityFailsCreation) {
  const Json configs[] = {
      {{"ice_phase", {{"direction", "answer"}, {"mode", "v4-first"}}}, {"connection_id", "c1"}},
      {{"ice_phase", {{"direction", "offer"}, {"mode", "v4-first"}}}},
  };
  for (const Json& config : configs) {
    EXPECT_EQ(Summary(Op("p2p_create", {{"peer_config", config}})),
              "Desktop native operation: ICE phase requires an exact offer identity")
        << config;
  }
  // Nothing was left behind: all sixteen places are free.
  for (int i = 0; i < 16; ++i) ASSERT_FALSE(Op("p2p_create", {{"peer_config", Json::object()}}).contains("error_code"));
}

TEST_F(PeerBridgeTest, SeventeenthPeerIsRefusedUntilOneCloses) {
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) {
    Json reply = Op("p2p_create", {{"peer_config", Json::object()}});
    ASSERT_FALSE(reply.contains("error_code")) << reply;
    ids.push_back(reply["result"]);
  }
  EXPECT_EQ(Summary(Op("p2p_create", {{"peer_config", Json::object()}})),
            "Desktop native operation: native peer limit reached");
  Json closed = Op("p2p_close", {{"peer_id", ids[3]}});
  EXPECT_FALSE(closed.contains("error_code")) << closed;
  Json again = Op("p2p_create", {{"peer_config", Json::object()}});
  ASSERT_FALSE(again.contains("error_code")) << again;
  EXPECT_GT(std::stoull(again["result"].get<std::string>()), std::stoull(ids.back()));

  // A new document closes them all; its own ids go on rising.
  ASSERT_FALSE(Call({{"operation", "begin_document"}, {"document_epoch", 2}}).contains("error_code"));
  Json next = Call({{"operation", "p2p_create"}, {"document_epoch", 2}, {"peer_config", Json::object()}});
  ASSERT_FALSE(next.contains("error_code")) << next;
  EXPECT_GT(std::stoull(next["result"].get<std::string>()), std::stoull(again["result"].get<std::string>()));
  EXPECT_EQ(Summary(Call({{"operation", "p2p_poll"}, {"document_epoch", 2}, {"peer_id", ids[0]}})),
            "Desktop native operation: native peer is closed or belongs to another document");
}

TEST_F(PeerBridgeTest, PageThatStopsPollingHoldsOnlyItsOwnPeer) {
  auto held = Connected();
  auto other = Connected();
  ASSERT_TRUE(held && other);

  // The held peer's page stops polling; its echoes fill the queue and then
  // wait in its own delivery.
  held->Pause();
  // The poll under way returns with the next event (this echo at the latest).
  ASSERT_FALSE(held->Do("p2p_send", Text("last before the pause")).contains("error_code"));
  ASSERT_TRUE(webrtc::testing::PollUntil([&] { return !held->Polling(); }, 20s));
  const size_t polled_before = held->Messages().size();
  constexpr int kHeldFrames = 40;
  for (int i = 0; i < kHeldFrames; ++i) {
    ASSERT_FALSE(held->Do("p2p_send", Text("held " + std::to_string(i))).contains("error_code"));
  }
  auto observation_of = [](const std::string& id) {
    const Json reply = Call({{"operation", "test_peer_observation"}});
    if (reply.contains("result")) {
      for (const Json& p : reply["result"]["peers"]) {
        if (p["peer_id"] == id) return p;
      }
    }
    return reply;
  };
  ASSERT_TRUE(webrtc::testing::PollUntil([&] { return observation_of(held->id)["queued_events"] == 32; }, 20s))
      << observation_of(held->id);

  // The other peer's traffic flows all the while.
  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(other->Do("p2p_send", Text("free " + std::to_string(i))).contains("error_code"));
  }
  ASSERT_TRUE(other->WaitForMessages(100, 30s));

  // Still held: the queue is full and the delivery waits on it.
  const Json still = observation_of(held->id);
  EXPECT_EQ(still["queued_events"], 32);
  EXPECT_LT(still["received_frames"].get<int>(), 1 + kHeldFrames) << still;
  EXPECT_EQ(held->Messages().size(), polled_before);

  // Once polled again, every held frame arrives, in order.
  held->Resume();
  ASSERT_TRUE(held->WaitForMessages(1 + kHeldFrames, 30s))
      << held->Messages().size();
  const std::vector<Json> got = held->Messages();
  for (int i = 0; i < kHeldFrames; ++i) EXPECT_EQ(got[1 + i]["text"], "held " + std::to_string(i));
}


TEST_F(PeerBridgeTest, RelayOnlyPeerCarriesFramesThroughTurn) {
  ASSERT_FALSE(host_.topology().StartTURN({}, host_.topology().dir() + "/turn.log"));
  const std::string turn = "turn:" + host_.topology().IPv4("srv").String() + ":3478?transport=udp";
  PeerSession s(host_);
  ASSERT_TRUE(s.StartNode());
  Json created = s.Create({{"relay_only", true},
                           {"ice_servers", {{{"urls", {turn}}, {"username", "user"}, {"credential", "pass"}}}}});
  ASSERT_FALSE(created.contains("error_code")) << created;
  Json remote = s.Connect();
  ASSERT_FALSE(remote.contains("error_code")) << remote;
  ASSERT_TRUE(s.WaitForKind("open", 30s)) << Json(s.events.Values()).dump();

  Json stats;
  ASSERT_TRUE(webrtc::testing::PollUntil([&] { return !(stats = s.Do("p2p_stats")).contains("error_code"); }, 20s))
      << stats;
  EXPECT_EQ(stats["result"]["native-local"]["candidateType"], "relay") << stats;
  ASSERT_FALSE(s.Do("p2p_send", Text("through the relay")).contains("error_code"));
  ASSERT_TRUE(s.WaitForMessages(1));
  EXPECT_EQ(s.Messages()[0]["text"], "through the relay");
  // The server's credential never shows in a failure of this peer.
  const std::string refused = Summary(s.Do("p2p_candidate", {{"candidate", {{"candidate", "candidate:pass " + turn}}}}));
  EXPECT_EQ(refused.find("pass"), std::string::npos) << refused;
}

}  // namespace
}  // namespace brindlex
