/*
 * Drives the preference store against real folders under /tmp and checks both what it returns and
 * what it leaves on disk. Each fixture test gets its own root, where small helpers build scopes,
 * paths and raw file contents and read the results back. Versions and serials are passed as
 * literal numbers, so the calls within a test depend on their order. A store holds the folder's
 * lock from its first load, so one store must be closed or destroyed before the next can load the
 * same folder; one test breaks this on purpose with a forked process.
 */
#include "core/nativep2p/preference_store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/nativep2p/service_reference.h"

namespace brindlex::nativep2p {
namespace {

// A scope in its stored form is 64 lowercase hex digits, so Scope(10) is 63 digits' worth of zeros
// and tens ending in "0a". The buffer has one more byte for the terminator.
std::string Scope(int n) {
  char text[65];
  std::snprintf(text, sizeof text, "%064x", n);
  return text;
}

SuccessfulPath Path(int n, int family = 4, std::string transport = "udp") {
  return {Scope(n), "eth0", "", "", std::move(transport), "matched_heartbeat", family};
}

// Writes a record by hand in the file's key order, independent of the store's own encoder.
// Transport and both service keys are left out even when the path has them, which the format
// allows.
std::string Line(const SuccessfulPath& p) {
  return "{\"scope\":\"" + p.scope + "\",\"interface\":\"" + p.interface_name + "\",\"source\":\"" + p.source +
         "\",\"family\":" + std::to_string(p.family) + "}";
}

class PreferenceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/preference-store-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    folder_ = root_ + "/desktop-p2p";
    file_ = folder_ + "/successful-paths.json";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Unlinks the old file first, so that a symbolic link left at this name is replaced instead of
  // written through. The failure of mkdir is ignored because the folder may exist from an earlier
  // case.
  void Put(const std::string& content, mode_t mode = 0600) {
    ::mkdir(folder_.c_str(), 0700);
    ::unlink(file_.c_str());
    std::ofstream(file_) << content;
    // The temporary stream above is closed by now, and chmod sets the exact mode whatever the
    // umask made of it at creation.
    ASSERT_EQ(::chmod(file_.c_str(), mode), 0);
  }
  std::string Get() const {
    std::ifstream in(file_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder_)) names.push_back(e.path().filename());
    // Directory iteration has no defined order; sorting makes the comparison with a fixed list
    // stable.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Tells whether the file was replaced: a new file renamed over the old one brings another inode
  // number.
  ino_t Inode() const {
    struct stat st {};
    ::stat(file_.c_str(), &st);
    return st.st_ino;
  }

  std::string root_, folder_, file_;
};

TEST_F(PreferenceStoreTest, RefusesDamagedOrForeignFilesWithTheirExactErrors) {
  std::string many;
  for (int i = 1; i <= 65; ++i) many += (i > 1 ? "," : "") + Line(Path(i));
  const std::string one = Line(Path(1));
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    bool link;
    std::string error;
  };
  const std::string open = "open native P2P preferences: ";
  // Each case departs from an acceptable file in one respect, so that its error has a single
  // cause. The oversized one is a complete 24-byte document followed by 65536 spaces, which JSON
  // permits, leaving only its size to object to.
  const std::vector<Case> cases = {
      {"mode 0644", "{\"version\":1,\"paths\":[" + one + "]}\n", 0644, false,
       open + "native P2P preferences are not private"},
      {"symbolic link", "{\"version\":1,\"paths\":[" + one + "]}\n", 0600, true,
       open + "invalid native P2P preference file type, mode or size"},
      {"65 records", "{\"version\":1,\"paths\":[" + many + "]}", 0600, false,
       open + "invalid native P2P preference version or capacity"},
      {"version 2", "{\"version\":2,\"paths\":[]}", 0600, false,
       open + "invalid native P2P preference version or capacity"},
      {"unknown key", "{\"version\":1,\"paths\":[],\"extra\":0}", 0600, false,
       open + "json: unknown field \"extra\""},
      {"trailing value", "{\"version\":1,\"paths\":[" + one + "]} {}", 0600, false,
       open + "trailing native P2P preference data"},
      {"duplicate scope", "{\"version\":1,\"paths\":[" + one + "," + one + "]}", 0600, false,
       open + "invalid or duplicate native P2P preference record"},
      {"other source",
       "{\"version\":1,\"paths\":[{\"scope\":\"" + Scope(1) + "\",\"source\":\"guess\",\"family\":4}]}", 0600, false,
       open + "invalid or duplicate native P2P preference record"},
      {"too large", "{\"version\":1,\"paths\":[]}" + std::string(65536, ' '), 0600, false,
       open + "invalid native P2P preference file type, mode or size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.content, c.mode);
    if (c.link) {
      // The link's target keeps mode 0600 and acceptable contents, so the refusal can come only
      // from the link itself.
      const std::string real = root_ + "/elsewhere.json";
      std::filesystem::rename(file_, real);
      std::filesystem::create_symlink(real, file_);
    }
    {
      PreferenceStore store(root_, "desktop");
      auto found = store.get(Scope(1));
      EXPECT_EQ(found.err.text(), c.error);
      EXPECT_TRUE(found.path.scope.empty());
      // The error stays for the store's life and the file is never rewritten.
      auto recorded = store.record(Path(2), 0, 1);
      // Path and serial would be acceptable in a healthy store; the kept load error alone stops
      // the record.
      EXPECT_FALSE(recorded.accepted);
      EXPECT_EQ(recorded.err.text(), c.error);
      EXPECT_EQ(store.forget(Scope(1), 1).text(), c.error);
    }
    // Compared after the store's destruction, so a write made while closing would show as well.
    if (!c.link) EXPECT_EQ(Get(), c.content);
    std::filesystem::remove(file_);
  }
}

TEST_F(PreferenceStoreTest, FolderAndLockFileMustBePrivate) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string error;
  };
  // The modes are set with chmod after creation because the umask would otherwise alter them. The
  // link points to a 0700 folder and the bad lock file lies in a 0700 folder, so each setup passes
  // the checks that come before its own.
  const std::vector<Case> cases = {
      {"folder 0755", [&] { ::mkdir(folder_.c_str(), 0755); ::chmod(folder_.c_str(), 0755); },
       "open native P2P preferences: native P2P preferences are not private"},
      {"folder link",
       [&] {
         ::mkdir((root_ + "/real").c_str(), 0700);
         std::filesystem::create_directory_symlink(root_ + "/real", folder_);
       },
       "open native P2P preferences: native P2P preference directory is not private"},
      {"lock 0644",
       [&] {
         ::mkdir(folder_.c_str(), 0700);
         std::ofstream(folder_ + "/writer.lock");
         ::chmod((folder_ + "/writer.lock").c_str(), 0644);
       },
       "open native P2P preferences: invalid native P2P preference lock file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The root is emptied for each case because a folder, link or lock file from the previous
    // setup would make the next one fail or test something else.
    std::filesystem::remove_all(root_);
    ::mkdir(root_.c_str(), 0700);
    c.setup();
    PreferenceStore store(root_, "desktop");
    EXPECT_EQ(store.get(Scope(1)).err.text(), c.error);
  }
}

TEST_F(PreferenceStoreTest, RecordsWritePrivateCompactDocumentNewestFirst) {
  PreferenceStore store(root_, "desktop");
  SuccessfulPath full{Scope(1), "eth0", "svc-1", iceServiceReference("turns:relay.example:443?transport=tcp"), "tls",
                      "matched_heartbeat", 4};
  // With a serial given, the version argument is not compared, so 0 serves throughout; versions
  // start at 1 for a scope's first record.
  auto first = store.record(full, 0, 1);
  ASSERT_TRUE(first.accepted) << first.err.text();
  EXPECT_EQ(first.version, 1u);
  // An empty transport is valid, and this record shows that empty optional fields are left out of
  // the text instead of being written as "".
  auto second = store.record(Path(2, 6, ""), 0, 1);
  ASSERT_TRUE(second.accepted);
  EXPECT_EQ(Get(), "{\"version\":1,\"paths\":[{\"scope\":\"" + Scope(2) +
                       "\",\"interface\":\"eth0\",\"source\":\"matched_heartbeat\",\"family\":6},{\"scope\":\"" +
                       Scope(1) + "\",\"interface\":\"eth0\",\"network_service\":\"svc-1\",\"ice_service\":\"" +
                       full.ice_service + "\",\"transport\":\"tls\",\"source\":\"matched_heartbeat\",\"family\":4}]}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Exactly two entries also means that no temporary file from writing stays behind.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"successful-paths.json", "writer.lock"}));

  // The path already first: the version rises, the file is not rewritten.
  const ino_t before = Inode();
  auto again = store.record(Path(2, 6, ""), 0, 1);
  EXPECT_TRUE(again.accepted);
  EXPECT_EQ(again.version, 2u);
  EXPECT_EQ(Inode(), before);

  // An invalid path is never recorded.
  SuccessfulPath bad = Path(3);
  bad.interface_name = "bad name";
  EXPECT_FALSE(store.record(bad, 0, 1).accepted);
  bad = Path(3);
  bad.network_service = "svc";
  // The second bad path names a network_service without an interface_name.
  bad.interface_name.clear();
  EXPECT_FALSE(store.record(bad, 0, 1).accepted);

  // A later store of the same folder reads them back.
  ASSERT_FALSE(store.close());
  PreferenceStore reread(root_, "desktop");
  auto found = reread.get(Scope(1));
  ASSERT_FALSE(found.err) << found.err.text();
  EXPECT_EQ(found.path, full);
}

TEST_F(PreferenceStoreTest, SixtyFifthScopeDropsTheOldest) {
  PreferenceStore store(root_, "desktop");
  // Each record goes to the front, so after 65 of them Scope(1) is last and falls out, leaving 65
  // down to 2 in the 64 places.
  for (int i = 1; i <= 65; ++i) ASSERT_TRUE(store.record(Path(i), 0, 1).accepted);
  EXPECT_TRUE(store.get(Scope(1)).path.scope.empty());
  EXPECT_EQ(store.get(Scope(2)).path.scope, Scope(2));
  store.close();
  PreferenceStore reread(root_, "desktop");
  // Rules out a failed load first, since that would also return an empty path for Scope(1) below.
  EXPECT_FALSE(reread.get(Scope(65)).err);
  EXPECT_TRUE(reread.get(Scope(1)).path.scope.empty());
}

TEST_F(PreferenceStoreTest, CountersKeepStaleNetworksFromRecording) {
  PreferenceStore store(root_, "desktop");
  // Serial 5 recorded; a network prepared earlier (serial 4) may not.
  ASSERT_TRUE(store.record(Path(1), 0, 5).accepted);
  EXPECT_FALSE(store.record(Path(1, 6), 0, 4).accepted);
  // Forget at owner serial 7: networks prepared up to 7 record nothing.
  ASSERT_FALSE(store.forget(Scope(1), 7));
  EXPECT_TRUE(store.get(Scope(1)).path.scope.empty());
  EXPECT_FALSE(store.record(Path(1), 0, 6).accepted);
  EXPECT_FALSE(store.record(Path(1), 0, 7).accepted);
  auto later = store.record(Path(1), 0, 8);
  EXPECT_TRUE(later.accepted);
  // Accepted records and forget each raise the version while refused records do not: serial 5 gave
  // 1, forget gave 2 and serial 8 gives 3.
  EXPECT_EQ(later.version, 3u);

  // Without a serial the version must be the scope's.
  EXPECT_FALSE(store.record(Path(1), 2, std::nullopt).accepted);
  EXPECT_TRUE(store.record(Path(1), 3, std::nullopt).accepted);

  // A suspended record is not handed out until the next accepted record.
  EXPECT_FALSE(store.suspend(Scope(1), 3));
  EXPECT_TRUE(store.suspend(Scope(1), 4));
  EXPECT_FALSE(store.current(Scope(1), 4));
  // Suspending leaves the version at 4, so a holder of that version can still tell that nothing
  // newer was recorded, although current() denies it.
  EXPECT_TRUE(store.hasVersion(Scope(1), 4));
  EXPECT_TRUE(store.get(Scope(1)).path.scope.empty());
  EXPECT_TRUE(store.record(Path(1), 0, 9).accepted);
  EXPECT_TRUE(store.current(Scope(1), 5));

  store.close();
  EXPECT_FALSE(store.current(Scope(1), 5));
  EXPECT_FALSE(store.suspend(Scope(1), 5));
  // Version 5 and serial 10 would both pass before the close, so these refusals come from the
  // closed state alone.
  EXPECT_EQ(store.record(Path(1), 0, 10).err.text(), "file already closed");
}

TEST_F(PreferenceStoreTest, StartupFamilySixOnlyUntilAdopted) {
  const std::vector<protocol::P2PICEServer> servers;
  {
    // The writer lives in its own block to release the lock, and because only a record loaded as
    // IPv6 can give 6; one recorded by the same store would not. Recording scope 2 last puts scope
    // 1 second in the file.
    PreferenceStore writer(root_, "desktop");
    ASSERT_TRUE(writer.record(Path(1, 6), 0, 1).accepted);
    ASSERT_TRUE(writer.record(Path(2, 4), 0, 1).accepted);
  }
  PreferenceStore store(root_, "desktop");
  PreparationRequest six{Scope(1), false, 0, false};
  EXPECT_EQ(store.StartupFamily(six, servers), 6);
  // Relay-only never starts on IPv6.
  EXPECT_EQ(store.StartupFamily({Scope(1), true, 0, false}, servers), 4);
  // Asking does not use up the IPv6 start, and neither does the relay-only question; only adopt()
  // does.
  EXPECT_EQ(store.StartupFamily(six, servers), 6);
  // The IPv6 record is second; adopting it moves it first.
  ASSERT_FALSE(store.adopt(Scope(1)));
  EXPECT_EQ(store.StartupFamily(six, servers), 4);
  // The marker "paths":[ has 9 characters and the opening {"scope":" has 10, so the first record's
  // scope begins 19 after the marker.
  EXPECT_EQ(Get().find(Scope(1)), Get().find("\"paths\":[") + 19);
  EXPECT_EQ(store.StartupFamily({Scope(2), false, 0, false}, servers), 4);
}

TEST(SuccessfulPathTest, Applicability) {
  const std::string turns = "turns:relay.example:443?transport=tcp";
  protocol::P2PICEServer offered;
  // The matching address comes second, so the check has to look through the whole list of a
  // server.
  offered.urls = {"stun:stun.example", turns};
  SuccessfulPath relay{Scope(1), "eth0", "", iceServiceReference(turns), "tls", "matched_heartbeat", 4};
  SuccessfulPath direct = relay;
  direct.transport = "direct";
  direct.ice_service.clear();
  SuccessfulPath six = relay;
  six.family = 6;
  SuccessfulPath gone = relay;
  gone.ice_service = iceServiceReference("turns:other.example:443?transport=tcp");
  struct Case {
    const char* name;
    SuccessfulPath path;
    bool relay_only;
    int family;
    bool want;
  };
  // Family 0 asks for no particular family. The IPv6 case keeps an offered service, so under
  // relay-only its family alone rules it out.
  const std::vector<Case> cases = {
      {"relay over offered server", relay, true, 0, true},
      {"family asked differs", relay, false, 6, false},
      {"relay-only refuses IPv6", six, true, 0, false},
      {"relay-only refuses direct", direct, true, 0, false},
      {"direct without service", direct, false, 4, true},
      {"server no longer offered", gone, false, 0, false},
      {"empty path", SuccessfulPath{}, false, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(applicableSuccessfulPath(c.path, {offered}, c.relay_only, c.family), c.want) << c.name;
  }
}

// A second process of the user finds the lock taken and goes on without
// stored preferences; once the holder is gone it reads them.
TEST_F(PreferenceStoreTest, SecondProcessWorksWithoutPreferencesWhileLocked) {
  {
    // Destroyed before the fork, so that the parent holds no lock and the child inherits no
    // descriptor of one.
    PreferenceStore seed(root_, "desktop");
    ASSERT_TRUE(seed.record(Path(1), 0, 1).accepted);
  }
  // The child reports on ready that it holds the lock, and waits on release until the parent lets
  // it go.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    PreferenceStore holder(root_, "desktop");
    // The lock is taken by the first load and not by the constructor, so this get() is what makes
    // the child its holder. The child later leaves through _exit, which skips destructors and the
    // fixture's TearDown; the latter would delete the folder the parent still uses.
    const bool ok = !holder.get(Scope(1)).err;
    char byte = ok ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(release[0], &byte, 1);
    ::_exit(ok ? 0 : 1);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');

  PreferenceStore store(root_, "desktop");
  auto found = store.get(Scope(1));
  // Only the beginning is compared, as the system's own error text may follow.
  EXPECT_NE(found.err.text().find("open native P2P preferences: flock"), std::string::npos) << found.err.text();
  EXPECT_TRUE(found.path.scope.empty());
  auto recorded = store.record(Path(2), 0, 1);
  EXPECT_FALSE(recorded.accepted);
  EXPECT_TRUE(recorded.err);

  ASSERT_EQ(::write(release[1], "x", 1), 1);
  int status = 0;
  // The child's exit is what frees the lock, so the parent must wait for it before trying again.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The next operation tries again and now holds the lock.
  auto retried = store.get(Scope(1));
  // Unlike the error of a damaged file, a lock that was taken is not remembered: the same store
  // object recovers.
  EXPECT_FALSE(retried.err) << retried.err.text();
  EXPECT_EQ(retried.path, Path(1));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

}  // namespace
}  // namespace brindlex::nativep2p
