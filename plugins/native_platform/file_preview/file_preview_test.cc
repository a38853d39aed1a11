/*
 * Drives the preview through its direct functions, its command dispatcher and its application
 * hooks, with shell scripts in place of the viewer and a scratch directory as the cache. Expected
 * answers are compared as exact JSON texts, and the viewer's log and the directory contents show
 * what really happened on disk. Each fixture owns its lock, its document epoch and its emergency
 * list, which every environment it builds shares. Tests of queueing use a real task runtime with
 * promises, and hold either the lock or the viewer to fix the order of events.
 */
#include "plugins/native_platform/file_preview/file_preview.h"

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "framework/internal/app_core.h"
#include "plugins/native_platform/file_preview/preview_cache.h"
#include "plugins/native_platform/file_preview/preview_commands.h"
#include "plugins/native_platform/file_preview/preview_test_support.h"

namespace brindlex::file_preview {
namespace {

constexpr char kStale[] = R"({"error_code":"desktop_document_superseded","error_summary":"Desktop document superseded"})";
constexpr char kUnavailable[] =
    R"({"error_code":"native_workspace_file_failed","error_summary":"private app cache unavailable"})";

// os_status is pasted in unquoted, so "2" gives the number 2 and the default gives a JSON null.
std::string Failure(const std::string& summary, const std::string& os_status = "null") {
  return R"({"error_code":"native_workspace_file_failed","error_summary":")" + summary +
         R"(","os_status":)" + os_status + "}";
}

std::string Answer(bool opened, bool cache_hit) {
  return std::string(R"({"cache_hit":)") + (cache_hit ? "true" : "false") + R"(,"opened":)" +
         (opened ? "true" : "false") + "}";
}

// The page's view of one outcome: the answer or the error object.
std::string Text(const CommandOutcome& outcome) { return outcome ? *outcome : outcome.error(); }

class FilePreviewTest : public testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // Parents of the cache directory do not exist yet: an open makes them.
    cache_dir_ = Path("xdg-cache/com.example.app");
    root_ = cache_dir_ + "/brindlex-ephemeral-preview";
    log_ = Path("viewer.log");
    // The viewer gets "open" as its first argument and the path as its second, so the log gains
    // one line with the path for each run. A log that does not exist means that this viewer never
    // ran.
    accepting_ = Script("accept", "echo \"$2\" >> '" + log_ + "'");
    refusing_ = Script("refuse", "exit 1");
    env_ = Env(accepting_);
  }

  // Environments differ only in the viewer program. They share the lock, epoch and emergency list
  // of the fixture, so a test can stage a file with one viewer and open it again with another. The
  // callbacks capture this, so no task may outlive the fixture.
  PreviewEnv Env(const std::string& viewer_program) {
    PreviewEnv env;
    env.require_document = [this](uint64_t epoch) -> std::optional<std::string> {
      if (epoch == epoch_.load()) return std::nullopt;
      return std::string(kStale);
    };
    env.emergency = [this](std::string_view text) {
      // The callback could be reached from a pool thread as well as the test's own, hence the
      // mutex.
      std::lock_guard lock(mu_);
      emergencies_.emplace_back(text);
    };
    env.viewer = std::make_shared<viewer::GioViewer>(viewer_program);
    env.lock = &lock_;
    return env;
  }

  // Takes plain bytes and encodes them; passing nullopt leaves the text out altogether, which
  // selects the lookup by digest. It calls the blocking function directly, so the result is there
  // on return.
  CommandOutcome Open(const PreviewEnv& env, const std::string& name, std::optional<std::string> bytes,
                      std::optional<std::string> digest) {
    std::optional<std::string> text;
    if (bytes) text = encoding::Base64Encode(*bytes);
    return open_workspace_file(env, root_, name, std::move(text), std::move(digest), epoch_.load());
  }

  // Passes the text on as it stands, for input that Open's encoder would never produce.
  CommandOutcome OpenBase64(const std::string& name, std::optional<std::string> text,
                            std::optional<std::string> digest) {
    return open_workspace_file(env_, root_, name, std::move(text), std::move(digest), epoch_.load());
  }

  // Breaks the lock the way the application would: an exception unwinding
  // through a holder.
  void BreakLock() {
    try {
      PreviewLock::Guard guard = lock_.acquire();
      throw std::runtime_error("fault while holding the lock");
    } catch (const std::runtime_error&) {
    }
  }

  std::vector<std::string> Emergencies() {
    std::lock_guard lock(mu_);
    return emergencies_;
  }

  std::string cache_dir_, root_, log_, accepting_, refusing_;
  // Atomic because the document check reads it on pool threads while a test changes it.
  std::atomic<uint64_t> epoch_{7};
  // A lock of its own for each test: a broken lock stays broken, and through PREVIEW_LOCK it would
  // fail the tests that follow.
  PreviewLock lock_;
  PreviewEnv env_;
  std::mutex mu_;
  std::vector<std::string> emergencies_;  // guarded by mu_
};

TEST_F(FilePreviewTest, CapabilitiesAreFixed) {
  EXPECT_EQ(workspace_file_capabilities(), R"({"digest_reuse":true,"mode":"system"})");
}

TEST_F(FilePreviewTest, DigestMissOpensNothingAndLeavesNoRoot) {
  EXPECT_EQ(Text(Open(env_, "a.pdf", std::nullopt, sha256_hex("absent"))), Answer(false, false));
  EXPECT_FALSE(Exists(root_));
  // Not even the cache directory appears, because only the path that brings bytes creates it.
  EXPECT_FALSE(Exists(cache_dir_));
  EXPECT_FALSE(Exists(log_)) << "the viewer must not run";
}

TEST_F(FilePreviewTest, BytesAreStagedAndThenReusedByDigest) {
  const std::string bytes = "%PDF-1.7 body";
  const std::string digest = sha256_hex(bytes);
  EXPECT_EQ(Text(Open(env_, "report.PDF", bytes, digest)), Answer(true, false));
  EXPECT_EQ(Text(Open(env_, "report.PDF", std::nullopt, digest)), Answer(true, true));
  const std::string cached = root_ + "/by-digest/" + digest + "/report.PDF";
  // Two identical lines show that the second open handed over the same file, with the name and its
  // upper-case extension kept.
  EXPECT_EQ(Read(log_), cached + "\n" + cached + "\n");
  EXPECT_EQ(Read(cached), bytes);
}

TEST_F(FilePreviewTest, ViewerRefusalKeepsACachedEntryButRemovesAFreshCopy) {
  const std::string bytes = "%PDF-1.7 body";
  const std::string digest = sha256_hex(bytes);
  const std::string entry = root_ + "/by-digest/" + digest;
  const PreviewEnv refusing = Env(refusing_);
  const std::string refused = Failure("open preview: other error");

  // Cached, then refused: the trusted entry stays.
  ASSERT_EQ(Text(Open(env_, "a.pdf", bytes, digest)), Answer(true, false));
  EXPECT_EQ(Text(Open(refusing, "a.pdf", std::nullopt, digest)), refused);
  EXPECT_TRUE(Exists(entry + "/a.pdf"));

  // Bytes, then refused: the entry directory goes, other names in it too.
  EXPECT_EQ(Text(Open(refusing, "b.pdf", bytes, digest)), refused);
  EXPECT_FALSE(Exists(entry));

  // Bytes without a digest, then refused: the staging directory goes.
  EXPECT_EQ(Text(Open(refusing, "c.pdf", bytes, std::nullopt)), refused);
  // Only the refused entry below by-digest was removed, not by-digest itself, and nothing is left
  // of the copy without a digest.
  EXPECT_EQ(List(root_), std::set<std::string>{"by-digest"});
}

TEST_F(FilePreviewTest, ViewerThatCannotStartReportsTheSystemError) {
  const PreviewEnv missing = Env(Path("no-such-viewer"));
  // The failed start arrives as ENOENT, which is 2 on Linux, and keeps that number through the
  // clean-up of the staged copy.
  EXPECT_EQ(Text(Open(missing, "a.pdf", "bytes", std::nullopt)), Failure("open preview: entity not found", "2"));
  EXPECT_EQ(List(root_), std::set<std::string>{}) << "the staged copy is removed";
}

TEST_F(FilePreviewTest, InputRulesFailInTheirStage) {
  const std::string bytes = "%PDF";
  const std::string good = encoding::Base64Encode(bytes);  // "JVBERg=="
  struct Case {
    const char* name;
    const char* file_name;
    std::optional<std::string> text;
    std::optional<std::string> digest;
    std::string summary;
  };
  // The stage in each summary shows how far the input got: a bad name with valid bytes is decoded
  // first and fails only in staging, while with a digest alone it fails in the cache check. For
  // the trailing bits, the last byte of "%PDF" leaves two bits for the final character, and "g" is
  // 100000 with its four unused bits at zero. "h" is 100001, which sets one of them, so a strict
  // decoder refuses it.
  const Case cases[] = {
      {"neither bytes nor digest", "a.pdf", std::nullopt, std::nullopt, "open preview: invalid input parameter"},
      {"base64 without padding", "a.pdf", "JVBERg", std::nullopt, "decode preview input: invalid input parameter"},
      {"base64 with a line break", "a.pdf", "JVBE\nRg==", std::nullopt,
       "decode preview input: invalid input parameter"},
      {"base64 with non-zero trailing bits", "a.pdf", "JVBERh==", std::nullopt,
       "decode preview input: invalid input parameter"},
      {"base64 from another alphabet", "a.pdf", "JVBE_g==", std::nullopt,
       "decode preview input: invalid input parameter"},
      {"empty base64", "a.pdf", "", std::nullopt, "stage preview file: invalid input parameter"},
      {"bad name with a digest only", ".a.pdf", std::nullopt, sha256_hex(bytes),
       "check preview cache: invalid input parameter"},
      {"bad name with bytes", ".a.pdf", good, std::nullopt, "stage preview file: invalid input parameter"},
      {"upper-case digest with bytes", "a.pdf", good, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
       "stage preview file: invalid input parameter"},
      {"digest of other bytes", "a.pdf", good, sha256_hex("other"), "stage preview file: invalid input parameter"},
  };
  // The cases share one root, so the checks after the loop cover what any of them might have left
  // behind.
  for (const Case& c : cases) {
    EXPECT_EQ(Text(OpenBase64(c.file_name, c.text, c.digest)), Failure(c.summary)) << c.name;
  }
  EXPECT_FALSE(Exists(log_)) << "no viewer ran";
  EXPECT_TRUE(List(root_).empty());
}

TEST_F(FilePreviewTest, Base64LengthLimitIsThePaddedSizeOf50MiB) {
  // 52,428,800 bytes are 17,476,266 groups of three and two bytes over. That makes 17,476,267
  // groups of four characters, or 69,905,068 with one padding character.
  std::string text = encoding::Base64Encode(std::string(kMaxPreviewBytes, '\x5a'));
  ASSERT_EQ(text.size(), kMaxBase64Chars);
  // This call works on a longer copy, so text is still whole for the next one, which moves it
  // away.
  EXPECT_EQ(Text(OpenBase64("big.pdf", text + "=", std::nullopt)), Failure("decode preview input: invalid input parameter"));
  EXPECT_EQ(Text(OpenBase64("big.pdf", std::move(text), std::nullopt)), Answer(true, false));
}

TEST_F(FilePreviewTest, StaleDocumentTouchesNothing) {
  // The fixture's epoch is 7, so 6 stands for a page that has been replaced. The open refuses it
  // under the lock, the clear before taking the lock.
  EXPECT_EQ(Text(open_workspace_file(env_, root_, "a.pdf", encoding::Base64Encode("x"), std::nullopt, 6)), kStale);
  EXPECT_EQ(Text(workspace_file_clear(env_, cache_dir_, 6)), kStale);
  EXPECT_FALSE(Exists(cache_dir_));
  EXPECT_FALSE(Exists(log_));
}

TEST_F(FilePreviewTest, OpenSupersededWhileWaitingForTheLockIsRefused) {
  framework::TaskRuntime runtime;
  std::promise<CommandOutcome> done;
  {
    // Held by the test so that the task cannot get past its first step. The check at submission
    // still sees epoch 7 and passes; the epoch must change before this block ends, or the task
    // could take the lock and pass the second check too.
    PreviewLock::Guard held = lock_.acquire();
    workspace_file_open(env_, runtime, cache_dir_, OpenRequest{"a.pdf", encoding::Base64Encode("x"), std::nullopt, 7},
                        [&done](CommandOutcome o) { done.set_value(std::move(o)); });
    epoch_ = 8;  // a new page loads while the open is queued behind the lock
  }
  EXPECT_EQ(Text(done.get_future().get()), kStale);
  EXPECT_FALSE(Exists(cache_dir_));
}

TEST_F(FilePreviewTest, ClearRemovesTheRootOrRefusesAFileInItsPlace) {
  EXPECT_EQ(Text(workspace_file_clear(env_, cache_dir_, 7)), "null") << "no root yet";

  // One copy without a digest and one with, so the clear has to remove both kinds of entry.
  ASSERT_EQ(Text(Open(env_, "a.pdf", "1", std::nullopt)), Answer(true, false));
  ASSERT_EQ(Text(Open(env_, "b.pdf", "2", sha256_hex("2"))), Answer(true, false));
  EXPECT_EQ(Text(workspace_file_clear(env_, cache_dir_, 7)), "null");
  EXPECT_FALSE(Exists(root_));

  // A plain file at the root's path was not made by the cache, so the clear must refuse it and
  // leave its content alone.
  Write(root_, "not ours");
  EXPECT_EQ(Text(workspace_file_clear(env_, cache_dir_, 7)), Failure("clear preview cache: invalid input parameter"));
  EXPECT_EQ(Read(root_), "not ours");
}

TEST_F(FilePreviewTest, BrokenLockFailsEveryLaterOperation) {
  BreakLock();
  // The lock is tested before the document and the input, so even a valid open ends here.
  EXPECT_EQ(Text(Open(env_, "a.pdf", "x", std::nullopt)), Failure("open preview: other error"));
  EXPECT_EQ(Text(workspace_file_clear(env_, cache_dir_, 7)), Failure("clear preview cache: other error"));
  // The document check before the lock still answers first.
  EXPECT_EQ(Text(workspace_file_clear(env_, cache_dir_, 6)), kStale);
  // Returns normally despite the failure; the summary in the emergency list is the only trace of
  // it.
  cleanup_preview_cache(env_, cache_dir_);
  EXPECT_EQ(Emergencies(), std::vector<std::string>{"clear preview cache: other error"});
  EXPECT_FALSE(Exists(cache_dir_));
}

TEST_F(FilePreviewTest, TaskThatEndsAbnormallyBreaksTheLock) {
  framework::TaskRuntime runtime;
  PreviewEnv faulty = env_;
  std::atomic<int> checks{0};
  faulty.require_document = [&checks](uint64_t) -> std::optional<std::string> {
    // fetch_add returns the count before the call, so 1 means the second check. The first runs at
    // submission and must pass; the second runs on the pool with the guard held, so the exception
    // unwinds through the guard.
    if (checks.fetch_add(1) == 1) throw std::runtime_error("fault inside the lock");
    return std::nullopt;
  };
  std::promise<CommandOutcome> done;
  workspace_file_open(faulty, runtime, cache_dir_, OpenRequest{"a.pdf", encoding::Base64Encode("x"), std::nullopt, 7},
                      [&done](CommandOutcome o) { done.set_value(std::move(o)); });
  EXPECT_EQ(Text(done.get_future().get()), Failure("open preview: other error"));
  // env_ has a working document check but points to the same lock, so this failure can come only
  // from the broken lock.
  EXPECT_EQ(Text(workspace_file_clear(env_, cache_dir_, 7)), Failure("clear preview cache: other error"));
}

TEST_F(FilePreviewTest, UnavailableCacheDirectoryHasItsOwnObject) {
  framework::TaskRuntime runtime;
  for (const std::string& dir : {std::string(), std::string("relative/cache")}) {
    std::promise<CommandOutcome> done;
    // The root is resolved before anything is queued, so done has already run when this call
    // returns.
    workspace_file_open(env_, runtime, dir, OpenRequest{"a.pdf", std::nullopt, sha256_hex("x"), 7},
                        [&done](CommandOutcome o) { done.set_value(std::move(o)); });
    EXPECT_EQ(Text(done.get_future().get()), kUnavailable) << dir;
    EXPECT_EQ(Text(workspace_file_clear(env_, dir, 7)), kUnavailable) << dir;
  }
  // The object for an unavailable directory has no stage, so its summary arrives without a prefix.
  cleanup_preview_cache(env_, "");
  EXPECT_EQ(Emergencies(), std::vector<std::string>{"private app cache unavailable"});
}

TEST_F(FilePreviewTest, OpensRunOneAtATimeUntilTheViewerExits) {
  // The pause between the two log lines gives a second viewer time to write its start in between
  // if the opens were not serialized.
  const PreviewEnv slow =
      Env(Script("slow", "echo \"start $2\" >> '" + log_ + "'; sleep 0.3; echo \"end $2\" >> '" + log_ + "'"));
  framework::TaskRuntime runtime;
  std::promise<CommandOutcome> first, second;
  workspace_file_open(slow, runtime, cache_dir_, OpenRequest{"a.pdf", encoding::Base64Encode("1"), std::nullopt, 7},
                      [&first](CommandOutcome o) { first.set_value(std::move(o)); });
  workspace_file_open(slow, runtime, cache_dir_, OpenRequest{"b.pdf", encoding::Base64Encode("2"), std::nullopt, 7},
                      [&second](CommandOutcome o) { second.set_value(std::move(o)); });
  // Both outcomes are awaited before the log is read, so all four lines are in it.
  EXPECT_EQ(Text(first.get_future().get()), Answer(true, false));
  EXPECT_EQ(Text(second.get_future().get()), Answer(true, false));
  std::string log = Read(log_);
  std::vector<std::string> events;
  for (size_t pos = 0; pos < log.size();) {
    size_t end = log.find('\n', pos);
    // Keeps the word before the first space, so "start" remains of "start" and a path. The paths
    // are left out because either task may get the lock first.
    events.push_back(log.substr(pos, log.find(' ', pos) - pos));
    pos = end + 1;
  }
  EXPECT_EQ(events, (std::vector<std::string>{"start", "end", "start", "end"})) << log;
}

// A viewer that holds its open until the test lets it go.
class GatedViewerTest : public FilePreviewTest {
 protected:
  // The script creates one file to say that it is running, then polls for another before it exits.
  // A test can therefore act at a moment when the open surely holds the lock.
  void SetUp() override {
    FilePreviewTest::SetUp();
    started_ = Path("started");
    release_ = Path("release");
    gated_ = Env(Script("gated", "touch '" + started_ + "'; while [ ! -e '" + release_ +
                                     "' ]; do sleep 0.02; done; exit 0"));
  }
  // Lets a viewer still waiting go, so the runtime's threads can end even
  // when a check failed half-way.
  void TearDown() override {
    Write(release_, "");
    // Must follow the release file and precede the base class's TearDown, so the runtime is gone
    // before the scratch directory is taken down.
    runtime_.reset();
    FilePreviewTest::TearDown();
  }
  void WaitForViewer() {
    while (!Exists(started_)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string started_, release_;
  PreviewEnv gated_;
  // Held by pointer so that TearDown can destroy it early, before the other members go.
  std::unique_ptr<framework::TaskRuntime> runtime_ = std::make_unique<framework::TaskRuntime>();
};

TEST_F(GatedViewerTest, ClearDuringAnOpenNeverBlocksTheCallerAndThenRemovesWhatWasStaged) {
  framework::TaskRuntime& runtime = *runtime_;
  std::promise<CommandOutcome> opened;
  workspace_file_open(gated_, runtime, cache_dir_, OpenRequest{"a.pdf", encoding::Base64Encode("1"), std::nullopt, 7},
                      [&opened](CommandOutcome o) { opened.set_value(std::move(o)); });
  // From here on the open holds the lock and its copy is staged, since the viewer starts only
  // after both.
  WaitForViewer();

  // Dispatched like a page call on the main thread: it must return while the
  // viewer still runs (if it waited for the lock here, the test would hang).
  Result<framework::Args> args = framework::Args::Parse("workspace_file_clear", R"({"document_epoch":7})",
                                                        std::nullopt, 0);
  ASSERT_TRUE(args);
  std::promise<Reply> cleared;
  ASSERT_TRUE(dispatch_preview_command("workspace_file_clear", *args, cache_dir_, runtime, gated_,
                                       [&cleared](Reply r) { cleared.set_value(std::move(r)); }));
  std::future<Reply> clear_reply = cleared.get_future();
  // A zero wait only polls. The reply cannot be ready, because the open keeps the lock until the
  // release file appears.
  EXPECT_EQ(clear_reply.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the clear must wait for the open's lock";
  EXPECT_EQ(List(root_).size(), 1u) << "the open's staging directory exists until the clear runs";

  // Lets the viewer exit, which ends the open and frees the lock for the waiting clear. The open
  // still answers success, and its copy is removed only afterwards.
  Write(release_, "");
  EXPECT_EQ(Text(opened.get_future().get()), Answer(true, false));
  Reply reply = clear_reply.get();
  EXPECT_EQ(reply.kind, Reply::Kind::kResolve);
  EXPECT_EQ(reply.body, "null");
  EXPECT_FALSE(Exists(root_));
}

class DispatchTest : public FilePreviewTest {
 protected:
  // Dispatches one call and waits for its reply; nullopt when the command is
  // not a preview command.
  std::optional<Reply> Call(const std::string& command, const std::string& payload) {
    Result<framework::Args> args = framework::Args::Parse(command, payload, std::nullopt, 0);
    // A payload that cannot be parsed never reaches the dispatcher; its error text stands in for
    // the reply.
    if (!args) return Reply{Reply::Kind::kRejectText, args.error().text()};
    // Shared because a promise cannot be copied, and a lambda that owned one directly could not be
    // copied either.
    auto replied = std::make_shared<std::promise<Reply>>();
    // False means the command was not taken, so no reply will come and waiting for one would hang.
    if (!dispatch_preview_command(command, *args, cache_dir_, runtime_, env_,
                                  [replied](Reply r) { replied->set_value(std::move(r)); })) {
      return std::nullopt;
    }
    return replied->get_future().get();
  }
  framework::TaskRuntime runtime_;
};

TEST_F(DispatchTest, DecodesArgumentsAndAnswersEachCommand) {
  const std::string bytes64 = encoding::Base64Encode("%PDF");
  struct Case {
    const char* name;
    const char* command;
    std::string payload;
    Reply::Kind kind;
    std::string body;  // for kRejectText: the start of the text
  };
  // Two kinds of refusal are kept apart: arguments that do not decode reject with plain text,
  // while an open or clear that fails rejects with the JSON error object. A missing data_base64
  // and a null content_sha256 both count as not given, as the first two opens show. The cases run
  // in order on one cache, and the final clear removes what the first open staged.
  const Case cases[] = {
      {"capabilities ignore arguments", "workspace_file_capabilities", R"({"anything":[1]})", Reply::Kind::kResolve,
       R"({"digest_reuse":true,"mode":"system"})"},
      {"open with bytes", "workspace_file_open",
       R"({"name":"a.pdf","data_base64":")" + bytes64 + R"(","content_sha256":null,"document_epoch":7})",
       Reply::Kind::kResolve, Answer(true, false)},
      {"open with neither", "workspace_file_open", R"({"name":"a.pdf","document_epoch":7})", Reply::Kind::kReject,
       Failure("open preview: invalid input parameter")},
      {"open with a stale epoch", "workspace_file_open", R"({"name":"a.pdf","data_base64":"eA==","document_epoch":6})",
       Reply::Kind::kReject, kStale},
      {"open without a name", "workspace_file_open", R"({"document_epoch":7})", Reply::Kind::kRejectText,
       "invalid args `name` for command `workspace_file_open`"},
      {"open with a number for bytes", "workspace_file_open", R"({"name":"a.pdf","data_base64":5,"document_epoch":7})",
       Reply::Kind::kRejectText, "invalid args `data_base64` for command `workspace_file_open`"},
      {"negative epoch", "workspace_file_open", R"({"name":"a.pdf","document_epoch":-1})", Reply::Kind::kRejectText,
       "invalid args `document_epoch` for command `workspace_file_open`"},
      {"fractional epoch", "workspace_file_clear", R"({"document_epoch":1.5})", Reply::Kind::kRejectText,
       "invalid args `document_epoch` for command `workspace_file_clear`"},
      {"clear with a stale epoch", "workspace_file_clear", R"({"document_epoch":6})", Reply::Kind::kReject, kStale},
      {"clear", "workspace_file_clear", R"({"document_epoch":7})", Reply::Kind::kResolve, "null"},
  };
  for (const Case& c : cases) {
    std::optional<Reply> reply = Call(c.command, c.payload);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->kind, c.kind) << c.name << ": " << reply->body;
    if (c.kind == Reply::Kind::kRejectText) {
      // Searching backwards from position 0 can match only at the start, so this compares the
      // prefix and leaves the detail after it open.
      EXPECT_EQ(reply->body.rfind(c.body, 0), 0u) << c.name << ": " << reply->body;
    } else {
      EXPECT_EQ(reply->body, c.body) << c.name;
    }
  }
  EXPECT_FALSE(Call("take_startup_recovery", "{}")) << "not a preview command: left to the plugin";
}

TEST_F(FilePreviewTest, HooksClearOnSetUpAndOnTheExitEventOnly) {
  auto core = std::make_shared<framework::internal::AppCore>();
  core->cache_dir = cache_dir_;
  const framework::AppHandle app(core);
  // ASSERT_EQ needs a function that returns void, which this lambda does. A failure leaves only
  // the lambda, and the test goes on.
  auto stage = [&] { ASSERT_EQ(Text(Open(env_, "a.pdf", "1", std::nullopt)), Answer(true, false)); };

  stage();
  EXPECT_FALSE(preview_setup_hook(app, env_));
  EXPECT_FALSE(Exists(root_));

  stage();
  // A requested exit is not yet the exit itself, so the cache has to survive it, as it does a
  // reopen.
  preview_run_event_hook(app, framework::RunEvent(framework::RunEvent::Kind::kExitRequested, 0), env_);
  preview_run_event_hook(app, framework::RunEvent(framework::RunEvent::Kind::kReopen), env_);
  EXPECT_TRUE(Exists(root_)) << "only the Exit event clears";
  preview_run_event_hook(app, framework::RunEvent(framework::RunEvent::Kind::kExit, 0), env_);
  EXPECT_FALSE(Exists(root_));

  // A failing clean-up goes to the emergency record and set-up still succeeds.
  Write(root_, "not ours");
  EXPECT_FALSE(preview_setup_hook(app, env_));
  EXPECT_EQ(Emergencies(), std::vector<std::string>{"clear preview cache: invalid input parameter"});
}

}  // namespace
}  // namespace brindlex::file_preview
