/*
 * Pins the JSON form of the peer records by comparing whole texts, so a changed key order, a new
 * key or a dropped one fails a test. Records are filled by hand and written, or decoded from text
 * and then inspected. Much of the attention goes to absence: which empty members vanish, which
 * become null and which stay.
 */
#include "core/peer/peer_records.h"

#include <gtest/gtest.h>

#include "core/base/json_testing.h"

namespace brindlex::peer {
namespace {

using json::testing::DecodeText;
using json::testing::Written;

TEST(PeerRecordsTest, EventLeavesOutEverythingEmptyButKind) {
  struct Case {
    const char* name;
    PeerEvent event;
    const char* want;
  };
  PeerEvent message;
  message.kind = "message";
  // The length is given because the first byte is NUL, and a plain literal would yield an empty
  // string and no data key.
  message.data = std::string("\x00\xff", 2);
  message.binary = true;
  message.native_path = protocol::P2PNativePath{"o", "1", "2", 4};
  PeerEvent candidate;
  candidate.kind = "candidate";
  // The two unset members of the candidate are written as null, whereas unset members of the event
  // itself are left out.
  candidate.candidate = ICECandidateInit{"candidate:1 1 udp 1 h 1 typ host", "0", std::nullopt, std::nullopt};
  PeerEvent closed;
  closed.kind = "closed";
  PeerEvent phase;
  phase.kind = "phase_signal";
  phase.phase_signal = "{}";
  phase.phase_request_id = "r";
  phase.phase_family = 6;
  const Case cases[] = {
      {"bare", closed, R"({"kind":"closed"})"},
      {"binary message", message,
       R"({"kind":"message","data":"AP8=","binary":true,"native_path":{"owner":"o","revision":"1","generation":"2","family":4}})"},
      {"candidate with nulls", candidate,
       R"({"kind":"candidate","candidate":{"candidate":"candidate:1 1 udp 1 h 1 typ host","sdpMid":"0","sdpMLineIndex":null,"usernameFragment":null}})"},
      {"phase signal", phase, R"({"kind":"phase_signal","phase_signal":"{}","phase_request_id":"r","phase_family":6})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Written(c.event), c.want) << c.name;
}

TEST(PeerRecordsTest, RuntimeObservationIsOneFlatObject) {
  PeerRuntimeObservation o;
  o.observation.received_frames = 3;
  // Set to false on purpose: it must appear in the text, which shows that the flag is dropped only
  // when unset.
  o.observation.ice_phase_timeout_retry = false;
  o.context.trace_id = "t";
  o.peer_id = "9";
  o.state = "connected";
  o.poll_pending = true;
  // Its counterpart for received polls stays 0 and must be missing below. Likewise the empty
  // device_id vanishes, while the empty channel_state is kept.
  o.last_poll_returned_unix_ms = 5;
  EXPECT_EQ(Written(o),
            R"({"received_frames":3,"polled_frames":0,"accepted_sends":0,"queued_events":0,"polls_received":0,)"
            R"("polls_returned":0,"ice_phase_timeout_retry":false,"trace_id":"t","peer_id":"9","state":"connected",)"
            R"("channel_state":"","received_binary":0,"accepted_binary":0,"before_open_messages":0,)"
            R"("diagnostics_dropped":0,"poll_pending":true,"last_poll_returned_unix_ms":5})");
}

// Service addresses are carried as raw text, not parsed and rebuilt. The odd blanks in the input
// make any reformatting visible, both in the decoded record and when it is written again.
TEST(PeerRecordsTest, PeerConfigKeepsServiceAddressesExactly) {
  PeerConfig config;
  ASSERT_FALSE(DecodeText(
      R"({"ice_servers":[{"urls":["turns:a:443"],"username":"u","service_addresses":{ "services" : [] }}],)"
      R"("ice_phase":{"direction":"offer","mode":"v4-first"},"preference_scope":{"account_id":"acc"},)"
      R"("ice_phase_peer_support":false,"unknown":1})",
      config));
  ASSERT_EQ(config.ice_servers.size(), 1u);
  EXPECT_EQ(config.ice_servers[0].service_addresses.text, R"({ "services" : [] })");
  EXPECT_EQ(Written(config.ice_servers[0]),
            R"({"service_addresses":{ "services" : [] },"urls":["turns:a:443"],"username":"u"})");
  ASSERT_TRUE(config.ice_phase.has_value());
  EXPECT_EQ(config.ice_phase->mode, "v4-first");
  // Compared with a filled optional, since a plain test for false would also pass if the key had
  // been missed.
  EXPECT_EQ(config.ice_phase_peer_support, std::optional<bool>(false));
  EXPECT_EQ(config.preference_scope.account_id, "acc");

  // A single string is not accepted in place of the list of URLs. The failure names the full path
  // to the member, with its index, so a bad server can be found among several.
  Error err = DecodeText(R"({"ice_servers":[{"urls":"turn:a"}]})", config);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("value.ice_servers[0].urls"), std::string::npos) << err.text();
}

// Only the first key differs in case from its member; the second shows the usual spelling, and the
// option not mentioned stays false.
TEST(PeerRecordsTest, OfferOptionsMatchNamesInAnyCase) {
  OfferOptions options;
  ASSERT_FALSE(DecodeText(R"({"icerestart":true,"voiceActivityDetection":true})", options));
  EXPECT_TRUE(options.ICERestart);
  EXPECT_TRUE(options.VoiceActivityDetection);
  EXPECT_FALSE(options.ICETricklingSupported);
}

// The summary key must stay, with null as its value, so a reader can rely on finding it.
TEST(PeerRecordsTest, ProbeStatusWithoutSamplesHasNullSummary) {
  EXPECT_EQ(Written(TURNProbeStatus{}), R"({"summary":null,"provisional":false})");
}

}  // namespace
}  // namespace brindlex::peer
