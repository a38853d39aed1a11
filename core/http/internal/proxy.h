// Proxy selection from the environment, by the rules of the common Go
// transport: HTTPS_PROXY for https and HTTP_PROXY for http requests (upper
// case first, then lower case), NO_PROXY exceptions, and never a proxy for
// localhost or a loopback address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlex::http::internal {

struct ProxyEnvironment {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  bool cgi = false;  // REQUEST_METHOD is set: HTTP_PROXY may come from a request header

  // HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy, NO_PROXY/no_proxy (the
  // first that is not empty) and REQUEST_METHOD, read now.
  static ProxyEnvironment FromProcess();
};

class ProxySelector {
 public:
  explicit ProxySelector(const ProxyEnvironment& env);

  // The proxy URL for a request, in the form the transport takes, or empty
  // for a direct connection. port empty means the scheme's default.
  std::string ProxyFor(std::string_view scheme, std::string_view hostname, std::string_view port) const;

 private:
  using Address = std::array<uint8_t, 16>;  // IPv4 as IPv4-mapped IPv6
  struct IPRule {
    Address ip{};
    int prefix_bits = -1;  // -1: an exact address, with port when not empty
    std::string port;
  };
  struct DomainRule {
    std::string suffix;  // with its leading "."
    bool match_host = false;  // the bare domain itself matches too
    std::string port;
  };

  static std::optional<Address> ParseIP(std::string_view text);
  bool Bypasses(std::string_view hostname, std::string_view port) const;

  std::string http_proxy_;
  std::string https_proxy_;
  bool cgi_ = false;
  bool bypass_all_ = false;
  std::vector<IPRule> ip_rules_;
  std::vector<DomainRule> domain_rules_;
};

}  // namespace brindlex::http::internal
