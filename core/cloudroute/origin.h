// Cloud origins: the normal form, the production trust test and the region of
// an origin. Pure functions of their arguments; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace brindlex::cloudroute {

// The origin in normal form: lower-case "http" or "https", "://", the
// lower-case host (bracketed when it holds ":"), and ":port" only when the
// port is not the scheme's default. Surrounding white space and trailing "/"
// are dropped first. Any other part (user, path, query, fragment) or a
// malformed text fails with "cloud origin is invalid".
Result<std::string> NormalizeOrigin(std::string_view text);

// Whether text is an HTTPS origin without a port (443 written out passes) on
// the application host of either production domain, or on a regional
// application host "app-<label>." directly under either domain.
bool IsTrustedProdControlOrigin(std::string_view text);

// Whether the host of the URL text is the China-region production domain or
// lies under it, whatever the scheme. Unparsable text gives false.
bool OriginIsChinaRegion(std::string_view text);

// "https://" and the application host of each production domain.
std::string ChinaProdOrigin();
std::string GlobalProdOrigin();

}  // namespace brindlex::cloudroute
