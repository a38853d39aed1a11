/*
 * Open and RunHelper answer the unavailable failure whatever they are given, and Open adds a
 * second reason when the path does not end in the bundle's name.
 */
#include "core/selfupdate/updater.h"


namespace brindlex::selfupdate {

namespace {

// Trailing slashes go first, so "/a/X.app/" gives "X.app"; a lone "/" gives an empty name.
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::pair<std::shared_ptr<Manager>, Error> Open(std::string_view app_path, std::string_view /*config_path*/,
                                                const Build& /*build*/, const Policy& /*policy*/) {
  if (BaseName(app_path) != kBundleName) {
    return {nullptr, Join({ErrUnavailable(), NewError("Desktop self-update requires its App bundle")})};
  }
  return {nullptr, ErrUnavailable()};
}

Error RunHelper(const Context& /*ctx*/, std::string_view /*parent*/, std::string_view /*id*/,
                const Policy& /*policy*/) {
  return ErrUnavailable();
}

}  // namespace brindlex::selfupdate
