// The scope that remembered network state belongs to (account, cloud origin
// and target), its stable key, and the privacy check of the files and
// folders that hold such state.
#pragma once

#include <sys/stat.h>

#include <string>

#include "core/base/error.h"

namespace brindlex::nativep2p {

struct PreferenceScope {
  std::string account;
  std::string cloud;  // the cloud origin, an http or https URL
  std::string target;

  // 64 lowercase hexadecimal digits naming the scope, or empty when the
  // scope is unusable (no account or target, or a cloud origin that is not
  // an http(s) URL with a host and without user information).
  std::string key() const;
};

// Fails with "native P2P preferences have a different owner" unless st
// belongs to this process's user, and with "native P2P preferences are not
// private" unless its permission bits are exactly 0700 (directory) or 0600.
Error preferencePrivate(const std::string& path, const struct stat& st, bool directory);

}  // namespace brindlex::nativep2p
