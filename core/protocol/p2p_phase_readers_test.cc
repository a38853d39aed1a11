/*
 * Runs the phase readers and validators over tables of inputs and compares the exact error text,
 * so rewording a message or reordering checks makes cases fail. Each table row is built to break
 * one rule, or two where the row shows which check comes first. A row's name is streamed into the
 * assertions to identify it on failure. Accepted rows sit beside refused ones at the limits, such
 * as 3000 and 3001 ms. The phase words used here must be present in the schema that the readers
 * load.
 */
#include "core/protocol/p2p_phase_readers.h"

#include <gtest/gtest.h>

namespace brindlex::protocol {
namespace {

// Covers where the attribute may stand and what its value may hold, then the round trip done by
// Valid.
TEST(ICEPhaseSDPTest, AttributePlacementAndValues) {
  struct Case {
    const char* name;
    std::string sdp;
    std::string want_error;  // empty: success
    std::optional<P2PICEPhaseDescription> want;
  };
  // Session lines placed before each attribute, so a row decides by itself whether a media line
  // comes first.
  const std::string head = "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n";
  // The 193 control bytes break both the length and the character rule, and the expected text
  // shows that length is tested first. The trailing blank yields a fourth, empty token and so
  // counts as a surplus field. The answer row ends in a bare LF, which covers that line ending
  // beside CRLF.
  const Case cases[] = {
      {"no attribute", head + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", "", std::nullopt},
      {"offer", head + "a=brindlex-ice-phase:1 offer v4-first\r\nm=application 9\r\n", "",
       P2PICEPhaseDescription{"offer", "v4-first", "", ""}},
      {"answer with reason and result", head + "a=brindlex-ice-phase:1 answer v6-fallback exhausted no-family\n", "",
       P2PICEPhaseDescription{"answer", "v6-fallback", "exhausted", "no-family"}},
      {"after the first media line", head + "m=application 9\r\na=brindlex-ice-phase:1 offer v4-first\r\n",
       "invalid or duplicate ICE phase session attribute", std::nullopt},
      {"twice", head + "a=brindlex-ice-phase:1 offer v4-first\r\na=brindlex-ice-phase:1 offer v4-first\r\n",
       "invalid or duplicate ICE phase session attribute", std::nullopt},
      {"without a value", head + "a=brindlex-ice-phase\r\n", "invalid or duplicate ICE phase session attribute",
       std::nullopt},
      {"trailing blank", head + "a=brindlex-ice-phase:1 offer v4-first \r\n", "invalid ICE phase attribute fields",
       std::nullopt},
      {"version 2", head + "a=brindlex-ice-phase:2 offer v4-first\r\n", "unsupported ICE phase attribute",
       std::nullopt},
      {"unknown mode", head + "a=brindlex-ice-phase:1 offer v5-first\r\n", "unsupported ICE phase attribute",
       std::nullopt},
      {"fallback without reason", head + "a=brindlex-ice-phase:1 offer v6-fallback\r\n",
       "invalid ICE phase fallback reason", std::nullopt},
      {"answer without result", head + "a=brindlex-ice-phase:1 answer v4-first\r\n", "invalid ICE phase answer",
       std::nullopt},
      {"other direction", head + "a=brindlex-ice-phase:1 ask v4-first\r\n", "invalid ICE phase direction",
       std::nullopt},
      {"193 bytes, size first", head + "a=brindlex-ice-phase:" + std::string(193, '\x01') + "\r\n",
       "ICE phase attribute exceeds its size limit", std::nullopt},
      {"control character", head + "a=brindlex-ice-phase:1 offer\tv4-first\r\n",
       "ICE phase attribute must use ASCII tokens", std::nullopt},
      {"a longer attribute name is another attribute", head + "a=brindlex-ice-phase-x:junk\r\n", "", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ReadP2PICEPhaseSDP(c.sdp);
    if (!c.want_error.empty()) {
      // ASSERT leaves the test on an unexpected success, so error() is not read from a result that
      // holds a value.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().text(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    // Compares whole optionals, so a row without an attribute must give nullopt and not an empty
    // description.
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // An offer takes no result: the value renders as "1 offer v4-first accept" and the fourth token
  // is left over.
  EXPECT_FALSE(Valid(P2PICEPhaseDescription{"offer", "v4-first", "", "accept"}));
  // A reason belongs to v6-fallback only, so under v4-first it is surplus even though the word
  // itself is a known reason.
  EXPECT_FALSE(Valid(P2PICEPhaseDescription{"offer", "v4-first", "timeout", ""}));
  // Uses both optional fields; all five tokens are consumed and the parsed copy equals the input.
  EXPECT_TRUE(Valid(P2PICEPhaseDescription{"answer", "v6-fallback", "timeout", "accept"}));
}

// Covers the rules by operation: which fields are needed, which are forbidden, and the range of
// each value.
TEST(ICEPhaseSignalTest, RecordRules) {
  struct Case {
    const char* name;
    std::string text;
    // An expectation ending in a colon and a blank is matched as a prefix only.
    std::string want_error;  // empty: success; "none": no phase record
  };
  // Version 2 also lacks seq, yet the expected error is about the record, so version is judged
  // before required fields. The switch6 row sends family 0 to show that presence alone is refused.
  // A record of 3 fails in the typed decode, hence the signal prefix and not the record one. In
  // the gather-done rows last_seq 0 passes, while 18446744073709551616, one more than 64 bits can
  // hold, does not.
  const Case cases[] = {
      {"candidate", R"({"brindlex_ice_phase":{"v":1,"op":"candidate","family":4,"seq":"007"},"candidate":"candidate:1 1 udp 1 192.0.2.1 9 typ host","sdpMid":"0"})", ""},
      {"no record, even with a candidate", R"({"candidate":"candidate:1"})", "none"},
      {"not an object", R"([1])", "decode ICE signal: "},
      {"bad JSON", R"({)", "decode ICE signal: "},
      {"record not an object", R"({"brindlex_ice_phase":3})", "decode ICE phase signal: "},
      {"version 2", R"({"brindlex_ice_phase":{"v":2,"op":"candidate"}})", "unsupported ICE phase record"},
      {"unknown op", R"({"brindlex_ice_phase":{"v":1,"op":"switch4"}})", "unsupported ICE phase record"},
      {"missing seq", R"({"brindlex_ice_phase":{"v":1,"op":"candidate","family":4}})", "ICE phase record requires seq"},
      {"switch6 with family", R"({"brindlex_ice_phase":{"v":1,"op":"switch6","reason":"exhausted","family":0}})",
       "ICE phase record forbids family"},
      {"family 5", R"({"brindlex_ice_phase":{"v":1,"op":"unavailable","family":5,"reason":"exhausted"}})",
       "invalid ICE phase address family"},
      {"family 0", R"({"brindlex_ice_phase":{"v":1,"op":"unavailable","family":0,"reason":"exhausted"}})",
       "ICE phase address family is required"},
      {"seq 0", R"({"brindlex_ice_phase":{"v":1,"op":"candidate","family":4,"seq":"0"},"candidate":"c"})",
       "invalid numbered ICE candidate"},
      {"signed seq", R"({"brindlex_ice_phase":{"v":1,"op":"candidate","family":4,"seq":"+1"},"candidate":"c"})",
       "invalid numbered ICE candidate"},
      {"gather-done with last_seq 0", R"({"brindlex_ice_phase":{"v":1,"op":"gather-done","family":6,"last_seq":"0"}})", ""},
      {"gather-done with sdpMid", R"({"brindlex_ice_phase":{"v":1,"op":"gather-done","family":6,"last_seq":"0"},"sdpMid":"0"})",
       "ICE phase record contains candidate fields"},
      {"gather-done past 64 bits", R"({"brindlex_ice_phase":{"v":1,"op":"gather-done","family":6,"last_seq":"18446744073709551616"}})",
       "invalid ICE phase completion sequence"},
      {"bad reason", R"({"brindlex_ice_phase":{"v":1,"op":"switch6","reason":"timeout"}})",
       "invalid ICE phase transition reason"},
      {"bad result", R"({"brindlex_ice_phase":{"v":1,"op":"switch6-ack","reason":"exhausted","result":"maybe"}})",
       "invalid ICE phase transition result"},
      {"switch6-ack channel-open", R"({"brindlex_ice_phase":{"v":1,"op":"switch6-ack","reason":"exhausted","result":"channel-open"}})", ""},
  };
  for (const Case& c : cases) {
    auto got = ReadP2PICEPhaseSignal(c.text);
    if (c.want_error.empty() || c.want_error == "none") {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
      // The outer result must succeed in both cases; the inner optional is filled only when a
      // phase record was present.
      EXPECT_EQ(got->has_value(), c.want_error.empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().text().starts_with(c.want_error)) << c.name << ": " << got.error().text();
    // Text after such a prefix comes from the JSON layer and is left open; the other messages must
    // match in full.
    if (!c.want_error.ends_with(": ")) {
      EXPECT_EQ(got.error().text(), c.want_error) << c.name;
    }
  }
}

// Pins the limit from both sides with messages that are valid JSON, so size alone decides.
TEST(ICEPhaseSignalTest, SignallingBudget) {
  const std::string head = R"({"candidate":")";
  // The head is 14 bytes and the closing quote and brace are 2, which leaves 65520 filler bytes
  // for a total of 65536.
  std::string exact = head + std::string(65536 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 65536u);
  // Success here means an empty optional, since the message carries a candidate but no phase
  // record.
  EXPECT_TRUE(ReadP2PICEPhaseSignal(exact).has_value());
  // Inserting inside the string keeps the JSON well formed at 65537 bytes.
  exact.insert(head.size(), "x");
  EXPECT_EQ(ReadP2PICEPhaseSignal(exact).error().text(), "ICE phase signal exceeds signaling budget");
}

TEST(P2PPathValidTest, Sequences) {
  // Leading zeros and the largest 64-bit value are both accepted.
  EXPECT_TRUE(Valid(P2PNativePath{"1", "007", "18446744073709551615", 6}));
  // Zero is refused for the owner, as these counters must be positive.
  EXPECT_FALSE(Valid(P2PNativePath{"0", "1", "1", 4}));
  // One above the 64-bit maximum: every character is a digit, so only the overflow check can
  // refuse it.
  EXPECT_FALSE(Valid(P2PNativePath{"1", "1", "18446744073709551616", 4}));
  EXPECT_FALSE(Valid(P2PNativePath{"1", "1", "1", 5}));
  EXPECT_TRUE(Valid(P2PPathConfirmation{"c", "3", {"1", "1", "1", 4}}));
  // The path and sequence are valid, so the empty connection id alone causes the refusal.
  EXPECT_FALSE(Valid(P2PPathConfirmation{"", "3", {"1", "1", "1", 4}}));
  // The sign is refused because only digits may appear.
  EXPECT_FALSE(Valid(P2PPathConfirmation{"c", "-3", {"1", "1", "1", 4}}));
}

// Each refused row changes one thing from an otherwise acceptable snapshot, so its message
// identifies the check that fired.
TEST(TurnConfigSnapshotTest, Checks) {
  const std::string key(32, 'a');
  // The inventory that node addresses must come from; the last row uses an address missing from
  // it.
  const std::vector<std::string> urls = {"turns:a:443", "turn:b:3478"};
  struct Case {
    const char* name;
    bool independent;
    std::string instance;
    int64_t revision, expiry;
    std::vector<std::string> urls;
    std::vector<P2PTurnNodeAddresses> nodes;
    std::string want;
  };
  // The uppercase key has the right length, so only its last letter is wrong. The five node URLs
  // all repeat an inventory entry, which leaves their number as the sole fault. The repeated key
  // uses a different URL each time, showing that the key alone must be unique.
  const Case cases[] = {
      {"valid", true, "desktop", 1, 1, urls, {{key, {"turns:a:443"}}}, ""},
      {"no instance", true, "", 1, 1, urls, {}, "p2p cloud_instance_id is required"},
      {"revision 0", true, "i", 0, 1, urls, {}, "p2p TURN config revision must be at least 1"},
      {"no expiry", true, "i", 1, 0, urls, {}, "p2p TURN config expiry is required"},
      {"33 URLs", true, "i", 1, 1, std::vector<std::string>(33, "turn:a"), {}, "p2p TURN config carries 33 URLs, max 32"},
      {"URL with a blank", true, "i", 1, 1, {" turn:a"}, {}, "p2p turn_url is required"},
      {"nodes without the flag", false, "i", 1, 1, urls, {{key, {"turns:a:443"}}}, "invalid independent TURN node inventory"},
      {"uppercase key", true, "i", 1, 1, urls, {{std::string(31, 'a') + "A", {"turns:a:443"}}}, "invalid independent TURN node"},
      {"repeated key", true, "i", 1, 1, urls, {{key, {"turns:a:443"}}, {key, {"turn:b:3478"}}}, "invalid independent TURN node"},
      {"five URLs", true, "i", 1, 1, urls, {{key, std::vector<std::string>(5, "turns:a:443")}}, "invalid independent TURN node"},
      {"outside the inventory", true, "i", 1, 1, urls, {{key, {"turn:c"}}}, "independent TURN node address is outside the inventory"},
  };
  for (const Case& c : cases) {
    // A valid snapshot returns an empty Error, whose text equals the empty want.
    EXPECT_EQ(ValidateP2PTurnConfigSnapshot(c.independent, c.instance, c.revision, c.expiry, c.urls, c.nodes).text(),
              c.want)
        << c.name;
  }
}

// Covers the shape, field and value stages of the summary decoder, each with its own message.
TEST(TurnRTTSummaryTest, Decoding) {
  const std::string key = std::string(32, 'b');
  // Builds one JSON entry. The RTT is passed as text and pasted in unquoted, so a negative number
  // needs no special handling, and extra goes in before the closing brace to add unknown members.
  auto entry = [&](const std::string& k, const std::string& rtt, bool reachable, const std::string& extra = "") {
    return R"({"server_key":")" + k + R"(","rtt_ms":)" + rtt + R"(,"reachable":)" + (reachable ? "true" : "false") +
           R"(,"age_seconds":5)" + extra + "}";
  };
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // empty: valid
  };
  // An RTT of 0 appears twice: accepted when unreachable, refused when reachable. A missing age is
  // reported as a missing field, but a missing key as an invalid entry, because its empty default
  // fails the key check. The nine entries have distinct 32-character keys, 31 letters and a digit,
  // and stay well below the byte limit, so only the node limit of 8 can refuse them.
  const Case cases[] = {
      {"3000 ms", "[" + entry(key, "3000", true) + "]", ""},
      {"unreachable 0", "[" + entry(key, "0", false) + "]", ""},
      {"3001 ms", "[" + entry(key, "3001", true) + "]", "invalid TURN RTT summary entry"},
      {"negative", "[" + entry(key, "-1", false) + "]", "invalid TURN RTT summary entry"},
      {"reachable 0", "[" + entry(key, "0", true) + "]", "invalid TURN RTT summary entry"},
      {"unknown key", "[" + entry(key, "1", true, R"(,"x":1)") + "]", "invalid TURN RTT summary fields"},
      {"missing age", R"([{"server_key":")" + key + R"(","rtt_ms":1,"reachable":true}])",
       "TURN RTT summary is missing a required field"},
      {"missing key", R"([{"rtt_ms":1,"reachable":true,"age_seconds":1}])", "invalid TURN RTT summary entry"},
      {"not a list", "{}", "invalid TURN RTT summary size or shape"},
      {"empty", "", "invalid TURN RTT summary size or shape"},
      {"nine entries", "[" + [&] {
         std::string s;
         for (int i = 0; i < 9; ++i) s += (i ? "," : "") + entry(std::string(31, 'c') + std::to_string(i), "1", true);
         return s;
       }() + "]",
       "TURN RTT summary exceeds the node limit"},
  };
  for (const Case& c : cases) {
    auto got = DecodeP2PTurnRTTSummary(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().text(), c.want) << c.name;
    }
  }
  // The table already fixes the message of this input; here the decoder's own error must also
  // survive as a cause.
  auto unknown = DecodeP2PTurnRTTSummary("[" + entry(key, "1", true, R"(,"x":1)") + "]");
  EXPECT_FALSE(unknown.error().causes().empty());
}

}  // namespace
}  // namespace brindlex::protocol
