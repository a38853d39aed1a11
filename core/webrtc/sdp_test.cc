/*
 * Tests parsing, reading, writing and checking of descriptions by running tables of cases through
 * the public functions. Most inputs come from two hand-built answers or a freshly written offer,
 * changed in one spot by Replace, so each case differs from a valid description in a known way.
 * Captured answers from other implementations are used as they are. The tests share only constants
 * and helper functions, so they can run in any order.
 */
#include "core/webrtc/sdp.h"

#include <gtest/gtest.h>

namespace brindlex::webrtc {
namespace {

// Spelled exactly as ToAttribute writes it, because the tests compare that output with this text.
constexpr char kFp[] =
    "sha-256 2C:4E:1A:86:9B:57:0F:AB:73:D1:44:08:E6:9C:35:F2:10:7D:C8:5B:61:A3:9E:04:B7:2F:D6:88:13:4A:E0:C5";
// 22 characters long, the shortest password the reader accepts, so the valid cases also test the
// lower bound.
constexpr char kPwd[] = "asd88fgpdd777uzjYhagZg";

// An answer shaped like libwebrtc's: everything at media level.
std::string MediaLevelAnswer() {
  // Many cases search this text for exact pieces such as "sctp-port:5000" or "a=mid:0", so a
  // change here has to be carried over to their Replace calls.
  return std::string("v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n") +
         "a=group:BUNDLE 0\r\na=extmap-allow-mixed\r\na=msid-semantic: WMS\r\n" +
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n" +
         "a=candidate:1 1 udp 2122260223 192.0.2.7 51000 typ host generation 0\r\n" +
         "a=ice-ufrag:8hhY\r\na=ice-pwd:" + kPwd + "\r\na=ice-options:trickle\r\n" +
         "a=fingerprint:" + kFp + "\r\na=setup:active\r\na=mid:0\r\na=sctp-port:5000\r\n" +
         "a=max-message-size:262144\r\n";
}

// Credentials and fingerprint at session level, LF endings, no sctp-port or
// max-message-size, and an extension attribute of our own kind.
std::string SessionLevelAnswer() {
  // Only setup, mid and the end marker stand in the media section. Reading this answer therefore
  // depends on the fallback to session level for credentials and fingerprint, and on the defaults
  // for port and message size.
  return std::string("v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\na=fingerprint:") + kFp +
         "\na=ice-ufrag:abcd\na=ice-pwd:" + kPwd + "\na=x-brindlex-phase:v4\n" +
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\nc=IN IP4 0.0.0.0\na=setup:passive\na=mid:data\n" +
         "a=end-of-candidates\n";
}

// Captured answers of independent peers to one of our offers.
constexpr char kWeriftAnswer[] =
    "v=0\r\n"
    "o=- 96474123 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic:WMS *\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=candidate:32b1715da3b0ef8ba684454eb 1 udp 2116026367 192.0.2.2 42923 typ host generation 0 ufrag 1c12\r\n"
    "a=candidate:9c29a2bc887618212a1623bfa 1 udp 2116026367 fd00::2 45267 typ host generation 0 ufrag 1c12\r\n"
    "a=end-of-candidates\r\n"
    "a=ice-ufrag:1c12\r\n"
    "a=ice-pwd:a7c5ff5fdd8ecb6993a530\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 A5:17:8B:CB:FA:21:5F:2B:6F:32:24:C5:78:29:0A:15:4E:F2:A4:ED:11:29:98:BA:2B:FC:5C:46:5B:FE:44:CD\r\n"
    "a=setup:active\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:65536\r\n";
// The password contains both "/" and "+", the two characters besides letters and digits that the
// reader allows. The ".local" names pass because candidates are kept as text and not parsed here.
constexpr char kChromiumAnswer[] =
    "v=0\r\n"
    "o=- 3397629524528093552 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=candidate:1849619806 1 udp 2113937151 3fdde886-1352-4e20-8115-38c9761faae2.local 56315 typ host generation 0 network-cost 999\r\n"
    "a=candidate:1766627822 1 udp 2113942271 f8b81483-4b9f-483a-a3d2-5c2c18bc76ed.local 53989 typ host generation 0 network-cost 999\r\n"
    "a=ice-ufrag:AEuw\r\n"
    "a=ice-pwd:/mhXUs4JzmVSJsXsj2g+RuLm\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 A9:4C:89:55:37:15:BF:AE:48:46:70:92:DC:05:87:33:B6:92:AF:9D:C4:D5:86:73:AE:22:F2:41:26:FF:C6:8A\r\n"
    "a=setup:active\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";
// Here the m= line carries a real port, 39656, and the c= line a real address, where the other
// answers have 9 and 0.0.0.0. The reader ignores both. Four UDP and four TCP candidates make the
// eight expected below.
constexpr char kLibwebrtcAnswer[] =
    "v=0\r\n"
    "o=- 3569932743316180667 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 39656 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 192.0.2.2\r\n"
    "a=candidate:3077952869 1 udp 2122265343 fd00::2 49545 typ host generation 0 network-id 2\r\n"
    "a=candidate:3229573512 1 udp 2122194687 192.0.2.2 39656 typ host generation 0 network-id 1\r\n"
    "a=candidate:559267639 1 udp 2122136831 ::1 51917 typ host generation 0 network-id 4\r\n"
    "a=candidate:1510613869 1 udp 2122063615 127.0.0.1 51609 typ host generation 0 network-id 3\r\n"
    "a=candidate:4193659285 1 tcp 1518285567 fd00::2 36955 typ host tcptype passive generation 0 network-id 2\r\n"
    "a=candidate:2398920056 1 tcp 1518214911 192.0.2.2 40993 typ host tcptype passive generation 0 network-id 1\r\n"
    "a=candidate:1876313031 1 tcp 1518157055 ::1 38997 typ host tcptype passive generation 0 network-id 4\r\n"
    "a=candidate:344579997 1 tcp 1518083839 127.0.0.1 57675 typ host tcptype passive generation 0 network-id 3\r\n"
    "a=ice-ufrag:jtLa\r\n"
    "a=ice-pwd:2aPwwg8WQFuc2uW2SnU7RtUZ\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 0F:F5:F3:99:A5:A7:4C:6B:1D:6E:5F:AA:3F:E8:AF:5C:E2:F2:75:70:99:E6:B0:26:0C:F7:96:EE:17:9C:6B:AC\r\n"
    "a=setup:active\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

// Changes only the first match, and returns the text unchanged if from does not occur. A case that
// expects success would then still pass without testing its change, so from must match the base
// text exactly.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(SdpTest, ReadsDataChannelParams) {
  struct Case {
    const char* name;
    std::string sdp;
    std::string ufrag, setup, mid;
    uint16_t sctp_port;
    uint64_t max_message_size;
    size_t candidates;
    bool end_of_candidates;
  };
  // The override case puts a second ice-ufrag in the media section, and "zzzz" must win over the
  // session's "abcd". In the size case an explicit 0 must stay 0 and not turn into the default
  // 65536. The audio case puts another section with its own mid in front; getting mid "0" and not
  // "a" shows that attributes are read from the data channel section.
  const Case cases[] = {
      {"media level", MediaLevelAnswer(), "8hhY", "active", "0", 5000, 262144, 1, false},
      {"session level, defaults", SessionLevelAnswer(), "abcd", "passive", "data", 5000, 65536, 0, true},
      {"media overrides session", Replace(SessionLevelAnswer(), "a=setup:passive", "a=ice-ufrag:zzzz\na=setup:passive"),
       "zzzz", "passive", "data", 5000, 65536, 0, true},
      {"other port, no size limit",
       Replace(Replace(MediaLevelAnswer(), "sctp-port:5000", "sctp-port:5001"), "max-message-size:262144",
               "max-message-size:0"),
       "8hhY", "active", "0", 5001, 0, 1, false},
      {"audio section first",
       Replace(MediaLevelAnswer(), "m=application", "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a\r\nm=application"),
       "8hhY", "active", "0", 5000, 262144, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sdp = ParseSdp(c.sdp);
    // Must be an ASSERT, since the next line dereferences the result. A failure ends the whole
    // test, so later cases do not run.
    ASSERT_TRUE(sdp.has_value()) << sdp.error().text();
    auto p = ReadDataChannelParams(*sdp);
    ASSERT_TRUE(p.has_value()) << p.error().text();
    EXPECT_EQ(p->ice_ufrag, c.ufrag);
    // The same password is expected in every case, including the one where ufrag comes from the
    // media section and the password from the session.
    EXPECT_EQ(p->ice_pwd, kPwd);
    EXPECT_EQ(p->setup, c.setup);
    EXPECT_EQ(p->mid, c.mid);
    EXPECT_EQ(p->sctp_port, c.sctp_port);
    EXPECT_EQ(p->max_message_size, c.max_message_size);
    EXPECT_EQ(p->candidates.size(), c.candidates);
    EXPECT_EQ(p->end_of_candidates, c.end_of_candidates);
    // The count is asserted first because the next line reads element 0.
    ASSERT_EQ(p->fingerprints.size(), 1u);
    EXPECT_EQ(p->fingerprints[0].ToAttribute(), kFp);
  }
}

// Answers the independent peers gave to one of our offers, captured as they
// came: candidates in the m-line's own place, werift's session attributes,
// Chromium's ".local" host names, libwebrtc's TCP candidates and network ids.
TEST(SdpTest, CapturedAnswersFromIndependentPeers) {
  struct Case {
    const char* name;
    const char* sdp;
    const char* fingerprint;
    const char* setup;
    const char* ufrag;
    uint16_t sctp_port;
    uint64_t max_message_size;
    size_t candidates;
    bool end_of_candidates;
  };
  // The candidate counts include every a=candidate line, whatever its transport or address family.
  // Only the first answer has an a=end-of-candidates line, so only it expects true.
  const Case cases[] = {
      {"werift 0.25", kWeriftAnswer,
       "sha-256 A5:17:8B:CB:FA:21:5F:2B:6F:32:24:C5:78:29:0A:15:4E:F2:A4:ED:11:29:98:BA:2B:FC:5C:46:5B:FE:44:CD",
       "active", "1c12", 5000, 65536, 2, true},
      {"Chromium 156, host names behind mDNS", kChromiumAnswer,
       "sha-256 A9:4C:89:55:37:15:BF:AE:48:46:70:92:DC:05:87:33:B6:92:AF:9D:C4:D5:86:73:AE:22:F2:41:26:FF:C6:8A",
       "active", "AEuw", 5000, 262144, 2, false},
      {"libwebrtc (@roamhq/wrtc 0.10)", kLibwebrtcAnswer,
       "sha-256 0F:F5:F3:99:A5:A7:4C:6B:1D:6E:5F:AA:3F:E8:AF:5C:E2:F2:75:70:99:E6:B0:26:0C:F7:96:EE:17:9C:6B:AC",
       "active", "jtLa", 5000, 262144, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sdp = ParseSdp(c.sdp);
    ASSERT_TRUE(sdp.has_value()) << sdp.error().text();
    // Exact equality is possible because the captured texts use CRLF throughout and have no blank
    // lines; ToString ends lines with CRLF whatever the input used.
    EXPECT_EQ(sdp->ToString(), c.sdp);
    auto p = ReadDataChannelParams(*sdp);
    ASSERT_TRUE(p.has_value()) << p.error().text();
    ASSERT_EQ(p->fingerprints.size(), 1u);
    EXPECT_EQ(p->fingerprints[0].ToAttribute(), c.fingerprint);
    EXPECT_EQ(p->setup, c.setup);
    EXPECT_EQ(p->ice_ufrag, c.ufrag);
    EXPECT_EQ(p->sctp_port, c.sctp_port);
    EXPECT_EQ(p->max_message_size, c.max_message_size);
    EXPECT_EQ(p->mid, "0");
    EXPECT_EQ(p->candidates.size(), c.candidates);
    EXPECT_EQ(p->end_of_candidates, c.end_of_candidates);
    // The false says that the description is an answer. All three peers chose active, which makes
    // this side the server.
    EXPECT_EQ(RoleFromRemoteSetup(p->setup, false).value(), DtlsRole::kServer);
  }
}

TEST(SdpTest, RefusesMalformedDescriptions) {
  struct Case {
    const char* name;
    std::string sdp;
  };
  // The unchanged answer is accepted in ReadsDataChannelParams, so a refusal below comes from the
  // one change made to it.
  const std::string good = MediaLevelAnswer();
  // The cases follow the order of the checks. Those up to the short m= line already fail in
  // ParseSdp, as does the oversized one at the end; the rest are well-formed lines that
  // ReadDataChannelParams must refuse. "m=application 9 DTLS/SCTP 5000", for example, has the four
  // fields the parser wants, but its protocol field does not match.
  const Case cases[] = {
      {"empty", ""},
      {"no version first", Replace(good, "v=0\r\n", "")},
      {"version 1", Replace(good, "v=0", "v=1")},
      {"line without type", Replace(good, "s=-", "just text")},
      {"upper-case type", Replace(good, "s=-", "S=-")},
      {"short m= line", Replace(good, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "m=application 9")},
      {"no data channel section", Replace(good, "UDP/DTLS/SCTP webrtc-datachannel", "DTLS/SCTP 5000")},
      {"missing ufrag", Replace(good, "a=ice-ufrag:8hhY\r\n", "")},
      {"short ufrag", Replace(good, "ice-ufrag:8hhY", "ice-ufrag:8hh")},
      {"ufrag with bad char", Replace(good, "ice-ufrag:8hhY", "ice-ufrag:8h;Y")},
      {"short pwd", Replace(good, kPwd, "tooshort")},
      {"missing fingerprint", Replace(good, std::string("a=fingerprint:") + kFp + "\r\n", "")},
      {"md5 fingerprint", Replace(good, "sha-256", "md5")},
      {"setup holdconn", Replace(good, "setup:active", "setup:holdconn")},
      {"sctp-port zero", Replace(good, "sctp-port:5000", "sctp-port:0")},
      {"sctp-port text", Replace(good, "sctp-port:5000", "sctp-port:abc")},
      {"negative size", Replace(good, "max-message-size:262144", "max-message-size:-1")},
      {"too large", good + "a=x:" + std::string(kMaxDescriptionBytes, 'x') + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sdp = ParseSdp(c.sdp);
    // Either step may refuse. If parsing fails the case is done; otherwise reading has to fail.
    if (sdp) {
      EXPECT_FALSE(ReadDataChannelParams(*sdp).has_value());
    }
  }
}

TEST(SdpTest, UnknownLinesSurviveARoundTrip) {
  // Adds an unknown attribute and a line of another type behind a known one, so the comparison
  // covers their position as well as their content.
  const std::string text = Replace(MediaLevelAnswer(), "a=mid:0", "a=mid:0\r\na=x-unknown:1 2 3\r\nb=AS:30");
  auto sdp = ParseSdp(text);
  ASSERT_TRUE(sdp.has_value());
  EXPECT_EQ(sdp->ToString(), text);
  // The value keeps its inner spaces, since Attributes cuts only at the colon after the name.
  EXPECT_EQ(Sdp::Attributes(sdp->media[0].lines, "x-unknown"), std::vector<std::string>{"1 2 3"});
  // A flag that is present gives one empty string; a missing one would give an empty vector.
  EXPECT_EQ(Sdp::Attributes(sdp->session, "extmap-allow-mixed"), std::vector<std::string>{""});
}

TEST(SdpTest, WrittenOfferReadsBackTheSameParams) {
  // The sctp_port and ice_lite fields keep their defaults. The port is written out even so, while
  // ice-lite is written only when set.
  DataChannelParams p;
  p.mid = "0";
  p.ice_ufrag = "Uf7q";
  p.ice_pwd = kPwd;
  p.ice_options = {"trickle"};
  p.fingerprints = {ParseFingerprint(kFp).value()};
  p.setup = "actpass";
  p.max_message_size = 65536;
  // p is carried from one pass to the next: the first writes no candidate lines and no end marker,
  // the second adds both to the same parameters.
  for (bool gathered : {false, true}) {
    SCOPED_TRACE(gathered ? "with candidates" : "before gathering");
    if (gathered) {
      // The entry includes its "candidate:" prefix, as the writer adds only "a=" and the reader
      // restores the prefix.
      p.candidates = {"candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host"};
      p.end_of_candidates = true;
    }
    // Two different numbers, so that swapping session id and version would break the o= check
    // below.
    const std::string text = WriteDataChannelDescription(p, 42, 2);
    EXPECT_NE(text.find("a=group:BUNDLE 0\r\n"), std::string::npos);
    EXPECT_NE(text.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos);
    EXPECT_NE(text.find("o=- 42 2 IN IP4"), std::string::npos);
    auto read = ReadDataChannelParams(ParseSdp(text).value());
    ASSERT_TRUE(read.has_value()) << read.error().text();
    // Compares every field, so a field added to DataChannelParams has to be both written and read,
    // or be left at its default here.
    EXPECT_EQ(*read, p);
  }
}

TEST(SdpTest, DtlsRoleFromRemoteSetup) {
  struct Case {
    const char* setup;
    bool remote_is_offer;
    std::optional<DtlsRole> want;
  };
  // An empty want means the setup is refused. "actpass" appears twice because it is the one value
  // whose result depends on remote_is_offer: the client role for an offer, an error for an answer.
  const Case cases[] = {
      {"active", false, DtlsRole::kServer},   {"passive", false, DtlsRole::kClient},
      {"actpass", false, std::nullopt},       {"actpass", true, DtlsRole::kClient},
      {"active", true, DtlsRole::kServer},    {"passive", true, DtlsRole::kClient},
      {"holdconn", true, std::nullopt},
  };
  for (const Case& c : cases) {
    auto role = RoleFromRemoteSetup(c.setup, c.remote_is_offer);
    // Turns an error into an empty optional, so that roles and refusals can be compared in one
    // expression.
    EXPECT_EQ(role.has_value() ? std::optional(*role) : std::nullopt, c.want) << c.setup << " " << c.remote_is_offer;
  }
}

TEST(SdpTest, HandedBackLocalDescriptionMayOnlyChangeOtherLines) {
  DataChannelParams made;
  made.mid = "0";
  made.ice_ufrag = "Uf7q";
  made.ice_pwd = kPwd;
  made.fingerprints = {ParseFingerprint(kFp).value()};
  made.setup = "actpass";
  // The port is not set above, so the offer carries the default 5000 that the sctp-port case
  // replaces.
  const std::string offer = WriteDataChannelDescription(made, 1, 1);
  struct Case {
    const char* name;
    std::string handed_back;
    bool accepted;
  };
  // Each altered value is still well formed: "Uf7r" has four characters, the other password again
  // 22, and "active" is a valid setup. They therefore pass the reader, and only
  // CheckLocalDescription can refuse them. The lower-case fingerprint is accepted because parsed
  // fingerprints are compared, not their text.
  const Case cases[] = {
      {"unchanged", offer, true},
      {"added session attribute", Replace(offer, "s=-\r\n", "s=-\r\na=x-brindlex-phase:v6\r\n"), true},
      {"lower-case fingerprint", Replace(offer, "2C:4E", "2c:4e"), true},
      {"changed ufrag", Replace(offer, "ice-ufrag:Uf7q", "ice-ufrag:Uf7r"), false},
      {"changed pwd", Replace(offer, kPwd, "bsd88fgpdd777uzjYhagZg"), false},
      {"changed fingerprint", Replace(offer, "2C:4E", "2C:4F"), false},
      {"changed setup", Replace(offer, "setup:actpass", "setup:active"), false},
      {"changed sctp-port", Replace(offer, "sctp-port:5000", "sctp-port:5002"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = ReadDataChannelParams(ParseSdp(c.handed_back).value());
    // Reading must succeed even for the refused cases; otherwise the check under test would not be
    // reached.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(CheckLocalDescription(made, *back).ok(), c.accepted);
  }
  // Fixes the full message, made of the "sdp: " prefix from Refuse and the name of the first field
  // that differs.
  EXPECT_EQ(CheckLocalDescription(made, ReadDataChannelParams(ParseSdp(Replace(offer, "Uf7q", "Uf7r")).value()).value())
                .text(),
            "sdp: local description changes ice-ufrag");
}

}  // namespace
}  // namespace brindlex::webrtc
