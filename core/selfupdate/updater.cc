#include "core/selfupdate/updater.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/base/strings.h"

namespace brindlex::selfupdate {

namespace {

constexpr std::string_view kBundleName = "Brindlex Desktop.app";
constexpr std::string_view kControlDirectory = ".brindlex-desktop-update";

std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The absolute path with ".", ".." and repeated slashes resolved by text
// alone; ".." at the root stays at the root.
std::string CleanAbsolute(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

std::string ParentOf(const std::string& clean) {
  size_t slash = clean.rfind('/');
  return slash == 0 ? "/" : clean.substr(0, slash);
}

// path made absolute, its symbolic links resolved as far as it exists; the
// parts that do not exist yet are appended as written.
Result<std::string> canonicalLocation(std::string_view path) {
  std::string absolute(path);
  if (!absolute.starts_with('/')) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof(cwd)) == nullptr) return Fail(ErrnoFailure("getwd", errno));
    absolute = std::string(cwd) + "/" + absolute;
  }
  std::string existing = CleanAbsolute(absolute);
  std::string missing;  // the components set aside, innermost last
  for (;;) {
    char resolved[PATH_MAX];
    if (::realpath(existing.c_str(), resolved) != nullptr) {
      return CleanAbsolute(std::string(resolved) + (missing.empty() ? "" : "/" + missing));
    }
    const int err = errno;
    const std::string parent = ParentOf(existing);
    if (err != ENOENT || parent == existing) return Fail(ErrnoFailure("lstat", err, existing));
    const std::string_view last = BaseName(existing);
    missing = missing.empty() ? std::string(last) : std::string(last) + "/" + missing;
    existing = parent;
  }
}

// Whether entry is location itself or lies below it; both clean and absolute.
bool LiesWithin(const std::string& entry, const std::string& location) {
  if (entry == location || location == "/") return true;
  return entry.starts_with(location) && entry[location.size()] == '/';
}

}  // namespace

const Error& ErrUnavailable() {
  static const Error* const err = new Error(NewError("Desktop self-update is unavailable for this installation"));
  return *err;
}

Error ProtectDataPaths(std::string_view app_path, const std::vector<std::string>& data_paths) {
  Result<std::string> bundle = canonicalLocation(app_path);
  if (!bundle) return bundle.error();
  // An update replaces the bundle and owns the control directory beside it,
  // so neither may hold data the application must keep.
  const std::string protected_locations[] = {
      AsciiLower(*bundle),
      AsciiLower(CleanAbsolute(ParentOf(*bundle) + "/" + std::string(kControlDirectory))),
  };
  for (const std::string& path : data_paths) {
    if (path.empty()) continue;
    Result<std::string> entry = canonicalLocation(path);
    if (!entry) return entry.error();
    const std::string lowered = AsciiLower(*entry);
    for (const std::string& location : protected_locations) {
      if (LiesWithin(lowered, location)) {
        return Join({ErrUnavailable(),
                     NewError("Desktop update recovery area conflicts with selected configuration or logs")});
      }
    }
  }
  return {};
}

std::pair<std::shared_ptr<Manager>, Error> Open(std::string_view app_path, std::string_view /*config_path*/,
                                                const Build& /*build*/, const Policy& /*policy*/) {
  if (BaseName(app_path) != kBundleName) {
    return {nullptr, Join({ErrUnavailable(), NewError("Desktop self-update requires its App bundle")})};
  }
  return {nullptr, ErrUnavailable()};
}

std::pair<ApplyIfIdleResult, Error> ApplyIfIdle(const Context& /*ctx*/, std::string_view /*app_path*/,
                                                const Build& /*build*/, const Policy& /*policy*/) {
  return {ApplyIfIdleResult{}, ErrUnavailable()};
}

Error RunHelper(const Context& /*ctx*/, std::string_view /*parent*/, std::string_view /*id*/,
                const Policy& /*policy*/) {
  return ErrUnavailable();
}

}  // namespace brindlex::selfupdate
