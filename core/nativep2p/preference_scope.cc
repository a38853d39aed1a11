/*
 * Reduces an account, cloud origin and target to one stable key, and checks the owner and mode in
 * a stat result. The origin is normalised first, so host case and an omitted default port do not
 * change the key.
 */
#include "core/nativep2p/preference_scope.h"

#include <unistd.h>

#include "core/base/strings.h"
#include "core/base/url.h"
#include "core/nativep2p/service_reference.h"

namespace brindlex::nativep2p {

std::string PreferenceScope::key() const {
  if (account.empty() || target.empty()) return {};
  Result<url::URL> origin = url::Parse(cloud);
  if (!origin || origin->host.empty() || origin->has_user) return {};
  if (origin->scheme != "http" && origin->scheme != "https") return {};
  std::string host = AsciiLower(origin->Hostname());
  std::string port = origin->Port();
  if (port.empty()) port = origin->scheme == "https" ? "443" : "80";
  // Brackets keep an IPv6 host apart from its port: ::1 with 443 becomes [::1]:443.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return stableReference({account, origin->scheme, host + ":" + port, target});
}

Error preferencePrivate(const std::string& /*path*/, const struct stat& st, bool directory) {
  if (st.st_uid != ::geteuid()) return NewError("native P2P preferences have a different owner");
  // The match is exact, so a stricter mode such as 0400 on a file is refused too.
  if ((st.st_mode & 0777) != (directory ? 0700u : 0600u)) return NewError("native P2P preferences are not private");
  return {};
}

}  // namespace brindlex::nativep2p
