#include "core/selfupdate/bundle_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/selfupdate/store.h"

namespace brindlex::selfupdate {

namespace {

// One walk of a bundle in lexical order; it stops at the first failure.
class TreeWalk {
 public:
  explicit TreeWalk(std::string root) : root_(std::move(root)) {}

  Error Run() {
    if (Error err = Visit("")) return err;
    for (std::string_view required : kRuntimeFiles) {
      if (!files_.contains(std::string(required))) {
        return NewError("Desktop app lacks runtime file " + std::string(required));
      }
    }
    return {};
  }

 private:
  Error Visit(const std::string& relative) {
    if (++entries_ > kMaxBundleEntries) return NewError("Desktop app contains too many entries");
    const std::string path = relative.empty() ? root_ : root_ + "/" + relative;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return ErrnoFailure("lstat", errno, path);
    if (Error err = verifyEntry(relative, st)) return err;
    if (!S_ISDIR(st.st_mode)) return {};
    std::vector<std::string> names;
    if (Error err = ReadNames(path, names)) return err;
    for (const std::string& name : names) {
      if (Error err = Visit(relative.empty() ? name : relative + "/" + name)) return err;
    }
    return {};
  }

  Error verifyEntry(const std::string& relative, const struct stat& st) {
    const mode_t perm = st.st_mode & 07777;
    if (S_ISLNK(st.st_mode) || (perm & 07000) != 0 || (perm & 0022) != 0 || !owned(st)) {
      return NewError("Desktop app contains an unsafe entry");
    }
    if (relative.empty()) {
      return S_ISDIR(st.st_mode) ? Error() : NewError("Desktop app root is not a directory");
    }
    if (!validBundlePath(relative)) return NewError("Desktop app has an entry outside Contents");
    if (S_ISDIR(st.st_mode)) return {};
    if (S_ISREG(st.st_mode) && singleLink(st)) {
      files_.insert(relative);
      return {};
    }
    return NewError("Desktop app has a non-regular or hardlinked file");
  }

  static Error ReadNames(const std::string& path, std::vector<std::string>& names) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return ErrnoFailure("open", errno, path);
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      const int err = errno;
      ::close(fd);
      return ErrnoFailure("open", err, path);
    }
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return ErrnoFailure("readdir", err, path);
    std::sort(names.begin(), names.end());
    return {};
  }

  std::string root_;
  size_t entries_ = 0;
  std::set<std::string> files_;
};

}  // namespace

bool validBundlePath(std::string_view relative) {
  if (relative != "Contents" && !relative.starts_with("Contents/")) return false;
  if (relative.find('\\') != std::string_view::npos) return false;
  while (!relative.empty()) {
    const size_t slash = relative.find('/');
    const std::string_view part = relative.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
    if (relative.empty()) return false;  // a trailing slash
  }
  return true;
}

Error verifyTree(std::string_view bundle) { return TreeWalk(std::string(bundle)).Run(); }

}  // namespace brindlex::selfupdate
