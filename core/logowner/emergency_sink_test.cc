/*
 * Tests the emergency sink mostly with a scripted output that can be blocked, released or made to
 * fail, so the counters stand still while they are checked. The sink's thread starts with the
 * fixture, so a test that needs lines to stay pending must call Block before its first Offer. The
 * last test uses a real pipe to check which descriptors get closed.
 */
#include "core/logowner/emergency_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/logowner/test_doubles.h"

namespace brindlex::desktopclient {
namespace {

using testing::ScriptedOutput;

struct Fixture {
  std::shared_ptr<ScriptedOutput> out = std::make_shared<ScriptedOutput>();
  std::unique_ptr<EmergencySink> sink;
  Fixture() {
    // The lambda captures a copy of the pointer and not the fixture, because the detached thread
    // may still write after the fixture is gone.
    std::shared_ptr<ScriptedOutput> o = out;
    sink = std::make_unique<EmergencySink>([o](std::string_view line) { return o->Write(line); }, kEmergencyCapacity,
                                           kEmergencyMaxBytes);
  }
};

TEST(EmergencySinkTest, Bounds) {
  struct Case {
    const char* name;
    std::vector<size_t> pending;  // line sizes taken first (the output blocked)
    size_t line;
    bool taken;
  };
  // The byte cases start from 3 * 65537 + 64000 = 260611 pending bytes. Another 65537 would make
  // 326148, above the bound of 262144, while 1000 more make 261611 and fit.
  const Case cases[] = {
      {"32 pending refuse one byte", std::vector<size_t>(32, 1), 1, false},
      {"31 pending take one more", std::vector<size_t>(31, 1), 1, true},
      {"65,537 bytes into an empty sink", {}, 65537, true},
      {"65,538 bytes never", {}, 65538, false},
      {"65,537 bytes over the byte bound", {65537, 65537, 65537, 64000}, 65537, false},
      {"a smaller line that still fits", {65537, 65537, 65537, 64000}, 1000, true},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.out->Block();
    for (size_t size : c.pending) ASSERT_FALSE(f.sink->Offer(std::string(size, 'a'))) << c.name;
    Error err = f.sink->Offer(std::string(c.line, 'b'));
    EXPECT_EQ(!err, c.taken) << c.name;
    if (err) {
      EXPECT_EQ(err.text(), kEmergencyRefusedText) << c.name;
    }
    EXPECT_EQ(f.sink->Stats().rejected, c.taken ? 0u : 1u) << c.name;
    // Lets the thread drain and finish; it outlives the fixture and would otherwise stay blocked.
    f.out->Release();
  }
}

TEST(EmergencySinkTest, ALineIsTakenAgainOnceOneIsWritten) {
  Fixture f;
  f.out->Block();
  for (int i = 0; i < 32; ++i) ASSERT_FALSE(f.sink->Offer("x\n"));
  // The line held in the blocked output still counts as pending, so this 33rd line is refused.
  EXPECT_TRUE(f.sink->Offer("y\n"));
  f.out->Release();
  auto [stats, err] = f.sink->Close(std::nullopt);
  EXPECT_EQ(stats.written, 32u);
  EXPECT_TRUE(f.sink->Offer("z\n"));
  // One refusal for the full queue and one for the sealed sink.
  EXPECT_EQ(f.sink->Stats().rejected, 2u);
}

TEST(EmergencySinkTest, WriteFailuresNameTheLine) {
  struct Case {
    const char* name;
    std::string line;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"identified line", R"({"event_id":"log_abc","error_summary":"boom"})" "\n",
       "write Desktop emergency event log_abc: boom: disk went away"},
      {"not an object", "plain text\n", "decode emergency source and write failed: "},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.out->fail = true;
    ASSERT_FALSE(f.sink->Offer(c.line));
    auto [stats, err] = f.sink->Close(std::nullopt);
    EXPECT_EQ(stats.failed, 1u) << c.name;
    EXPECT_TRUE(err.text().starts_with(c.want_prefix)) << c.name << ": " << err.text();
    // The write failure must survive even when the line itself could not be decoded.
    EXPECT_NE(err.text().find("disk went away"), std::string::npos) << c.name;
  }
}

TEST(EmergencySinkTest, CloseAtItsDeadlineCountsWhatWaits) {
  Fixture f;
  f.out->Block();
  ASSERT_FALSE(f.sink->Offer("one\n"));
  // Waits until the first line is inside the output, so the later count of 3 is one line being
  // written plus two queued.
  f.out->AwaitEntered(1);
  ASSERT_FALSE(f.sink->Offer("two\n"));
  ASSERT_FALSE(f.sink->Offer("three\n"));
  auto [stats, err] = f.sink->Close(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  EXPECT_FALSE(stats.closed);
  const std::string text = err.text();
  // Takes the last line of the joined failures. Without a newline, rfind gives npos, and npos + 1
  // wraps to 0, so the whole text is compared.
  EXPECT_EQ(text.substr(text.rfind('\n') + 1), "Desktop emergency drain incomplete (3 records): deadline exceeded");
  // The sink goes away while its thread is inside a write.
  f.sink.reset();
  f.out->Release();
  // All three lines reach the output although the sink was destroyed after the first had entered
  // it.
  f.out->AwaitEntered(3);
}

TEST(EmergencySinkTest, OwnedSinkClosesItsDuplicateOnly) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Result<std::shared_ptr<EmergencySink>> sink = NewOwnedEmergencySink(fds[1]);
  ASSERT_TRUE(sink.has_value());
  ASSERT_FALSE((*sink)->Offer("{\"a\":1}\n"));
  auto [stats, err] = (*sink)->Close(std::nullopt);
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(stats.closed);
  EXPECT_EQ(stats.pending, 0);
  EXPECT_EQ(stats.pending_bytes, 0);
  EXPECT_EQ(stats.written, 1u);
  EXPECT_NE(::fcntl(fds[1], F_GETFD), -1);  // the original stays open
  ::close(fds[1]);
  char buf[64] = {};
  // The line is 8 bytes long with its newline.
  ASSERT_EQ(::read(fds[0], buf, sizeof buf), 8);  // and the duplicate is closed: EOF follows
  // A pipe reports end of file only when every write end is closed. The original was closed just
  // above, so a zero here proves that the duplicate is closed too.
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 0);
  ::close(fds[0]);
}

}  // namespace
}  // namespace brindlex::desktopclient
