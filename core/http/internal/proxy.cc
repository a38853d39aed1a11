/*
 * Decides for each request whether it goes through a proxy and through which one. The environment
 * is read into a plain struct, and the selector's constructor turns that into two proxy URLs and
 * two lists of exceptions, one for addresses and one for domains. A lookup picks the proxy by
 * scheme, fills in the default port, and then gives the proxy up if an exception matches. IPv4 and
 * IPv6 addresses share one 16-byte form, so the same comparisons serve both. Lookups do not change
 * the selector.
 */
#include "core/http/internal/proxy.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "core/base/strings.h"
#include "core/base/url.h"

namespace brindlex::http::internal {

namespace {

// A variable set to the empty string counts as unset, so the lower-case name still gets its turn.
// The value is copied out because later changes to the environment may invalidate getenv's
// pointer.
std::string FirstSet(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

// The proxy URL as the transport takes it, or empty when the text names no
// usable proxy. A bare "host:port" means an HTTP proxy. SOCKS5 proxies
// resolve the target's name themselves, as the common transport has them do.
std::string NormalizeProxy(std::string_view text) {
  if (text.empty()) return {};
  Result<url::URL> parsed = url::Parse(text);
  if (!parsed || parsed->scheme.empty() || parsed->host.empty()) {
    Result<url::URL> with_scheme = url::Parse("http://" + std::string(text));
    if (!with_scheme) return {};
    parsed = std::move(with_scheme);
  }
  if (parsed->scheme == "socks5") parsed->scheme = "socks5h";
  return parsed->String();
}

// host and port of "host:port" or "[v6]:port"; false without a port.
bool SplitHostPort(std::string_view text, std::string_view& host, std::string_view& port) {
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    return true;
  }
  const size_t colon = text.find(':');
  // A second colon outside brackets means a bare IPv6 address such as fd00::1, which carries no
  // port.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  return true;
}

bool InPrefix(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& net, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // For 12 bits the first byte is compared whole and the second under 0xf0, the cast cutting
    // 0xff0 down to one byte. With 0 bits the loop does not run and every address matches.
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

bool IsIPv4Mapped(const std::array<uint8_t, 16>& a) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), kPrefix, sizeof kPrefix) == 0;
}

bool IsLoopback(const std::array<uint8_t, 16>& a) {
  if (IsIPv4Mapped(a)) return a[12] == 127;
  static constexpr std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a == kLoopback6;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::FromProcess() {
  ProxyEnvironment env;
  env.http_proxy = FirstSet("HTTP_PROXY", "http_proxy");
  env.https_proxy = FirstSet("HTTPS_PROXY", "https_proxy");
  env.no_proxy = FirstSet("NO_PROXY", "no_proxy");
  const char* method = std::getenv("REQUEST_METHOD");
  env.cgi = method != nullptr && *method != '\0';
  return env;
}

std::optional<ProxySelector::Address> ProxySelector::ParseIP(std::string_view text) {
  const std::string s(text);
  Address a{};
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, &v4, 4);
    return a;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(a.data(), &v6, 16);
    return a;
  }
  return std::nullopt;
}

ProxySelector::ProxySelector(const ProxyEnvironment& env)
    : http_proxy_(NormalizeProxy(env.http_proxy)), https_proxy_(NormalizeProxy(env.https_proxy)), cgi_(env.cgi) {
  std::string_view rest = env.no_proxy;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string entry = AsciiLower(TrimSpace(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    // Entries after the star are not read, and Bypasses tests this flag before the rules collected
    // so far.
    if (entry == "*") {
      bypass_all_ = true;
      return;
    }
    if (const size_t slash = entry.find('/'); slash != std::string::npos) {
      const std::optional<Address> net = ParseIP(std::string_view(entry).substr(0, slash));
      const std::string bits_text = entry.substr(slash + 1);
      char* end = nullptr;
      const long bits = std::strtol(bits_text.c_str(), &end, 10);
      const bool v4 = entry.find(':') == std::string::npos;
      if (net && !bits_text.empty() && *end == '\0' && bits >= 0 && bits <= (v4 ? 32 : 128)) {
        ip_rules_.push_back({*net, static_cast<int>(v4 ? bits + 96 : bits), ""});
        continue;
      }
    }
    // These views point into entry, which lasts for one turn of the loop, so the rules below copy
    // what they keep.
    std::string_view host = entry;
    std::string_view port;
    if (std::string_view h, p; SplitHostPort(entry, h, p)) {
      if (h.empty()) continue;
      host = h;
      port = p;
    } else if (entry.starts_with('[') && entry.ends_with(']')) {
      host = std::string_view(entry).substr(1, entry.size() - 2);
    }
    if (std::optional<Address> ip = ParseIP(host)) {
      ip_rules_.push_back({*ip, -1, std::string(port)});
      continue;
    }
    if (host.empty()) continue;
    // "*.example.com" and ".example.com" match below the domain only;
    // "example.com" matches the domain itself too.
    if (host.starts_with("*.")) host.remove_prefix(1);
    DomainRule rule;
    rule.port = std::string(port);
    // The stored suffix has its dot in front, so example.com covers api.example.com but not
    // badexample.com.
    if (!host.starts_with('.')) {
      rule.match_host = true;
      rule.suffix = "." + std::string(host);
    } else {
      rule.suffix = std::string(host);
    }
    domain_rules_.push_back(std::move(rule));
  }
}

// Localhost and loopback addresses are settled before the configured exceptions, so they go direct
// even with an empty list. The port must already be the effective one, because rules compare it as
// text.
bool ProxySelector::Bypasses(std::string_view hostname, std::string_view port) const {
  const std::string host = AsciiLower(TrimSpace(hostname));
  if (host == "localhost") return true;
  const std::optional<Address> ip = ParseIP(host);
  if (ip && IsLoopback(*ip)) return true;
  if (bypass_all_) return true;
  auto port_fits = [&](const std::string& rule_port) { return rule_port.empty() || rule_port == port; };
  if (ip) {
    for (const IPRule& rule : ip_rules_) {
      // A range applies on every port; only an exact address can be tied to one.
      if (rule.prefix_bits >= 0 ? InPrefix(*ip, rule.ip, rule.prefix_bits) : (rule.ip == *ip && port_fits(rule.port))) {
        return true;
      }
    }
  }
  for (const DomainRule& rule : domain_rules_) {
    if ((host.ends_with(rule.suffix) || (rule.match_host && host == std::string_view(rule.suffix).substr(1))) &&
        port_fits(rule.port)) {
      return true;
    }
  }
  return false;
}

std::string ProxySelector::ProxyFor(std::string_view scheme, std::string_view hostname, std::string_view port) const {
  std::string proxy;
  if (scheme == "https") {
    proxy = https_proxy_;
  } else if (scheme == "http") {
    // Under CGI, HTTP_PROXY may have come from the client's "Proxy:" header.
    if (cgi_) return {};
    proxy = http_proxy_;
  }
  if (proxy.empty()) return {};
  // An https request without a port counts as 443, so that an exception for example.com:443 still
  // matches it.
  const std::string_view effective_port = !port.empty() ? port : scheme == "https" ? "443" : "80";
  if (Bypasses(hostname, effective_port)) return {};
  return proxy;
}

}  // namespace brindlex::http::internal
