/*
 * Exercises the update store against real directories, permission bits, links and locks on a Linux
 * file system. Tests on the StoreTest fixture each get a fresh directory with a store already
 * opened in it; the others prepare their own, because the opening itself or a free helper is what
 * they check. Refusals worded by the store are compared by exact text, and several tests then list
 * the directory again to see that nothing was left behind. One case has to run without root's
 * rights, so the binary starts itself again and hands the folder over in the environment.
 */
#include "core/selfupdate/store.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/selfupdate/internal/temp_dir.h"

extern char** environ;

namespace brindlex::selfupdate {
namespace {

namespace fs = std::filesystem;
using internal::TempDir;

// Compared as whole strings, so rewording a message in the store means changing it here too.
constexpr const char* kUnsafeDirectory = "Desktop update directory must be owned, private and not a symlink";
constexpr const char* kUnsafeFile = "unsafe Desktop update control file";
constexpr const char* kUnsafeRecord = "unsafe existing Desktop update record";
constexpr const char* kOverBudget = "Desktop update control record exceeds budget";
// Relative to the parent directory given to openStore; dir_ / kJournal is the same file's full
// path.
const std::string kJournal = std::string(kControlDirectory) + "/current.json";

// A record whose compact JSON is a string of exactly the given length.
struct Blob {
  size_t encoded_bytes = 0;
};
// The two quotes count towards the length: for 10 encoded bytes it writes 8 letters, none of which
// needs escaping. encoded_bytes must be at least 2, or the unsigned subtraction wraps.
void WriteJson(json::Writer& w, const Blob& b) { w.String(std::string(b.encoded_bytes - 2, 'x')); }

struct Note {
  std::string text;
};
void WriteJson(json::Writer& w, const Note& n) { w.BeginObject().Key("text").String(n.text).EndObject(); }
Error DecodeJson(const json::Value& v, Note& out) {
  json::ObjectReader r(v, "Note");
  r.Field("text", out.text);
  return r.Finish();
}

// Sorted because directory_iterator gives no fixed order and callers compare whole lists. It does
// not descend into subdirectories.
std::vector<std::string> StoreEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs a program to its end; its exit status, or -1.
int RunProgram(std::vector<std::string> args) {
  // argv points into the strings of args, which is taken by value and so stays alive and unchanged
  // until the spawn has used it.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The p variant searches PATH for a name without a slash, such as flock or setpriv; a name with
  // a slash is used as a path. The child gets this process's current environ.
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // Death by a signal also gives -1, which no exit status (0 to 255) can be mistaken for.
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// store_ is declared after dir_, so it is destroyed first, while the directory object still
// exists.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<store> opened = openStore(dir_.path());
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = std::move(*opened);
  }

  TempDir dir_;
  store store_;
};

TEST(OpenStoreTest, RefusesAnUnsafeControlDirectory) {
  struct Case {
    const char* name;
    // A plain function pointer suffices because the lambdas capture nothing; both directories come
    // in as arguments.
    void (*prepare)(const TempDir& dir, const TempDir& elsewhere);
  };
  for (const Case& c : std::vector<Case>{
           {"mode 0755",
            [](const TempDir& d, const TempDir&) {
              // The mode is set by a separate chmod because create_directory's result depends on
              // the umask.
              fs::create_directory(d / ".brindlex-desktop-update");
              ::chmod((d / ".brindlex-desktop-update").c_str(), 0755);
            }},
           {"another owner",
            [](const TempDir& d, const TempDir&) {
              // Mode 0700 is the accepted one, so the owner is the only thing left to refuse.
              fs::create_directory(d / ".brindlex-desktop-update");
              ::chmod((d / ".brindlex-desktop-update").c_str(), 0700);
              // Giving a directory to another user needs root's rights or CAP_CHOWN. A failed
              // ASSERT here leaves only the lambda, not the test body.
              ASSERT_EQ(::chown((d / ".brindlex-desktop-update").c_str(), 65534, 65534), 0);
            }},
           {"a link to a private directory",
            [](const TempDir& d, const TempDir& elsewhere) {
              ::chmod(elsewhere.path().c_str(), 0700);
              // The target itself is private and owned by the caller, so the refusal can only come
              // from the link. The emptiness check on elsewhere shows that nothing was created
              // through it.
              fs::create_directory_symlink(elsewhere.path(), d / ".brindlex-desktop-update");
            }},
       }) {
    TempDir dir, elsewhere;
    c.prepare(dir, elsewhere);
    Result<store> s = openStore(dir.path());
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().text(), kUnsafeDirectory) << c.name;
    EXPECT_TRUE(StoreEntries(elsewhere.path()).empty()) << c.name;
  }
}

// Root passes permission bits, so the store in a folder that is not writable
// is opened by this test binary re-run under setpriv as an unprivileged user;
// the child's case reads the folder from the environment.
constexpr const char* kUnwritableParent = "BRINDLEX_TEST_UNWRITABLE_PARENT";

TEST(UnprivilegedStoreTest, ParentNotWritableIsAPermissionFailure) {
  const char* parent = std::getenv(kUnwritableParent);
  // In an ordinary run the variable is unset and the case is skipped.
  if (parent == nullptr) GTEST_SKIP() << "runs as the child of OpenStoreTest.UnwritableParentAsAnotherUser";
  Result<store> s = openStore(parent);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrPermission())) << s.error().text();
  EXPECT_FALSE(fs::exists(std::string(parent) + "/.brindlex-desktop-update"));
}

TEST(OpenStoreTest, UnwritableParentAsAnotherUser) {
  TempDir dir;
  // With 0755 another user can enter and list the directory but not create anything in it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // setenv changes environ, which RunProgram passes on. Without the variable the child would skip
  // its only case and still exit with 0, so the check on the exit status would prove nothing.
  ASSERT_EQ(::setenv(kUnwritableParent, dir.path().c_str(), 1), 0);
  std::vector<std::string> child = {"/proc/self/exe", "--gtest_filter=UnprivilegedStoreTest.*"};
  if (::geteuid() == 0) {
    // Clearing the supplementary groups matters as well as changing both ids, since a group left
    // over from root could still grant access.
    child.insert(child.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  } else {
    // An ordinary user is bound by the permission bits even as owner, so dropping the write bit is
    // enough and the child runs without setpriv.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  }
  // /proc/self/exe names this binary in the child too, after setpriv's exec.
  char self[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  // The program path is second from the end in both forms: index 4 of 6 after setpriv's arguments,
  // index 0 of 2 without them. The link is resolved here, where it names the test binary.
  child[child.size() - 2] = std::string(self, static_cast<size_t>(n));
  EXPECT_EQ(RunProgram(child), 0);
  ::unsetenv(kUnwritableParent);
  EXPECT_TRUE(StoreEntries(dir.path()).empty());
}

TEST_F(StoreTest, ControlDirectoryIsPrivateAndNamesStayBeneathTheParent) {
  struct stat st;
  ASSERT_EQ(::lstat((dir_ / ".brindlex-desktop-update").c_str(), &st), 0);
  // The mask 07777 keeps the set-id and sticky bits, so the mode has to be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  TempDir outside;
  fs::create_directory_symlink(outside.path(), dir_ / "escape");
  // Four ways out: climbing with "..", an absolute path, passing through a link, and a ".." after
  // a valid first component.
  for (const char* name : {"../x", "/tmp/x", "escape/x", ".brindlex-desktop-update/.."}) {
    // An Error tests true when it holds a failure, while a Result tests true on success; the
    // expectations throughout depend on this difference.
    EXPECT_TRUE(store_.ensureDirectory(name)) << name;
  }
  EXPECT_TRUE(StoreEntries(outside.path()).empty());
  EXPECT_FALSE(store_.ensureDirectory(std::string(kControlDirectory) + "/0123"));
}

TEST_F(StoreTest, RecordRoundTripsAndUnsafeJournalsAreRefused) {
  ASSERT_FALSE(store_.writeJSON(kJournal, Note{"first"}));
  Note read;
  ASSERT_FALSE(store_.readJSON(kJournal, read));
  EXPECT_EQ(read.text, "first");
  // The single entry also shows that a successful write leaves no temporary file.
  EXPECT_EQ(StoreEntries(dir_ / ".brindlex-desktop-update"), std::vector<std::string>{"current.json"});

  struct Case {
    const char* name;
    void (*spoil)(const std::string& journal);
    const char* read_failure;  // nullptr: any system failure at the open
    const char* write_failure;
  };
  for (const Case& c : std::vector<Case>{
           {"mode 0644", [](const std::string& j) { ::chmod(j.c_str(), 0644); }, kUnsafeFile, kUnsafeRecord},
           {"a second hard link", [](const std::string& j) { fs::create_hard_link(j, j + ".link"); }, kUnsafeFile,
            kUnsafeRecord},
           {"a symbolic link inside the control directory",
            [](const std::string& j) {
              // The link points to a valid record in the same directory, so it is refused for
              // being a link and not for where it leads.
              fs::rename(j, j + ".real");
              fs::create_symlink("current.json.real", j);
            },
            nullptr, kUnsafeRecord},
       }) {
    // Each case spoils its own store, so one case's damage cannot cause the next one's refusal.
    TempDir dir;
    Result<store> s = openStore(dir.path());
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->writeJSON(kJournal, Note{"kept"}));
    const std::string journal = dir / kJournal;
    c.spoil(journal);
    Note note;
    Error read_err = s->readJSON(kJournal, note);
    ASSERT_TRUE(read_err) << c.name;
    if (c.read_failure != nullptr) {
      EXPECT_EQ(read_err.text(), c.read_failure) << c.name;
    } else {
      // Only this part of the message is compared: it is the C library's text for ELOOP.
      EXPECT_NE(read_err.text().find("Too many levels of symbolic links"), std::string::npos)
          << c.name << ": " << read_err.text();
    }
    // Listed after the spoiling, because two of the cases add an entry of their own (".link" or
    // ".real").
    const std::vector<std::string> before = StoreEntries(dir / ".brindlex-desktop-update");
    Error write_err = s->writeJSON(kJournal, Note{"new"});
    EXPECT_EQ(write_err.text(), c.write_failure) << c.name;
    // A failed write leaves the old record and no temporary file.
    EXPECT_EQ(StoreEntries(dir / ".brindlex-desktop-update"), before) << c.name;
  }
}

TEST_F(StoreTest, RecordBudgetIsCheckedBeforeAnyFileExists) {
  // The limit is inclusive, and the equal file size shows that nothing, such as a final newline,
  // is added to the JSON.
  EXPECT_FALSE(store_.writeJSON(kJournal, Blob{kMaxRecordBytes}));
  EXPECT_EQ(fs::file_size(dir_ / kJournal), kMaxRecordBytes);
  const std::string other = std::string(kControlDirectory) + "/other.json";
  EXPECT_EQ(store_.writeJSON(other, Blob{kMaxRecordBytes + 1}).text(), kOverBudget);
  EXPECT_EQ(StoreEntries(dir_ / ".brindlex-desktop-update"), std::vector<std::string>{"current.json"});

  // Written past the store, which would refuse this size. The contents are not valid JSON either,
  // so getting the budget message shows that the size is judged before decoding.
  dir_.Write(kJournal, std::string(kMaxRecordBytes + 1, ' '));
  Note note;
  EXPECT_EQ(store_.readJSON(kJournal, note).text(), kOverBudget);
  dir_.Write(kJournal, "{");
  EXPECT_EQ(store_.readJSON(kJournal, note).text(), "decode Desktop update record: unexpected end of JSON input");
}

TEST_F(StoreTest, SharedHoldersKeepTheExclusiveProbeBusyUntilBothClose) {
  const std::string lock_path = dir_ / ".brindlex-desktop-update/runtime.lock";
  // The second argument selects an exclusive lock; false takes a shared one, which several holders
  // can have at once.
  Result<File> first = store_.lock("runtime.lock", false);
  Result<File> second = store_.lock("runtime.lock", false);
  ASSERT_TRUE(first && second);
  // A probe from another process, and one from here on a new open file.
  EXPECT_EQ(RunProgram({"flock", "--nonblock", "--exclusive", lock_path, "true"}), 1);
  // Locks of the flock kind belong to the open file, not to the process, so this process can be
  // refused by its own shared locks.
  Result<File> probe = store_.lock("runtime.lock", true);
  ASSERT_FALSE(probe);
  // The would-block failure has to be recognised inside a joined error too, not just on its own.
  EXPECT_TRUE(isWouldBlock(Join({NewError("while probing"), probe.error()})));
  EXPECT_FALSE(isWouldBlock(NewError("other")));

  first->Close();
  // Still 1, flock's status for a lock it could not get, because the second holder remains; after
  // its close the command "true" runs and gives 0.
  EXPECT_EQ(RunProgram({"flock", "--nonblock", "--exclusive", lock_path, "true"}), 1);
  second->Close();
  EXPECT_EQ(RunProgram({"flock", "--nonblock", "--exclusive", lock_path, "true"}), 0);
  EXPECT_TRUE(store_.lock("runtime.lock", true));
}

TEST(StoreHelpersTest, NonceDigestAndRemoval) {
  for (int i = 0; i < 8; ++i) {
    Result<std::string> n = nonce();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->size(), 48u);
    // Only lower-case hexadecimal digits are accepted, so the 48 characters stand for 24 bytes.
    EXPECT_EQ(n->find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  TempDir dir;
  dir.Write("abc", "abc");
  EXPECT_EQ(fileSHA(dir / "abc").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(fileSHA(dir / "missing"));

  // The removal and sync helpers take names relative to this descriptor, so it stays open until
  // the last of them has returned.
  const int root = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_FALSE(removeIfPresent(root, "abc"));
  // The name is already gone and the call still succeeds, so a removal can be repeated. The next
  // line extends this to a name whose parent directory is missing.
  EXPECT_FALSE(removeIfPresent(root, "abc"));
  EXPECT_FALSE(removeIfPresent(root, "missing-dir/abc"));
  EXPECT_FALSE(syncDirectory(root, "."));
  ::close(root);
  EXPECT_FALSE(fs::exists(dir / "abc"));
}

}  // namespace
}  // namespace brindlex::selfupdate
