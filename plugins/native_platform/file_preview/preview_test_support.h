// Test helpers shared by the preview's tests: a scratch directory and small
// file-system fixtures.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace brindlex::file_preview::testing {

// Gives each test a fresh directory under /tmp, made before the test body and removed with its
// contents afterwards. The path is kept in dir_, from which Path and Script build names inside it;
// the static helpers take full paths and can look at files anywhere.
class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/file-preview-test.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable string, which then holds
    // the real name.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    umask(022);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  static void Write(const std::string& path, const std::string& text, mode_t mode = 0600) {
    // The temporary stream closes at the end of this statement, so the text is on file before
    // chmod and a script can be executed straight away.
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static bool Exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
  }

  static mode_t Mode(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  static std::set<std::string> List(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.insert(name);
      }
      closedir(d);
    }
    return names;
  }

  // A shell script standing in for the system viewer.
  std::string Script(const std::string& name, const std::string& body) const {
    const std::string path = Path(name);
    Write(path, "#!/bin/sh\n" + body + "\n", 0700);
    return path;
  }

  std::string dir_;
};

}  // namespace brindlex::file_preview::testing
