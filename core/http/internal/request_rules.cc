/*
 * Turns a configured base URL into a canonical API origin and holds request URLs to the origin
 * stored in OwnerState. The host comparison relies on that stored host having dropped port 443
 * already. ValidateRequest parses its text once and returns the very URL that passed the checks.
 */
#include "core/http/internal/request_rules.h"

#include "core/base/strings.h"
#include "core/cloudroute/origin.h"
#include "core/http/internal/refresh_credential.h"

namespace brindlex::http::internal {

namespace {

constexpr std::string_view kAPIPath = "/api/v1";

}  // namespace

Result<url::URL> OwnerOrigin(std::string_view base_url) {
  std::string_view base = TrimSpace(base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string origin_text = base.empty() || AsciiLower(base) == "auto" ? cloudroute::ChinaProdOrigin() : std::string(base);
  origin_text += kAPIPath;
  Result<url::URL> parsed = url::Parse(origin_text);
  if (!parsed) return Fail(Wrap("parse Desktop Cloud origin", parsed.error()));
  url::URL origin = std::move(*parsed);
  std::string host = AsciiLower(origin.Hostname());
  // Hostname() gives an IPv6 literal without its brackets, so a colon here marks one: "::1" with
  // port 8443 becomes "[::1]:8443".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  const std::string port = origin.Port();
  if (!port.empty() && port != "443") host += ":" + port;
  origin.host = std::move(host);
  return origin;
}

bool IsCleanPath(std::string_view path) {
  if (path.empty()) return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  std::string_view rest = path.front() == '/' ? path.substr(1) : path;
  while (true) {
    const size_t slash = rest.find('/');
    // When no slash is left, slash is npos and substr takes the whole rest, so the last element is
    // tested too before the loop returns.
    const std::string_view element = rest.substr(0, slash);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest = rest.substr(slash + 1);
  }
}

bool AllowsRequestURL(const OwnerState& owner, const url::URL& u) {
  if (u.has_user || !u.fragment.empty()) return false;
  if (!IsCleanPath(u.path)) return false;
  const std::string& base_path = owner.origin.path;
  // The byte after the prefix must be a slash: under "/api/v1", "/api/v1/x" passes and "/api/v1x"
  // does not.
  if (u.path != base_path && !(u.path.starts_with(base_path) && u.path.size() > base_path.size() &&
                               u.path[base_path.size()] == '/')) {
    return false;
  }
  if (owner.prod_realm) return cloudroute::IsTrustedProdControlOrigin(u.scheme + "://" + u.host);
  return u.scheme == owner.origin.scheme && AsciiLower(u.host) == AsciiLower(owner.origin.host);
}

Result<url::URL> ValidateRequest(const OwnerState& owner, std::string_view url_text, std::string_view request_id,
                                 uint64_t generation, std::string_view environment) {
  Result<url::URL> parsed = url::Parse(url_text);
  if (!parsed) return Fail(Wrap("parse native Cloud URL", parsed.error()));
  if (!AllowsRequestURL(owner, *parsed)) return Fail(NewError("native Cloud URL is outside the configured origin"));
  // The key is dropped here; the call serves to refuse an environment that does not match the
  // owner.
  if (Result<std::string> key = CredentialKey(owner, environment); !key) return Fail(key.error());
  if (request_id.empty() || generation == 0) {
    return Fail(NewError("native request identity and positive generation are required"));
  }
  return parsed;
}

std::string_view PathUnderOrigin(const OwnerState& owner, const url::URL& u) {
  std::string_view path = u.path;
  // A path without the prefix comes back whole. The result is a view into u.path, so u must
  // outlive it.
  if (path.starts_with(owner.origin.path)) path.remove_prefix(owner.origin.path.size());
  return path;
}

}  // namespace brindlex::http::internal
