// The last name and the parent of a slash-separated path, as the store and the
// transaction name their files.
#pragma once

#include <string>
#include <string_view>

namespace brindlex::selfupdate {

// The last name of path, trailing slashes left out.
inline std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// What comes before the last slash of a relative name; "." when it has none.
inline std::string ParentName(std::string_view relative) {
  const size_t slash = relative.rfind('/');
  return slash == std::string_view::npos ? "." : std::string(relative.substr(0, slash));
}

// The folder holding path, trailing slashes left out: "." when it has no
// slash, "/" for a name at the root.
inline std::string DirectoryOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

}  // namespace brindlex::selfupdate
