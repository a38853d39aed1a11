/*
 * Turns description text into a list of typed lines and back, and maps the data channel section of
 * such a list to and from DataChannelParams. Reading takes two steps: ParseSdp checks the form of
 * the lines and sorts them into session and media sections, then ReadDataChannelParams looks
 * attributes up by name and checks their values. Writing goes the other way, filling an Sdp and
 * letting ToString produce the text. No state is kept between calls, so the role and local
 * description checks work purely on the values passed in.
 */
#include "core/webrtc/sdp.h"

#include <algorithm>
#include <charconv>

namespace brindlex::webrtc {

namespace {

constexpr std::string_view kDataChannelProto = "UDP/DTLS/SCTP";
constexpr std::string_view kDataChannelFormat = "webrtc-datachannel";

// The pieces are views into s, so the string behind s must outlive them. Runs of spaces count as
// one separator, and leading or trailing spaces yield no empty piece.
std::vector<std::string_view> SplitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    const size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Accepts s only if the whole of it is a number that fits T: for uint16_t, "5000" passes, while
// "65536", "50x", "-1" and "" give nullopt.
template <typename T>
std::optional<T> ParseNumber(std::string_view s) {
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

// True for an empty string as well, so callers check the length themselves.
bool IceChars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

bool IsDataChannelSection(const SdpLine& m) {
  const auto fields = SplitSpaces(m.value);
  // "application 9 UDP/DTLS/SCTP webrtc-datachannel" splits into fields 0 to 3. The port in field
  // 1 is not looked at, and the format may stand anywhere from field 3 on.
  return fields.size() >= 4 && fields[0] == "application" && fields[2] == kDataChannelProto &&
         std::find(fields.begin() + 3, fields.end(), kDataChannelFormat) != fields.end();
}

// The last value of attribute name in media, else in session.
std::optional<std::string> Pick(const Sdp& sdp, const SdpMedia& media, std::string_view name) {
  // Media comes first, so one media-level value hides the session-level ones of that name. Each
  // name is looked up separately: a section with only its own ice-ufrag still takes ice-pwd from
  // the session.
  for (const auto* lines : {&media.lines, &sdp.session}) {
    auto values = Sdp::Attributes(*lines, name);
    if (!values.empty()) return values.back();
  }
  return std::nullopt;
}

Error Refuse(std::string_view what) { return NewError("sdp: " + std::string(what)); }

}  // namespace

std::vector<std::string> Sdp::Attributes(const std::vector<SdpLine>& lines, std::string_view name) {
  std::vector<std::string> out;
  for (const SdpLine& line : lines) {
    if (line.type != 'a') continue;
    const std::string_view v = line.value;
    // A flag gives an empty string, so callers tell a present flag from an absent one by the
    // number of results, not by their content.
    if (v == name) {
      out.emplace_back();
    } else if (v.size() > name.size() && v.starts_with(name) && v[name.size()] == ':') {
      // The colon must follow the name directly, so looking up "ice" does not match
      // "ice-ufrag:abcd". Later colons stay in the value.
      out.emplace_back(v.substr(name.size() + 1));
    }
  }
  return out;
}

std::string Sdp::ToString() const {
  std::string out;
  auto put = [&out](const SdpLine& line) {
    out += line.type;
    out += '=';
    out += line.value;
    out += "\r\n";
  };
  for (const SdpLine& line : session) put(line);
  for (const SdpMedia& m : media) {
    put(m.m);
    for (const SdpLine& line : m.lines) put(line);
  }
  return out;
}

Result<Sdp> ParseSdp(std::string_view text) {
  if (text.size() > kMaxDescriptionBytes) return Fail(Refuse("description exceeds 65536 bytes"));
  Sdp sdp;
  size_t number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // For a last line without a line break this goes one past the end of text, which ends the
    // loop.
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines are counted too, so the number in an error matches the line in the text given.
    ++number;
    if (line.empty()) continue;  // a trailing or doubled line break
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
      return Fail(Refuse("malformed line " + std::to_string(number)));
    }
    SdpLine parsed{line[0], std::string(line.substr(2))};
    // Both lists are empty only at the first non-blank line. Since that line must be v=0, session
    // is filled before a media section can begin.
    if (sdp.session.empty() && sdp.media.empty()) {
      if (parsed.type != 'v' || parsed.value != "0") return Fail(Refuse("description must begin with v=0"));
    }
    if (parsed.type == 'm') {
      // Four fields are the least that IsDataChannelSection needs, but the rule holds for every
      // kind of section.
      if (SplitSpaces(parsed.value).size() < 4) return Fail(Refuse("malformed m= line"));
      sdp.media.push_back({std::move(parsed), {}});
    } else if (sdp.media.empty()) {
      sdp.session.push_back(std::move(parsed));
    } else {
      sdp.media.back().lines.push_back(std::move(parsed));
    }
  }
  // Reached with no lines stored when text is empty or holds nothing but line breaks.
  if (sdp.session.empty()) return Fail(Refuse("empty description"));
  return sdp;
}

Result<DataChannelParams> ReadDataChannelParams(const Sdp& sdp) {
  auto section = std::find_if(sdp.media.begin(), sdp.media.end(),
                              [](const SdpMedia& m) { return IsDataChannelSection(m.m); });
  if (section == sdp.media.end()) return Fail(Refuse("no data channel section"));
  DataChannelParams p;
  p.mid = Pick(sdp, *section, "mid").value_or("");
  p.ice_ufrag = Pick(sdp, *section, "ice-ufrag").value_or("");
  p.ice_pwd = Pick(sdp, *section, "ice-pwd").value_or("");
  // A missing attribute has become "" above and fails the length check, so absent and malformed
  // values share one error.
  if (p.ice_ufrag.size() < 4 || p.ice_ufrag.size() > 256 || !IceChars(p.ice_ufrag)) {
    return Fail(Refuse("missing or malformed ice-ufrag"));
  }
  if (p.ice_pwd.size() < 22 || p.ice_pwd.size() > 256 || !IceChars(p.ice_pwd)) {
    return Fail(Refuse("missing or malformed ice-pwd"));
  }
  if (auto options = Pick(sdp, *section, "ice-options")) {
    for (auto o : SplitSpaces(*options)) p.ice_options.emplace_back(o);
  }
  p.ice_lite = Pick(sdp, *section, "ice-lite").has_value();
  // All fingerprints of one level are kept, where Pick would return just the last. The session
  // level counts only if the section has none, and a single unparsable one refuses the
  // description.
  auto fingerprints = Sdp::Attributes(section->lines, "fingerprint");
  if (fingerprints.empty()) fingerprints = Sdp::Attributes(sdp.session, "fingerprint");
  for (const std::string& f : fingerprints) {
    auto parsed = ParseFingerprint(f);
    if (!parsed) return Fail(Wrap("sdp", parsed.error()));
    p.fingerprints.push_back(std::move(*parsed));
  }
  if (p.fingerprints.empty()) return Fail(Refuse("missing fingerprint"));
  p.setup = Pick(sdp, *section, "setup").value_or("");
  if (p.setup != "actpass" && p.setup != "active" && p.setup != "passive") {
    return Fail(Refuse("missing or unsupported setup"));
  }
  // Without the attribute, the default in DataChannelParams stays; the same goes for
  // max-message-size below, where 0 is accepted.
  if (auto port = Pick(sdp, *section, "sctp-port")) {
    auto n = ParseNumber<uint16_t>(*port);
    if (!n || *n == 0) return Fail(Refuse("malformed sctp-port"));
    p.sctp_port = *n;
  }
  if (auto size = Pick(sdp, *section, "max-message-size")) {
    auto n = ParseNumber<uint64_t>(*size);
    if (!n) return Fail(Refuse("malformed max-message-size"));
    p.max_message_size = *n;
  }
  // Candidates and the end marker are read from the section alone, with no fallback to the
  // session.
  p.candidates = Sdp::Attributes(section->lines, "candidate");
  // Attributes cut off the name; putting it back lets the writer emit each entry straight after
  // "a=".
  for (std::string& c : p.candidates) c = "candidate:" + c;
  p.end_of_candidates = !Sdp::Attributes(section->lines, "end-of-candidates").empty();
  return p;
}

std::string WriteDataChannelDescription(const DataChannelParams& p, uint64_t session_id, uint64_t version) {
  Sdp sdp;
  auto add = [](std::vector<SdpLine>& lines, char type, std::string value) { lines.push_back({type, std::move(value)}); };
  add(sdp.session, 'v', "0");
  add(sdp.session, 'o', "- " + std::to_string(session_id) + " " + std::to_string(version) + " IN IP4 127.0.0.1");
  add(sdp.session, 's', "-");
  add(sdp.session, 't', "0 0");
  // The group names the section by its mid, so this must be the same value as the a=mid line
  // below.
  add(sdp.session, 'a', "group:BUNDLE " + p.mid);
  if (p.ice_lite) add(sdp.session, 'a', "ice-lite");
  SdpMedia media{{'m', "application 9 UDP/DTLS/SCTP webrtc-datachannel"}, {}};
  auto& lines = media.lines;
  add(lines, 'c', "IN IP4 0.0.0.0");
  for (const std::string& c : p.candidates) add(lines, 'a', c);
  if (p.end_of_candidates) add(lines, 'a', "end-of-candidates");
  add(lines, 'a', "ice-ufrag:" + p.ice_ufrag);
  add(lines, 'a', "ice-pwd:" + p.ice_pwd);
  if (!p.ice_options.empty()) {
    std::string options;
    for (const std::string& o : p.ice_options) options += (options.empty() ? "" : " ") + o;
    add(lines, 'a', "ice-options:" + options);
  }
  for (const Fingerprint& f : p.fingerprints) add(lines, 'a', "fingerprint:" + f.ToAttribute());
  add(lines, 'a', "setup:" + p.setup);
  add(lines, 'a', "mid:" + p.mid);
  add(lines, 'a', "sctp-port:" + std::to_string(p.sctp_port));
  add(lines, 'a', "max-message-size:" + std::to_string(p.max_message_size));
  sdp.media.push_back(std::move(media));
  return sdp.ToString();
}

Result<DtlsRole> RoleFromRemoteSetup(std::string_view remote_setup, bool remote_is_offer) {
  // The roles are opposites: an active remote starts the handshake as client, which leaves this
  // side the server.
  if (remote_setup == "active") return DtlsRole::kServer;
  if (remote_setup == "passive") return DtlsRole::kClient;
  if (remote_setup == "actpass" && remote_is_offer) return DtlsRole::kClient;
  return Fail(Refuse("answer must choose setup active or passive"));
}

Error CheckLocalDescription(const DataChannelParams& made, const DataChannelParams& handed_back) {
  struct Field {
    const char* name;
    bool same;
  };
  // Table order decides which field the error names when several differ. The mid, candidates, ICE
  // options and maximum message size are not compared.
  const Field fields[] = {
      {"ice-ufrag", made.ice_ufrag == handed_back.ice_ufrag},
      {"ice-pwd", made.ice_pwd == handed_back.ice_pwd},
      {"fingerprint", made.fingerprints == handed_back.fingerprints},
      {"setup", made.setup == handed_back.setup},
      {"sctp-port", made.sctp_port == handed_back.sctp_port},
  };
  for (const Field& f : fields) {
    if (!f.same) return Refuse(std::string("local description changes ") + f.name);
  }
  return {};
}

}  // namespace brindlex::webrtc
