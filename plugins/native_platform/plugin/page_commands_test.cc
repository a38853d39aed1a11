/*
 * Runs the page commands through dispatch_bridge_command on a real task runtime, with FakeCore in
 * place of the core. A test begins one or more documents, sets the core's answers, and sends a
 * JSON payload through Invoke, which blocks until the reply comes; it then compares the reply and,
 * in many cases, the exact command text the core received. Epochs count from 1 in each test, one
 * for each begin_document, so a payload's `document_epoch` has to fit the number of documents
 * begun so far. Some handlers begin a new document in the middle of a call, to make its answer
 * stale.
 */
#include "plugins/native_platform/plugin/page_commands.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "plugins/native_platform/plugin/plugin_test_support.h"

namespace brindlex::native_platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeCore;

// Compared as text, so it must equal superseded_error() byte for byte, key order included.
constexpr char kPageSuperseded[] = R"({"error_code":"desktop_document_superseded","error_summary":"Desktop document superseded"})";
// A snapshot with no calls counted. Tests take one snapshot beforehand and drop it, so that calls
// made during setup are not in the one they compare.
constexpr char kNoCalls[] =
    R"({"p2p_poll":0,"p2p_send":0,"p2p_other":0,"http_poll":0,"http_other":0,"log_records":0,"other":0})";

// Puts kind and body into one string, so a single comparison checks both: "resolve null" and
// "reject null" differ.
std::string Show(const PageReply& reply) {
  switch (reply.kind) {
    case PageReply::Kind::kResolve:
      return "resolve " + reply.body;
    case PageReply::Kind::kReject:
      return "reject " + reply.body;
    case PageReply::Kind::kRejectText:
      return "text " + reply.body;
  }
  // Reached just for a value outside the enum. The switch has no default, which lets a compiler
  // warn when a new kind is not handled.
  return "?";
}

// The commands on a real task runtime, with the core replaced. Everything
// lives until the process ends: tasks of the runtime may still unwind after
// a case has its answer.
class PageCommandsTest : public ::testing::Test {
 protected:
  PageCommandsTest() {
    // The order matters: the bridge is built on the core, and Documents needs both the bridge and
    // the runtime.
    core_ = std::make_shared<FakeCore>();
    bridge_ = Keep(std::make_shared<BridgeClient>(core_, emergency_pipe()));
    runtime_ = Keep(std::make_shared<framework::TaskRuntime>());
    // A local copy, so that the spawn function below captures the runtime pointer and not the
    // fixture, which is destroyed while the kept objects live on.
    framework::TaskRuntime* runtime = runtime_;
    documents_ = Keep(std::make_shared<Documents>(
        *bridge_, DocumentOptions{[runtime](std::function<void()> t) { runtime->SpawnBlocking(std::move(t)); },
                                  nullptr, 3, 0ms}));
    context_ = PageContext{bridge_, documents_, runtime_};
  }

  // The runtime never joins its workers, so a task may still reach the test's
  // objects after the test ends: they are kept, reachable, until the process
  // ends.
  template <typename T>
  static T* Keep(std::shared_ptr<T> object) {
    // The vector itself is never deleted, so no static destructor takes objects away from running
    // workers. shared_ptr<void> holds any type and still remembers the right deleter.
    static auto* const kept = new std::vector<std::shared_ptr<void>>();
    kept->push_back(object);
    return object.get();
  }

  static int emergency_pipe() {
    // One pipe serves all tests of the process. Its read end stays open although nobody reads it:
    // a write to a pipe without a reader would raise SIGPIPE.
    static int fd = [] {
      int fds[2];
      if (pipe(fds) != 0) return -1;
      return fds[1];  // nobody reads it; a line or two fit in the buffer
    }();
    return fd;
  }

  // Begins a document and waits until the core has begun it.
  uint64_t BeginReady() {
    // False here just means that the start was accepted. A failure of the core shows up in
    // wait_document_epoch, as DocumentEpochAnswersOnceTheDocumentIsReady relies on.
    EXPECT_FALSE(documents_->begin_document());
    std::expected<uint64_t, std::string> epoch = documents_->wait_document_epoch();
    EXPECT_TRUE(epoch.has_value());
    return epoch.value_or(0);
  }

  // Answers commands by operation; everything else gets {"result":{"ok":true}}.
  void AnswerWith(std::map<std::string, std::string> replies) {
    // The map is copied into the handler, which is used after this function returns. Each call
    // sets a new handler, so AnswerWith({}) takes back earlier replies and leaves the default for
    // all commands.
    core_->set_handler([replies](const std::string& command) -> std::optional<std::string> {
      for (const auto& [operation, reply] : replies) {
        // Looks for key and value as compact JSON, without spaces. The closing quote makes the
        // match exact: an entry for `p2p_` does not catch `p2p_send`.
        if (command.find("\"operation\":\"" + operation + "\"") != std::string::npos) return reply;
      }
      return std::string(R"({"result":{"ok":true}})");
    });
  }

  std::string Invoke(const std::string& command, const std::string& payload) {
    Result<framework::Args> args = framework::Args::Parse(command, payload, std::nullopt, 0);
    // A payload that fails to parse never reaches a command, so its error is shown in the form of
    // a rejected argument.
    if (!args) return "text " + args.error().text();
    // Shared because ReplyFn is a std::function and needs a copyable callable, and because the
    // task may still hold the callback when this function has returned. set_value throws if a
    // command replies twice.
    auto answer = std::make_shared<std::promise<PageReply>>();
    std::future<PageReply> reply = answer->get_future();
    EXPECT_TRUE(dispatch_bridge_command(context_, command, *args, [answer](PageReply r) { answer->set_value(r); }));
    // Waits without a time limit: a command that does not answer hangs the test here.
    return Show(reply.get());
  }

  // The commands the core saw, without the begin_document calls.
  std::vector<std::string> PageCalls() {
    // Gives the commands in the order the core saw them, from the start of the test. Callers
    // therefore compare sizes before and after a call, or look at the last entry.
    std::vector<std::string> out;
    for (const std::string& c : core_->commands()) {
      // The start of a document is also a command to the core, so without this filter the number
      // of documents begun would shift the counts.
      if (c.find("\"begin_document\"") == std::string::npos) out.push_back(c);
    }
    return out;
  }

  std::shared_ptr<FakeCore> core_;
  BridgeClient* bridge_ = nullptr;
  framework::TaskRuntime* runtime_ = nullptr;
  Documents* documents_ = nullptr;
  PageContext context_;
};

struct Case {
  const char* name;
  // What the page sends, except in PollAnswersTheEventWithItsRequestId, where it is the core's
  // reply.
  std::string payload;
  // Left empty in the http_request cases where just the start of the error text is checked.
  std::string answer;
  // The page command's core call, or empty when the core must not be called.
  std::string sent;
};

TEST_F(PageCommandsTest, HttpRequestDecodesItsEnvelopeStrictly) {
  // One document is begun, so epoch 1 is current and 0 is stale.
  BeginReady();
  const std::string invalid = "text invalid args `envelope` for command `http_request`: ";
  // The object form, the array form and the one with extra keys must all lead to this same
  // command.
  const std::string sent = R"({"document_epoch":1,"operation":"http_request","request":{"url":"u"}})";
  const Case cases[] = {
      {"object", R"({"envelope":{"request":{"url":"u"},"document_epoch":1}})", "resolve null", sent},
      {"two-element array", R"({"envelope":[{"url":"u"},1]})", "resolve null", sent},
      {"extra keys ignored", R"({"envelope":{"x":0,"request":{"url":"u"},"document_epoch":1},"y":2})",
       "resolve null", sent},
      {"one-element array", R"({"envelope":[{"url":"u"}]})", invalid + "invalid length 1, expected struct HttpEnvelope with 2 elements", ""},
      {"three-element array", R"({"envelope":[{"url":"u"},1,2]})", invalid + "invalid length 3, expected fewer elements in array",
       ""},
      {"missing request", R"({"envelope":{"document_epoch":1}})", invalid + "missing field `request`", ""},
      {"missing epoch", R"({"envelope":{"request":null}})", invalid + "missing field `document_epoch`", ""},
      {"null epoch", R"({"envelope":{"request":null,"document_epoch":null}})",
       invalid + "invalid type: null, expected u64", ""},
      {"negative epoch", R"({"envelope":{"request":null,"document_epoch":-1}})", "", ""},
      {"fractional epoch", R"({"envelope":{"request":null,"document_epoch":1.5}})", "", ""},
      {"string envelope", R"({"envelope":"x"})", invalid + "invalid type: string, expected struct HttpEnvelope", ""},
      {"epoch given twice", R"({"envelope":{"request":null,"document_epoch":1,"document_epoch":1}})",
       invalid + "duplicate field `document_epoch`", ""},
      {"request given twice", R"({"envelope":{"request":1,"request":2,"document_epoch":1}})",
       invalid + "duplicate field `request`", ""},
      {"repeated keys inside the request reach the core", R"({"envelope":{"request":{"a":1,"a":2},"document_epoch":1}})",
       "resolve null", R"({"document_epoch":1,"operation":"http_request","request":{"a":1,"a":2}})"},
      {"no envelope", R"({})", "text invalid args `envelope` for command `http_request`: missing required key", ""},
      {"stale epoch", R"({"envelope":{"request":null,"document_epoch":0}})", std::string("reject ") + kPageSuperseded,
       ""},
      {"request left to the core", R"({"envelope":{"request":"x","document_epoch":1}})", "resolve null",
       R"({"document_epoch":1,"operation":"http_request","request":"x"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read again for each case, because the commands of earlier cases stay in the list.
    size_t before = PageCalls().size();
    std::string answer = Invoke("http_request", c.payload);
    // For -1 and 1.5 the exact wording is left open; it is enough that they fail as argument
    // errors and, by the check below, do not reach the core.
    if (c.answer.empty()) {
      EXPECT_TRUE(answer.starts_with("text invalid args")) << answer;
    } else {
      EXPECT_EQ(answer, c.answer);
    }
    std::vector<std::string> calls = PageCalls();
    if (c.sent.empty()) {
      EXPECT_EQ(calls.size(), before);
    } else {
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_EQ(calls.back(), c.sent);
    }
  }
}

TEST_F(PageCommandsTest, CoreFailuresReachThePageWhole) {
  BeginReady();
  // The `result` member here and `os_status` below lie outside code and summary. An error rebuilt
  // from those two alone would lose them and fail the comparison.
  const std::string failure =
      R"({"error_code":"desktop_native_failed","error_summary":"decode command","result":{"kind":"terminal"}})";
  const std::string keychain = R"({"error_code":"desktop_keychain_failed","error_summary":"k","os_status":-25300})";
  AnswerWith({{"http_request", failure}, {"http_poll", failure}, {"clear_refresh_credential", keychain}});
  EXPECT_EQ(Invoke("http_request", R"({"envelope":{"request":"x","document_epoch":1}})"), "reject " + failure);
  // A failed poll gets no `request_id`: with_request_id shapes successful answers and leaves
  // errors alone.
  EXPECT_EQ(Invoke("desktop_http_poll", R"({"request_id":"r","document_epoch":1})"), "reject " + failure);
  EXPECT_EQ(Invoke("clear_refresh_credential", R"({"environment":"e","generation":3,"document_epoch":1})"),
            "reject " + keychain);
}

TEST_F(PageCommandsTest, PollAnswersTheEventWithItsRequestId) {
  BeginReady();
  // The first event has its keys unsorted and a foreign `request_id`; the answer is sorted and
  // carries r1 instead. In the second case the core sends no result, and the page still gets an
  // object with the id it asked for.
  const Case cases[] = {
      {"event", R"({"result":{"status":200,"kind":"headers","request_id":"other"}})",
       R"(resolve {"kind":"headers","request_id":"r1","status":200})", ""},
      {"no result", "{}", R"(resolve {"request_id":"r1"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerWith({{"http_poll", c.payload}});
    EXPECT_EQ(Invoke("desktop_http_poll", R"({"request_id":"r1","document_epoch":1})"), c.answer);
    EXPECT_EQ(PageCalls().back(), R"({"document_epoch":1,"operation":"http_poll","request_id":"r1"})");
  }
}

TEST_F(PageCommandsTest, PollOfAStaleDocumentNeverReachesTheCore) {
  // Two documents make 2 the current epoch and 1 a stale one.
  BeginReady();
  BeginReady();
  (void)bridge_->take_bridge_call_snapshot();
  EXPECT_EQ(Invoke("desktop_http_poll", R"({"request_id":"r1","document_epoch":1})"),
            std::string("reject ") + kPageSuperseded);
  // The reply alone would not prove the point, since the check after the call gives the same
  // error. The zero counters show that the poll was refused before the call.
  EXPECT_EQ(bridge_->take_bridge_call_snapshot(), kNoCalls);
}

TEST_F(PageCommandsTest, AnswersOfADocumentThatMovedOnAreDropped) {
  BeginReady();
  // The page loads again while the core is still answering.
  core_->set_handler([this](const std::string& command) -> std::optional<std::string> {
    // Each page command starts a new document while it is being answered. The start sends its own
    // command to this handler, so without the condition every start would trigger the next one.
    if (command.find("begin_document") == std::string::npos) {
      EXPECT_FALSE(documents_->begin_document());
    }
    return std::string(R"({"result":{"kind":"chunk"}})");
  });
  // Each call uses the epoch that the call before it left behind. This one goes out under 1 and
  // finds 2 current when the answer arrives; the peer call goes out under 2 and finds 3.
  EXPECT_EQ(Invoke("desktop_http_poll", R"({"request_id":"r1","document_epoch":1})"),
            std::string("reject ") + kPageSuperseded);
  EXPECT_EQ(Invoke("desktop_peer", R"({"envelope":{"operation":"p2p_poll"},"document_epoch":2})"),
            std::string("reject ") + kPageSuperseded);
  // Commands without a second check keep the core's answer.
  EXPECT_EQ(Invoke("clear_refresh_credential", R"({"environment":"e","generation":0,"document_epoch":3})"),
            R"(resolve {"kind":"chunk"})");
}

TEST_F(PageCommandsTest, CancelLeavesTheEpochCheckToTheCore) {
  BeginReady();
  BeginReady();
  // The refusal has to come from the core, so the fake core supplies it. The plugin itself does
  // not compare the epoch.
  AnswerWith({{"http_cancel", kPageSuperseded}});
  (void)bridge_->take_bridge_call_snapshot();
  EXPECT_EQ(Invoke("http_cancel", R"({"request_id":"r1","document_epoch":1})"), std::string("reject ") + kPageSuperseded);
  EXPECT_EQ(PageCalls().back(), R"({"document_epoch":1,"operation":"http_cancel","request_id":"r1"})");
  // `http_other` at 1 shows that the stale cancel went out; a check in the plugin would have left
  // it at 0.
  EXPECT_EQ(bridge_->take_bridge_call_snapshot(),
            R"({"p2p_poll":0,"p2p_send":0,"p2p_other":0,"http_poll":0,"http_other":1,"log_records":0,"other":0})");
  // Takes the refusal back. The core now answers {"ok":true}, which http_cancel drops in favour of
  // null.
  AnswerWith({});
  EXPECT_EQ(Invoke("http_cancel", R"({"request_id":"r1","document_epoch":2})"), "resolve null");
}

TEST_F(PageCommandsTest, ClearRefreshCredentialPassesTheOutcomeOn) {
  BeginReady();
  AnswerWith({{"clear_refresh_credential", R"({"result":{"outcome":"cleared"}})"}});
  // The page gets the value inside `result`, without the wrapper the core sent.
  EXPECT_EQ(Invoke("clear_refresh_credential", R"({"environment":"prod","generation":3,"document_epoch":1})"),
            R"(resolve {"outcome":"cleared"})");
  // The environment goes out as a JSON string and the generation as a number, with the keys in
  // ascending order.
  EXPECT_EQ(PageCalls().back(),
            R"({"document_epoch":1,"environment":"prod","generation":3,"operation":"clear_refresh_credential"})");
}

TEST_F(PageCommandsTest, PeerEnvelopeMustNameAPeerOperation) {
  // Epoch 2 is current and 1 stale, which the last case needs.
  BeginReady();
  BeginReady();
  AnswerWith({});
  const std::string invalid = R"(reject {"error_summary":"invalid native peer operation"})";
  // The accepted cases show that other members such as `text` are kept while an inner epoch of 99
  // gives way to 2. The last case has a bad operation and a stale epoch together and fixes the
  // order of the checks: the document comes first.
  const Case cases[] = {
      {"bare prefix", R"({"envelope":{"operation":"p2p_"},"document_epoch":2})", R"(resolve {"ok":true})",
       R"({"document_epoch":2,"operation":"p2p_"})"},
      {"own epoch replaced", R"({"envelope":{"text":"hi","operation":"p2p_send","document_epoch":99},"document_epoch":2})",
       R"(resolve {"ok":true})", R"({"document_epoch":2,"operation":"p2p_send","text":"hi"})"},
      {"no underscore", R"({"envelope":{"operation":"p2p"},"document_epoch":2})", invalid, ""},
      {"number", R"({"envelope":{"operation":5},"document_epoch":2})", invalid, ""},
      {"no operation", R"({"envelope":{"peer_id":"a"},"document_epoch":2})", invalid, ""},
      {"capitals", R"({"envelope":{"operation":"P2P_poll"},"document_epoch":2})", invalid, ""},
      {"other operation", R"({"envelope":{"operation":"http_request"},"document_epoch":2})", invalid, ""},
      {"array", R"({"envelope":["p2p_poll"],"document_epoch":2})", invalid, ""},
      {"string", R"({"envelope":"p2p_poll","document_epoch":2})", invalid, ""},
      {"null", R"({"envelope":null,"document_epoch":2})", invalid, ""},
      {"stale epoch first", R"({"envelope":{"operation":"p2p"},"document_epoch":1})",
       std::string("reject ") + kPageSuperseded, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = PageCalls().size();
    EXPECT_EQ(Invoke("desktop_peer", c.payload), c.answer);
    std::vector<std::string> calls = PageCalls();
    if (c.sent.empty()) {
      EXPECT_EQ(calls.size(), before);
    } else {
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_EQ(calls.back(), c.sent);
    }
  }
}

// Builds an array of n equal records: 0 gives [], and 2 gives
// [{"component":"h5"},{"component":"h5"}].
std::string Records(size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::string(R"({"component":"h5"})");
  return out + "]";
}

TEST_F(PageCommandsTest, LogBatchesAreLimitedAndForwarded) {
  BeginReady();
  AnswerWith({{"log_records", R"({"result":{"admission":[]}})"}});
  // 32 and 33 records lie on the two sides of kMaxLogBatchRecords. The repeated key in one record
  // shows that records are forwarded as raw text and not rebuilt, which would lose a value.
  const Case cases[] = {
      {"32 records", R"({"records":)" + Records(32) + R"(,"document_epoch":1,"emergency":true})",
       R"(resolve {"admission":[]})",
       R"({"document_epoch":1,"emergency":true,"operation":"log_records","records":)" + Records(32) + "}"},
      {"a record with a repeated key reaches the core as written",
       R"({"records":[{"message":"a","message":"b"}],"document_epoch":1,"emergency":false})",
       R"(resolve {"admission":[]})",
       R"({"document_epoch":1,"emergency":false,"operation":"log_records","records":[{"message":"a","message":"b"}]})"},
      {"empty batch", R"({"records":[],"document_epoch":1,"emergency":false})", R"(resolve {"admission":[]})",
       R"({"document_epoch":1,"emergency":false,"operation":"log_records","records":[]})"},
      {"33 records", R"({"records":)" + Records(33) + R"(,"document_epoch":1,"emergency":false})",
       R"(reject {"error_summary":"Desktop log batch exceeds record limit"})", ""},
      {"stale epoch", R"({"records":[],"document_epoch":0,"emergency":false})", std::string("reject ") + kPageSuperseded,
       ""},
      {"records not an array", R"({"records":{},"document_epoch":1,"emergency":false})",
       "text invalid args `records` for command `desktop_logs`: invalid type: object, expected a sequence", ""},
      {"emergency flag missing", R"({"records":[],"document_epoch":1})",
       "text invalid args `emergency` for command `desktop_logs`: missing required key", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = PageCalls().size();
    EXPECT_EQ(Invoke("desktop_logs", c.payload), c.answer);
    std::vector<std::string> calls = PageCalls();
    if (c.sent.empty()) {
      EXPECT_EQ(calls.size(), before);
    } else {
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_EQ(calls.back(), c.sent);
    }
  }
  // A batch refused by the plugin is not a failure of the core call, so none of these cases may
  // leave an emergency line.
  EXPECT_TRUE(core_->emergency_texts().empty());
}

TEST_F(PageCommandsTest, FailedLogBatchIsAlsoAnEmergencyRecord) {
  BeginReady();
  // The keys are not in ascending order, which tells the two outputs apart: the page must get this
  // text unchanged, while the emergency line must have it sorted.
  const std::string failure = R"({"result":{"admission":["rejected"]},"error_summary":"s","error_code":"c"})";
  AnswerWith({{"log_records", failure}});
  EXPECT_EQ(Invoke("desktop_logs", R"({"records":[{}],"document_epoch":1,"emergency":false})"), "reject " + failure);
  // Can be checked at once, since desktop_logs writes the emergency line before it rejects and
  // Invoke has waited for that reply.
  EXPECT_EQ(core_->emergency_texts(),
            (std::vector<std::string>{
                R"(Desktop log bridge failed: {"error_code":"c","error_summary":"s","result":{"admission":["rejected"]}})"}));
}

TEST_F(PageCommandsTest, AttachingTwiceIsFineButAnOlderDocumentIsNot) {
  BeginReady();
  BeginReady();
  EXPECT_EQ(Invoke("desktop_logs_attached", R"({"document_epoch":2})"), "resolve null");
  EXPECT_EQ(Invoke("desktop_logs_attached", R"({"document_epoch":2})"), "resolve null");
  // Document 1 is out of date by now, so its late attach is refused.
  EXPECT_EQ(Invoke("desktop_logs_attached", R"({"document_epoch":1})"), std::string("reject ") + kPageSuperseded);
  // Document 2 is attached but has no seal yet, and that is the error an exit would get at this
  // point.
  EXPECT_EQ(documents_->require_log_seal(),
            R"({"error_summary":"Desktop native exit reached an unsealed source log queue"})");
  // Attaching changes the document state alone; the core is not told.
  EXPECT_TRUE(PageCalls().empty());
}

TEST_F(PageCommandsTest, SealStoresTheStatusCallsOutcome) {
  BeginReady();
  const std::string failure = R"({"error_code":"desktop_native_failed","error_summary":"bad counts"})";
  struct SealCase {
    const char* name;
    std::string payload;
    std::string reply;
    std::string sent;
    // What the document state must hold after the call: nothing for a clean seal, otherwise the
    // core's error object.
    std::optional<std::string> seal;
  };
  const SealCase cases[] = {
      {"clean seal without a summary", R"({"document_epoch":1,"status":{"sent":3}})", R"({"result":{}})",
       R"({"document_epoch":1,"frontend":{"sent":3},"operation":"frontend_log_status","source_error_summary":null})",
       std::nullopt},
      {"null summary", R"({"document_epoch":1,"status":{},"error_summary":null})", R"({"result":{}})",
       R"({"document_epoch":1,"frontend":{},"operation":"frontend_log_status","source_error_summary":null})",
       std::nullopt},
      {"failing status call", R"({"document_epoch":1,"status":{"sent":-1},"error_summary":"queue broke"})", failure,
       R"({"document_epoch":1,"frontend":{"sent":-1},"operation":"frontend_log_status","source_error_summary":"queue broke"})",
       failure},
  };
  // Attached once for all cases. A later seal of the same epoch replaces the earlier one: the
  // failure of the third case shows although two clean seals came before it.
  ASSERT_EQ(Invoke("desktop_logs_attached", R"({"document_epoch":1})"), "resolve null");
  for (const SealCase& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerWith({{"frontend_log_status", c.reply}});
    // The page gets null in the failing case too; the failure must turn up in the seal checked
    // below.
    EXPECT_EQ(Invoke("desktop_logs_sealed", c.payload), "resolve null");
    EXPECT_EQ(PageCalls().back(), c.sent);
    EXPECT_EQ(documents_->require_log_seal(), c.seal);
    // The callback passed in reports no error, so what comes back is the seal's own outcome.
    EXPECT_EQ(documents_->drain_source_logs([] { return Error(); }, 0s), c.seal);
  }
}

TEST_F(PageCommandsTest, SealOfADocumentThatMovedOnIsDropped) {
  BeginReady();
  core_->set_handler([this](const std::string& command) -> std::optional<std::string> {
    // Replaces the document after the epoch check has passed but before seal_logs runs, so the
    // seal arrives for epoch 1 when 2 is current.
    if (command.find("frontend_log_status") != std::string::npos) {
      EXPECT_FALSE(documents_->begin_document());
    }
    return std::string("{}");
  });
  // A seal that comes too late is dropped without an error, so the page call still resolves.
  EXPECT_EQ(Invoke("desktop_logs_sealed", R"({"document_epoch":1,"status":{}})"), "resolve null");
  // The new document starts on the pool, so the test waits for epoch 2 before it attaches to it.
  ASSERT_EQ(documents_->wait_document_epoch(), 2u);
  ASSERT_EQ(documents_->attach_logs(2), std::nullopt);
  // If the late seal had counted for document 2, this would be empty.
  EXPECT_EQ(documents_->require_log_seal(),
            R"({"error_summary":"Desktop native exit reached an unsealed source log queue"})");
}

TEST_F(PageCommandsTest, DocumentEpochAnswersOnceTheDocumentIsReady) {
  const std::string failure = R"({"error_code":"desktop_native_failed","error_summary":"not initialized"})";
  AnswerWith({{"begin_document", failure}});
  // The start is accepted although the core will refuse it; the next call, which waits for the
  // epoch, is the one that reports the failure.
  ASSERT_FALSE(documents_->begin_document());
  EXPECT_EQ(Invoke("desktop_document_epoch", "{}"), "reject " + failure);
  AnswerWith({});
  ASSERT_FALSE(documents_->begin_document());
  // The answer is 2 because the failed start used up epoch 1. The command does not look at its
  // arguments, so the extra key does no harm.
  EXPECT_EQ(Invoke("desktop_document_epoch", R"({"ignored":1})"), "resolve 2");
}

TEST_F(PageCommandsTest, OtherNamesAreNotTaken) {
  Result<framework::Args> args = framework::Args::Parse("take_startup_recovery", "{}", std::nullopt, 0);
  ASSERT_TRUE(args.has_value());
  // Besides names that belong elsewhere, the list has a known name in capitals and an empty one,
  // since the match is exact. The callback fails the test if it runs: a name that is not taken
  // must get no answer from here.
  for (const char* name : {"take_startup_recovery", "speech_status", "workspace_file_open", "HTTP_REQUEST", ""}) {
    EXPECT_FALSE(dispatch_bridge_command(context_, name, *args, [](PageReply) { ADD_FAILURE(); })) << name;
  }
}

}  // namespace
}  // namespace brindlex::native_platform
