/*
 * Checks how candidates are read from and written to their one-line text form, and the properties
 * derived from them: priority, foundation, equality, text, extensions, ID and resolved address.
 * Lines go through UnmarshalCandidate and back through Marshal, first from tables of accepted and
 * refused input, then from randomly changed lines. The later tests build candidates with the
 * constructors or with ParseLine and need no agent or socket. The cases share no state, and the
 * expected numbers and error texts are exact, so a change of wording or formula shows up here.
 */
#include "core/ice/candidate.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace brindlex::ice {
namespace {

// Each line is parsed, written, and parsed and written again. The written form may differ from the
// input, but it has to be stable: a second pass must not change it.
TEST(CandidateLineTest, ReadsAndWritesBack) {
  struct Case {
    // Shown by SCOPED_TRACE when a check in the loop fails.
    const char* name;
    const char* line;
    const char* written;  // null: the line itself (prefix dropped)
    CandidateType type;
    // Follows from the transport and the address family together. An IPv4-mapped address counts as
    // IPv4, and an unresolved .local name gives udp4 even when the line says tcp.
    NetworkType network_type;
    // Filled from the tcptype extension for host candidates. The srflx row with tcptype active
    // expects kUnspecified, and the extension is gone from the written line.
    TCPType tcp_type;
  };
  // 32 characters is the longest foundation accepted; the refusal test uses 33.
  const std::string f32(32, 'f');
  const auto H = CandidateType::kHost;
  const auto S = CandidateType::kServerReflexive;
  const auto P = CandidateType::kPeerReflexive;
  const auto R = CandidateType::kRelay;
  const auto U4 = NetworkType::kUDP4;
  const auto U6 = NetworkType::kUDP6;
  const auto T4 = NetworkType::kTCP4;
  const auto none = TCPType::kUnspecified;
  // A named string, because its table row keeps just the c_str() pointer and the text must live as
  // long as the table.
  const std::string foundation32 = f32 + " 1 udp 7 192.0.2.7 5000 typ host";
  // Numbers too large for their field wrap instead of failing: component 65537 becomes 65537 -
  // 65536 = 1, and priority 4294967303 becomes 4294967303 - 4294967296 = 7. An empty component
  // reads as 0. In the written line the transport and tcptype are lower case, tcptype comes before
  // the other extensions, and of two tcptype values the last one counts. A related address is
  // written for srflx, prflx and relay when its port is not 0; a host drops it.
  const Case cases[] = {
      {"plain host", "1 1 udp 2130706431 192.0.2.7 5000 typ host", nullptr, H, U4, none},
      {"prefix dropped", "candidate:1 1 udp 2130706431 192.0.2.7 5000 typ host",
       "1 1 udp 2130706431 192.0.2.7 5000 typ host", H, U4, none},
      {"empty foundation", " 1 udp 7 192.0.2.7 5000 typ host", nullptr, H, U4, none},
      {"foundation of 32", foundation32.c_str(), nullptr, H, U4, none},
      {"foundation symbols", "a+/Z9 1 udp 7 192.0.2.7 5000 typ host", nullptr, H, U4, none},
      {"component modulo 65536", "1 65537 udp 7 192.0.2.7 5000 typ host", "1 1 udp 7 192.0.2.7 5000 typ host", H, U4,
       none},
      {"empty component is 0", "1  udp 7 192.0.2.7 5000 typ host", "1 0 udp 7 192.0.2.7 5000 typ host", H, U4, none},
      {"transport upper case", "1 1 UDP 7 192.0.2.7 5000 typ host", "1 1 udp 7 192.0.2.7 5000 typ host", H, U4, none},
      {"priority modulo 2^32", "1 1 udp 4294967303 192.0.2.7 5000 typ host", "1 1 udp 7 192.0.2.7 5000 typ host", H,
       U4, none},
      {"port 0", "1 1 udp 7 192.0.2.7 0 typ host", nullptr, H, U4, none},
      {"port 65535", "1 1 udp 7 192.0.2.7 65535 typ host", nullptr, H, U4, none},
      {"ipv6", "1 1 udp 7 2001:db8::1 5000 typ host", nullptr, H, U6, none},
      {"zone dropped", "1 1 udp 7 fe80::1%en0 5000 typ host", "1 1 udp 7 fe80::1 5000 typ host", H, U6, none},
      {"ipv4-mapped is udp4", "1 1 udp 7 ::ffff:192.0.2.7 5000 typ host", nullptr, H, U4, none},
      {"mdns name", "1 1 udp 7 abc.local 5000 typ host", nullptr, H, U4, none},
      {"mdns name over tcp stays udp4", "1 1 tcp 7 abc.local 9 typ host tcptype active",
       "1 1 udp 7 abc.local 9 typ host tcptype active", H, U4, TCPType::kActive},
      {"tcp passive", "1 1 tcp 7 192.0.2.7 9 typ host tcptype passive", nullptr, H, T4, TCPType::kPassive},
      {"tcp so", "1 1 tcp 7 192.0.2.7 9 typ host tcptype so", nullptr, H, T4, TCPType::kSimultaneousOpen},
      {"tcptype case folded", "1 1 tcp 7 192.0.2.7 9 typ host tcptype PASSIVE",
       "1 1 tcp 7 192.0.2.7 9 typ host tcptype passive", H, T4, TCPType::kPassive},
      {"tcptype last wins", "1 1 tcp 7 192.0.2.7 9 typ host tcptype so tcptype active",
       "1 1 tcp 7 192.0.2.7 9 typ host tcptype active", H, T4, TCPType::kActive},
      {"empty tcptype ignored", "1 1 tcp 7 192.0.2.7 9 typ host tcptype", "1 1 tcp 7 192.0.2.7 9 typ host", H, T4,
       none},
      {"host drops related address", "1 1 udp 7 192.0.2.7 5000 typ host raddr 0.0.0.0 rport 0 tcptype passive",
       "1 1 udp 7 192.0.2.7 5000 typ host tcptype passive", H, U4, TCPType::kPassive},
      {"srflx", "1 1 udp 7 198.51.100.1 7000 typ srflx raddr 10.0.0.1 rport 9", nullptr, S, U4, none},
      {"srflx without related", "1 1 udp 7 198.51.100.1 7000 typ srflx", nullptr, S, U4, none},
      {"srflx related port 0 not written", "1 1 udp 7 198.51.100.1 7000 typ srflx raddr 10.0.0.1 rport 0",
       "1 1 udp 7 198.51.100.1 7000 typ srflx", S, U4, none},
      {"srflx generation", "1 1 udp 7 198.51.100.1 7000 typ srflx raddr 10.0.0.1 rport 9 generation 0", nullptr, S,
       U4, none},
      {"srflx tcptype not kept", "1 1 tcp 7 198.51.100.1 7000 typ srflx tcptype active",
       "1 1 tcp 7 198.51.100.1 7000 typ srflx", S, T4, none},
      {"prflx", "1 1 udp 7 192.0.2.9 6000 typ prflx raddr 192.0.2.7 rport 5000", nullptr, P, U4, none},
      {"relay", "1 1 udp 7 203.0.113.5 50000 typ relay raddr 198.51.100.1 rport 7000", nullptr, R, U4, none},
      {"extensions kept in order", "1 1 udp 7 192.0.2.7 5000 typ host ufrag abcd generation 0 network-id 2", nullptr,
       H, U4, none},
      {"key at end gets empty value", "1 1 udp 7 192.0.2.7 5000 typ host foo", "1 1 udp 7 192.0.2.7 5000 typ host foo ",
       H, U4, none},
      {"latin-1 character in value", "1 1 udp 7 192.0.2.7 5000 typ host k \xc3\xbf", nullptr, H, U4, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = UnmarshalCandidate(c.line);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    // The first star opens the Result, the second the shared pointer. The reference stays valid
    // because parsed lives to the end of the iteration.
    const Candidate& cand = **parsed;
    EXPECT_EQ(cand.Type(), c.type);
    EXPECT_EQ(cand.NetworkType(), c.network_type);
    EXPECT_EQ(cand.TCPType(), c.tcp_type);
    const std::string written = cand.Marshal();
    EXPECT_EQ(written, c.written ? std::string(c.written) : std::string(c.line));
    // Parsing the output again catches a writer that produces something the parser refuses or
    // reads differently.
    auto again = UnmarshalCandidate(written);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ((*again)->Marshal(), written);
    // Asked just for lines that come back unchanged; a rewritten line may have lost something,
    // such as the zone in fe80::1%en0.
    if (!c.written) {
      EXPECT_TRUE((*again)->Equal(cand));
    }
    // The ID is not part of the line, so two candidates read from the same text still differ in
    // it.
    EXPECT_NE((*again)->ID(), cand.ID());
  }
}

// Many rows sit just past a limit that the accepting table reaches: a foundation of 33 characters
// against 32, port 65536 against 65535, and an extension character above U+00FF against U+00FF
// itself. Callers can match the kind with Is(), while the text pins down the wrapped message,
// including the part of the line it quotes.
TEST(CandidateLineTest, RefusesWithItsKind) {
  struct Case {
    const char* name;
    // A std::string rather than a pointer, because one row contains a NUL. That row passes sizeof
    // - 1 as the length, which keeps the NUL inside and leaves out the terminator.
    std::string line;
    const Error& kind;
    const char* text;  // null: not checked
  };
  const std::string f33(33, 'f');
  // Component and priority are limited by digit count, not by value: 123456 is refused for its
  // sixth digit, though the five-digit 65537 is accepted and wraps. Priority allows ten digits, so
  // 12345678901 fails. A line that ends after the port gives an unknown type with an empty name,
  // while one that ends with typ is too short, since the keyword was there and its value is
  // missing. After rport, a second blank is taken as the start of an extension and refused.
  const Case cases[] = {
      {"empty", "", ErrAttributeTooShortICECandidate(),
       "attribute not long enough to be ICE candidate: expected component in "},
      {"foundation only", "1", ErrAttributeTooShortICECandidate(), nullptr},
      {"no transport", "1 1", ErrAttributeTooShortICECandidate(),
       "attribute not long enough to be ICE candidate: expected transport in 1 1"},
      {"no priority", "1 1 udp", ErrAttributeTooShortICECandidate(), nullptr},
      {"no address", "1 1 udp 7", ErrAttributeTooShortICECandidate(), nullptr},
      {"no port", "candidate:1 1 udp 7 192.0.2.7", ErrAttributeTooShortICECandidate(),
       "attribute not long enough to be ICE candidate: expected port in 1 1 udp 7 192.0.2.7"},
      {"ends after port", "1 1 udp 7 192.0.2.7 5000", ErrUnknownCandidateType(), "unknown candidate typ ()"},
      {"ends with typ", "1 1 udp 7 192.0.2.7 5000 typ", ErrAttributeTooShortICECandidate(),
       "attribute not long enough to be ICE candidate: expected candidate type in 1 1 udp 7 192.0.2.7 5000 typ"},
      {"type instead of typ", "1 1 udp 7 192.0.2.7 5000 type host", ErrUnknownCandidateType(),
       "unknown candidate typ (type)"},
      {"unknown type", "1 1 udp 7 192.0.2.7 5000 typ foo", ErrUnknownCandidateType(), "unknown candidate typ (foo)"},
      {"foundation of 33", f33 + " 1 udp 7 192.0.2.7 5000 typ host", ErrParseFoundation(), nullptr},
      {"foundation character", "a!b 1 udp 7 192.0.2.7 5000 typ host", ErrParseFoundation(),
       "failed to parse foundation: invalid ice-char token: ! in a!b 1 udp 7 192.0.2.7 5000 typ host"},
      {"component letter", "1 x udp 7 192.0.2.7 5000 typ host", ErrParseComponent(), nullptr},
      {"component of 6 digits", "1 123456 udp 7 192.0.2.7 5000 typ host", ErrParseComponent(),
       "failed to parse component: token too long: 12345 expected 1x5 in 1 123456 udp 7 192.0.2.7 5000 typ host"},
      {"priority letter", "1 1 udp 7x 192.0.2.7 5000 typ host", ErrParsePriority(), nullptr},
      {"priority of 11 digits", "1 1 udp 12345678901 192.0.2.7 5000 typ host", ErrParsePriority(), nullptr},
      {"port 65536", "1 1 udp 7 192.0.2.7 65536 typ host", ErrParsePort(),
       "failed to parse port: invalid RFC 4566 port 65536 in 1 1 udp 7 192.0.2.7 65536 typ host"},
      {"port negative", "1 1 udp 7 192.0.2.7 -1 typ host", ErrParsePort(), nullptr},
      {"raddr without value", "1 1 udp 7 198.51.100.1 7000 typ srflx raddr", ErrParseRelatedAddr(),
       "failed to parse related addresses: expected raddr value in 1 1 udp 7 198.51.100.1 7000 typ srflx raddr"},
      {"raddr without rport", "1 1 udp 7 198.51.100.1 7000 typ srflx raddr 10.0.0.1", ErrParseRelatedAddr(), nullptr},
      {"raddr then port", "1 1 udp 7 198.51.100.1 7000 typ srflx raddr 10.0.0.1 port 9", ErrParseRelatedAddr(),
       nullptr},
      {"rport without value", "1 1 udp 7 198.51.100.1 7000 typ srflx raddr 10.0.0.1 rport", ErrParseRelatedAddr(),
       nullptr},
      {"rport too big", "1 1 udp 7 198.51.100.1 7000 typ srflx raddr 10.0.0.1 rport 70000", ErrParseRelatedAddr(),
       "failed to parse related addresses: invalid RFC 4566 port 70000"},
      {"extension after two blanks", "1 1 udp 7 198.51.100.1 7000 typ srflx  generation 0", ErrParseExtension(),
       "failed to parse extension: failed to parse extension: unexpected space  generation 0"},
      // Runs of blanks inside the extensions read as empty keys.
      {"empty tcptype then a run of blanks", "3+ 1 tcp 13 192.0.2.1 9 typ host tcptype   22 1518",
       ErrParseExtension(), "failed to parse extension: failed to parse extension: key is empty"},
      {"two blanks between extensions", "1 1 udp 7 192.0.2.7 5000 typ host generation 0  ufrag a",
       ErrParseExtension(), nullptr},
      {"two blanks at the end", "1 1 udp 7 192.0.2.7 5000 typ host generation 0  ", ErrParseExtension(), nullptr},
      // Marshal leaves out a related address with port 0; an extension
      // "raddr" after it would be written first and read back as the
      // related address.
      {"extension raddr after a related port 0",
       "4 1 udp 5 198.51.100.2 3 typ srflx raddr 10.0.0.1 rport 0 raddr 10.0.0.1 rp", ErrParseExtension(),
       "failed to parse extension: failed to parse extension: key raddr names the related address"},
      {"extension raddr on a host", "1 1 udp 7 192.0.2.7 5000 typ host generation 0 raddr 10.0.0.1",
       ErrParseExtension(), nullptr},
      {"extension key with NUL", std::string("1 1 udp 7 192.0.2.7 5000 typ host k\0y v", sizeof("1 1 udp 7 192.0.2.7 5000 typ host k\0y v") - 1), ErrParseExtension(),
       nullptr},
      {"extension value with CR", "1 1 udp 7 192.0.2.7 5000 typ host k v\r", ErrParseExtension(), nullptr},
      {"extension value above U+00FF", "1 1 udp 7 192.0.2.7 5000 typ host k \xe2\x82\xac", ErrParseExtension(),
       nullptr},
      {"bad tcptype", "1 1 tcp 7 192.0.2.7 9 typ host tcptype Bogus", ErrParseTCPType(),
       "failed to parse TCP type: invalid or unsupported TCPtype Bogus"},
      {"unknown transport", "1 1 sctp 7 192.0.2.7 5000 typ host", ErrDetermineNetworkType(),
       "unable to determine networkType from sctp 192.0.2.7"},
      {"address not an IP", "1 1 udp 7 example.org 5000 typ host", ErrInvalidIPAddress(), nullptr},
      {"srflx address not an IP", "1 1 udp 7 x.local 5000 typ srflx", ErrInvalidIPAddress(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = UnmarshalCandidate(c.line);
    ASSERT_FALSE(parsed.has_value());
    // Is() looks for the kind within the returned error, whose own text carries more detail than
    // the kind alone.
    EXPECT_TRUE(Is(parsed.error(), c.kind)) << parsed.error().text();
    if (c.text) {
      EXPECT_EQ(parsed.error().text(), c.text);
    }
  }
}

// Valid lines mutated at random (words swapped for the line's own words,
// dropped, repeated, bytes replaced): the parser never crashes, and what it
// accepts it writes back in a stable form.
TEST(CandidateLineTest, RandomLinesNeverCrashAndRoundTrip) {
  // One base per shape: host with extensions, TCP over IPv6 with prefix, srflx with related
  // address, relay, and an mDNS host with an empty foundation. All are valid before mutation.
  const std::vector<std::string> bases = {
      "1 1 udp 2130706431 192.0.2.7 5000 typ host ufrag a generation 0",
      "candidate:x 2 tcp 7 2001:db8::1 9 typ host tcptype passive",
      "a/+ 1 udp 7 198.51.100.1 7000 typ srflx raddr 10.0.0.1 rport 9 generation 0",
      "1 1 udp 7 203.0.113.5 50000 typ relay raddr 198.51.100.1 rport 7000",
      " 1 udp 0 abc.local 9 typ host",
  };
  // Words that are valid in some position, mixed with edge values: 65536 is one past the last
  // port, 4294967296 is 2^32 and one past a 32-bit priority, and the 33-character word is one too
  // long for a foundation. The empty word makes two blanks in a row.
  const std::vector<std::string> words = {
      "1",     "0",     "65536", "udp",   "tcp",   "UDP6",  "4294967296", "192.0.2.7", "::1",     "a.local",
      "typ",   "host",  "srflx", "prflx", "relay", "raddr", "rport",      "tcptype",   "active",  "so",
      "",      "%",     "fe80::1%2", "\x01", "\xff", "\r",  "generation", "abc/+",     "-1",      "99999",
      std::string(33, 'x')};
  // The fixed seed repeats the same generator output on every run. The distribution in pick may
  // map it differently in another standard library, so the exact lines can vary between platforms.
  std::mt19937 rng(20261216);
  // Returns an index from 0 to n - 1. n must not be 0, because n - 1 would wrap to the largest
  // size_t; the guards in the switch below keep that from happening.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::vector<std::string> tokens;
    {
      const std::string& base = bases[pick(bases.size())];
      size_t start = 0;
      // Splits at every single blank and keeps empty tokens, so joining them again gives back the
      // same base. For " 1 udp 0 abc.local 9 typ host" the first token is empty.
      for (size_t end; (end = base.find(' ', start)) != std::string::npos; start = end + 1) {
        tokens.push_back(base.substr(start, end - start));
      }
      // Adds what follows the last blank, so tokens holds at least one entry from here on.
      tokens.push_back(base.substr(start));
    }
    // Zero, one or two changes. About a third of the lines stay as they were, which keeps the
    // accepting paths busy.
    const size_t mutations = pick(3);
    for (size_t m = 0; m < mutations; ++m) {
      // Drawn anew for each change, since an earlier one may have altered the number of tokens.
      const size_t at = pick(tokens.size());
      switch (pick(4)) {
        case 0: tokens[at] = words[pick(words.size())]; break;
        // The last token is never removed, otherwise the next pick(tokens.size()) would be called
        // with 0.
        case 1: if (tokens.size() > 1) tokens.erase(tokens.begin() + static_cast<long>(at)); break;
        // Inserts before the chosen token, so a new word can become the first but not the last.
        case 2: tokens.insert(tokens.begin() + static_cast<long>(at), words[pick(words.size())]); break;
        default:
          // Any byte value may come out, NUL and blank included. A blank splits the token in two
          // once the line is joined and parsed. Empty tokens are left alone because pick needs at
          // least one character.
          if (!tokens[at].empty()) tokens[at][pick(tokens[at].size())] = static_cast<char>(pick(256));
      }
    }
    std::string line;
    // The blank goes before each token but the first, so empty tokens survive as leading or
    // doubled blanks.
    for (size_t t = 0; t < tokens.size(); ++t) line += (t ? " " : "") + tokens[t];
    auto parsed = UnmarshalCandidate(line);
    // Being refused is a valid outcome for a mutated line; the point there is that the parser
    // returns at all.
    if (!parsed) continue;
    ++accepted;
    const std::string written = (*parsed)->Marshal();
    auto again = UnmarshalCandidate(written);
    // Stops at the first bad line and prints both the input and the written form, which is enough
    // to reproduce it without the generator.
    ASSERT_TRUE(again.has_value()) << line << " -> " << written << ": " << again.error().text();
    ASSERT_EQ((*again)->Marshal(), written) << line;
  }
  // The mutations must leave the accepting paths reachable too.
  EXPECT_GT(accepted, 1000);
}

// Meant for lines that parse. A refused line fails the test and gives a null pointer, which the
// callers do not check for.
std::shared_ptr<Candidate> ParseLine(const std::string& line) {
  auto parsed = UnmarshalCandidate(line);
  EXPECT_TRUE(parsed.has_value()) << line;
  return parsed ? *parsed : nullptr;
}

// The expected priorities are type preference * 2^24 + local preference * 256 + (256 - component).
// For a UDP host with component 1 that is 126 * 16777216 + 65535 * 256 + 255 = 2130706431, and
// component 2 gives one less.
TEST(CandidateTest, PriorityFromTypeAndLocalPreference) {
  struct Case {
    const char* name;
    // A function instead of a finished candidate, so each one is built inside the loop under its
    // own trace and a failure names its row.
    std::function<Result<std::shared_ptr<Candidate>>()> make;
    uint32_t priority;
    uint16_t local_preference;
  };
  auto host = [](const char* network, TCPType tcp, uint16_t component) {
    // Captures by copy because the returned function runs after the arguments of the outer call
    // are gone. The network pointer stays valid, as the table passes string literals.
    return [=]() -> Result<std::shared_ptr<Candidate>> {
      CandidateHostConfig c;
      c.Network = network;
      c.Address = "192.0.2.7";
      c.Port = 9;
      c.Component = component;
      c.TCPType = tcp;
      return NewCandidateHost(c);
    };
  };
  auto srflx = [](const char* network) {
    return [=]() -> Result<std::shared_ptr<Candidate>> {
      CandidateServerReflexiveConfig c;
      c.Network = network;
      c.Address = "198.51.100.1";
      c.Port = 9;
      c.Component = 1;
      return NewCandidateServerReflexive(c);
    };
  };
  auto prflx = [](const char* network) {
    return [=]() -> Result<std::shared_ptr<Candidate>> {
      CandidatePeerReflexiveConfig c;
      c.Network = network;
      c.Address = "198.51.100.2";
      c.Port = 9;
      c.Component = 1;
      return NewCandidatePeerReflexive(c);
    };
  };
  auto relay = [](const char* protocol) {
    return [=]() -> Result<std::shared_ptr<Candidate>> {
      CandidateRelayConfig c;
      // Stays udp in each row: the relay protocol describes how the relay server is reached and
      // changes just the local preference.
      c.Network = "udp";
      c.Address = "203.0.113.5";
      c.Port = 9;
      c.Component = 1;
      c.RelayProtocol = protocol;
      return NewCandidateRelay(c);
    };
  };
  // TCP lowers the type preference by 27: host 126 becomes 99, and srflx 100 becomes 73. For TCP
  // hosts the local preference is direction * 8192 + 8191 with 6 for active, 4 for passive, 2 for
  // so and 0 without a type, so active gives 6 * 8192 + 8191 = 57343. Relays have type preference
  // 0, which leaves the small values: dtls is 2 * 256 + 255 = 767. An unmatched protocol such as
  // "TCP" in capitals gets 3, the same as udp.
  const Case cases[] = {
      {"udp host", host("udp", TCPType::kUnspecified, 1), 2130706431, 65535},
      {"udp host component 2", host("udp", TCPType::kUnspecified, 2), 2130706430, 65535},
      {"tcp active host", host("tcp", TCPType::kActive, 1), 1675624447, 57343},
      {"tcp passive host", host("tcp", TCPType::kPassive, 1), 99u * (1 << 24) + 40959u * 256 + 255, 40959},
      {"tcp so host", host("tcp", TCPType::kSimultaneousOpen, 1), 99u * (1 << 24) + 24575u * 256 + 255, 24575},
      {"tcp host without type", host("tcp", TCPType::kUnspecified, 1), 99u * (1 << 24) + 8191u * 256 + 255, 8191},
      {"udp srflx", srflx("udp"), 100u * (1 << 24) + 65535u * 256 + 255, 65535},
      {"tcp srflx without type", srflx("tcp"), 73u * (1 << 24) + 8191u * 256 + 255, 8191},
      {"udp prflx", prflx("udp"), 110u * (1 << 24) + 65535u * 256 + 255, 65535},
      {"udp relay", relay("udp"), 1023, 3},
      {"tcp relay", relay("tcp"), 511, 1},
      {"tls relay", relay("tls"), 255, 0},
      {"dtls relay", relay("dtls"), 767, 2},
      {"relay protocol is compared exactly", relay("TCP"), 1023, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = c.make();
    ASSERT_TRUE(made.has_value()) << made.error().text();
    EXPECT_EQ((*made)->Priority(), c.priority);
    EXPECT_EQ((*made)->LocalPreference(), c.local_preference);
  }
  // Component 257 wraps the last term in 32 bits.
  auto big = host("udp", TCPType::kUnspecified, 257)();
  // 256 - 257 is -1, which wraps to 2^32 - 1. Adding that to 2130706176 takes one off and gives
  // 2130706175, which is 256 below the value for component 1.
  EXPECT_EQ((*big)->Priority(), 2130706431u - 256u);
  // A priority on the line overrides the computed one.
  EXPECT_EQ(ParseLine("1 1 udp 5 192.0.2.7 9 typ host")->Priority(), 5u);
  // A priority of 0 counts as not given, so the computed value for a UDP host is returned.
  EXPECT_EQ(ParseLine("1 1 udp 0 192.0.2.7 9 typ host")->Priority(), 2130706431u);
}

TEST(CandidateTest, FoundationIsCrc32UnlessGiven) {
  // An empty foundation on the line is kept as a single blank and not replaced by a computed one.
  // That also lets Marshal write the line back with its leading blank.
  EXPECT_EQ(ParseLine(" 1 udp 1 192.0.2.7 9 typ host")->Foundation(), " ");
  EXPECT_EQ(ParseLine("abc 1 udp 1 192.0.2.7 9 typ host")->Foundation(), "abc");
  CandidateHostConfig host;
  host.Network = "udp";
  host.Address = "192.0.2.7";
  host.Port = 9;
  // No foundation is configured, so it is computed and returned as decimal text. The exact value
  // is pinned: changing what goes into the checksum would change the foundation of existing
  // candidates.
  EXPECT_EQ((*NewCandidateHost(host))->Foundation(), "3012349078");
  CandidateServerReflexiveConfig srflx;
  srflx.Network = "udp4";
  // Named udp4 here and udp above. The port and component are left unset, and a foundation is
  // still computed.
  srflx.Address = "198.51.100.1";
  EXPECT_EQ((*NewCandidateServerReflexive(srflx))->Foundation(), "820134398");
}

TEST(CandidateTest, Equality) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"same line, other foundation and priority", "1 1 udp 7 192.0.2.7 5000 typ host",
       "2 1 udp 9 192.0.2.7 5000 typ host", true},
      {"tcp types differ", "1 1 tcp 7 192.0.2.7 9 typ host tcptype active", "1 1 tcp 7 192.0.2.7 9 typ host tcptype passive",
       false},
      {"udp and tcp", "1 1 udp 7 192.0.2.7 9 typ host", "1 1 tcp 7 192.0.2.7 9 typ host", false},
      {"mapped address text differs", "1 1 udp 7 192.0.2.7 9 typ host", "1 1 udp 7 ::ffff:192.0.2.7 9 typ host",
       false},
      {"types differ", "1 1 udp 7 192.0.2.7 9 typ srflx", "1 1 udp 7 192.0.2.7 9 typ prflx", false},
      {"related differs", "1 1 udp 7 192.0.2.7 9 typ srflx raddr 10.0.0.1 rport 1",
       "1 1 udp 7 192.0.2.7 9 typ srflx raddr 10.0.0.1 rport 2", false},
      {"both mdns unresolved", "1 1 udp 7 a.local 9 typ host", "1 1 udp 7 a.local 9 typ host", true},
      {"ports differ", "1 1 udp 7 192.0.2.7 9 typ host", "1 1 udp 7 192.0.2.7 10 typ host", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = ParseLine(c.a);
    auto b = ParseLine(c.b);
    EXPECT_EQ(a->Equal(*b), c.equal);
    // Tested both ways round so that the comparison stays symmetric.
    EXPECT_EQ(b->Equal(*a), c.equal);
  }
}

TEST(CandidateTest, TextForm) {
  struct Case {
    const char* line;
    const char* text;
  };
  // The address appears twice, as given on the line and as resolved. IPv6 is put in brackets to
  // set it off from the port, a related address is shown when there is one, and a .local name that
  // has not been resolved prints <nil>.
  const Case cases[] = {
      {"1 1 udp 7 192.0.2.7 5000 typ host", "udp4 host 192.0.2.7:5000 (resolved: 192.0.2.7:5000)"},
      {"1 1 udp 7 2001:db8::1 5000 typ host", "udp6 host [2001:db8::1]:5000 (resolved: [2001:db8::1]:5000)"},
      {"1 1 tcp 7 198.51.100.1 7000 typ srflx raddr 10.0.0.1 rport 9",
       "tcp4 srflx 198.51.100.1:7000 related 10.0.0.1:9 (resolved: 198.51.100.1:7000)"},
      {"1 1 udp 7 a.local 9 typ host", "udp4 host a.local:9 (resolved: <nil>)"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseLine(c.line)->String(), c.text);
}

TEST(CandidateTest, ExtensionsAndIdentity) {
  auto c = ParseLine("1 1 tcp 7 192.0.2.7 9 typ host tcptype active ufrag a");
  // The TCP type can be read like any other extension, although it is also available through
  // TCPType().
  EXPECT_EQ(c->GetExtension("tcptype")->Value, "active");
  EXPECT_EQ(c->GetExtension("ufrag")->Value, "a");
  EXPECT_FALSE(c->GetExtension("generation").has_value());

  // The key already exists, so its value is replaced in place. That is why ufrag still comes
  // before generation in the line checked below.
  EXPECT_TRUE(c->AddExtension({"ufrag", "b"}).ok());
  EXPECT_TRUE(c->AddExtension({"generation", "0"}).ok());
  // Goes to the TCP type, not to the end of the extension list: "SO" is folded to lower case and
  // written straight after the candidate type.
  EXPECT_TRUE(c->AddExtension({"tcptype", "SO"}).ok());
  EXPECT_EQ(c->Marshal(), "1 1 tcp 7 192.0.2.7 9 typ host tcptype so ufrag b generation 0");
  EXPECT_TRUE(Is(c->AddExtension({"tcptype", "x"}), ErrParseTCPType()));
  Error empty_key = c->AddExtension({"", "v"});
  EXPECT_TRUE(Is(empty_key, ErrParseExtension()));
  // The prefix appears once here but twice when the same mistake is found on a parsed line, where
  // the parser wraps the error again.
  EXPECT_EQ(empty_key.text(), "failed to parse extension: key is empty");
  // Refused because raddr, written after the type, would be read back as the related address
  // instead of an extension.
  Error related_key = c->AddExtension({"raddr", "10.0.0.1"});
  EXPECT_TRUE(Is(related_key, ErrParseExtension()));
  EXPECT_EQ(related_key.text(), "failed to parse extension: key raddr names the related address");
  // A refused extension leaves nothing behind.
  EXPECT_FALSE(c->GetExtension("raddr").has_value());

  // IDs: fresh per candidate, from the fixed alphabet.
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    std::string id = ParseLine("1 1 udp 7 192.0.2.7 9 typ host")->ID();
    // 10 characters of "candidate:" plus 32 from the alphabet checked below.
    ASSERT_EQ(id.size(), 42u);
    EXPECT_EQ(id.substr(0, 10), "candidate:");
    // The search starts at offset 10 because the colon in the prefix is not part of the alphabet.
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/", 10),
              std::string::npos);
    ids.insert(id);
  }
  // The set drops duplicates, so 50 entries mean that no two of the IDs were the same.
  EXPECT_EQ(ids.size(), 50u);
  CandidateHostConfig given;
  given.CandidateID = "mine";
  given.Network = "udp";
  given.Address = "192.0.2.7";
  // A configured ID is used as it is, without prefix or generated part.
  EXPECT_EQ((*NewCandidateHost(given))->ID(), "mine");
}

TEST(CandidateTest, MdnsHostResolvesLater) {
  CandidateHostConfig config;
  config.Network = "tcp";
  config.Address = "peer.local";
  config.Port = 9;
  auto host = NewCandidateHost(config);
  ASSERT_TRUE(host.has_value());
  // The family is unknown until the name is resolved, so udp4 stands in even though the configured
  // network is tcp.
  EXPECT_EQ((*host)->NetworkType(), NetworkType::kUDP4);
  EXPECT_FALSE((*host)->addr().has_value());
  ASSERT_TRUE((*host)->setIPAddr(*net::IPAddr::Parse("2001:db8::5")).ok());
  // Setting the address works out the network type again from the configured tcp and the IPv6
  // address; the udp4 from before does not stick.
  EXPECT_EQ((*host)->NetworkType(), NetworkType::kTCP6);
  // The port comes from the configuration, since setIPAddr is given just the IP.
  EXPECT_EQ(*(*host)->addr(), net::Addr::TCP(*net::IPAddr::Parse("2001:db8::5"), 9));
}

TEST(CandidateTest, ResolvedAddressKindByConstructor) {
  // Reflexive and relay candidates resolve to UDP whatever the transport;
  // host and peer-reflexive follow the network type.
  EXPECT_EQ(ParseLine("1 1 tcp 7 192.0.2.7 9 typ host")->addr()->protocol, net::Protocol::kTCP);
  EXPECT_EQ(ParseLine("1 1 tcp 7 192.0.2.7 9 typ prflx")->addr()->protocol, net::Protocol::kTCP);
  // The network type of this candidate is still tcp4, so code that needs the transport must not
  // take it from the resolved address.
  EXPECT_EQ(ParseLine("1 1 tcp 7 192.0.2.7 9 typ srflx")->addr()->protocol, net::Protocol::kUDP);
  EXPECT_EQ(ParseLine("1 1 tcp 7 192.0.2.7 9 typ relay")->addr()->protocol, net::Protocol::kUDP);
}

TEST(CandidateTest, CopyKeepsRelayProtocolAndActivityStartsEmpty) {
  CandidateRelayConfig config;
  config.Network = "udp";
  config.Address = "203.0.113.5";
  config.Port = 9;
  config.Component = 1;
  config.RelayProtocol = "tls";
  auto relay = *NewCandidateRelay(config);
  // true marks outbound activity: the time of the last send is set and the time of the last
  // receive stays empty.
  relay->seen(true);
  EXPECT_NE(relay->LastSent(), Instant{});
  EXPECT_EQ(relay->LastReceived(), Instant{});

  auto copied = relay->copy();
  ASSERT_TRUE(copied.has_value());
  // copy() returns the base type. The cast shows that the object is still a relay, without which
  // its protocol could not be read.
  auto* copied_relay = dynamic_cast<CandidateRelay*>(copied->get());
  ASSERT_NE(copied_relay, nullptr);
  EXPECT_EQ(copied_relay->RelayProtocol(), "tls");
  EXPECT_NE(copied_relay->ID(), relay->ID());
  EXPECT_EQ(copied_relay->LastSent(), Instant{});
  // Depends on the relay protocol being copied: tls gives local preference 0 and priority 255,
  // while a protocol that matches no known name would give 1023.
  EXPECT_EQ(copied_relay->Priority(), relay->Priority());

  // Five seconds in the past, so it cannot be mistaken for a time stamped during the test. The
  // equality below also requires that the stored time loses no precision.
  const Instant t = std::chrono::system_clock::now() - std::chrono::seconds(5);
  relay->setLastReceived(t);
  EXPECT_EQ(relay->LastReceived(), t);
}

}  // namespace
}  // namespace brindlex::ice
