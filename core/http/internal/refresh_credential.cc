// The credential store's attach, capture and clear are not wired in yet:
// until they are, every step that would read, store or delete the refresh
// credential fails plainly rather than send or drop a credential silently.
#include "core/http/internal/refresh_credential.h"

namespace brindlex::http::internal {

namespace {

Error Unavailable() { return NewError("native refresh credential handling is not available"); }

}  // namespace

Result<std::string> AttachCredential(OwnerState&, const CredentialRequest&) { return Fail(Unavailable()); }

Error CaptureCredential(OwnerState&, const CredentialRequest&, const std::vector<std::string>&) {
  return Unavailable();
}

std::pair<std::optional<ClearOutcome>, Error> ClearCredential(OwnerState&, std::string_view, uint64_t) {
  return {ClearOutcome{}, Unavailable()};
}

}  // namespace brindlex::http::internal
