/*
 * Runs GioViewer against small shell scripts written into a fresh directory per test, so real
 * processes start but no desktop handler does. The tests keep two outcomes apart: a program that
 * ran and refused comes back as a value whose accepted() is false, while one that could not start
 * comes back as an ErrnoError. The last test has its script record the arguments and the output
 * target it was given.
 */
#include "platform/viewer/system_viewer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace brindlex::viewer {
namespace {

class GioViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/viewer-test.XXXXXX";
    // mkdtemp replaces the X's in place, so it needs this writable buffer, and pattern holds the
    // real directory name afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // A shell script standing in for gio; mode 0700 unless told otherwise.
  std::string Script(const std::string& name, const std::string& body, mode_t mode = 0700) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream closes at the semicolon, so the whole script is in the file before
    // anything runs it.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), mode);
    return path;
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
};

TEST_F(GioViewerTest, ExitStatusDecidesAcceptance) {
  struct Case {
    const char* name;
    const char* body;
    bool accepted;
  };
  const Case cases[] = {
      {"exit zero", "exit 0", true},
      {"exit one", "exit 1", false},
      {"no handler (gio's status 2)", "exit 2", false},
      {"killed by a signal", "kill -9 $$", false},
  };
  for (const Case& c : cases) {
    GioViewer viewer(Script("viewer", c.body));
    Result<ViewerExit> exit = viewer.Open(dir_ + "/file.pdf");
    ASSERT_TRUE(exit.has_value()) << c.name << ": " << exit.error().text();
    EXPECT_EQ(exit->accepted(), c.accepted) << c.name;
  }
}

TEST_F(GioViewerTest, ProgramThatCannotStartIsAnErrnoError) {
  struct Case {
    const char* name;
    std::string program;
    int errno_value;
  };
  // Mode 0600 has no execute bit at all, which makes exec fail with EACCES even for root.
  const Case cases[] = {
      {"missing program", dir_ + "/absent", ENOENT},
      {"not executable", Script("plain", "exit 0", 0600), EACCES},
  };
  for (const Case& c : cases) {
    Result<ViewerExit> exit = GioViewer(c.program).Open(dir_ + "/file.pdf");
    ASSERT_FALSE(exit.has_value()) << c.name;
    const ErrnoError* errno_error = As<ErrnoError>(exit.error());
    ASSERT_NE(errno_error, nullptr) << c.name;
    EXPECT_EQ(errno_error->errno_value(), c.errno_value) << c.name;
  }
}

TEST_F(GioViewerTest, PathReachesProgramVerbatimWithoutAShell) {
  // Quotes, a command substitution and a separator would all act if a shell
  // saw the path.
  const std::string path = dir_ + "/it's $(touch pwned); x.pdf";
  const std::string args_file = dir_ + "/args";
  const std::string stdout_file = dir_ + "/stdout";
  // Inside $(...) the shell's $$ is still the script's own pid, so readlink reports the script's
  // standard output and not the pipe of the substitution.
  GioViewer viewer(Script("viewer", "printf '%s|%s' \"$1\" \"$2\" > '" + args_file + "'\n" +
                                        "out=$(readlink /proc/$$/fd/1); echo \"$out\" > '" + stdout_file + "'\n" +
                                        "echo noise; echo noise >&2"));
  Result<ViewerExit> exit = viewer.Open(path);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->accepted());
  EXPECT_EQ(Read(args_file), "open|" + path);
  EXPECT_EQ(Read(stdout_file), "/dev/null\n");
  struct stat st;
  EXPECT_NE(stat((dir_ + "/pwned").c_str(), &st), 0);
}

}  // namespace
}  // namespace brindlex::viewer
