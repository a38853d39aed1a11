/*
 * Reduces origin text to one spelling and answers questions about its host. NormalizeOrigin
 * refuses whatever is not a bare HTTP or HTTPS origin, and IsTrustedProdControlOrigin works on its
 * result, so spelling variants get the same answer. OriginIsChinaRegion parses the text itself and
 * therefore also accepts URLs with a path or query.
 */
#include "core/cloudroute/origin.h"

#include <re2/re2.h>

#include "core/base/url.h"
#include "core/base/strings.h"
#include "core/cloudroute/production_domains.h"

namespace brindlex::cloudroute {
namespace {


std::unexpected<Error> InvalidOrigin() { return Fail(NewError("cloud origin is invalid")); }

// "app-" and a regional label of 1 to 32 characters, directly under either
// production domain.
const RE2& RegionalHostPattern() {
  // Built on first use and never destroyed. QuoteMeta keeps the dots of the domains literal;
  // unquoted, they would match any character. The longer label form allows 1 + 30 + 1 = 32
  // characters and no "-" at either end.
  static const RE2& pattern = *new RE2(
      "app-(?:[a-z0-9]|[a-z0-9][a-z0-9-]{0,30}[a-z0-9])\\.(?:" +
      RE2::QuoteMeta(std::string(kChinaProdDomain)) + "|" +
      RE2::QuoteMeta(std::string(kGlobalProdDomain)) + ")");
  return pattern;
}

bool IsDefaultPort(std::string_view scheme, std::string_view port) {
  return (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
}

}  // namespace

Result<std::string> NormalizeOrigin(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  // Checked on the raw text because a bare "#" leaves an empty fragment, which the test on the
  // parsed parts below would not notice.
  if (trimmed.empty() || trimmed.find_first_of("\\?#%@") != std::string_view::npos) {
    return InvalidOrigin();
  }
  Result<url::URL> parsed = url::Parse(trimmed);
  if (!parsed) return InvalidOrigin();
  const url::URL& u = *parsed;
  std::string scheme = AsciiLower(u.scheme);
  std::string host = AsciiLower(u.Hostname());
  if ((scheme != "http" && scheme != "https") || host.empty() || u.has_user || !u.path.empty() ||
      !u.raw_query.empty() || u.force_query || !u.fragment.empty() || u.host.ends_with(':')) {
    return InvalidOrigin();
  }
  std::string origin = scheme + "://";
  // Only an IPv6 literal has ":" in its host name. The brackets must go back on, or "::1" with
  // port 8080 would read as "::1:8080".
  if (host.find(':') != std::string::npos) {
    origin += "[" + host + "]";
  } else {
    origin += host;
  }
  std::string port = u.Port();
  if (!port.empty() && !IsDefaultPort(scheme, port)) origin += ":" + port;
  return origin;
}

bool IsTrustedProdControlOrigin(std::string_view text) {
  Result<std::string> origin = NormalizeOrigin(text);
  constexpr std::string_view kPrefix = "https://";
  if (!origin || !origin->starts_with(kPrefix)) return false;
  std::string_view host = std::string_view(*origin).substr(kPrefix.size());
  // The normal form keeps ":" only for a port or an IPv6 literal, and neither
  // names a production host.
  if (host.find(':') != std::string_view::npos) return false;
  if (host == kChinaAppHost || host == kGlobalAppHost) return true;
  // FullMatch ties the pattern to both ends of the host, so a production name followed by another
  // domain does not pass.
  return RE2::FullMatch(host, RegionalHostPattern());
}

bool OriginIsChinaRegion(std::string_view text) {
  Result<url::URL> parsed = url::Parse(TrimSpace(text));
  if (!parsed) return false;
  std::string host = AsciiLower(parsed->Hostname());
  // The size comparison comes first so that the index of the character before the suffix cannot
  // wrap below zero. That character must be a dot, which keeps out a name that merely ends in the
  // same letters.
  return host == kChinaProdDomain ||
         (host.size() > kChinaProdDomain.size() && host.ends_with(kChinaProdDomain) &&
          host[host.size() - kChinaProdDomain.size() - 1] == '.');
}

std::string ChinaProdOrigin() { return "https://" + std::string(kChinaAppHost); }
std::string GlobalProdOrigin() { return "https://" + std::string(kGlobalAppHost); }

}  // namespace brindlex::cloudroute
