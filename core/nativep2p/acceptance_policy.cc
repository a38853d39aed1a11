/*
 * Decides which offered ICE server URLs a peer may use under a condition, and builds the record of
 * that decision. Everything rests on captureServiceURI, which applies a text pattern first and the
 * STUN URI parser second; the two URL classifiers, the URL lists and the alias translation all go
 * through it. AcceptancePolicy::Select filters the offered servers, and acceptanceConfiguration
 * takes the offered list, the filtered list and the error to describe the step. Apart from
 * constants, nothing here is kept between calls.
 */
#include "core/nativep2p/acceptance_policy.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "core/base/strings.h"
#include "core/net/addr.h"
#include "core/nativep2p/network.h"

namespace brindlex::nativep2p {

namespace {

bool hostChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-'; }
bool literalChar(char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; }

// "^(?i:stuns?|turns?):([A-Za-z0-9_.-]+|\[[0-9A-Fa-f:.]+\])(:[0-9]{1,5})?(\?transport=(tcp|udp))?$"
bool matchesServerPattern(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  // Only the scheme is folded to lower case, so "TURNS:" is accepted while "?transport=TCP" fails
  // the exact comparison at the end.
  const std::string scheme = AsciiLower(text.substr(0, colon));
  if (scheme != "stun" && scheme != "stuns" && scheme != "turn" && scheme != "turns") return false;
  std::string_view rest = text.substr(colon + 1);
  size_t n = 0;
  if (!rest.empty() && rest[0] == '[') {
    n = 1;
    while (n < rest.size() && literalChar(rest[n])) ++n;
    if (n == 1 || n >= rest.size() || rest[n] != ']') return false;
    ++n;
  } else {
    while (n < rest.size() && hostChar(rest[n])) ++n;
    if (n == 0) return false;
  }
  rest.remove_prefix(n);
  if (!rest.empty() && rest[0] == ':') {
    size_t digits = 1;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
    // digits counts the colon too: ":443" gives 4, and more than 6 means over five digits.
    // ":65536" still passes here, so refusing it is left to the parser.
    if (digits == 1 || digits > 6) return false;
    rest.remove_prefix(digits);
  }
  if (rest.empty()) return true;
  return rest == "?transport=tcp" || rest == "?transport=udp";
}

const Error& errNoAuthorizedURL() {
  static const Error err = NewError("isolated P2P condition requires an authorized TURN TLS/TCP 443 service");
  return err;
}

const Error& errInvalidCondition() {
  static const Error err = NewError("invalid isolated P2P condition");
  return err;
}

// Walks 32 hex digits of either case and four hyphens. The final length test refuses text that
// goes on after an otherwise good 36-character identifier.
bool requestIdentifier(std::string_view text) {
  static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  size_t pos = 0;
  for (size_t g = 0; g < 5; ++g) {
    if (g > 0) {
      if (pos >= text.size() || text[pos] != '-') return false;
      ++pos;
    }
    for (size_t i = 0; i < kGroups[g]; ++i, ++pos) {
      if (pos >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[pos]))) return false;
    }
  }
  return pos == text.size();
}

}  // namespace

std::optional<stun::URI> captureServiceURI(std::string_view text) {
  if (!matchesServerPattern(text)) return std::nullopt;
  Result<stun::URI> uri = stun::ParseURI(text);
  if (!uri || uri->port == 0) return std::nullopt;
  // The pattern only limits the characters between the brackets, so "[1:2:3]" gets as far as this
  // line and is refused because it is no address.
  if (uri->host.find(':') != std::string::npos && !net::IPAddr::Parse(uri->host)) return std::nullopt;
  return *uri;
}

bool acceptanceTLSURL(std::string_view text) {
  auto uri = captureServiceURI(text);
  return uri && uri->scheme == stun::Scheme::kTurns && uri->transport == stun::Transport::kTCP && uri->port == 443;
}

bool acceptanceSTUNURL(std::string_view text) {
  auto uri = captureServiceURI(text);
  return uri && (uri->scheme == stun::Scheme::kStun || uri->scheme == stun::Scheme::kStuns);
}

std::vector<std::string> captureServiceURLs(const std::vector<protocol::P2PICEServer>& servers) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      // Duplicates are compared as text: two spellings of one service, such as "turn:" and
      // "TURN:", both stay.
      if (captureServiceURI(url) && seen.insert(url).second) out.push_back(url);
    }
  }
  return out;
}

Result<std::vector<protocol::P2PICEServer>> AcceptancePolicy::Select(
    const std::vector<protocol::P2PICEServer>& offered) const {
  if (condition_.empty() || condition_ == "A") return offered;
  if (condition_ != "B" && condition_ != "C") return Fail(errInvalidCondition());
  std::vector<protocol::P2PICEServer> accepted;
  bool authorized = false;
  for (const auto& server : offered) {
    // TURN needs both a username and a credential; a server lacking either can still contribute
    // its STUN URLs under "B".
    const bool credentials = !server.username.empty() && !server.credential.empty();
    std::vector<std::string> kept;
    for (const auto& url : server.urls) {
      if (credentials && acceptanceTLSURL(url)) {
        kept.push_back(url);
        authorized = true;
      } else if (condition_ == "B" && acceptanceSTUNURL(url)) {
        kept.push_back(url);
      }
    }
    if (kept.empty()) continue;
    protocol::P2PICEServer copy = server;
    copy.urls = std::move(kept);
    accepted.push_back(std::move(copy));
  }
  // authorized covers the whole list, so under "B" STUN URLs alone are an error even though
  // accepted is not empty.
  if (!authorized) return Fail(errNoAuthorizedURL());
  return accepted;
}

std::optional<AcceptanceConfiguration> acceptanceConfiguration(
    std::string_view condition, std::string_view request_id, std::string_view generation,
    const std::vector<protocol::P2PICEServer>& offered, const std::vector<protocol::P2PICEServer>& accepted,
    const std::optional<std::string>& transport_policy, const Error& err) {
  if (condition != "A" && condition != "B" && condition != "C") return std::nullopt;
  if (!requestIdentifier(request_id)) return std::nullopt;
  AcceptanceConfiguration out;
  out.condition = condition;
  out.request_id = request_id;
  out.generation = generation;
  out.authorized_urls = captureServiceURLs(offered);
  // A failed step is never recorded as relay only, and accepted is not read on error, so its
  // contents do not matter then.
  out.relay_only = transport_policy && !err && *transport_policy == "relay";
  out.failed = static_cast<bool>(err);
  if (!err) out.effective_urls = captureServiceURLs(accepted);
  return out;
}

std::string capturedService(const Network* network, std::string_view url) {
  auto uri = captureServiceURI(url);
  if (!uri) return {};
  if (!network) return std::string(url);
  // The lookup uses the parsed port, so a URL that names none is looked up under its scheme's
  // default: "turns:relay.example" asks for relay.example on 5349.
  auto alias = network->endpointFor(net::JoinHostPort(uri->host, std::to_string(uri->port)));
  if (!alias) return std::string(url);
  return captureServiceURI(alias->url) ? alias->url : std::string();
}

}  // namespace brindlex::nativep2p
