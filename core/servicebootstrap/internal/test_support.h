// Helpers of this module's tests: a temporary folder, files and bundles in
// it, and running a function in a child process (optionally as the
// unprivileged user 65534, since root passes every permission check).
#pragma once

#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace brindlex::servicebootstrap::testing {

inline constexpr uid_t kNobody = 65534;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "svcboot.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    // Traversable by the unprivileged child of some tests.
    ::chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes = "x") {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A bundle that passes the installed-bundle rule.
inline void MakeServiceBundle(const std::string& bundle) {
  WriteFile(bundle + "/Contents/MacOS/Brindlex");
  WriteFile(bundle + "/Contents/Info.plist");
}

// Runs fn in a forked child and answers its exit code (fn's return value);
// with as_nobody the child first drops to uid and gid 65534 without groups.
inline int RunInChild(const std::function<int()>& fn, bool as_nobody = false) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (as_nobody && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                      ::setresuid(kNobody, kNobody, kNobody) != 0)) {
      ::_exit(120);
    }
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A ZIP archive written entry by entry with Unix modes (type and permission
// bits as from stat). Bodies are kept until Write.
class ZipBuilder {
 public:
  ZipBuilder& File(std::string name, std::string body, mode_t mode = S_IFREG | 0644) {
    entries_.push_back({std::move(name), std::move(body), mode, 0});
    return *this;
  }
  // size zero bytes produced while the archive is written.
  ZipBuilder& Zeros(std::string name, uint64_t size) {
    entries_.push_back({std::move(name), "", S_IFREG | 0644, size});
    return *this;
  }
  ZipBuilder& Dir(std::string name) { return File(std::move(name), "", S_IFDIR | 0755); }
  ZipBuilder& Link(std::string name, std::string target) { return File(std::move(name), std::move(target), S_IFLNK | 0777); }

  // After writing, every occurrence of placeholder in the archive's bytes
  // becomes name (of the same length): libzip refuses two entries of one
  // name, but archives may hold them.
  ZipBuilder& Rename(std::string placeholder, std::string name) {
    renames_.emplace_back(std::move(placeholder), std::move(name));
    return *this;
  }

  // Writes the archive; false on any libzip failure. An archive without
  // entries is the bare end record.
  bool Write(const std::string& path) {
    if (entries_.empty()) {
      std::ofstream(path, std::ios::binary) << std::string("PK\x05\x06", 4) << std::string(18, '\0');
      return true;
    }
    if (!WriteEntries(path)) return false;
    if (renames_.empty()) return true;
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto& [from, to] : renames_) {
      for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1)) {
        bytes.replace(at, from.size(), to);
      }
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return true;
  }

 private:
  bool WriteEntries(const std::string& path) {
    int code = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (z == nullptr) return false;
    for (Entry& e : entries_) {
      zip_source_t* src = e.zeros > 0 ? zip_source_function(z, ZerosCallback, &e)
                                      : zip_source_buffer(z, e.body.data(), e.body.size(), 0);
      if (src == nullptr) return zip_discard(z), false;
      const zip_int64_t index = S_ISDIR(e.mode) ? zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8)
                                                : zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (S_ISDIR(e.mode)) zip_source_free(src);
      if (index < 0) return zip_discard(z), false;
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(e.mode) << 16);
      if (e.zeros > 0) zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
    }
    return zip_close(z) == 0;
  }

  struct Entry {
    std::string name;
    std::string body;
    mode_t mode;
    uint64_t zeros;
    uint64_t produced = 0;
  };

  static zip_int64_t ZerosCallback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* e = static_cast<Entry*>(user);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        e->produced = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        const zip_uint64_t n = std::min<zip_uint64_t>(len, e->zeros - e->produced);
        std::memset(data, 0, n);
        e->produced += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = e->zeros;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return 2 * sizeof(int);
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default:
        return 0;
    }
  }

  std::vector<Entry> entries_;
  std::vector<std::pair<std::string, std::string>> renames_;
};

// The entries of a complete service bundle under "Brindlex Service.app/".
inline ZipBuilder& AddServiceBundle(ZipBuilder& zip) {
  return zip.File("Brindlex Service.app/Contents/Info.plist", "<plist/>")
      .File("Brindlex Service.app/Contents/MacOS/Brindlex", "#!/bin/sh\n", S_IFREG | 0755)
      .File("Brindlex Service.app/Contents/MacOS/brindlex-desktop-hostd", "hostd", S_IFREG | 0755);
}

}  // namespace brindlex::servicebootstrap::testing
