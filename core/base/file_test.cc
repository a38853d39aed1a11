/*
 * Runs the file helpers against a real directory tree and checks what is left on disk as well as
 * what is returned. The fixture gives each test a fresh directory and removes it afterwards. The
 * umask is process state, so SetUp sets it anew each time, and the test that changes it restores
 * it before making further directories. Failures are recognised by kind sentinel or by a fixed
 * part of the text, since the directory name differs between runs.
 */
#include "core/base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brindlex {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/base-file-test.XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer, and
    // dir_ can be set only after it succeeds.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // Makes the expected modes independent of the caller's umask: 022 takes nothing from 0600,
    // 0700 or 0755.
    umask(022);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // The temporary stream is closed at the end of the statement, so the text has reached the file
  // on return.
  static void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  // A file that cannot be opened reads as an empty string.
  static std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The order of readdir is unspecified, so callers compare only lists of one name. A directory
  // that cannot be opened gives an empty list.
  static std::vector<std::string> List(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      closedir(d);
    }
    return names;
  }

  std::string dir_;
};

TEST_F(FileTest, AtomicWriteReplacesContentWithTheGivenMode) {
  const std::string path = Path("state.json");
  // The old text is longer, so overwriting in place without truncation would leave a tail. Under
  // umask 022 this file is created as 0644, so 0600 below must come from the replacement.
  WriteText(path, "old content that is longer");
  // An Error is true on failure, so ASSERT_FALSE means the write succeeded.
  ASSERT_FALSE(WriteFileAtomic(path, "new", 0600));
  EXPECT_EQ(ReadText(path), "new");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(List(dir_), std::vector<std::string>{"state.json"}) << "no temporary left behind";
}

TEST_F(FileTest, AtomicWriteLeavesNoTemporaryOnFailure) {
  // The rename fails because a non-empty directory holds the name.
  const std::string target = Path("occupied");
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  WriteText(target + "/inside", "x");
  Error err = WriteFileAtomic(target, "data", 0600);
  ASSERT_TRUE(err);
  // By the time rename fails the temporary file has been written and closed, so the listing below
  // proves that it was removed.
  EXPECT_TRUE(err.text().starts_with("rename ")) << err.text();
  EXPECT_EQ(List(dir_), std::vector<std::string>{"occupied"});

  // This one fails earlier, at the open of the temporary file, because its directory does not
  // exist.
  Error missing = WriteFileAtomic(Path("absent/state.json"), "data", 0600);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(Is(missing, ErrNotExist())) << missing.text();
  EXPECT_EQ(List(dir_), std::vector<std::string>{"occupied"});
}

TEST_F(FileTest, AtomicWriteReplacesASymbolicLinkInsteadOfFollowingIt) {
  const std::string elsewhere = Path("elsewhere");
  const std::string link = Path("state.json");
  WriteText(elsewhere, "untouched");
  ASSERT_EQ(symlink(elsewhere.c_str(), link.c_str()), 0);
  ASSERT_FALSE(WriteFileAtomic(link, "new", 0600));
  struct stat st;
  // lstat looks at the name itself; stat would report a regular file even if the link were still
  // there.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadText(link), "new");
  EXPECT_EQ(ReadText(elsewhere), "untouched");
}

TEST_F(FileTest, ReadLimitedChecksSizeTypeAndLinks) {
  const std::string file = Path("cache.json");
  const std::string link = Path("link.json");
  const std::string fifo = Path("fifo");
  WriteText(file, "12345");
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  // Nobody opens this FIFO for writing, so a blocking open for reading would hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    const char* name;
    std::string path;
    size_t max_bytes;
    bool follow;
    const char* want;      // content, when kind is null
    const Error* kind;
  };
  // The limit is inclusive: five bytes pass with max_bytes 5 and fail with 4. A directory and a
  // FIFO can both be opened read-only, so their rows reach the type check on the descriptor.
  const Case cases[] = {
      {"exactly at the limit", file, 5, false, "12345", nullptr},
      {"one byte over the limit", file, 4, false, nullptr, &ErrFileTooLarge()},
      {"link refused when not following", link, 100, false, nullptr, &ErrNotRegularFile()},
      {"link followed on request", link, 100, true, "12345", nullptr},
      {"directory", dir_, 100, true, nullptr, &ErrNotRegularFile()},
      {"fifo does not block", fifo, 100, false, nullptr, &ErrNotRegularFile()},
      {"missing", Path("absent"), 100, false, nullptr, &ErrNotExist()},
  };
  for (const Case& c : cases) {
    auto got = ReadFileLimited(c.path, c.max_bytes, c.follow);
    if (c.kind == nullptr) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(Is(got.error(), *c.kind)) << c.name << ": " << got.error().text();
    }
  }
}

TEST_F(FileTest, PathsWithANulAreRefusedNotCutShort) {
  // The part before the NUL names a real file and a real directory.
  const std::string file = Path("state.json");
  WriteText(file, "kept");
  // The explicit length keeps the leading NUL; built from the literal alone, the string would be
  // empty.
  const std::string cut = std::string("\0.x", 3);
  Result<std::string> read = ReadFileLimited(file + cut, 100, true);
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().text().find("Invalid argument"), std::string::npos) << read.error().text();
  EXPECT_NE(WriteFileAtomic(file + cut, "replaced", 0600).text().find("Invalid argument"), std::string::npos);
  // Had the write used the path only up to the NUL, this file would now hold "replaced".
  EXPECT_EQ(*ReadFileLimited(file, 100, true), "kept");
  EXPECT_NE(EnsurePrivateDir(dir_ + cut).text().find("Invalid argument"), std::string::npos);
}

TEST_F(FileTest, EnsurePrivateDirCreatesOrChecks) {
  umask(0277);  // would leave the owner without write and search bits
  const std::string fresh = Path("fresh");
  // mkdir under this umask gives 0700 & ~0277 = 0500, so the 0700 expected below shows that the
  // mode is set again after creation.
  ASSERT_FALSE(EnsurePrivateDir(fresh));
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(EnsurePrivateDir(fresh)) << "an existing private directory passes";
  // Must come before the next mkdir: 0755 & ~0277 is 0500, which has no group or other bits to
  // refuse.
  umask(022);

  const std::string open_dir = Path("open");
  ASSERT_EQ(mkdir(open_dir.c_str(), 0755), 0);
  const std::string link = Path("link");
  // The link leads to a directory that passes by itself, so the link is the only ground for
  // refusal.
  ASSERT_EQ(symlink(fresh.c_str(), link.c_str()), 0);
  const std::string file = Path("file");
  WriteText(file, "x");

  struct Case {
    const char* name;
    std::string path;
    const char* want_suffix;
  };
  const Case cases[] = {
      {"group and other bits", open_dir, ": group or other permission bits set"},
      {"symbolic link to a private directory", link, ": is a symbolic link"},
      {"symbolic link written with a trailing slash", link + "/", ": is a symbolic link"},
      {"regular file", file, ": not a directory"},
  };
  for (const Case& c : cases) {
    Error err = EnsurePrivateDir(c.path);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.text().ends_with(c.want_suffix)) << c.name << ": " << err.text();
  }
  ASSERT_EQ(stat(open_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "an existing directory is checked, not changed";
  // Only the last component is created; a missing parent is reported, not made.
  EXPECT_TRUE(Is(EnsurePrivateDir(Path("absent/child")), ErrNotExist()));
}

// While any rename runs elsewhere, the kernel may answer EAGAIN for a path
// with ".." beneath a root (a few percent of opens here); the open retries
// it, so none of these fails. A way out stays refused.
TEST_F(FileTest, OpenBeneathRootRetriesWhatARenameElsewhereInterruptsAndRefusesWaysOut) {
  ASSERT_EQ(mkdir(Path("root").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("root/d").c_str(), 0755), 0);
  WriteText(Path("root/f"), "f");
  WriteText(Path("outside"), "o");
  WriteText(Path("moving"), "m");
  // Seen from root/d the target resolves to the existing file "outside", so a refusal cannot be
  // due to a missing file.
  ASSERT_EQ(symlink("../../outside", Path("root/d/link").c_str()), 0);
  // O_PATH is enough because the descriptor serves only as the starting point of lookups.
  const int root = open(Path("root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);

  std::atomic<bool> stop{false};
  std::thread renamer([&] {
    while (!stop.load()) {
      (void)rename(Path("moving").c_str(), Path("moved").c_str());
      (void)rename(Path("moved").c_str(), Path("moving").c_str());
    }
  });
  int failures = 0;
  int last_errno = 0;
  for (int i = 0; i < 20000; ++i) {
    // The path goes down and back up but ends inside root, so it must succeed each time.
    const int fd = OpenBeneathRoot(root, "d/../f", O_RDONLY, 0);
    if (fd < 0) {
      ++failures;
      // Copied at once, before a later call can overwrite errno.
      last_errno = errno;
      continue;
    }
    close(fd);
  }
  // The loop above has no ASSERT that could return early: destroying a thread that is still
  // joinable would terminate the process.
  stop = true;
  renamer.join();
  EXPECT_EQ(failures, 0) << "last errno " << last_errno;

  // Three different ways out: "..", a symbolic link and an absolute path.
  for (const char* out : {"../outside", "d/link", "/etc/hostname"}) {
    // Cleared so that a value left from an earlier call cannot pass for EXDEV.
    errno = 0;
    EXPECT_EQ(OpenBeneathRoot(root, out, O_RDONLY, 0), -1) << out;
    EXPECT_EQ(errno, EXDEV) << out;
  }
  // O_CLOEXEC is not among the flags passed, so the FD_CLOEXEC check below shows that the helper
  // adds it.
  const int made = OpenBeneathRoot(root, "d/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(made, 0);
  struct stat st {};
  ASSERT_EQ(fstat(made, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(fcntl(made, F_GETFD) & FD_CLOEXEC, 0);
  close(made);
  close(root);
}

}  // namespace
}  // namespace brindlex
