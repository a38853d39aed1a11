#include "core/base/tool_path.h"

#include <unistd.h>

#include <climits>

namespace brindlex {

namespace internal {

// The default for the core library and the tests; bundled_tools.cc, linked
// only into a bundle's executable, defines the strong one.
[[gnu::weak]] bool ToolsInBundle() { return false; }

std::string HelpersFolderOf(std::string_view executable_path) {
  const size_t name = executable_path.rfind('/');
  if (name == std::string_view::npos || name == 0) return "";
  const std::string_view folder = executable_path.substr(0, name);
  constexpr std::string_view kMacOS = "/Contents/MacOS";
  if (!folder.ends_with(kMacOS) || folder.size() == kMacOS.size()) return "";
  return std::string(folder.substr(0, folder.size() - kMacOS.size())) + "/Contents/Helpers";
}

}  // namespace internal

namespace {

std::string ExecutablePath() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return "";
  std::string path(buffer, static_cast<size_t>(n));
  // An executable removed since it started (an update replaced its bundle)
  // still names the place it ran from.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

}  // namespace

std::string ToolPath(std::string_view built) {
  if (!internal::ToolsInBundle()) return std::string(built);
  // An executable that does not lie in a bundle gets an empty path, which no
  // process runner starts: a bundle never falls back to the build's tools.
  static const std::string* const helpers = new std::string(internal::HelpersFolderOf(ExecutablePath()));
  const size_t slash = built.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? built : built.substr(slash + 1);
  if (helpers->empty()) return "";
  return *helpers + "/" + std::string(name);
}

}  // namespace brindlex
