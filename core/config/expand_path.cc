/*
 * Turns a path as a user writes it into an absolute, cleaned one. It works on the text alone: the
 * result need not exist and symbolic links are not resolved. Home expansion comes first, then
 * base_dir, then the working directory if the path is still relative, and cleaning comes last so
 * that ".." can climb out of whatever was put in front.
 */
#include "core/config/expand_path.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace brindlex::config {
namespace {

std::string Join(std::string_view a, std::string_view b) {
  std::string joined(a);
  joined += '/';
  joined += b;
  return joined;
}

// The path with "." elements, ".." elements (against what precedes them) and
// repeated or trailing separators removed; path must be absolute.
std::string CleanAbsolute(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // For "/a/b" the parts are "", "a" and "b", and pos then becomes 5, past the size of 4, which
  // ends the loop.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    if (part == "..") {
      // With nothing left to remove, ".." is dropped, so "/../.." stays at the root.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = end + 1;
  }
  std::string clean;
  for (std::string_view part : parts) {
    clean += '/';
    clean += part;
  }
  return clean.empty() ? "/" : clean;
}

Result<std::string> WorkingDirectory() {
  std::vector<char> buf(4096);
  // ERANGE means that the buffer is too small, so it is doubled and the call repeated; another
  // error is returned.
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Fail(ErrnoFailure("getwd", errno));
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

}  // namespace

Result<std::string> expandPath(std::string_view path, std::string_view home,
                               std::string_view base_dir) {
  // The system would read the path only up to the NUL: another file than
  // the one named.
  if (path.find('\0') != std::string_view::npos) return Fail(NewError("path must not contain a NUL byte"));
  std::string expanded;
  if (path == "~") {
    expanded = home;
  } else if (path.starts_with("~/")) {
    expanded = Join(home, path.substr(2));
  } else if (path.starts_with("~")) {
    return Fail(NewError("only current-user home expansion is supported"));
  } else {
    expanded = path;
  }
  // Tested after expansion, so "~" with an empty home fails too.
  if (expanded.empty()) return Fail(NewError("path must not be empty"));
  if (!expanded.starts_with('/') && !base_dir.empty()) expanded = Join(base_dir, expanded);
  // base_dir may itself be relative: "logs" under "conf" becomes "conf/logs" and still needs the
  // working directory.
  if (!expanded.starts_with('/')) {
    Result<std::string> cwd = WorkingDirectory();
    if (!cwd) return Fail(cwd.error());
    expanded = Join(*cwd, expanded);
  }
  return CleanAbsolute(expanded);
}

}  // namespace brindlex::config
