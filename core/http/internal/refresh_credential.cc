#include "core/http/internal/refresh_credential.h"

#include <chrono>

#include "core/http/internal/set_cookie.h"

namespace brindlex::http::internal {

namespace {

// Whether a request of this generation still belongs to the owner's current
// sign-in. The caller holds owner.mu.
bool Current(const OwnerState& owner, uint64_t generation) {
  return !owner.closed && generation == owner.generation;
}

Error NoStore() { return NewError("Desktop refresh credential store is not available"); }

}  // namespace

Result<std::string> AttachCredential(OwnerState& owner, const CredentialRequest& request) {
  const auto superseded = [] { return Fail(NewError("native authentication generation superseded")); };
  {
    std::lock_guard lock(owner.mu);
    if (!Current(owner, request.generation)) return superseded();
  }
  Result<std::string> key = CredentialKey(owner, request.environment);
  if (!key) return Fail(key.error());
  if (!owner.credentials) return Fail(NoStore());
  // The read runs without the mutex, so the generation is checked again
  // after it: a clear or a newer sign-in meanwhile must not see this request
  // send the credential it read.
  Result<std::string> stored = owner.credentials->Read(*key);
  if (!stored) return Fail(Wrap("read Desktop refresh credential", stored.error()));
  if (Error ended = request.context.Err()) return Fail(ended);
  {
    std::lock_guard lock(owner.mu);
    if (!Current(owner, request.generation)) return superseded();
  }
  return stored;
}

Error CaptureCredential(OwnerState& owner, const CredentialRequest& request,
                        const std::vector<std::string>& set_cookies) {
  // Held across the store calls, so that a clear or a newer sign-in comes
  // wholly before or wholly after this capture.
  std::lock_guard lock(owner.mu);
  if (!Current(owner, request.generation)) return NewError("native authentication response superseded");
  Result<std::string> key = CredentialKey(owner, request.environment);
  if (!key) return key.error();
  if (!owner.credentials) return NoStore();
  const std::optional<SetCookie> cookie = RefreshCookie(set_cookies);
  if (!cookie) return {};
  if (AsksForDeletion(*cookie, std::chrono::system_clock::now())) {
    return Wrap("delete Desktop refresh credential", owner.credentials->Delete(*key));
  }
  // A cookie the credential may not come from leaves the stored one as it is.
  if (!ValidCookie(*cookie, request.url, owner.origin.path)) return {};
  return Wrap("save Desktop refresh credential", owner.credentials->Save(*key, cookie->value));
}

std::pair<std::optional<ClearOutcome>, Error> ClearCredential(OwnerState& owner, std::string_view environment,
                                                              uint64_t generation) {
  std::lock_guard lock(owner.mu);
  Result<std::string> key = CredentialKey(owner, environment);
  if (!key || generation == 0) return {ClearOutcome{}, NewError("invalid native credential cleanup scope")};
  if (owner.closed || generation < owner.generation) return {ClearOutcome{"superseded"}, Error()};
  owner.generation = generation;
  if (!owner.credentials) return {ClearOutcome{}, Wrap("clear Desktop refresh credential", NoStore())};
  if (Error err = owner.credentials->Delete(*key)) {
    return {ClearOutcome{}, Wrap("clear Desktop refresh credential", err)};
  }
  return {ClearOutcome{"cleared"}, Error()};
}

}  // namespace brindlex::http::internal
