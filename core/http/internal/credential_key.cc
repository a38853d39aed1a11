/*
 * Sorts API paths by their part in authentication and maps a request's environment to the key of
 * its credential, or refuses an environment that does not belong to the owner.
 */
#include "core/cloudroute/origin.h"
#include "core/http/internal/refresh_credential.h"

namespace brindlex::http::internal {

namespace {

constexpr std::string_view kProdKey = "realm:prod";

}  // namespace

bool AttachesCredential(std::string_view path_under_origin) {
  return path_under_origin == "/auth/refresh" || path_under_origin == "/auth/logout";
}

// Both login paths count as authentication, but only refresh and logout also attach a credential.
bool IsAuthenticationPath(std::string_view path_under_origin) {
  return path_under_origin == "/auth/login" || path_under_origin == "/auth/login/totp" ||
         AttachesCredential(path_under_origin);
}

Result<std::string> CredentialKey(const OwnerState& owner, std::string_view environment) {
  if (owner.prod_realm) {
    if (environment == kProdKey) return std::string(kProdKey);
    // Every trusted production host shares the one production credential.
    Result<url::URL> parsed = url::Parse(environment);
    // The path must match as well as the host. An environment that does not parse ends in the same
    // refusal.
    if (parsed && parsed->path == owner.origin.path &&
        cloudroute::IsTrustedProdControlOrigin(parsed->scheme + "://" + parsed->host)) {
      return std::string(kProdKey);
    }
    return Fail(NewError("native credential environment differs from production realm"));
  }
  // The text is compared exactly, so even an added trailing slash is refused.
  if (environment == owner.origin_text) return owner.origin_text;
  return Fail(NewError("native credential environment differs from configured Cloud origin"));
}

}  // namespace brindlex::http::internal
