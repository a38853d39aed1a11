// The refresh credential's share of an owner's work: the credential key of an
// environment, attaching the stored credential to the requests that renew or
// end a sign-in, capturing it from the authentication responses, and clearing
// it. The owner calls these at fixed points of a request's life; each takes
// the owner's mutex itself, as its own rules require.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/url.h"
#include "core/http/http_owner.h"
#include "core/http/internal/owner_state.h"

namespace brindlex::http::internal {

// The cookie under which requests carry the credential.
inline constexpr std::string_view kRefreshCookieName = "brindlex_refresh";

// What the credential steps know of the request they serve.
struct CredentialRequest {
  const url::URL& url;  // the request URL, as validated
  uint64_t generation = 0;
  std::string_view environment;
  const Context& context;  // the request's own context
};

// Whether a path under the origin ("/auth/refresh") is one the stored
// credential is attached to: "/auth/refresh" and "/auth/logout".
bool AttachesCredential(std::string_view path_under_origin);

// Whether a path under the origin is an authentication path, whose response
// is read whole (at most 1048576 bytes) so that the credential can be
// captured before the page sees anything: "/auth/login", "/auth/login/totp",
// "/auth/refresh" and "/auth/logout".
bool IsAuthenticationPath(std::string_view path_under_origin);

// The account under which the environment's credential is stored: in the
// production realm "realm:prod" (for "realm:prod" itself or an "/api/v1" URL
// on a trusted production control origin), elsewhere exactly the owner's
// origin text. Other environments fail with "native credential environment
// differs from production realm" / "... from configured Cloud origin".
Result<std::string> CredentialKey(const OwnerState& owner, std::string_view environment);

// Before sending a request to an attaching path: the stored value to send as
// the cookie kRefreshCookieName, or empty to send none. Takes owner.mu for
// the generation checks but reads the store without it. A failure ends the
// request.
Result<std::string> AttachCredential(OwnerState& owner, const CredentialRequest& request);

// On an authentication path, once the whole body was read and before any
// event is queued: set_cookies are the response's Set-Cookie values in
// order. Takes owner.mu and holds it throughout, store calls included. A
// failure ends the request.
Error CaptureCredential(OwnerState& owner, const CredentialRequest& request,
                        const std::vector<std::string>& set_cookies);

// HTTPOwner::ClearCredential: under owner.mu throughout. The outcome is
// present also beside a failure, empty then.
std::pair<std::optional<ClearOutcome>, Error> ClearCredential(OwnerState& owner, std::string_view environment,
                                                              uint64_t generation);

}  // namespace brindlex::http::internal
