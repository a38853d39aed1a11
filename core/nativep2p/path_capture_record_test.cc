/*
 * Drives the path capture recorder through its public calls and checks the files it leaves behind.
 * The fixture points BRINDLEX_P2P_PATH_CAPTURE at a fresh private directory; a test begins a
 * capture, feeds it events, checks or operations, seals it, and then parses the published JSON. An
 * ordinary Seal publishes on another thread, so a test has to wait on its Reports before it reads
 * the directory, while a shared capture has written its files by the time Seal returns. The
 * variable and the publication hook are process-wide state, which the fixture's teardown puts back
 * after draining the publication threads.
 */
#include "core/nativep2p/path_capture_record.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <any>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/base/json.h"
#include "core/net/errors.h"
#include "core/net/std_net.h"
#include "core/net/udp_socket.h"
#include "core/nativep2p/dns_lookup.h"
#include "core/nativep2p/network.h"
#include "core/nativep2p/path_capture_owner.h"
#include "core/nativep2p/testing/capture_helpers.h"

namespace brindlex::nativep2p {
namespace {

using capture_testing::FieldText;
using capture_testing::NoDescriptorConn;
using capture_testing::PublishedEvents;

// Has to be a UUID, or BeginPathCapture refuses the capture. The phase evidence test also uses it
// as an offer identifier, because the first offer of an attempt must carry the attempt's own
// identifier.
const std::string kRecordAttempt = "6f1c2a80-0b7e-4c2e-9d4c-3c1a7d0e9b11";

// Collects reports; waits for a given number of them.
struct Reports {
  // Guards results, which publication threads append to. Tests read results without the lock, but
  // after waitFor has seen the number of reports they expect, so the append happened before the
  // read.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PathCaptureResult> results;

  // The returned callback keeps a plain pointer to this struct, so a Reports must outlive the
  // report of each capture given its sink. Notifying with the lock still held means waitFor cannot
  // see the new result and let the test go on while the condition variable is being used.
  PathCaptureReport sink() {
    return [this](const PathCaptureResult& r) {
      std::lock_guard lock(mu);
      results.push_back(r);
      cv.notify_all();
    };
  }
  // Counts results since construction, not since the previous call: after waitFor(1), waitFor(9)
  // asks for eight more. False means that 30 seconds passed without enough reports.
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return results.size() >= n; });
  }
};

// Keeps the order in which members() yields the names, so comparing with a vector checks key order
// as well as presence.
std::vector<std::string> Keys(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.members()) out.push_back(m.name);
  return out;
}

// Binary mode keeps the bytes exactly as published, which the SHA-256 comparison with the manifest
// depends on. A file that cannot be opened reads as an empty string.
std::string SlurpRecord(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test its own capture root and cleans up behind it. The environment variable belongs
// to the process, so two tests of this fixture cannot overlap within one process.
class PathCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array rather than a string literal, because mkdtemp replaces the X characters in
    // place.
    char pattern[] = "/tmp/path-capture-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The recorder accepts a root of mode 0700 and nothing wider, so the mode is set explicitly
    // here and not left to how the directory was created.
    ASSERT_EQ(::chmod(root_.c_str(), 0700), 0);
    ::setenv("BRINDLEX_P2P_PATH_CAPTURE", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("BRINDLEX_P2P_PATH_CAPTURE");
    // No publication thread outlives its test.
    EXPECT_TRUE(DrainPathPublications(std::chrono::seconds(30)));
    // Hooks capture locals of a test body by reference. One left installed would be called by the
    // next test's publication after those locals are gone.
    setPathPublicationHookForTesting(nullptr);
    // Comes after the drain, since a publication still running would be writing into this
    // directory.
    std::filesystem::remove_all(root_);
  }
  // Sorted because directory iteration has no fixed order. For one capture the two names differ in
  // their extension alone, and ".json" sorts before ".manifest", so index 0 is the document.
  // Subdirectories such as "shared" are listed too.
  std::vector<std::string> Files(const std::string& dir) const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The text of the published capture document.
  std::string Published() const {
    // Stays empty when nothing was published. With several documents the last one in name order
    // would win, so this suits tests that publish a single capture.
    std::string text;
    for (const auto& name : Files(root_)) {
      if (name.ends_with(".json")) text = SlurpRecord(root_ + "/" + name);
    }
    return text;
  }
  std::string root_;
};

// Follows one capture from its first event to its two files, and fixes the file names, modes, key
// order, redaction and digest that readers of the documents rely on.
TEST_F(PathCaptureTest, PublishesDocumentAndManifestInKeyOrder) {
  Reports reports;
  auto capture = BeginPathCapture("desktop", kRecordAttempt, "0123456789abcdef0123456789ABCDEF", reports.sink());
  ASSERT_TRUE(capture);
  // One field for each way of reading: the interface becomes a number, a host name in "local"
  // yields no endpoint, the literal "remote" becomes the peer, the address list has its
  // IPv4-mapped entry turned into plain IPv4, the error becomes a summary with outcome "failure",
  // and a zero count is left out.
  capture->Record("dns_lookup", {{"origin", "system_dns"},
                                 {"interface", "3"},
                                 {"local", "relay.example:3478"},
                                 {"remote", "[fe80::1%eth0]:3478"},
                                 {"addresses", "192.0.2.1,::ffff:192.0.2.2"},
                                 {"error", "lookup relay.example failed"},
                                 {"count", "0"}});
  // Four checks under three keys: b twice before the channel opens, a once with a nomination, and
  // b once more after data_channel_open, which makes it a key of its own. The expectations below
  // find them as b, a, b, the order in which they were first counted; by key, a would lead.
  capture->check("b", "r", "", "binding_written", false);
  capture->check("a", "r", "192.0.2.1:1", "binding_written", true);
  capture->check("b", "r", "", "binding_written", false);
  capture->Mark("data_channel_open");
  capture->check("b", "r", "", "binding_written", false);
  // Left open on purpose. Sealing closes it with a second record of phase "incomplete" and outcome
  // "unknown", which brings the events to four: the lookup, the mark, the start of this operation
  // and its unfinished end.
  auto op = capture->beginOperation(Context::Background(), Context::Background(), "turn_tls", {});
  capture->Seal("connected");
  capture->Seal("twice");
  capture->Mark("late");
  ASSERT_TRUE(reports.waitFor(1));
  EXPECT_EQ(reports.results[0].Status, "sealed");
  // The sum of the counts, 2 + 1 + 1, and not the number of entries in "checks", which is three.
  EXPECT_EQ(reports.results[0].CheckCount, 4u);

  const auto files = Files(root_);
  ASSERT_EQ(files.size(), 2u) << "one document, one manifest, no temporary file";
  const std::string base = root_ + "/" + files[0].substr(0, files[0].rfind('.'));
  EXPECT_TRUE(files[0].starts_with("desktop-" + kRecordAttempt + "-"));
  // For this attempt that is 8 + 36 + 1 + 16 + 5 = 66 characters: the side with its dash, the
  // UUID, a dash, a 16-character suffix and ".json". The suffix keeps captures of the same attempt
  // from sharing a name.
  EXPECT_EQ(files[0].size(), std::string("desktop-").size() + kRecordAttempt.size() + 1 + 16 + 5);
  const std::string text = SlurpRecord(base + ".json");
  for (const char* suffix : {".json", ".manifest"}) {
    struct stat st {};
    ASSERT_EQ(::stat((base + suffix).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  auto doc = json::Document::Parse(text);
  ASSERT_TRUE(doc.has_value());
  const auto& root = doc->root();
  // trace_id is present because the 32 hex digits given above are accepted in mixed case.
  EXPECT_EQ(Keys(root), (std::vector<std::string>{"version", "side", "attempt_id", "trace_id", "start", "terminal",
                                                  "terminal_ns", "event_count", "check_count", "dropped", "events",
                                                  "checks"}));
  // The version depends on what the document holds: this plain capture has 2, whereas the tests
  // below expect 4 with phase evidence and 5 for shared work.
  EXPECT_EQ(root.Find("version")->number_text(), "2");
  EXPECT_EQ(root.Find("terminal")->string_value(), "connected");
  const auto& events = root.Find("events")->items();
  ASSERT_EQ(events.size(), 4u) << text;
  // The record's own key order, not the order in which the fields were passed. Neither "endpoint"
  // nor "count" appears, since the name and the zero were left out.
  EXPECT_EQ(Keys(events[0]), (std::vector<std::string>{"seq", "ns", "kind", "interface", "origin", "addresses",
                                                       "peer", "outcome", "error_summary"}));
  // A name never appears as an endpoint; literal addresses do.
  EXPECT_EQ(events[0].Find("endpoint"), nullptr);
  EXPECT_EQ(events[0].Find("peer")->string_value(), "[fe80::1%eth0]:3478");
  EXPECT_EQ(events[0].Find("addresses")->raw(), "[\"192.0.2.1\",\"192.0.2.2\"]");
  EXPECT_EQ(events[3].Find("phase")->string_value(), "incomplete");
  EXPECT_EQ(events[3].Find("outcome")->string_value(), "unknown");
  const auto& checks = root.Find("checks")->items();
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(Keys(checks[1]), (std::vector<std::string>{"local", "remote", "peer", "kind", "nomination",
                                                       "after_channel_open", "count", "first_ns", "last_ns"}));
  EXPECT_EQ(checks[0].Find("count")->number_text(), "2");
  EXPECT_EQ(checks[2].Find("after_channel_open")->bool_value(), true);

  auto manifest = json::Document::Parse(SlurpRecord(base + ".manifest"));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(Keys(manifest->root()), (std::vector<std::string>{"sha256", "event_count", "check_count", "dropped"}));
  // The digest is taken over the file's exact bytes, so a reader has to hash the document before
  // any parsing or reformatting.
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  EXPECT_EQ(manifest->root().Find("sha256")->string_value(),
            encoding::HexLower(std::string_view(reinterpret_cast<const char*>(digest), size)));
  // The host name went in twice, as the local address and inside the error text, and must be gone
  // from both.
  EXPECT_EQ(text.find("relay.example"), std::string::npos);
  op->end({}, 0);  // after the seal: nothing
}

// Fills a capture to its limit of 32768 records. The last mark and the check with a new key are
// both refused, giving two drops; the attempt still counts as completed, but "partial".
TEST_F(PathCaptureTest, RecordLimitOverflows) {
  Reports reports;
  auto capture = BeginPathCapture("agent", kRecordAttempt, "", reports.sink());
  ASSERT_TRUE(capture);
  for (size_t i = 0; i < kMaxCaptureRecords + 1; ++i) capture->Mark("e");
  capture->check("l", "r", "", "binding_written", false);  // a new key is refused too
  capture->Seal("closed");
  ASSERT_TRUE(reports.waitFor(1));
  const auto& r = reports.results[0];
  EXPECT_EQ(r.Status, "overflow");
  // Event count and drops are separate figures, not parts of one total: 32769 marks and one check
  // make 32770 calls, while the two expected values add up to 32771.
  EXPECT_EQ(r.EventCount, kMaxCaptureRecords + 1);
  EXPECT_EQ(r.Dropped, 2u);
  EXPECT_EQ(r.PhaseOutcome(), (std::pair<std::string, std::string>{"completed", "partial"}));
}

// Holds eight publications inside the hook, the process-wide limit, so that a ninth Seal finds no
// slot. It is turned away at once with a report instead of waiting for one.
TEST_F(PathCaptureTest, NinthConcurrentSealIsWriterBusy) {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool release = false;
  // Waiting on cv gives up mu, which lets the other publication threads enter and be counted while
  // the earlier ones are held here.
  setPathPublicationHookForTesting([&] {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  Reports reports;
  std::vector<std::shared_ptr<PathCaptureRecord>> captures;
  for (int i = 0; i < 9; ++i) captures.push_back(BeginPathCapture("desktop", kRecordAttempt, "", reports.sink()));
  for (int i = 0; i < 8; ++i) captures[i]->Seal("closed");
  {
    std::unique_lock lock(mu);
    // The ninth Seal has to come after all eight slots are known to be taken. Without this wait it
    // could get a slot before a slower thread had started.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered == 8; }));
  }
  captures[8]->Seal("closed");
  ASSERT_TRUE(reports.waitFor(1));
  // The other eight are still held in the hook and cannot have reported, so the first result
  // belongs to the ninth capture.
  EXPECT_EQ(reports.results[0].Status, "writer_busy");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(reports.waitFor(9));
  // Eight documents and eight manifests; the refused capture leaves no file. The nine share one
  // side and attempt, so the names stay apart by their suffix.
  EXPECT_EQ(Files(root_).size(), 16u);
}

// Set by a publication thread's thread-local state as the thread exits,
// after a bounded wait for the test to have looked: a drain that returned
// before the thread ended is caught while the thread still waits.
struct ThreadExit {
  // Guards looked and ended, which the test thread and the exiting publication thread exchange.
  std::mutex mu;
  std::condition_variable cv;
  bool looked = false;
  bool ended = false;
};
// A global because the destructor of a thread-local object takes no arguments. It must be set
// before the publication thread starts and must stay valid until that thread has ended.
ThreadExit* g_thread_exit = nullptr;
// Delays the end of the thread that owns it. If the drain returns too early, the test gets the
// lock during this wait and finds ended still false. If the drain really joins the thread, nobody
// looks, the 500 milliseconds run out, and ended is true before the drain returns; a passing run
// therefore takes about half a second.
struct ThreadExitMark {
  ~ThreadExitMark() {
    std::unique_lock lock(g_thread_exit->mu);
    g_thread_exit->cv.wait_for(lock, std::chrono::milliseconds(500), [] { return g_thread_exit->looked; });
    g_thread_exit->ended = true;
  }
};

// Checks both results of a drain: it gives up at its limit while a publication is held, and a
// later call returns true after the thread itself has ended, not merely after the files were
// written.
TEST_F(PathCaptureTest, DrainGivesUpOnARunningPublicationAndEndsItsThreadOnceDone) {
  ThreadExit exit;
  g_thread_exit = &exit;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  setPathPublicationHookForTesting([&] {
    // Constructed when the publication thread first passes this line, so its destructor runs on
    // that same thread as it exits.
    thread_local ThreadExitMark mark;
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  Reports reports;
  auto capture = BeginPathCapture("desktop", kRecordAttempt, "", reports.sink());
  ASSERT_TRUE(capture);
  capture->Seal("closed");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
  }
  // The hook cannot return before release is set, so a drain that joined regardless of its limit
  // would hang here. It must come back after about 20 milliseconds and leave the thread to the
  // next drain.
  EXPECT_FALSE(DrainPathPublications(std::chrono::milliseconds(20))) << "the publication is still running";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(DrainPathPublications(std::chrono::seconds(30)));
  {
    std::lock_guard lock(exit.mu);
    EXPECT_TRUE(exit.ended) << "the drain returned before the publication's thread ended";
    exit.looked = true;
  }
  exit.cv.notify_all();
  ASSERT_TRUE(reports.waitFor(1));
  EXPECT_EQ(reports.results[0].Status, "sealed");
  EXPECT_EQ(Files(root_).size(), 2u);
  // Reset once the thread has ended, because exit is a local of this test and its destructor
  // dereferences this pointer up to that point.
  g_thread_exit = nullptr;
}

// Each unusable setting must yield no capture and exactly one "invalid_configuration" report,
// while a missing variable yields no capture and no report at all.
TEST_F(PathCaptureTest, InvalidConfiguration) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string side, attempt;
  };
  const std::vector<Case> cases = {
      {"mode 0750", [&] { ::chmod(root_.c_str(), 0750); }, "desktop", kRecordAttempt},
      {"symbolic link",
       [&] {
         // The link leads to a directory that would itself be accepted, so the refusal comes from
         // the link and not from its target.
         std::filesystem::create_directory_symlink(root_, root_ + "-link");
         ::setenv("BRINDLEX_P2P_PATH_CAPTURE", (root_ + "-link").c_str(), 1);
       },
       "desktop", kRecordAttempt},
      {"relative", [&] { ::setenv("BRINDLEX_P2P_PATH_CAPTURE", "tmp", 1); }, "desktop", kRecordAttempt},
      {"attempt not a UUID", [] {}, "desktop", "6f1c2a80-0b7e-4c2e-9d4c-3c1a7d0e9b1"},
      {"side", [] {}, "peer", kRecordAttempt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(root_.c_str(), 0700);
    ::setenv("BRINDLEX_P2P_PATH_CAPTURE", root_.c_str(), 1);
    // Runs after the mode and the variable have been put back to usable values, so that one case's
    // change does not carry over and cause the next case's refusal.
    c.setup();
    Reports reports;
    EXPECT_FALSE(BeginPathCapture(c.side, c.attempt, "", reports.sink()));
    // Read without waiting: no publication takes place here, and the report has to arrive before
    // BeginPathCapture returns.
    ASSERT_EQ(reports.results.size(), 1u);
    EXPECT_EQ(reports.results[0].Status, "invalid_configuration");
    // Removes the link itself, not the directory behind it, and does nothing in the cases that
    // made no link.
    std::filesystem::remove(root_ + "-link");
  }
  ::unsetenv("BRINDLEX_P2P_PATH_CAPTURE");
  Reports none;
  EXPECT_FALSE(BeginPathCapture("desktop", kRecordAttempt, "", none.sink()));
  EXPECT_TRUE(none.results.empty());
}

// The trace is one digit short of 32. A bad trace costs the document its trace_id but not the
// capture, unlike a bad attempt or side.
TEST_F(PathCaptureTest, TraceDroppedUnlessHexOrUUID) {
  Reports reports;
  auto capture = BeginPathCapture("desktop", kRecordAttempt, std::string(31, 'a'), reports.sink());
  ASSERT_TRUE(capture);
  capture->Seal("closed");
  ASSERT_TRUE(reports.waitFor(1));
  for (const auto& name : Files(root_)) {
    if (name.ends_with(".json")) EXPECT_EQ(SlurpRecord(root_ + "/" + name).find("trace_id"), std::string::npos);
  }
}

TEST_F(PathCaptureTest, StaleTemporaryFilesOfDeadProcessesAreRemovedWhenRootOpens) {
  // A process id beyond pid_max never runs; our own temporary files stay.
  const std::string dead = root_ + "/.p2p-4194305-0011223344556677";
  const std::string mine = root_ + "/.p2p-" + std::to_string(::getpid()) + "-0011223344556677";
  std::ofstream(dead) << "partial";
  std::ofstream(mine) << "partial";
  Reports reports;
  // The capture is dropped at the end of this statement without being sealed: opening the root is
  // enough to clear out the leftovers.
  ASSERT_TRUE(BeginPathCapture("desktop", kRecordAttempt, "", reports.sink()));
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(std::filesystem::exists(mine));
}

// The owner's Wait covers captures that are begun but not yet published. Calling it also closes
// the owner to new captures, even when the wait itself times out.
TEST_F(PathCaptureTest, OwnerWaitsForPendingCapturesThenRefusesNewOnes) {
  auto owner = NewPathCaptureOwner();
  Reports reports;
  auto capture = owner->Begin("desktop", kRecordAttempt, "", reports.sink());
  ASSERT_TRUE(capture);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  EXPECT_TRUE(Is(owner->Wait(ctx), ErrTimeout()));
  // This refusal sends no report, which is why the first result checked below is the "sealed" one
  // of the original capture.
  EXPECT_FALSE(owner->Begin("desktop", kRecordAttempt, "", reports.sink()));
  // The capture outlives everything that fed it: only the seal's task holds it.
  std::weak_ptr<PathCaptureRecord> weak = capture;
  capture->Seal("closed");
  capture.reset();
  // An empty error means that no capture is pending any more. The background context has no
  // deadline, so a capture that was never sealed would block here.
  EXPECT_FALSE(owner->Wait(Context::Background()));
  ASSERT_TRUE(reports.waitFor(1));
  EXPECT_EQ(reports.results[0].Status, "sealed");
  cancel(Error());
}

// Four operations begin and then end in the same order, so events 0 to 3 are the starts and 4 to 7
// the ends of ok, failed, timed and cancelled.
TEST_F(PathCaptureTest, OperationsEndWithPhaseAndRedactedSummary) {
  Reports reports;
  auto capture = BeginPathCapture("desktop", kRecordAttempt, "", reports.sink());
  auto [owner, cancel_owner] = Context::WithCancel(Context::Background());
  auto [op_ctx, cancel_op] = Context::WithCancel(Context::Background());
  PathDetail lookup;
  // The host is recorded as its private reference. The separate list of secrets passed to
  // beginOperation names the texts to keep out of a failure's summary.
  lookup.Text("origin", "system_dns").Text("reference", privateReference("relay.example"));
  auto ok = capture->beginOperation(op_ctx, owner, "dns_lookup", {"relay.example"}, lookup);
  // Begun in ok's context: ok is its parent.
  auto failed = capture->beginOperation(ok->context(), owner, "dns_lookup", {"relay.example"}, lookup);
  auto timed = capture->beginOperation(op_ctx, owner, "tcp_connect", {"192.0.2.9:443"});
  auto cancelled = capture->beginOperation(op_ctx, owner, "dns_lookup", {"relay.example"}, lookup);
  ok->end({}, 2);
  // An operation records its first end and ignores later ones; otherwise there would be nine
  // events and ok could appear as failed.
  ok->end(NewError("second end ignored"), 0);
  failed->end(NewError("lookup relay.example: no such host"), 0);
  timed->end(Wrap("dial 192.0.2.9:443", ErrTimeout()), 0);
  // The owner is cancelled before the last operation ends, and that gives its record cancel_scope
  // "attempt". The operation's own context is still live here and is cancelled at the end of the
  // test.
  cancel_owner(Error());
  cancelled->end(ErrCancelled(), 0);
  capture->Seal("closed");
  ASSERT_TRUE(reports.waitFor(1));
  const PublishedEvents events(Published());
  const std::string& text = events.text();
  ASSERT_EQ(events.size(), 8u) << text;
  auto field = [&](size_t i, const char* key) { return events.field(i, key); };
  EXPECT_EQ(field(1, "parent_operation_id"), "1");
  EXPECT_EQ(field(4, "phase"), "completed");
  EXPECT_EQ(field(4, "count"), "2");
  EXPECT_EQ(field(5, "phase"), "failed");
  EXPECT_EQ(field(5, "outcome"), "failure");
  EXPECT_FALSE(field(5, "error_summary").empty());
  EXPECT_EQ(field(6, "phase"), "timed_out");
  EXPECT_EQ(field(6, "cancel_scope"), "");
  EXPECT_EQ(field(7, "phase"), "cancelled");
  EXPECT_EQ(field(7, "cancel_scope"), "attempt");
  EXPECT_EQ(text.find("relay.example"), std::string::npos) << text;
  EXPECT_EQ(text.find("192.0.2.9"), std::string::npos) << text;
  cancel_op(Error());
}

// The network's operations, begun from its event fields: each record keeps
// the fields, the end carries the coalesced flag and the parent, and the
// secret host stays out of the failure summary.
TEST_F(PathCaptureTest, NetworkOperationsKeepTheirFieldsParentAndCoalescedFlag) {
  Reports reports;
  auto capture = BeginPathCapture("desktop", kRecordAttempt, "", reports.sink());
  // Calls go through the base interface with string fields, as the network makes them, so the
  // reading of the fields is tested along with the operations.
  PathCapture& network_side = *capture;
  const CaptureFields lookup = {{"origin", "system_dns"},
                                {"network", "tcp4"},
                                {"family", "ipv4"},
                                {"reference", privateReference("relay.example")}};
  const Context none = Context::Background();
  auto parent = network_side.BeginOperation(none, none, "diagnostic_interface_enumeration", {}, {});
  ASSERT_TRUE(parent);
  auto joined = network_side.BeginOperation(parent->context(), none, "dns_lookup", lookup, {"relay.example"});
  auto own = network_side.BeginOperation(none, none, "dns_lookup", lookup, {"relay.example"});
  joined->coalesced(true);
  joined->end({}, 1);
  own->coalesced(false);
  own->end(NewError("lookup relay.example: no such host"), 0);
  parent->end({}, 3);
  capture->Seal("closed");
  ASSERT_TRUE(reports.waitFor(1));
  const PublishedEvents events(Published());
  const std::string& text = events.text();
  ASSERT_EQ(events.size(), 6u) << text;
  auto field = [&](size_t i, const char* key) { return events.field(i, key); };
  struct Row {
    size_t index;
    const char* phase;
    const char* id;
    const char* parent;
    const char* coalesced;
  };
  // Operations are numbered as they begin, 1 to 3, and events follow the calls: three starts, then
  // the ends of 2, 3 and 1. The parent shows on both records of operation 2. The flag appears on
  // its end alone, and operation 3's false is left out like other empty values.
  const Row rows[] = {
      {0, "started", "1", "", ""},   {1, "started", "2", "1", ""},    {2, "started", "3", "", ""},
      {3, "completed", "2", "1", "true"}, {4, "failed", "3", "", ""}, {5, "completed", "1", "", ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(field(r.index, "phase"), r.phase) << r.index;
    EXPECT_EQ(field(r.index, "operation_id"), r.id) << r.index;
    EXPECT_EQ(field(r.index, "parent_operation_id"), r.parent) << r.index;
    EXPECT_EQ(field(r.index, "coalesced"), r.coalesced) << r.index;
  }
  for (size_t i : {1u, 2u, 3u, 4u}) {
    EXPECT_EQ(field(i, "family"), "ipv4") << i;
    EXPECT_EQ(field(i, "reference"), privateReference("relay.example")) << i;
  }
  EXPECT_EQ(field(3, "count"), "1");
  EXPECT_FALSE(field(4, "error_summary").empty());
  EXPECT_EQ(text.find("relay.example"), std::string::npos) << text;
}

// Waits on name answers: one joins shared work, one is served from a
// finished result, one fails with the name in its error text.
TEST_F(PathCaptureTest, NameWaitsCarryTheirSharedWorkOrCacheStateAndHideTheHost) {
  Reports reports;
  auto capture = BeginPathCapture("desktop", kRecordAttempt, "", reports.sink());
  ASSERT_TRUE(capture);
  PathCapture& network_side = *capture;
  const Context none = Context::Background();
  // All values arrive as text. The family "4" is published as "ipv4", and the interface and
  // generation as numbers.
  const CaptureFields wait = {{"origin", "shared_query"},
                              {"family", "4"},
                              {"interface", "3"},
                              {"reference", privateReference("turn.example")},
                              {"network_data_generation", "9"}};
  auto joined = network_side.BeginOperation(none, none, "dns_result_wait", wait, {"turn.example"});
  auto cached = network_side.BeginOperation(none, none, "dns_result_wait", wait, {"turn.example"});
  auto failed = network_side.BeginOperation(none, none, "dns_result_wait", wait, {"turn.example"});
  ASSERT_TRUE(joined && cached && failed);
  joined->shared(5, 2, true);
  // An answer served from a finished result is marked coalesced with cache_state "complete", but
  // it has neither a work identifier nor a waiter count, since no shared work was joined.
  cached->reused();
  failed->shared(6, 1, false);
  joined->end({}, 2);
  cached->end({}, 1);
  failed->end(NewError("lookup turn.example on 10.0.0.1:53: server misbehaving"), 0);
  capture->Seal("closed");
  ASSERT_TRUE(reports.waitFor(1));
  const PublishedEvents events(Published());
  const std::string& text = events.text();
  ASSERT_EQ(events.size(), 6u) << text;
  auto field = [&](size_t i, const char* key) { return events.field(i, key); };
  struct Row {
    size_t index;
    const char* phase;
    const char* work;
    const char* waiters;
    const char* coalesced;
    const char* cache;
  };
  // Row 0 is a start record: the work details were set after the operation had begun and so show
  // on the ends alone. In row 5 coalesced is empty because false is left out.
  const Row rows[] = {
      {0, "started", "", "", "", ""},           {3, "completed", "5", "2", "true", ""},
      {4, "completed", "", "", "true", "complete"}, {5, "failed", "6", "1", "", ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(field(r.index, "phase"), r.phase) << r.index;
    EXPECT_EQ(field(r.index, "shared_work_id"), r.work) << r.index;
    EXPECT_EQ(field(r.index, "waiters"), r.waiters) << r.index;
    EXPECT_EQ(field(r.index, "coalesced"), r.coalesced) << r.index;
    EXPECT_EQ(field(r.index, "cache_state"), r.cache) << r.index;
    EXPECT_EQ(field(r.index, "origin"), "shared_query") << r.index;
    EXPECT_EQ(field(r.index, "family"), "ipv4") << r.index;
    EXPECT_EQ(field(r.index, "interface"), "3") << r.index;
    EXPECT_EQ(field(r.index, "network_data_generation"), "9") << r.index;
  }
  EXPECT_FALSE(field(5, "error_summary").empty());
  EXPECT_EQ(text.find("turn.example"), std::string::npos) << text;
}

// A dial whose name lookup fails repeats the name in its failure: neither
// the dial's nor the lookup's summary shows it.
TEST_F(PathCaptureTest, AFailedDialKeepsItsHostOutOfTheSummaries) {
  Reports reports;
  auto capture = BeginPathCapture("desktop", kRecordAttempt, "", reports.sink());
  ASSERT_TRUE(capture);
  auto owner = NewPreparationOwner("/nonexistent", "desktop", nullptr);
  // Replaces name resolution, so the failure is certain and repeats the host in its text, the very
  // thing the summaries have to hide.
  owner->setResolve([](const Context&, PathCapture*, const Service&, const LookupQuery& query)
                        -> Result<std::vector<net::IPAddr>> {
    return Fail(NewError("lookup " + query.host + ": no such host"));
  });
  NetworkSettings settings;
  settings.capture = capture;
  settings.preparation = owner;
  auto network = newNetwork(Context::Background(), {}, std::make_shared<net::StdNet>(), {}, settings);
  EXPECT_FALSE(network->Dial("tcp4", "relay.example:3478").has_value());
  // Closed before the seal, because whatever the network records after it is dropped.
  EXPECT_FALSE(network->Close());
  capture->Seal("closed");
  ASSERT_TRUE(reports.waitFor(1));
  const std::string text = Published();
  // The two positive checks come first so that the missing host name means something: an empty
  // document would pass the last check as well.
  EXPECT_NE(text.find("\"kind\":\"tcp_dial\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"error_summary\""), std::string::npos) << text;
  EXPECT_EQ(text.find("relay.example"), std::string::npos) << text;
  (void)owner->Close();
}

// Returns the first document that iteration meets, in no fixed order, so the directory should hold
// one capture. An empty result means none was published.
std::string DocumentIn(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".json") return SlurpRecord(e.path());
  }
  return {};
}

// The stored events of a published document, each as kind and its members'
// texts (strings unquoted, numbers as written).
std::vector<std::map<std::string, std::string>> EventsOf(const std::string& text) {
  std::vector<std::map<std::string, std::string>> out;
  auto doc = json::Document::Parse(text);
  // Text that does not parse gives no events, so a caller's check on the number of events fails
  // instead of this helper.
  if (!doc) return out;
  for (const json::Value& event : doc->root().Find("events")->items()) {
    std::map<std::string, std::string> row;
    for (const auto& m : event.members()) {
      row[m.name] = m.value.kind() == json::Kind::kString ? m.value.string_value() : std::string(m.value.raw());
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Sockets are numbered from 1 as they open; a number is remembered while the
// socket table has room, and the opening's record carries it either way.
TEST_F(PathCaptureTest, SocketNumbersAliasesAndAFullTable) {
  Reports reports;
  auto capture = BeginPathCapture("desktop", kRecordAttempt, "", reports.sink());
  ASSERT_TRUE(capture);
  PathCapture& network_side = *capture;
  // std::any is matched by its exact type, so the object is passed as a pointer to its net::Conn
  // base and not to the test's own class.
  auto conn = [](NoDescriptorConn& o) { return std::any(static_cast<net::Conn*>(&o)); };
  NoDescriptorConn first, late;
  // Sized once and not grown: sockets are known by address, and a reallocation would leave the
  // table pointing at objects that had moved.
  std::vector<NoDescriptorConn> aliases(kMaxCaptureRecords);
  EXPECT_EQ(network_side.socketOpened("udp4", conn(first), "127.0.0.1:5000", ""), 1u);
  EXPECT_EQ(network_side.socketReference(conn(first)), 1u);
  EXPECT_EQ(network_side.socketReference(conn(late)), 0u) << "never opened";
  // An operation that made the socket names it.
  const Context none = Context::Background();
  auto dial = network_side.BeginOperation(none, none, "tcp_dial", {{"network", "tcp4"}}, {});
  ASSERT_TRUE(dial);
  dial->socket(conn(first));
  dial->end({}, 1);
  // Aliases share the number until, with the first socket, they fill the table.
  for (size_t i = 0; i + 1 < aliases.size(); ++i) network_side.socketAlias(conn(first), conn(aliases[i]));
  EXPECT_EQ(network_side.socketReference(conn(aliases[0])), 1u);
  EXPECT_EQ(network_side.socketReference(conn(aliases[aliases.size() - 2])), 1u);
  network_side.socketAlias(conn(first), conn(aliases.back()));
  EXPECT_EQ(network_side.socketReference(conn(aliases.back())), 0u) << "table full";
  // A full table still hands out the next number, 2, and records the opening with it. The number
  // just cannot be looked up afterwards, so the reference stays 0.
  EXPECT_EQ(network_side.socketOpened("tcp4", conn(late), "127.0.0.1:5001", "192.0.2.7:3478"), 2u);
  EXPECT_EQ(network_side.socketReference(conn(late)), 0u) << "table full";
  network_side.socketPath("socket_closing", conn(first), 0, "");
  capture->Seal("closed");
  ASSERT_TRUE(reports.waitFor(1));
  // Sockets the table has no room for are not dropped records, so the capture is not reported as
  // an overflow.
  EXPECT_EQ(reports.results[0].Status, "sealed");
  const std::string text = DocumentIn(root_);
  const auto events = EventsOf(text);
  std::vector<std::map<std::string, std::string>> opened, closing, dials;
  for (const auto& e : events) {
    if (e.at("kind") == "socket_opened") opened.push_back(e);
    if (e.at("kind") == "socket_closing") closing.push_back(e);
    // A dial leaves a start and an end record. The outcome is found on the end alone, and that is
    // also the record carrying the socket set before end was called.
    if (e.at("kind") == "tcp_dial" && e.contains("outcome")) dials.push_back(e);
  }
  ASSERT_EQ(opened.size(), 2u) << text;
  const std::map<std::string, std::string> want_first = {
      {"origin", "os_route"}, {"socket", "1"}, {"network", "udp4"}, {"endpoint", "127.0.0.1:5000"}};
  for (const auto& [key, value] : want_first) EXPECT_EQ(opened[0][key], value) << key;
  EXPECT_FALSE(opened[0].contains("peer"));
  EXPECT_EQ(opened[1]["socket"], "2");
  EXPECT_EQ(opened[1]["peer"], "192.0.2.7:3478");
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_EQ(closing[0]["socket"], "1");
  ASSERT_EQ(dials.size(), 1u) << text;
  EXPECT_EQ(dials[0]["socket"], "1");
}

// The network's sockets and the ICE events on them carry the same numbers:
// a relay takes its control socket's number, a closing socket keeps its own.
TEST_F(PathCaptureTest, NetworkSocketsAndTheirICEEventsShareNumbers) {
  Reports reports;
  auto capture = BeginPathCapture("desktop", kRecordAttempt, "", reports.sink());
  ASSERT_TRUE(capture);
  NetworkSettings settings;
  settings.capture = capture;
  auto network = newNetwork(Context::Background(), {}, std::make_shared<net::StdNet>(), {}, settings);
  const auto loopback = net::Addr::UDP(net::IPAddr::V4(127, 0, 0, 1), 0);
  auto host = network->ListenUDP("udp4", loopback);
  ASSERT_TRUE(host.has_value()) << host.error().text();
  auto control = network->ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(control.has_value()) << control.error().text();
  // The relayed socket is the TURN client's own, never opened by the network.
  auto relayed = net::ListenUDP("udp4", loopback);
  ASSERT_TRUE(relayed.has_value());
  // The same socket is given as a UDPConn here and as a PacketConn in the events below. The
  // numbers must agree, so the lookup has to go by the object and not by the pointer type inside
  // the any.
  const uint64_t host_number = capture->socketReference(std::shared_ptr<net::UDPConn>(*host));
  const uint64_t control_number = capture->socketReference(*control);
  EXPECT_EQ(std::set<uint64_t>({host_number, control_number}), std::set<uint64_t>({1, 2}));

  auto observe = [&](std::string kind, std::any socket, std::any relay_control = {}) {
    ice::PathEvent event;
    event.Kind = std::move(kind);
    event.Socket = std::move(socket);
    event.RelayControl = std::move(relay_control);
    capture->ObserveICE(*network, event);
  };
  observe("host_candidate_gathered", std::shared_ptr<net::PacketConn>(*host));
  // This event ties the relayed socket to its control socket. The next one carries no control
  // socket and still expects the control's number, so the order of the two matters.
  observe("turn_allocation_ready", std::shared_ptr<net::PacketConn>(*relayed), *control);
  observe("relay_candidate_gathered", std::shared_ptr<net::PacketConn>(*relayed));
  observe("unknown_socket", std::any());
  // The platform TCP dial names the stream it made.
  auto listener = net::StdNet().ListenTCP("tcp4", net::Addr::TCP(net::IPAddr::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(listener.has_value());
  auto stream = network->dialPlatformTCP(Context::Background(), "tcp4", std::nullopt, (*listener)->LocalAddr());
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  EXPECT_EQ(capture->socketReference(*stream), 3u);
  (void)(*relayed)->Close();
  // Closes the two UDP sockets the network opened, which accounts for the closing records of 1 and
  // 2. It must come before the seal, or those records would be lost.
  EXPECT_FALSE(network->Close());
  (void)(*listener)->Close();
  capture->Seal("closed");
  ASSERT_TRUE(reports.waitFor(1));
  const std::string text = DocumentIn(root_);
  std::map<std::string, std::string> socket_of;
  std::multiset<std::string> opened, closing;
  for (const auto& e : EventsOf(text)) {
    const std::string number = e.contains("socket") ? e.at("socket") : "";
    // Later events of a kind overwrite earlier ones, so tcp_dial ends up with the number from its
    // end record, since the start was written before a stream existed.
    socket_of[e.at("kind")] = number;
    if (e.at("kind") == "socket_opened") opened.insert(number);
    if (e.at("kind") == "socket_closing") closing.insert(number);
  }
  EXPECT_EQ(opened, std::multiset<std::string>({"1", "2", "3"})) << text;
  EXPECT_EQ(closing, std::multiset<std::string>({"1", "2"})) << text;
  EXPECT_EQ(socket_of["tcp_dial"], "3") << text;
  EXPECT_EQ(socket_of["host_candidate_gathered"], std::to_string(host_number)) << text;
  EXPECT_EQ(socket_of["turn_allocation_ready"], std::to_string(control_number)) << text;
  EXPECT_EQ(socket_of["relay_candidate_gathered"], std::to_string(control_number)) << text;
  EXPECT_EQ(socket_of["unknown_socket"], "") << "0 is left out";
}

// The published document of the one capture written into dir.
std::string PublishedDocument(const std::string& dir) {
  // Works like DocumentIn: the first document found, or an empty string if there is none.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".json") return SlurpRecord(e.path());
  }
  return {};
}

// Gives 64 lowercase hex digits, the form in which the record writes its authorization digest.
std::string Sha256Hex(std::string_view data) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return encoding::HexLower(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// Walks through the evidence of three offers, the attempt's own, a renewal and a disabled one, and
// checks both what is recorded and what is refused, down to the exact JSON of the facts.
TEST_F(PathCaptureTest, PhaseEvidenceIdentityDuplicatesRetirementAndFinal) {
  const std::string renewal_offer = "0a1b2c3d-0000-4000-8000-000000000001";
  const std::string disabled_offer = "0a1b2c3d-0000-4000-8000-000000000002";
  Reports reports;
  auto capture = BeginPathCapture("desktop", kRecordAttempt, "", reports.sink());
  ASSERT_TRUE(capture);
  // A first offer has no parent and must carry the attempt's identifier. The offers after it name
  // the attempt as their parent.
  auto first = capture->ObserveICEPhase("secret-token", kRecordAttempt, "", std::nullopt, true);
  ASSERT_TRUE(first);
  struct Case {
    const char* name;
    std::string authorization, offer, parent;
    const char* reason;
  };
  // Each refusal leaves one ice_phase_incomplete record. A duplicate names its offer, as that
  // identity was valid; an invalid identity is recorded by its reason alone, without the values
  // that were passed.
  const std::vector<Case> refused = {
      {"the same offer again", "secret-token", kRecordAttempt, "", "duplicate_owner"},
      {"offer not a UUID", "secret-token", "not-a-uuid", "", "invalid_identity"},
      {"no authorization", "", renewal_offer, kRecordAttempt, "invalid_identity"},
      {"a first offer other than the attempt", "secret-token", renewal_offer, "", "invalid_identity"},
      {"the attempt as its own parent", "secret-token", kRecordAttempt, kRecordAttempt, "invalid_identity"},
      {"a parent other than the attempt", "secret-token", renewal_offer, renewal_offer, "invalid_identity"},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(capture->ObserveICEPhase(c.authorization, c.offer, c.parent, true, true)) << c.name;
  }
  auto renewal = first->Renewal(renewal_offer, true);
  ASSERT_TRUE(renewal);
  // Two kinds of false meet here: peer_support is optional, so a false that was given is written,
  // while enabled is a plain flag and is left out when false. That gives "peer_support":false and
  // no "enabled" in the expected fact.
  auto disabled = capture->ObserveICEPhase("secret-token", disabled_offer, kRecordAttempt, false, false);
  ASSERT_TRUE(disabled);

  const protocol::P2PICEPhaseDescription answer{"answer", "v4-first", "", "accept"};
  first->record("answer", {answer, 4, "", ""});
  first->record("answer", {answer, 4, "", ""});  // the same evidence: once
  // The mode and the family differ from the answer above, so this is new evidence and not a
  // repeat.
  first->record("answer", {protocol::P2PICEPhaseDescription{"answer", "v6-reuse", "", "accept"}, 6, "", ""});
  renewal->record("retired", {});
  renewal->record("switch", {std::nullopt, 6, "exhausted", ""});  // retired: nothing
  // No phase has a bound control: the heartbeat is not evidence.
  capture->ObserveICEHeartbeat({kRecordAttempt, "1", {"1", "1", "1", 4}}, nullptr);
  capture->Seal("closed");
  first->record("late", {});
  EXPECT_FALSE(capture->ObserveICEPhase("secret-token", "0a1b2c3d-0000-4000-8000-000000000003", kRecordAttempt, true, true));
  ASSERT_TRUE(reports.waitFor(1));

  const std::string text = PublishedDocument(root_);
  auto doc = json::Document::Parse(text);
  ASSERT_TRUE(doc.has_value()) << text;
  EXPECT_EQ(doc->root().Find("version")->number_text(), "4");
  std::vector<std::string> kinds, facts;
  for (const auto& e : doc->root().Find("events")->items()) {
    kinds.push_back(e.Find("kind")->string_value());
    facts.emplace_back(e.Find("ice_phase")->raw());
    EXPECT_EQ(Keys(e).front(), "ice_phase");
  }
  // Fourteen records: one authorization, six refusals, the authorizations of the renewal and the
  // disabled offer, two answers, one retirement and two finals. The finals are written by the
  // seal, for the first offer and for the renewal even though it has retired; the disabled offer
  // gets none.
  EXPECT_EQ(kinds, (std::vector<std::string>{
                       "ice_phase_authorization", "ice_phase_incomplete", "ice_phase_incomplete",
                       "ice_phase_incomplete", "ice_phase_incomplete", "ice_phase_incomplete", "ice_phase_incomplete",
                       "ice_phase_authorization", "ice_phase_authorization", "ice_phase_answer", "ice_phase_answer",
                       "ice_phase_retired", "ice_phase_final", "ice_phase_final"}))
      << text;
  // The digest covers the attempt, one zero byte and the token, so the same token has another
  // reference in another attempt. The zero byte is built as a string of length one because a "\0"
  // literal would convert to an empty string.
  const std::string reference = Sha256Hex(kRecordAttempt + std::string(1, '\0') + "secret-token");
  EXPECT_EQ(facts[0], R"({"offer_id":")" + kRecordAttempt + R"(","authorization_ref":")" + reference + R"(","enabled":true})");
  EXPECT_EQ(facts[1], R"({"offer_id":")" + kRecordAttempt + R"(","reason":"duplicate_owner"})");
  EXPECT_EQ(facts[2], R"({"reason":"invalid_identity"})");
  EXPECT_EQ(facts[7], R"({"offer_id":")" + renewal_offer + R"(","parent_offer_id":")" + kRecordAttempt +
                          R"(","authorization_ref":")" + reference + R"(","peer_support":true,"enabled":true})");
  EXPECT_EQ(facts[8], R"({"offer_id":")" + disabled_offer + R"(","parent_offer_id":")" + kRecordAttempt +
                          R"(","authorization_ref":")" + reference + R"(","peer_support":false})");
  EXPECT_EQ(facts[9], R"({"offer_id":")" + kRecordAttempt +
                          R"(","description":{"direction":"answer","mode":"v4-first","result":"accept"},"phase_family":4})");
  EXPECT_EQ(facts[12], R"({"offer_id":")" + kRecordAttempt + R"("})");
  EXPECT_EQ(facts[13], R"({"offer_id":")" + renewal_offer + R"(","parent_offer_id":")" + kRecordAttempt + R"("})");
  EXPECT_EQ(text.find("secret-token"), std::string::npos);
}

// Shared work is written into its own subdirectory and has its own failure callback; the report of
// the capture it came from is neither used nor changed by it.
TEST_F(PathCaptureTest, SharedWorkPublishesAtOnceUnderSharedOrReportsItsFailure) {
  Reports reports;
  auto capture = BeginPathCapture("agent", kRecordAttempt, "", reports.sink());
  ASSERT_TRUE(capture);
  std::vector<std::string> failures;
  auto shared = capture->sharedCapture(7, [&](const Error& err) { failures.push_back(err.text()); });
  ASSERT_TRUE(shared);
  shared->Mark("shared_dns_work");
  shared->Seal("complete");  // written before Seal returns, without a report
  EXPECT_TRUE(failures.empty());
  ASSERT_TRUE(std::filesystem::is_directory(root_ + "/shared"));
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto files = Files(root_ + "/shared");
  ASSERT_EQ(files.size(), 2u);
  // The index follows the attempt in the file name and again in attempt_id, which keeps shared
  // work of the same attempt apart.
  EXPECT_TRUE(files[0].starts_with("agent-" + kRecordAttempt + "-7-")) << files[0];
  auto doc = json::Document::Parse(PublishedDocument(root_ + "/shared"));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->root().Find("version")->number_text(), "5");
  EXPECT_EQ(doc->root().Find("attempt_id")->string_value(), kRecordAttempt + "-7");
  EXPECT_EQ(doc->root().Find("trace_id"), nullptr);
  EXPECT_TRUE(reports.results.empty());

  // A shared directory that is not private is never written into.
  ASSERT_EQ(::chmod((root_ + "/shared").c_str(), 0755), 0);
  auto second = capture->sharedCapture(8, [&](const Error& err) { failures.push_back(err.text()); });
  // The failure reaches the callback before Seal returns, so the test can check it straight away,
  // and no file is added to the directory.
  second->Seal("complete");
  EXPECT_EQ(failures, std::vector<std::string>{
                          "publish shared native network work: shared native network capture directory is not private"});
  EXPECT_EQ(Files(root_ + "/shared").size(), 2u);
  // Recorders of a sealed shared capture do nothing.
  second->Mark("late");
  capture->Seal("closed");
  ASSERT_TRUE(reports.waitFor(1));
  // The mark went to the shared capture, so the capture it was derived from still has no events of
  // its own.
  EXPECT_EQ(reports.results[0].EventCount, 0u);
}

}  // namespace
}  // namespace brindlex::nativep2p

namespace brindlex::nativep2p {
namespace {

// A line that does not parse is noted as a failure and gives null, so callers must check the
// pointer before using it. ASSERT cannot be used here because the function returns a value.
std::shared_ptr<ice::Candidate> Parsed(std::string_view line) {
  auto candidate = ice::UnmarshalCandidate(line);
  EXPECT_TRUE(candidate.has_value()) << line;
  return candidate ? *candidate : nullptr;
}

// The members of a candidate record as texts.
std::map<std::string, std::string> CandidateFields(const std::string& json_text) {
  std::map<std::string, std::string> out;
  auto doc = json::Document::Parse(json_text);
  // A record that does not parse gives an empty map, which fails the callers' comparisons.
  if (!doc) return out;
  for (const auto& m : doc->root().members()) {
    out[m.name] = m.value.kind() == json::Kind::kString ? m.value.string_value() : std::string(m.value.raw());
  }
  return out;
}

// Only literal addresses become endpoints: IPv4-mapped ones as IPv4, a zone
// of 1 to 32 name characters kept, anything else left out.
TEST(PathCaptureEndpointTest, NumericEndpoints) {
  // The cases sit on both sides of each limit: a zone of 32 characters is kept while 33, none or
  // one with a space empties the whole result, and the ports -1 and 65536 fall just outside the
  // valid range.
  struct Case {
    std::string address;
    int64_t port;
    std::string want;
  };
  const Case cases[] = {
      {"192.0.2.1", 3478, "192.0.2.1:3478"},
      {"::ffff:192.0.2.1", 3478, "192.0.2.1:3478"},
      {"2001:db8::1", 443, "[2001:db8::1]:443"},
      {"fe80::1%en0", 9, "[fe80::1%en0]:9"},
      {"fe80::1%" + std::string(32, 'z'), 9, "[fe80::1%" + std::string(32, 'z') + "]:9"},
      {"fe80::1%" + std::string(33, 'z'), 9, ""},
      {"fe80::1%en 0", 9, ""},
      {"fe80::1%", 9, ""},
      {"relay.example", 3478, ""},
      {"abc.local", 5000, ""},
      {"192.0.2.1", 65536, ""},
      {"192.0.2.1", -1, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(numericEndpoint(c.address, c.port), c.want) << c.address << " " << c.port;
}

// A candidate is named by the private reference of its descriptor; an mDNS
// name appears only as its own reference.
TEST(PathCaptureEndpointTest, CandidateRecords) {
  // The descriptor joins type, network, endpoint, mDNS reference, component, TCP type and related
  // address with slashes. A missing address is spelled "invalid AddrPort", while other missing
  // parts stay empty, hence the doubled slashes. Changing this text in the slightest changes the
  // reference of the candidate.
  struct Case {
    const char* line;
    std::map<std::string, std::string> want;  // without "ref"
    const char* descriptor;
  };
  const std::string mdns = privateReference("3f2a-host.local");
  const Case cases[] = {
      {"1 1 udp 2130706431 192.0.2.1 5000 typ host",
       {{"type", "host"}, {"network", "udp4"}, {"endpoint", "192.0.2.1:5000"}, {"component", "1"}},
       "host/udp4/192.0.2.1:5000//1//invalid AddrPort"},
      {"2 1 udp 16777215 203.0.113.5 7000 typ relay raddr 198.51.100.7 rport 6000",
       {{"type", "relay"},
        {"network", "udp4"},
        {"endpoint", "203.0.113.5:7000"},
        {"related", "198.51.100.7:6000"},
        {"component", "1"}},
       "relay/udp4/203.0.113.5:7000//1//198.51.100.7:6000"},
      {"3 2 tcp 1518280447 2001:db8::5 9 typ host tcptype active",
       {{"type", "host"}, {"network", "tcp6"}, {"endpoint", "[2001:db8::5]:9"}, {"component", "2"}, {"tcp_type", "active"}},
       "host/tcp6/[2001:db8::5]:9//2/active/invalid AddrPort"},
  };
  for (const Case& c : cases) {
    auto candidate = Parsed(c.line);
    ASSERT_TRUE(candidate);
    auto [record, ref] = candidateRecord(*candidate);
    auto fields = CandidateFields(record);
    EXPECT_EQ(fields["ref"], ref) << c.line;
    EXPECT_EQ(ref, privateReference(c.descriptor)) << c.line;
    // The reference has been checked on its own, so it is taken out and the rest compared as a
    // whole, which also catches members that should not be there.
    fields.erase("ref");
    EXPECT_EQ(fields, c.want) << c.line;
  }
  // An mDNS name: no endpoint, the name's reference, and the descriptor
  // with no endpoint.
  auto named = Parsed("4 1 udp 2130706431 3f2a-host.local 5000 typ host");
  ASSERT_TRUE(named);
  auto [record, ref] = candidateRecord(*named);
  auto fields = CandidateFields(record);
  EXPECT_EQ(fields.count("endpoint"), 0u) << record;
  EXPECT_EQ(fields["mdns_ref"], mdns);
  // The network is taken from the record itself, since a name does not show which address family
  // it stands for.
  EXPECT_EQ(ref, privateReference("host/" + fields["network"] + "/invalid AddrPort/" + mdns + "/1//invalid AddrPort"));
  EXPECT_EQ(record.find("3f2a-host"), std::string::npos) << record;
}

// Counted checks go into "checks" and refer to candidates by reference; a separate event gives the
// full record of a candidate the first time a check uses it.
TEST_F(PathCaptureTest, ChecksCountByKindAndNameEachCandidateOnce) {
  Reports reports;
  auto capture = BeginPathCapture("desktop", kRecordAttempt, "", reports.sink());
  ASSERT_TRUE(capture);
  auto local = Parsed("1 1 udp 2130706431 192.0.2.1 5000 typ host");
  auto remote = Parsed("2 1 udp 2130706431 198.51.100.7 6000 typ host");
  ASSERT_TRUE(local && remote);
  auto observe = [&](const char* kind, std::optional<stun::Class> cls, bool nomination = false) {
    ice::PathEvent event;
    event.Kind = kind;
    event.Local = local;
    event.Remote = remote;
    event.Source = net::Addr::UDP(*net::IPAddr::Parse("198.51.100.7"), 6000);
    event.BindingClass = cls;
    event.Nomination = nomination;
    capture->observeICE(event, nullptr, Context::Background());
  };
  // Two requests share a key and count 2. A success response adds "_response" to the kind and so
  // counts separately, as does the nominated response after it. The total is 2 + 1 + 1 = 4 checks
  // under three keys.
  observe("binding_written", stun::Class::kRequest);
  observe("binding_written", stun::Class::kRequest);
  observe("binding_written", stun::Class::kSuccessResponse);
  observe("response_received", stun::Class::kSuccessResponse, true);
  // Kinds that are not counted are events of their own.
  observe("pair_selected", std::nullopt);
  capture->Seal("closed");
  ASSERT_TRUE(reports.waitFor(1));
  const std::string text = DocumentIn(root_);
  auto doc = json::Document::Parse(text);
  ASSERT_TRUE(doc.has_value()) << text;

  const auto [local_record, local_ref] = candidateRecord(*local);
  const auto [remote_record, remote_ref] = candidateRecord(*remote);
  // The first check naming a candidate names it once; later checks reuse
  // its reference.
  std::vector<std::string> named;
  size_t selected = 0;
  for (const json::Value& e : doc->root().Find("events")->items()) {
    if (FieldText(e, "kind") == "check_candidate_reference") {
      // The naming event holds its candidate under "local" whichever side it belongs to, so the
      // remote candidate is read from there too.
      named.push_back(CandidateFields(std::string(e.Find("local")->raw()))["ref"]);
    }
    if (FieldText(e, "kind") == "pair_selected") {
      ++selected;
      EXPECT_EQ(CandidateFields(std::string(e.Find("local")->raw()))["ref"], local_ref);
      EXPECT_EQ(CandidateFields(std::string(e.Find("remote")->raw()))["ref"], remote_ref);
      EXPECT_EQ(FieldText(e, "peer"), "198.51.100.7:6000");
    }
  }
  EXPECT_EQ(named, (std::vector<std::string>{local_ref, remote_ref})) << text;
  EXPECT_EQ(selected, 1u) << text;

  std::map<std::string, std::string> counts;
  for (const json::Value& c : doc->root().Find("checks")->items()) {
    EXPECT_EQ(FieldText(c, "local"), local_ref);
    EXPECT_EQ(FieldText(c, "remote"), remote_ref);
    EXPECT_EQ(FieldText(c, "peer"), "198.51.100.7:6000");
    counts[FieldText(c, "kind") + (FieldText(c, "nomination") == "true" ? "+nominated" : "")] = FieldText(c, "count");
  }
  EXPECT_EQ(counts, (std::map<std::string, std::string>{{"binding_written", "2"},
                                                        {"binding_written_response", "1"},
                                                        {"response_received_response+nominated", "1"}}))
      << text;
  EXPECT_EQ(FieldText(doc->root(), "check_count"), "4");
}

// A failed operation names its failure's type readably and keeps the
// address it was told to keep secret out of its summary.
TEST_F(PathCaptureTest, FailedOperationsNameTheirErrorType) {
  Reports reports;
  auto capture = BeginPathCapture("desktop", kRecordAttempt, "", reports.sink());
  ASSERT_TRUE(capture);
  // The first failure is a plain network error and the second the same kind inside a wrapper. The
  // exact type is checked for the first alone; for the second it is enough that the name is
  // readable.
  const Error failures[] = {
      net::OpFailure("dial", "tcp4", "192.0.2.9:443", NewError("connection refused")),
      Wrap("dial native ICE service", net::OpFailure("dial", "tcp4", "192.0.2.9:443", NewError("refused"))),
  };
  for (const Error& err : failures) {
    capture->beginOperation(Context::Background(), Context::Background(), "tcp_connect", {"192.0.2.9:443"})
        ->end(err, 0);
  }
  capture->Seal("closed");
  ASSERT_TRUE(reports.waitFor(1));
  const std::string text = DocumentIn(root_);
  std::vector<std::string> types;
  for (const auto& e : EventsOf(text)) {
    // at() throws when a member is absent, which is fine here because the capture holds nothing
    // but operation records, and those have a phase.
    if (e.at("phase") == "failed") types.push_back(e.at("error_type"));
  }
  ASSERT_EQ(types.size(), 2u) << text;
  EXPECT_EQ(types[0], "brindlex::net::OpError");
  // Every type is a readable C++ name, never the compiler's mangled form.
  for (const std::string& type : types) EXPECT_TRUE(type.starts_with("brindlex::")) << type;
  EXPECT_EQ(text.find("192.0.2.9"), std::string::npos) << text;
}

TEST_F(PathCaptureTest, SignalledDescriptionsNameTheirCandidates) {
  Reports reports;
  auto capture = BeginPathCapture("desktop", kRecordAttempt, "", reports.sink());
  ASSERT_TRUE(capture);
  // The lines end in different ways, "\r\n", "\n" and nothing at all, and each must still be split
  // off correctly. The mid line is passed over, while the malformed candidate keeps its place as
  // an event without a remote.
  capture->SignalDescription("remote_offer",
                             "v=0\r\n"
                             "a=candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host\r\n"
                             "a=mid:0\n"
                             "a=candidate:not a candidate\r\n"
                             "a=candidate:2 1 udp 2130706431 3f2a-host.local 5001 typ host");
  capture->SignalCandidate("remote_candidate", "candidate:3 1 udp 1694498815 203.0.113.9 7000 typ srflx raddr "
                                               "0.0.0.0 rport 0");
  capture->Seal("closed");
  ASSERT_TRUE(reports.waitFor(1));
  const std::string text = DocumentIn(root_);
  std::vector<std::pair<std::string, std::string>> seen;  // kind and the remote's endpoint or mdns_ref
  auto doc = json::Document::Parse(text);
  ASSERT_TRUE(doc.has_value()) << text;
  for (const json::Value& e : doc->root().Find("events")->items()) {
    const json::Value* remote = e.Find("remote");
    // Stands for an event without a remote candidate: the description's own record and the
    // candidate line that could not be read.
    std::string named = "-";
    if (remote) {
      auto fields = CandidateFields(std::string(remote->raw()));
      named = fields.count("endpoint") ? fields["endpoint"] : "mdns:" + fields["mdns_ref"];
    }
    seen.emplace_back(FieldText(e, "kind"), named);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"remote_offer", "-"},
                      {"remote_offer_candidate", "192.0.2.1:5000"},
                      {"remote_offer_candidate", "-"},
                      {"remote_offer_candidate", "mdns:" + privateReference("3f2a-host.local")},
                      {"remote_candidate", "203.0.113.9:7000"}}))
      << text;
  EXPECT_EQ(text.find("3f2a-host"), std::string::npos) << text;
}

}  // namespace
}  // namespace brindlex::nativep2p
