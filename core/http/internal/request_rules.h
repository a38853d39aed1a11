// Where an owner's requests may go: its API origin, the request URL rule and
// the validation every request (and every redirect) passes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/url.h"
#include "core/http/internal/owner_state.h"

namespace brindlex::http::internal {

// The API origin for the configured cloud.base_url: the base trimmed of white
// space and trailing "/" ("" or "auto" meaning the China-region production
// origin), followed by "/api/v1", with its host made canonical (lower case,
// port 443 dropped, IPv6 in brackets). Fails with
// "parse Desktop Cloud origin: <cause>".
Result<url::URL> OwnerOrigin(std::string_view base_url);

// Whether cleaning the slash-separated path would leave it unchanged: not
// empty, no empty, "." or ".." elements, no trailing "/" (but for "/").
bool IsCleanPath(std::string_view path);

// The request URL rule: no user information or fragment, a clean path at or
// under the origin's path, and the owner's host (outside the production
// realm) or any trusted production control origin (inside it).
bool AllowsRequestURL(const OwnerState& owner, const url::URL& u);

// The checks of a request target, in order: the URL parses, the URL rule
// holds, the environment has a credential key, the identity is not empty and
// the generation positive. Returns the parsed URL.
Result<url::URL> ValidateRequest(const OwnerState& owner, std::string_view url_text, std::string_view request_id,
                                 uint64_t generation, std::string_view environment);

// The URL's path with the origin's path removed from its front ("/auth/refresh").
std::string_view PathUnderOrigin(const OwnerState& owner, const url::URL& u);

}  // namespace brindlex::http::internal
