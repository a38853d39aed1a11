/*
 * Runs the cache functions against real files in a fresh temporary folder, then checks how scope
 * keys are normalised. Most cases plant something at the cache path, call the read or write, and
 * compare the error text or the resulting records and folder entries. One test races a reader
 * against a thread that keeps swapping the file for a FIFO.
 */
#include "core/nativep2p/turn_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/nativep2p/service_reference.h"

namespace brindlex::nativep2p {
namespace {

const std::string kKeyA(32, 'a');
// Upper and lower case are mixed on purpose. The leading "0" sorts before "a", so this key comes
// first in the map and in the file.
const std::string kKeyB = "0123456789ABCDEF0123456789abcdef";

// Each test gets its own folder with a private cache folder inside, and path_ names a cache file
// that does not exist until the test creates it.
class TurnCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/turn-cache-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    dir_ = root_ + "/desktop-p2p";
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    // The 64 characters have the length of a real scope key.
    path_ = dir_ + "/turn-latency-" + std::string(64, '1') + ".json";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The old entry is unlinked first, so content never goes through a link left at the path. The
  // explicit chmod gives the exact mode whatever the umask is.
  void Put(const std::string& content, mode_t mode = 0600) {
    ::unlink(path_.c_str());
    std::ofstream(path_) << content;
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
  }
  std::string Get() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Listing the folder shows a temporary file that was left behind.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename());
    return names;
  }

  std::string root_, dir_, path_;
};

std::string Record(const std::string& key, const std::string& body) { return "{\"" + key + "\":" + body + "}"; }

TEST_F(TurnCacheTest, ReadsOnlyStrictValidFiles) {
  std::string members;
  // Builds 65 distinct, valid entries of about 48 bytes each. Some 3100 bytes in all stay far
  // below the size limit, so only the record count can cause the refusal.
  for (int i = 0; i < 65; ++i) {
    char key[33];
    std::snprintf(key, sizeof key, "%032x", i);
    members += std::string(i ? "," : "") + "\"" + key + "\":{\"rtt_ms\":0}";
  }
  struct Case {
    const char* name;
    std::string content;
    std::string want_error;  // empty: read succeeds
    size_t want_records = 0;
  };
  // The two bytes of "{}" plus 32766 spaces make exactly 32768. One more space is caught by the
  // size check on the open file, so the expected message is the file's and not the decoder's.
  const std::vector<Case> cases = {
      {"empty object", "{}", "", 0},
      {"exactly the size limit", "{}" + std::string(kMaxTurnCacheBytes - 2, ' '), "", 0},
      {"one byte over", "{}" + std::string(kMaxTurnCacheBytes - 1, ' '), "invalid TURN latency cache file"},
      {"null", "null", "invalid TURN latency cache entries"},
      {"65 members", "{" + members + "}", "invalid TURN latency cache entries"},
      {"a trailing object", "{}{}", "trailing TURN latency cache data"},
      {"trailing text", "{} x",
       "trailing TURN latency cache data\ninvalid character at offset 0 looking for beginning of value"},
      {"not JSON", "{\"a\":", "unexpected end of JSON input"},
      {"an array", "[]", "json: cannot decode array into "},
      {"an extra key", Record(kKeyA, R"({"rtt_ms":0,"extra":1})"), "json: unknown field \"extra\""},
      {"a node that only failed", Record(kKeyA, R"({"rtt_ms":0,"failure_count":2,"cooldown_until_unix":99})"), "",
       1},
      {"mixed-case hexadecimal name", Record(kKeyB, R"({"rtt_ms":3000,"transport":"tls","measured_at_unix":5})"),
       "", 1},
      {"udp without a round trip", Record(kKeyA, R"({"rtt_ms":0,"transport":"udp"})"),
       "invalid TURN latency cache record"},
      {"rtt 3001", Record(kKeyA, R"({"rtt_ms":3001,"transport":"udp","measured_at_unix":5})"),
       "invalid TURN latency cache record"},
      {"a round trip without a time", Record(kKeyA, R"({"rtt_ms":5,"transport":"udp"})"),
       "invalid TURN latency cache record"},
      {"four failures", Record(kKeyA, R"({"rtt_ms":0,"failure_count":4})"), "invalid TURN latency cache record"},
      {"31-character name", Record(std::string(31, 'a'), R"({"rtt_ms":0})"), "invalid TURN latency cache record"},
      {"33-character name", Record(std::string(33, 'a'), R"({"rtt_ms":0})"), "invalid TURN latency cache record"},
      {"non-hexadecimal name", Record(std::string(31, 'a') + "g", R"({"rtt_ms":0})"),
       "invalid TURN latency cache record"},
  };
  for (const Case& c : cases) {
    Put(c.content);
    Result<turnLatencyRecords> got = readTurnCache(path_);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->size(), c.want_records) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      // Only the start is compared, since some messages go on with details such as a type name.
      EXPECT_TRUE(got.error().text().starts_with(c.want_error)) << c.name << ": " << got.error().text();
    }
  }
}

TEST_F(TurnCacheTest, NoCacheWithoutPathOrFile) {
  EXPECT_TRUE(readTurnCache("")->empty());
  EXPECT_TRUE(readTurnCache(path_)->empty());
  // An Error is true when it holds a failure, so EXPECT_FALSE here means success.
  EXPECT_FALSE(writeTurnCache("", {{kKeyA, {}}}));
  EXPECT_FALSE(removeTurnCache(""));
  EXPECT_FALSE(removeTurnCache(path_));
  // Either an empty folder or a scope without a key is enough to give no path.
  EXPECT_EQ(turnCachePath("", "desktop", {"acct", "https://x.example", "desktop"}), "");
  EXPECT_EQ(turnCachePath(root_, "desktop", {"", "https://x.example", "desktop"}), "");
}

TEST_F(TurnCacheTest, WritesSortedCompactRecordsAndReadsThemBack) {
  const turnLatencyRecords records = {
      {kKeyB, {.RTT = 12, .Transport = "udp", .Measured = 1700000000}},
      {kKeyA, {.RTT = 0, .Transport = "", .Measured = 0, .Failures = 2, .Cooldown = 1700000300}},
  };
  ASSERT_FALSE(writeTurnCache(path_, records));
  // Zero and empty members are left out, except "rtt_ms", which the failed node's record still
  // carries as 0.
  EXPECT_EQ(Get(), "{\"" + kKeyB + R"(":{"rtt_ms":12,"transport":"udp","measured_at_unix":1700000000},")" + kKeyA +
                       R"(":{"rtt_ms":0,"failure_count":2,"cooldown_until_unix":1700000300}})" + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The omitted members return as defaults, so the map compares equal to the one written.
  EXPECT_EQ(*readTurnCache(path_), records);
  ASSERT_FALSE(removeTurnCache(path_));
  // An empty folder also proves that the write left no temporary file.
  EXPECT_TRUE(Entries().empty());
}

TEST_F(TurnCacheTest, PrivacyAndFileKind) {
  // The content is valid, so the refusal can come only from the mode, which lets others read the
  // file.
  Put("{}", 0644);
  Result<turnLatencyRecords> open = readTurnCache(path_);
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().text(), "native P2P preferences are not private");
  // The next write replaces the open file with a private one.
  ASSERT_FALSE(writeTurnCache(path_, {{kKeyA, {}}}));
  EXPECT_EQ(readTurnCache(path_)->size(), 1u);

  // Giving a file to another owner needs root, so other users skip this part.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(readTurnCache(path_).error().text(), "native P2P preferences have a different owner");
  }

  // The target is a valid, private file, so the refusal must come from the link itself.
  const std::string target = root_ + "/elsewhere.json";
  std::ofstream(target) << "{}";
  ::chmod(target.c_str(), 0600);
  ::unlink(path_.c_str());
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  EXPECT_EQ(readTurnCache(path_).error().text(), "invalid TURN latency cache file");
}

// A FIFO in the file's place, there from the start or swapped in while the
// reader runs (between any check by name and the open), is refused and never
// blocks the reader.
TEST_F(TurnCacheTest, AFIFOInTheFilesPlaceNeverBlocks) {
  const std::string fifo = root_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string regular = root_ + "/regular";
  std::ofstream(regular) << "{}";
  ASSERT_EQ(::chmod(regular.c_str(), 0600), 0);
  // A hard link puts the FIFO itself under the cache's name, with no symbolic link that O_NOFOLLOW
  // would catch.
  ASSERT_EQ(::link(fifo.c_str(), path_.c_str()), 0);
  EXPECT_EQ(readTurnCache(path_).error().text(), "invalid TURN latency cache file");

  // The swapper puts the regular file and the FIFO in place in turns, each
  // by an atomic rename of a fresh hard link.
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string next = root_ + "/next";
    for (int i = 0; !stop && i < 2000000; ++i) {
      ::unlink(next.c_str());
      // Even turns link the regular file and odd turns the FIFO. A new link is needed each time
      // because the rename uses up the name "next".
      if (::link((i % 2 == 0 ? regular : fifo).c_str(), next.c_str()) != 0) break;
      if (::rename(next.c_str(), path_.c_str()) != 0) break;
    }
  });
  std::atomic<int> reads{0}, refused{0};
  std::thread reader([&] {
    for (int i = 0; i < 20000; ++i, ++reads) {
      Result<turnLatencyRecords> got = readTurnCache(path_);
      if (!got.has_value()) ++refused;
    }
  });
  // A reader stuck in the open is freed by a writer on the FIFO, and the
  // test fails instead of hanging.
  bool stuck = false;
  // Polls every 100 ms until the reader has done its 20000 reads. Starting last at -1 makes the
  // first poll count as progress; 100 polls in a row without a change make up the 10 s.
  for (int last = -1, still = 0; reads < 20000;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    still = reads == last ? still + 1 : 0;
    last = reads;
    if (still >= 100) {  // 10 s without one read done
      stuck = true;
      // Opening the write end releases a reader waiting in open. O_NONBLOCK makes this call fail
      // at once when nobody is reading, so the watching thread cannot hang either.
      const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
      stop = true;
    }
  }
  stop = true;
  // Both threads use locals of this test by reference, so they must end before it returns.
  reader.join();
  swapper.join();
  EXPECT_FALSE(stuck) << "a read blocked on the FIFO";
  // At least one refusal shows that the reader really met the FIFO; without it the race would have
  // tested nothing.
  EXPECT_GT(refused.load(), 0);
}

TEST_F(TurnCacheTest, FolderMustBeAPrivateRealDirectory) {
  const std::string real = root_ + "/real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  // The link leads to a private directory, so only its being a link can fail the write.
  const std::string linked = root_ + "/linked-p2p";
  ASSERT_EQ(::symlink(real.c_str(), linked.c_str()), 0);
  EXPECT_EQ(writeTurnCache(linked + "/turn-latency-x.json", {}).text(), "invalid TURN latency cache directory");

  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  EXPECT_EQ(writeTurnCache(path_, {}).text(), "native P2P preferences are not private");

  // The parent exists but "new-p2p" does not, so the write has to create it, with mode 0700.
  const std::string fresh = root_ + "/new-p2p/turn-latency-y.json";
  ASSERT_FALSE(writeTurnCache(fresh, {}));
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/new-p2p").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TurnCacheTest, FailedReplaceKeepsThePreviousFileAndNoTemporary) {
  // A directory in the file's place makes the rename fail.
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((path_ + "/inside").c_str(), 0700), 0);
  EXPECT_TRUE(writeTurnCache(path_, {{kKeyA, {}}}).text().starts_with("rename "));
  // Only the blocking directory remains, so the temporary file was removed after the failed
  // rename.
  EXPECT_EQ(Entries(), std::vector<std::string>{std::filesystem::path(path_).filename()});
}

TEST(PreferenceScopeTest, Keys) {
  const std::string key = PreferenceScope{"acct", "https://Cloud.Example", "desktop"}.key();
  EXPECT_EQ(key, stableReference({"acct", "https", "cloud.example:443", "desktop"}));
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(PreferenceScope({"acct", "HTTPS://cloud.example:443/path", "desktop"}).key(), key);
  EXPECT_EQ(PreferenceScope({"acct", "http://[::1]:8080", "desktop"}).key(),
            stableReference({"acct", "http", "[::1]:8080", "desktop"}));
  // Another scheme, user information, text that is no address and a missing host each give an
  // empty key, which turns the cache off.
  for (const std::string cloud : {"ftp://cloud.example", "https://u@cloud.example", "not a url", "https://"}) {
    EXPECT_EQ(PreferenceScope({"acct", cloud, "desktop"}).key(), "") << cloud;
  }
  EXPECT_EQ(PreferenceScope({"acct", "https://cloud.example", ""}).key(), "");
}

}  // namespace
}  // namespace brindlex::nativep2p
