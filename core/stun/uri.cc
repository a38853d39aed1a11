/*
 * Turns STUN and TURN URI text into a URI value and writes such a value back in one canonical
 * form. ParseURI loads the defaults of the scheme from kSchemes first, then cuts off the query,
 * then splits host and port, so whatever the text spells out replaces a default. String reads the
 * same table, and every failure goes through Invalid, which gives it the common prefix.
 */
#include "core/stun/uri.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <charconv>

namespace brindlex::stun {

namespace {

Error Invalid(std::string_view reason) { return NewError("invalid STUN/TURN URI: " + std::string(reason)); }

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

struct SchemeEntry {
  std::string_view name;
  Scheme scheme;
  uint16_t port;
  Transport transport;
};
// Keep the rows in the order of the Scheme enumerators: String indexes this table by the enum
// value, while ParseURI searches it by name.
constexpr SchemeEntry kSchemes[] = {
    {"stun", Scheme::kStun, 3478, Transport::kUDP},
    {"stuns", Scheme::kStuns, 5349, Transport::kTCP},
    {"turn", Scheme::kTurn, 3478, Transport::kUDP},
    {"turns", Scheme::kTurns, 5349, Transport::kTCP},
};

}  // namespace

std::string URI::String() const {
  std::string out(kSchemes[static_cast<int>(scheme)].name);
  out += ':';
  // IsNameChar admits no colon, so in a parsed URI a colon means an IPv6 literal. The brackets
  // keep its colons apart from the one before the port.
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  out += ':' + std::to_string(port);
  if (is_turn()) out += transport == Transport::kTCP ? "?transport=tcp" : "?transport=udp";
  return out;
}

Result<URI> ParseURI(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return Fail(Invalid("no scheme"));
  const std::string_view scheme_text = text.substr(0, colon);
  const auto* entry = std::find_if(std::begin(kSchemes), std::end(kSchemes), [&](const SchemeEntry& e) {
    // Equal sizes are checked first, so "stun" does not match "stuns" and the comparison stays
    // inside both views, which need no terminating null.
    return e.name.size() == scheme_text.size() && strncasecmp(e.name.data(), scheme_text.data(), e.name.size()) == 0;
  });
  if (entry == std::end(kSchemes)) return Fail(Invalid("unknown scheme"));
  URI uri;
  uri.scheme = entry->scheme;
  uri.port = entry->port;
  uri.transport = entry->transport;

  std::string_view rest = text.substr(colon + 1);
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q);
    rest = rest.substr(0, q);
    if (!uri.is_turn()) return Fail(Invalid("a stun URI takes no query"));
    if (query == "?transport=udp") {
      uri.transport = Transport::kUDP;
    } else if (query == "?transport=tcp") {
      uri.transport = Transport::kTCP;
    } else {
      return Fail(Invalid("unsupported query"));
    }
  }

  std::string_view port_text;
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return Fail(Invalid("unterminated IPv6 literal"));
    // inet_pton needs a null-terminated string, hence the copy. The literal is kept as written, so
    // two spellings of one address give unequal URIs.
    const std::string literal(rest.substr(1, close - 1));
    in6_addr addr{};
    if (inet_pton(AF_INET6, literal.c_str(), &addr) != 1) return Fail(Invalid("bad IPv6 literal"));
    uri.host = literal;
    rest = rest.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return Fail(Invalid("junk after the host"));
    if (!rest.empty()) port_text = rest.substr(1);
    if (!rest.empty() && port_text.empty()) return Fail(Invalid("empty port"));
  } else {
    // The first colon ends the host. An unbracketed "2001:db8::1" thus splits into host "2001" and
    // port text "db8::1", which fails as a bad port.
    const size_t port_colon = rest.find(':');
    uri.host = std::string(rest.substr(0, port_colon));
    if (port_colon != std::string_view::npos) {
      port_text = rest.substr(port_colon + 1);
      if (port_text.empty()) return Fail(Invalid("empty port"));
    }
    if (uri.host.empty() || !std::all_of(uri.host.begin(), uri.host.end(), IsNameChar)) {
      return Fail(Invalid("bad host"));
    }
  }
  if (!port_text.empty()) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars stops at the first character that is no digit, so "12a" is caught by the end
    // check. The size limit also refuses padded numbers such as "000080".
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.size() > 5 || port == 0 ||
        port > 65535) {
      return Fail(Invalid("bad port"));
    }
    uri.port = static_cast<uint16_t>(port);
  }
  return uri;
}

}  // namespace brindlex::stun
