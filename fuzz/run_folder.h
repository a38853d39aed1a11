// One private folder for a whole fuzzing run, made on first use and removed
// at exit, for the targets whose parsers read files.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "fuzz/fuzz_input.h"

namespace brindlex::fuzz {

class RunFolderOwner {
 public:
  explicit RunFolderOwner(const char* name) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~RunFolderOwner() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Replaces the file at path with the input, then gives it mode.
inline void WriteInput(const std::filesystem::path& path, const uint8_t* data, size_t size, mode_t mode = 0600) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    Require(out.good());
  }
  Require(::chmod(path.c_str(), mode) == 0);
}

}  // namespace brindlex::fuzz
