// Reading the candidate line (RFC 8839 with the extensions this system keeps).
#include <fmt/format.h>

#include <string>

#include "core/base/utf8.h"
#include "core/ice/candidate.h"

namespace brindlex::ice {
namespace {

// The match is exact and case-sensitive. The colon is not an ice-char, so a prefix left on the
// line would fail as part of the foundation.
constexpr std::string_view kPrefix = "candidate:";

// Wraps kind with the rest of the message: "<kind text><rest>".
Error Wrapped(const Error& kind, const std::string& rest) { return WithCause(kind.text() + rest, kind); }

// Encodes one decoded character back to UTF-8, so that an error can quote a character outside
// ASCII whole.
std::string Char(char32_t r) {
  std::string out;
  utf8::Append(out, r);
  return out;
}

// A forward cursor over one line whose fields are separated by single blanks. It holds a view, and
// the tokens it returns are views into the same text, so that text must outlive both. A failed
// read may leave the position inside a token; callers here give up on the first error.
class LineReader {
 public:
  explicit LineReader(std::string_view line) : line_(line) {}

  bool more() const { return pos_ < line_.size(); }
  std::string_view rest() const { return line_.substr(pos_); }

  // From the position up to the next blank or the end; the position moves
  // past that blank.
  std::string_view Token() {
    size_t end = line_.find(' ', pos_);
    if (end == std::string_view::npos) end = line_.size();
    std::string_view token = line_.substr(pos_, end - pos_);
    // Exactly one blank is skipped: on "udp 5" the token is "udp" and the position becomes 4. A
    // second blank in a row therefore gives an empty token, and a single trailing blank leaves
    // more() false.
    pos_ = end < line_.size() ? end + 1 : end;
    return token;
  }
  // The next token without consuming it.
  std::string_view PeekToken() const {
    LineReader copy = *this;
    return copy.Token();
  }

  // A token of at most max_runes characters that all pass accept; the error
  // names the offending character.
  template <typename Accept>
  Result<std::string_view> ClassToken(size_t max_runes, const char* what, Accept accept) {
    const size_t start = pos_;
    size_t runes = 0;
    while (pos_ < line_.size() && line_[pos_] != ' ') {
      utf8::Rune r = utf8::Decode(line_, pos_);
      // The length test comes before the class test, so a 33rd foundation character is reported as
      // too long even if it is also invalid. The limit counts decoded characters, not bytes.
      if (runes == max_runes) {
        return Fail(NewError(fmt::format("token too long: {} expected 1x{}", line_.substr(start, pos_ - start),
                                         max_runes)));
      }
      if (!accept(r.value)) return Fail(NewError(fmt::format("invalid {} token: {}", what, Char(r.value))));
      pos_ += r.size;
      ++runes;
    }
    std::string_view token = line_.substr(start, pos_ - start);
    if (pos_ < line_.size()) ++pos_;
    return token;
  }

  // An empty token passes and yields 0. The sum has no overflow check, so max_digits must stay at
  // 19 or below to fit 64 bits; the callers use 5 and 10.
  Result<uint64_t> Digits(size_t max_digits) {
    auto token = ClassToken(max_digits, "digit", [](char32_t r) { return r >= '0' && r <= '9'; });
    if (!token) return Fail(token.error());
    uint64_t value = 0;
    for (char c : *token) value = value * 10 + static_cast<uint64_t>(c - '0');
    return value;
  }

  Result<int> Port() {
    auto value = Digits(5);
    if (!value) return Fail(value.error());
    // Five digits can reach 99999, so the range needs its own test: 65535 passes and 65536 fails.
    // Port 0 is accepted.
    if (*value >= 65536) return Fail(NewError(fmt::format("invalid RFC 4566 port {}", *value)));
    return static_cast<int>(*value);
  }

  // A key or value of the extensions: characters 1-9, 11, 12, 14-255.
  Result<std::string_view> ByteString() {
    size_t end = line_.find(' ', pos_);
    if (end == std::string_view::npos) end = line_.size();
    // Looks ahead with its own index and leaves the position alone until the whole token has
    // passed. The test is on the decoded value, so U+00E9 is accepted and U+20AC refused.
    for (size_t at = pos_; at < end;) {
      utf8::Rune r = utf8::Decode(line_, at);
      const bool ok = r.value != 0 && r.value != 10 && r.value != 13 && r.value <= 255;
      if (!ok) return Fail(NewError(fmt::format("invalid byte-string character: {}", Char(r.value))));
      at += r.size;
    }
    return Token();
  }

 private:
  std::string_view line_;
  size_t pos_ = 0;
};

// Takes the full decoded value, so a character beyond ASCII is compared whole and refused.
bool IsIceChar(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '+' || r == '/';
}

struct ParsedExtensions {
  std::vector<CandidateExtension> list;
  std::string tcp_type;
};

// Reads alternating keys and values to the end of the text. Other keys keep their order and
// duplicates, while "tcptype" goes to its own field, where the last one wins.
Result<ParsedExtensions> ReadExtensions(std::string_view text) {
  ParsedExtensions out;
  if (text.empty()) return out;
  if (text.front() == ' ') {
    return Fail(Wrapped(ErrParseExtension(), fmt::format(": unexpected space {}", text)));
  }
  LineReader reader(text);
  while (reader.more()) {
    auto key = reader.ByteString();
    if (!key) return Fail(Wrapped(ErrParseExtension(), ": failed to read key " + key.error().text()));
    // A run of blanks reads as an empty key, which no candidate holds
    // (AddExtension refuses it) and which, written first, would start the
    // extensions with the blank that reading refuses.
    if (key->empty()) return Fail(Wrapped(ErrParseExtension(), ": key is empty"));
    // "raddr" opens the related address: Marshal leaves out a related
    // address with port 0, and an extension of that name written first
    // would then read back as the related address.
    if (*key == "raddr") return Fail(Wrapped(ErrParseExtension(), ": key raddr names the related address"));
    // Stays empty when the text ends after a key. Two blanks after a key also mean an empty value:
    // "ufrag  generation 0" gives ufrag with "" and generation with "0".
    std::string_view value;
    if (reader.more()) {
      auto v = reader.ByteString();
      if (!v) return Fail(Wrapped(ErrParseExtension(), ": failed to read value " + v.error().text()));
      value = *v;
    }
    if (*key == "tcptype") {
      out.tcp_type = std::string(value);
    } else {
      out.list.push_back({std::string(*key), std::string(value)});
    }
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<Candidate>> UnmarshalCandidate(std::string_view raw) {
  std::string_view line = raw.substr(0, kPrefix.size()) == kPrefix ? raw.substr(kPrefix.size()) : raw;
  LineReader r(line);
  const std::string in = " in " + std::string(line);
  // Used after a more() test ahead of a field, so a line that stops early is reported as too short
  // and not as a malformed field.
  auto too_short = [&](const char* what) {
    return Fail(Wrapped(ErrAttributeTooShortICECandidate(), fmt::format(": expected {}{}", what, in)));
  };
  auto field_error = [&](const Error& kind, const Error& inner) {
    return Fail(Wrapped(kind, ": " + inner.text() + in));
  };

  auto foundation = r.ClassToken(32, "ice-char", IsIceChar);
  if (!foundation) return field_error(ErrParseFoundation(), foundation.error());
  if (!r.more()) return too_short("component");
  auto component = r.Digits(5);
  if (!component) return field_error(ErrParseComponent(), component.error());
  if (!r.more()) return too_short("transport");
  std::string transport(r.Token());
  if (!r.more()) return too_short("priority");
  auto priority = r.Digits(10);
  if (!priority) return field_error(ErrParsePriority(), priority.error());
  if (!r.more()) return too_short("address");
  std::string_view address = r.Token();
  // Drops an IPv6 zone: "fe80::1%eth0" becomes "fe80::1". Without a '%', find returns npos and the
  // whole address stays.
  address = address.substr(0, address.find('%'));
  if (!r.more()) return too_short("port");
  auto port = r.Port();
  if (!port) return field_error(ErrParsePort(), port.error());
  // There is no more() test here: a line ending after the port gives an empty token and fails as
  // an unknown type with "()".
  if (std::string_view typ = r.Token(); typ != "typ") {
    return Fail(Wrapped(ErrUnknownCandidateType(), fmt::format(" ({})", typ)));
  }
  if (!r.more()) return too_short("candidate type");
  std::string type(r.Token());

  std::string related_address;
  int related_port = 0;
  // The related address is recognised only directly after the type. A "raddr" further on is read
  // as an extension key and refused there.
  if (r.PeekToken() == "raddr") {
    auto related_error = [&](const char* what) {
      return Fail(Wrapped(ErrParseRelatedAddr(), fmt::format(": expected {}{}", what, in)));
    };
    r.Token();
    if (!r.more()) return related_error("raddr value");
    related_address = std::string(r.Token());
    if (!r.more() || r.PeekToken() != "rport") return related_error("rport");
    r.Token();
    if (!r.more()) return related_error("rport value");
    auto rport = r.Port();
    if (!rport) return Fail(Wrapped(ErrParseRelatedAddr(), ": " + rport.error().text()));
    related_port = *rport;
  }

  ParsedExtensions extensions;
  ice::TCPType tcp_type = TCPType::kUnspecified;
  if (r.more()) {
    auto parsed = ReadExtensions(r.rest());
    if (!parsed) return Fail(Wrapped(ErrParseExtension(), ": " + parsed.error().text()));
    extensions = std::move(*parsed);
    if (!extensions.tcp_type.empty()) {
      // Lowercases a copy, so "Active" is accepted while the error still quotes the original
      // spelling. The cast to unsigned char is needed because tolower is undefined for negative
      // values other than EOF.
      std::string lower = extensions.tcp_type;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "active") {
        tcp_type = TCPType::kActive;
      } else if (lower == "passive") {
        tcp_type = TCPType::kPassive;
      } else if (lower == "so") {
        tcp_type = TCPType::kSimultaneousOpen;
      } else {
        return Fail(Wrapped(ErrParseTCPType(), ": invalid or unsupported TCPtype " + extensions.tcp_type));
      }
    }
  }

  // A line starting with a blank has an empty foundation, which is handed on as one blank to keep
  // it distinct from a config whose Foundation was left empty.
  const std::string found = foundation->empty() ? std::string(" ") : std::string(*foundation);
  // The digit limits allow more than the fields hold, so values wrap: component 70000 becomes
  // 4464, and priority 4294967297 becomes 1.
  const auto comp = static_cast<uint16_t>(*component % 65536);
  const auto prio = static_cast<uint32_t>(*priority % (uint64_t{1} << 32));
  std::shared_ptr<Candidate> candidate;
  // The factories return pointers to different derived classes; this stores any of them as the
  // base pointer and turns the outcome into an Error, empty on success.
  auto keep = [&](auto made) -> Error {
    if (!made) return made.error();
    candidate = std::move(*made);
    return {};
  };
  // The fields every kind takes from the line.
  auto fill = [&](auto& config) {
    config.Network = transport;
    config.Address = std::string(address);
    config.Port = *port;
    config.Component = comp;
    config.Priority = prio;
    config.Foundation = found;
  };
  auto fill_related = [&](auto& config) {
    fill(config);
    config.RelatedAddress = related_address;
    config.RelatedPort = related_port;
  };
  Error err;
  // The type is judged only after the rest of the line has been read, so a bad related address or
  // extension is reported ahead of an unknown type. A host takes no related address from the line,
  // and the TCP type is passed on for a host alone.
  if (type == "host") {
    CandidateHostConfig config;
    fill(config);
    config.TCPType = tcp_type;
    err = keep(NewCandidateHost(config));
  } else if (type == "srflx" || type == "prflx") {
    CandidateServerReflexiveConfig config;
    fill_related(config);
    err = type == "srflx" ? keep(NewCandidateServerReflexive(config)) : keep(NewCandidatePeerReflexive(config));
  } else if (type == "relay") {
    CandidateRelayConfig config;
    fill_related(config);
    err = keep(NewCandidateRelay(config));
  } else {
    return Fail(Wrapped(ErrUnknownCandidateType(), fmt::format(" ({})", type)));
  }
  if (err) return Fail(err);
  // Assigned directly through friendship, which keeps order and duplicates as read. ReadExtensions
  // has already refused empty keys and diverted "tcptype", so the rule that the list never holds
  // it stands.
  candidate->extensions = std::move(extensions.list);
  return candidate;
}

}  // namespace brindlex::ice
