#include "core/selfupdate/updater.h"

#include <string>

namespace brindlex::selfupdate {

namespace {

constexpr std::string_view kBundleName = "Brindlex Desktop.app";

std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

const Error& ErrUnavailable() {
  static const Error* const err = new Error(NewError("Desktop self-update is unavailable for this installation"));
  return *err;
}

Error Open(std::string_view app_path, std::string_view /*config_path*/, const Build& /*build*/,
           const Policy& /*policy*/) {
  if (BaseName(app_path) != kBundleName) {
    return Join({ErrUnavailable(), NewError("Desktop self-update requires its App bundle")});
  }
  return ErrUnavailable();
}

Error ApplyIfIdle(const Context& /*ctx*/, std::string_view /*app_path*/, const Build& /*build*/,
                  const Policy& /*policy*/) {
  return ErrUnavailable();
}

Error RunHelper(const Context& /*ctx*/, std::string_view /*parent*/, std::string_view /*id*/,
                const Policy& /*policy*/) {
  return ErrUnavailable();
}

}  // namespace brindlex::selfupdate
