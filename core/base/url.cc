/*
 * Splits URL texts into decoded parts, writes them back and resolves references against a base.
 * Parse cuts off the fragment, then takes scheme, query, authority and path in that order, since
 * each cut decides how the rest is read. ShouldEscape holds the character rules that Escape,
 * Unescape and ValidEncoded share, so a change there affects reading and writing alike. A path or
 * fragment is kept decoded, with the written form beside it only when escaping the decoded one
 * would not reproduce it. ResolveReference works on escaped paths, so an escaped slash is not
 * taken for a separator.
 */
#include "core/base/url.h"

#include <arpa/inet.h>

#include <algorithm>

namespace brindlex::url {

namespace {

// The part of a URL a text belongs to. The same byte can be plain in one part and a delimiter in
// another, so escaping and unescaping must be given the same mode for a text to survive the round
// trip.
enum class Mode { kPath, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

Error ParseError(const char* what) { return NewError(std::string("parse URL: ") + what); }

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

unsigned char Unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

// Answers for a single raw byte, so "%" itself needs escaping in every mode. The callers deal with
// text that already contains escapes.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    // Sub-delimiters of a registered name, ":" and brackets of host:port and
    // [ipv6]:port, and the characters the parser would refuse escaped.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath:
          // The path is handled whole, so only "?" would change its meaning.
          return c == '?';
        // Each of these would end something early: ":" the user name, "@" the userinfo, "/" and
        // "?" the whole authority.
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        // Host and zone come here for the characters not let through above, such as "/", "?" and
        // "@", and end at the final return, which escapes them.
        default:
          break;
      }
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
    }
  }
  // What is left, including space, "#", "%", control bytes and every non-ASCII byte, has to be
  // escaped.
  return true;
}

// Works in two passes. The first only validates, so the second can read the two digits after each
// "%" without checking bounds again, and a failure never yields a partly decoded text.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Both digits must lie inside the text: in "a%4" the index i is 1 and i + 2 equals the size,
      // 3, so the escape is refused before anything is read past the end.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Fail(ParseError("invalid URL escape"));
      }
      const bool is_percent = s.substr(i, 3) == "%25";
      // A host may escape only non-ASCII bytes, except "%25" that introduces
      // an IPv6 zone.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && !is_percent) {
        return Fail(ParseError("invalid URL escape"));
      }
      if (mode == Mode::kZone) {
        // Escapes in a zone may only stand for bytes that could be written
        // directly, non-ASCII ones included (and the space some systems put
        // in zone names). A bracket could not: written back inside the
        // literal it would end or reopen it.
        const unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        // ShouldEscape lets brackets through in host mode, which is why they are named separately.
        // So "%41" is accepted as "A", while "%5D" is refused.
        if (!is_percent && v != ' ' && v < 0x80 && (ShouldEscape(v, Mode::kHost) || v == '[' || v == ']')) {
          return Fail(ParseError("invalid URL escape"));
        }
      }
      i += 3;
      continue;
    }
    // Raw non-ASCII bytes pass in a host; Escape later writes them as percent escapes.
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return Fail(ParseError("invalid character in host name"));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // The first digit forms the high four bits: "%C3" gives 12 * 16 + 3 = 195. The index then
      // skips both digits, and the loop steps past the last of them.
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      // Plus means space only in a query component; in a path "a+b" keeps its plus.
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!ShouldEscape(c, mode)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xF]);
    }
  }
  return out;
}

// Whether s needs no further escaping to stand in a path: path characters,
// sub-delimiters, brackets and escapes.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      // "%" passes here without a look at its digits; EscapedPath and EscapedFragment run Unescape
      // afterwards, which checks them. Brackets and "!" pass too, although Escape would rewrite
      // them in a path.
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

bool ContainsControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and would count
    // as control bytes.
    const unsigned char c = static_cast<unsigned char>(ch);
    return c < ' ' || c == 0x7F;
  });
}

// ":digits" or nothing.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // A lone ":" passes, because all_of holds for an empty range; Port() then returns an empty text.
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      // "@" is allowed because the authority is split at its last one, and "%" because Unescape
      // checks the escape later.
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Splits "scheme:rest"; no scheme when the text does not start with one.
Result<std::pair<std::string_view, std::string_view>> SplitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme starts with a letter, so "1a:b" has none and is handed back whole.
      if (i == 0) return std::pair{std::string_view(), raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(ParseError("missing protocol scheme"));
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    // Any other character ends the search, so in "a/b:c" the colon after the slash does not make
    // "a/b" a scheme.
    break;
  }
  return std::pair{std::string_view(), raw};
}

// Whether text, with an optional non-empty "%zone", is an IPv6 address;
// false for an IPv4 address, which must not stand in brackets.
bool IsIPv6Literal(std::string_view text) {
  const size_t percent = text.find('%');
  // A zone must have at least one character after the "%". The address is tested without its zone,
  // since inet_pton is given only the part before it.
  if (percent != std::string_view::npos && percent + 1 == text.size()) return false;
  const std::string address(text.substr(0, percent));
  in6_addr parsed;
  return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

bool IsIPv4(std::string_view text) {
  const std::string address(text);
  in_addr parsed;
  return inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

Result<std::string> ParseHost(std::string_view scheme, std::string_view host) {
  const size_t open = host.rfind('[');
  // A bracket may only open the host, so "a[::1]" is refused here.
  if (open != std::string_view::npos && open > 0) return Fail(ParseError("invalid IP-literal"));
  if (open == 0) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(ParseError("missing ']' in host"));
    const std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) return Fail(ParseError("invalid port after host"));
    const std::string_view literal = host.substr(1, close - 1);
    // "%25" starts an IPv6 zone, whose escapes follow looser rules.
    const size_t zone = literal.find("%25");
    // For "fe80::1%25en0" the zone starts at index 7: "fe80::1" is decoded by the host rules and
    // "%25en0" by the zone rules, giving "fe80::1%en0". Escape turns the "%" back into "%25" when
    // the URL is written.
    auto address = Unescape(literal.substr(0, zone), Mode::kHost);
    if (!address) return Fail(address.error());
    std::string unescaped = std::move(*address);
    if (zone != std::string_view::npos) {
      auto zone_text = Unescape(literal.substr(zone), Mode::kZone);
      if (!zone_text) return Fail(zone_text.error());
      unescaped += *zone_text;
    }
    // Only an IPv6 address may stand in brackets.
    if (IsIPv4(unescaped)) return Fail(ParseError("invalid IP-literal"));
    if (!IsIPv6Literal(unescaped)) return Fail(ParseError("invalid host"));
    return "[" + unescaped + "]" + std::string(colon_port);
  }
  if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    // A host name has no colon, so for web URLs the first colon starts the
    // port; other schemes (database host lists) keep the last one. A
    // reference without a scheme takes its base's scheme when resolved, so
    // it is held to the strict rule that every scheme accepts.
    if (!scheme.empty() && scheme != "http" && scheme != "https") colon = host.rfind(':');
    // In "a:1,b:2" the first colon leaves ":1,b:2", which is no port, while the last one leaves
    // ":2", which is. So this host list passes under a database scheme and fails under http.
    if (!ValidOptionalPort(host.substr(colon))) return Fail(ParseError("invalid port after host"));
  }
  return Unescape(host, Mode::kHost);
}

Error ParseAuthority(std::string_view authority, URL& u) {
  // The last "@" separates the host, so "a@b@c" has userinfo "a@b" and host "c"; String() writes
  // the inner one as "%40".
  const size_t at = authority.rfind('@');
  // ParseHost depends on the scheme, so u.scheme must be set, in lower case, before this runs.
  auto host = ParseHost(u.scheme, at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return ParseError("invalid userinfo");
  // Only the first colon splits: "u:p:q" has the password "p:q". It is searched before decoding,
  // so "%3A" can stand in a user name. A colon with nothing after it still sets has_password,
  // which keeps an empty password apart from none.
  const size_t colon = userinfo.find(':');
  auto username = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!username) return username.error();
  u.has_user = true;
  u.username = std::move(*username);
  if (colon != std::string_view::npos) {
    auto password = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!password) return password.error();
    u.has_password = true;
    u.password = std::move(*password);
  }
  return {};
}

Error SetPath(URL& u, std::string_view written) {
  auto path = Unescape(written, Mode::kPath);
  if (!path) return path.error();
  u.path = std::move(*path);
  // raw_path is filled only when the default escaping loses something. "/a%2Fb" decodes to "/a/b",
  // which would be written with a plain slash, so the written form is kept; for "/a%20b" both
  // agree and raw_path stays empty.
  if (Escape(u.path, Mode::kPath) == written) {
    u.raw_path.clear();
  } else {
    u.raw_path = std::string(written);
  }
  return {};
}

Error SetFragment(URL& u, std::string_view written) {
  auto fragment = Unescape(written, Mode::kFragment);
  if (!fragment) return fragment.error();
  u.fragment = std::move(*fragment);
  if (Escape(u.fragment, Mode::kFragment) == written) {
    u.raw_fragment.clear();
  } else {
    u.raw_fragment = std::string(written);
  }
  return {};
}

Result<URL> ParseWithoutFragment(std::string_view raw) {
  if (ContainsControlByte(raw)) return Fail(ParseError("invalid control character in URL"));
  URL u;
  // The lone asterisk is a path by itself. EscapedPath writes it bare too, where Escape would give
  // "%2A".
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto split = SplitScheme(raw);
  if (!split) return Fail(split.error());
  u.scheme = std::string(split->first);
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  std::string_view rest = split->second;

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme is opaque ("mailto:a@b").
      u.opaque = std::string(rest);
      return u;
    }
    // "a:b/c" without a scheme would read as one; such a relative reference
    // must be written "./a:b/c".
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Fail(ParseError("first path segment in URL cannot contain colon"));
    }
  }

  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error err = ParseAuthority(authority, u)) return Fail(err);
  } else if (!u.scheme.empty() && rest.starts_with("/")) {
    u.omit_host = true;
  }
  if (Error err = SetPath(u, rest)) return Fail(err);
  return u;
}

// Joins two escaped paths and removes the dot segments. Base "/a/b/c" with "../d" first becomes
// "/a/b/../d" and then "/a/d". An empty ref keeps the base path, a ref starting with "/" replaces
// it, and any result that is not empty starts with "/".
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    const size_t slash = base.rfind('/');
    full = std::string(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";

  // dst starts with a slash of its own, so a rooted path is built with two: its empty first
  // element is followed by "/a", giving "//a". The extra one is removed at the end. first tells
  // whether the next element needs a slash before it.
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    const size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      // Leaves out dst's own slash, then cuts the last element: "//a/b" gives "/a/b", which is cut
      // to "/a", and dst is "//a" again. With nothing left to cut, ".." stays at the root, so
      // "/../x" gives "/x".
      const std::string str = dst.substr(1);
      const size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst.push_back('/');
      dst += elem;
      first = false;
    }
  }
  // A final dot segment names a folder, so "/a/b/.." ends as "/a/" rather than "/a".
  if (elem == "." || elem == "..") dst.push_back('/');
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  const size_t colon = h.rfind(':');
  // In "[::1]" the last colon is followed by "1]", which is no port, so the address stays whole
  // and only its brackets are removed below.
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::Port() const {
  const size_t colon = host.rfind(':');
  if (colon != std::string::npos && ValidOptionalPort(std::string_view(host).substr(colon))) {
    return host.substr(colon + 1);
  }
  return "";
}

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    auto decoded = Unescape(raw_path, Mode::kPath);
    // The written form counts only while it still decodes to path. When a caller changes path
    // alone, the old raw_path is passed over and the new path is escaped.
    if (decoded && *decoded == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
    auto decoded = Unescape(raw_fragment, Mode::kFragment);
    if (decoded && *decoded == fragment) return raw_fragment;
  }
  return Escape(fragment, Mode::kFragment);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out.push_back(':');
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      // omit_host has effect only while there is neither host nor user; once either is set the
      // "//" must be written.
      if (!(omit_host && host.empty() && !has_user)) {
        if (!host.empty() || !path.empty() || has_user) out += "//";
        if (has_user) {
          out += Escape(username, Mode::kUserPassword);
          if (has_password) {
            out.push_back(':');
            out += Escape(password, Mode::kUserPassword);
          }
          out.push_back('@');
        }
        out += Escape(host, Mode::kHost);
      }
    }
    std::string escaped_path = EscapedPath();
    if (omit_host && host.empty() && !has_user && escaped_path.starts_with("//")) {
      // Without an authority a leading "//" would read back as one.
      out += "%2F";
      escaped_path.erase(0, 1);
    }
    // Without this slash a path such as "a" would run into the host name before it.
    if (!escaped_path.empty() && escaped_path[0] != '/' && !host.empty()) out.push_back('/');
    if (out.empty()) {
      // A colon in the first segment would read as a scheme.
      const std::string_view p = escaped_path;
      // So a path "a:b" is written as "./a:b", which Parse accepts as a relative reference.
      if (p.substr(0, p.find('/')).find(':') != std::string_view::npos) out += "./";
    }
    out += escaped_path;
  }
  if (force_query || !raw_query.empty()) {
    out.push_back('?');
    out += raw_query;
  }
  if (!fragment.empty()) {
    out.push_back('#');
    out += EscapedFragment();
  }
  return out;
}

Result<URL> Parse(std::string_view text) {
  // The fragment goes first because it may hold "?", "/" and ":", which would otherwise be taken
  // for parts of the URL before it.
  const size_t hash = text.find('#');
  auto u = ParseWithoutFragment(text.substr(0, hash));
  if (!u || hash == std::string_view::npos) return u;
  if (Error err = SetFragment(*u, text.substr(hash + 1))) return Fail(err);
  return u;
}

URL ResolveReference(const URL& base, const URL& ref) {
  // Starting from a copy of ref keeps its query and fragment; the steps below only fill in what
  // ref leaves out. SetPath's result can be dropped because EscapedPath yields valid escapes and
  // ResolvePath cuts only at slashes.
  URL u = ref;
  if (ref.scheme.empty()) u.scheme = base.scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.has_user) {
    // An absolute URL or a network-path reference: only its dot segments go.
    (void)SetPath(u, ResolvePath(ref.EscapedPath(), ""));
    return u;
  }
  auto clear_authority = [](URL& v) {
    v.has_user = false;
    v.has_password = false;
    v.username.clear();
    v.password.clear();
    v.host.clear();
    v.path.clear();
    v.raw_path.clear();
  };
  if (!ref.opaque.empty()) {
    clear_authority(u);
    return u;
  }
  // An empty reference or a bare "#x" stays on the base's page and so inherits its query. A
  // written "?" sets force_query and prevents that, replacing the query with an empty one.
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    u.raw_query = base.raw_query;
    if (ref.fragment.empty()) {
      u.fragment = base.fragment;
      u.raw_fragment = base.raw_fragment;
    }
  }
  // An opaque base such as "mailto:a@b" has no path to resolve against, so its opaque part is
  // carried over unchanged.
  if (ref.path.empty() && !base.opaque.empty()) {
    u.opaque = base.opaque;
    clear_authority(u);
    return u;
  }
  u.host = base.host;
  u.has_user = base.has_user;
  u.username = base.username;
  u.has_password = base.has_password;
  u.password = base.password;
  (void)SetPath(u, ResolvePath(base.EscapedPath(), ref.EscapedPath()));
  return u;
}

}  // namespace brindlex::url
