/*
 * Checks the bridge client and the command classifier against a fake core, so the results depend
 * on scripted replies and not on the linked library. Tests of `call` compare the exact JSON text
 * of the outcome, then ask the fake what it received and how many of its texts were freed. Tests
 * of `emergency` give the client an in-memory file in place of standard error and read back what
 * was written there. Counters and the sealed flag live as long as their client, so the table tests
 * build a new fake and client for each row.
 */
#include "plugins/native_platform/plugin/bridge_client.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "plugins/native_platform/plugin/plugin_test_support.h"

namespace brindlex::native_platform {
namespace {

using testing::FakeCore;

// A file standing in for standard error.
class CapturedOutput {
 public:
  // The file exists only in memory and goes away with its last descriptor, so nothing stays on
  // disk. Declare this object before the client that writes to it: locals are destroyed in reverse
  // order, so the descriptor then outlives the client.
  CapturedOutput() : fd_(memfd_create("stderr", 0)) {}
  ~CapturedOutput() { close(fd_); }
  int fd() const { return fd_; }
  // Reads by explicit offset, which leaves the descriptor's own file position where the writes
  // left it. The text can therefore be read between two writes without moving the place where the
  // next one lands.
  std::string text() const {
    std::string out;
    char buffer[4096];
    ssize_t n = 0;
    off_t offset = 0;
    // Both 0 at the end of the file and -1 on failure stop the loop, so a read error shows up as
    // shorter text. Output longer than the buffer takes several passes; 5000 bytes can come as
    // 4096 and then 904.
    while ((n = pread(fd_, buffer, sizeof buffer, offset)) > 0) {
      out.append(buffer, static_cast<size_t>(n));
      offset += n;
    }
    return out;
  }

 private:
  int fd_;
};

TEST(BridgeClient, ClassifiesByExactNameBeforePrefix) {
  struct Case {
    const char* name;
    const char* command;
    CallClass expected;
  };
  // The rows pair each accepted name with a near miss. "p2p_" alone already has the prefix and
  // counts as kP2POther, while "p2p" lacks the underscore and falls to kOther. "log_records" must
  // match in full, so a longer name that starts with it is kOther, and the match is
  // case-sensitive. The last row lacks its closing brace, which makes the whole command unreadable
  // even though the operation text is there.
  const Case cases[] = {
      {"p2p poll", R"({"operation":"p2p_poll"})", CallClass::kP2PPoll},
      {"p2p send", R"({"operation":"p2p_send"})", CallClass::kP2PSend},
      {"bare p2p prefix", R"({"operation":"p2p_"})", CallClass::kP2POther},
      {"other p2p", R"({"operation":"p2p_create_peer"})", CallClass::kP2POther},
      {"p2p without underscore", R"({"operation":"p2p"})", CallClass::kOther},
      {"http poll", R"({"operation":"http_poll"})", CallClass::kHttpPoll},
      {"bare http prefix", R"({"operation":"http_"})", CallClass::kHttpOther},
      {"http request", R"({"operation":"http_request"})", CallClass::kHttpOther},
      {"http without underscore", R"({"operation":"http"})", CallClass::kOther},
      {"http poll in capitals", R"({"operation":"HTTP_POLL"})", CallClass::kOther},
      {"log records", R"({"operation":"log_records"})", CallClass::kLogRecords},
      {"longer than log records", R"({"operation":"log_records_extra"})", CallClass::kOther},
      {"native log records", R"({"operation":"native_log_records"})", CallClass::kOther},
      {"no operation", R"({"document_epoch":1})", CallClass::kOther},
      {"operation not text", R"({"operation":5})", CallClass::kOther},
      {"not an object", R"(["p2p_poll"])", CallClass::kOther},
      {"not JSON", R"({"operation":"p2p_poll")", CallClass::kOther},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_command(c.command), c.expected) << c.name;
}

TEST(BridgeClient, TurnsRepliesIntoResultsOrErrorObjects) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;
    BridgeOutcome expected;
  };
  // What decides is the presence of `error_code`, not its value: a null code is still an error.
  // Without it, a reply that has no `result`, or is not an object at all, succeeds with "null".
  // When an error stands beside a result, the caller gets the whole reply, so the result is still
  // there to read.
  const Case cases[] = {
      {"result", R"({"result":{"a":[1,2]}})", R"({"a":[1,2]})"},
      {"empty object", "{}", "null"},
      {"null result", R"({"result":null})", "null"},
      {"number", "5", "null"},
      {"array", "[1]", "null"},
      {"error code null is still an error", R"({"error_code":null})", std::unexpected(R"({"error_code":null})")},
      {"error beside a result comes whole",
       R"({"error_code":"desktop_native_failed","error_summary":"x","result":{"kind":"terminal"}})",
       std::unexpected(
           std::string(R"({"error_code":"desktop_native_failed","error_summary":"x","result":{"kind":"terminal"}})"))},
      {"no allocation", std::nullopt,
       std::unexpected(std::string(R"({"error_summary":"Desktop native host returned no allocation"})"))},
  };
  for (const Case& c : cases) {
    auto core = std::make_shared<FakeCore>();
    core->set_handler([&c](const std::string&) { return c.reply; });
    BridgeClient client(core);
    EXPECT_EQ(client.call(R"({"operation":"build_information"})"), c.expected) << c.name;
    // Compares counts after failures as well as successes, so an early return that skipped the
    // release would show here as a difference.
    EXPECT_EQ(core->freed(), core->handed_out()) << c.name;
  }
}

// The reply breaks off after the colon. The parser's message becomes the error summary, and the
// one text handed out must still be freed on this path.
TEST(BridgeClient, ReplyThatIsNotJsonIsFreedAndReportedByTheParser) {
  auto core = std::make_shared<FakeCore>();
  core->set_handler([](const std::string&) { return std::string("{\"result\":"); });
  BridgeClient client(core);
  BridgeOutcome outcome = client.call(R"({"operation":"x"})");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), R"({"error_summary":"unexpected end of JSON input"})");
  EXPECT_EQ(core->handed_out(), 1);
  EXPECT_EQ(core->freed(), 1);
}

TEST(BridgeClient, CommandWithNulByteIsRefusedButCounted) {
  auto core = std::make_shared<FakeCore>();
  BridgeClient client(core);
  // The explicit length is needed because a string built from a bare character pointer would end
  // at the first NUL byte, and the refusal would not be exercised.
  const std::string command("{\"operation\":\"http_poll\",\"x\":\"a\0b\"}", 34);
  BridgeOutcome outcome = client.call(command);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), R"({"error_summary":"Desktop bridge command contains a NUL byte"})");
  // The refusal happens before the core is reached. The call is still counted, under `other` and
  // not `http_poll`, because text that does not parse as JSON has no operation to read.
  EXPECT_TRUE(core->commands().empty());
  EXPECT_EQ(client.take_bridge_call_snapshot(),
            R"({"p2p_poll":0,"p2p_send":0,"p2p_other":0,"http_poll":0,"http_other":0,"log_records":0,"other":1})");
}

TEST(BridgeClient, SnapshotCountsFailedCallsAndResets) {
  auto core = std::make_shared<FakeCore>();
  // Makes calls fail in two ways: "p2p_send" gets no allocation, and the other commands get an
  // error object. Both kinds must be counted.
  core->set_handler([](const std::string& command) -> std::optional<std::string> {
    if (command.find("p2p_send") != std::string::npos) return std::nullopt;
    return std::string(R"({"error_code":"desktop_document_superseded","error_summary":"Desktop document superseded"})");
  });
  BridgeClient client(core);
  for (const char* command : {R"({"operation":"p2p_poll"})", R"({"operation":"p2p_send"})",
                              R"({"operation":"p2p_send"})", R"({"operation":"http_poll"})",
                              R"({"operation":"log_records"})", R"({"operation":"http_cancel"})", "[]"}) {
    EXPECT_FALSE(client.call(command).has_value());
  }
  // Seven calls went out, and the counts add up to seven. "http_cancel" lands in `http_other` by
  // its prefix, and "[]" lands in `other` because it is not an object. The second snapshot reads
  // zeros since the first one reset the counters.
  EXPECT_EQ(client.take_bridge_call_snapshot(),
            R"({"p2p_poll":1,"p2p_send":2,"p2p_other":0,"http_poll":1,"http_other":1,"log_records":1,"other":1})");
  EXPECT_EQ(client.take_bridge_call_snapshot(),
            R"({"p2p_poll":0,"p2p_send":0,"p2p_other":0,"http_poll":0,"http_other":0,"log_records":0,"other":0})");
}

TEST(BridgeClient, EmergencyHandsTheTextToTheCoreWithNulBytesAsSpaces) {
  auto core = std::make_shared<FakeCore>();
  CapturedOutput err;
  BridgeClient client(core, err.fd());
  // The length of 4 keeps the trailing NUL byte, so the core must see "a b " with a space at the
  // end. The empty text that follows is passed on too and not dropped.
  client.emergency(std::string("a\0b\0", 4));
  client.emergency("");
  EXPECT_EQ(core->emergency_texts(), (std::vector<std::string>{"a b ", ""}));
  // Empty answers produce no output, not even a newline, but both of them are still freed.
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(core->freed(), 2);
}

TEST(BridgeClient, EmergencyWritesWhatTheCoreCannotOrWillNotWrite) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    std::string expected_output;
  };
  // With no allocation there is nothing to pass on, so the client writes a fixed line of its own.
  // In the second row the byte 0xFF is not valid UTF-8 and comes out as the replacement character,
  // bytes EF BF BD, which keeps the line readable as text.
  const Case cases[] = {
      {"no allocation", std::nullopt,
       R"({"error_code":"desktop_emergency_allocation_failed","error_summary":"native emergency summary allocation failed"})"
       "\n"},
      {"an answer to pass on", std::string("{\"k\":\"\xff\"}"), "{\"k\":\"\xEF\xBF\xBD\"}\n"},
  };
  for (const Case& c : cases) {
    auto core = std::make_shared<FakeCore>();
    core->set_emergency_answer(c.answer);
    CapturedOutput err;
    BridgeClient client(core, err.fd());
    client.emergency("boom");
    EXPECT_EQ(err.text(), c.expected_output) << c.name;
    EXPECT_EQ(core->freed(), core->handed_out()) << c.name;
  }
}

TEST(BridgeClient, EmergencyLinesAfterASealingFlushAlsoGoToStandardError) {
  struct Case {
    const char* name;
    std::string flush_reply;
    bool sealed;
  };
  // An error reply can seal as well. The second row carries an error code and `closed` is false,
  // yet it seals because the drain ran and reported a result. The third row has no result, so the
  // flush did not take place and later lines stay with the core alone.
  const Case cases[] = {
      {"flushed", R"({"result":{"accepted":0,"closed":true,"written":0}})", true},
      {"flushed past its deadline",
       R"({"error_code":"desktop_native_failed","error_summary":"drain incomplete","result":{"accepted":2,"closed":false}})",
       true},
      {"budget refused", R"({"error_code":"desktop_native_failed","error_summary":"invalid native emergency drain budget"})",
       false},
  };
  for (const Case& c : cases) {
    auto core = std::make_shared<FakeCore>();
    core->set_handler([&c](const std::string&) { return c.flush_reply; });
    CapturedOutput err;
    BridgeClient client(core, err.fd());
    // Sent before the flush, so it must leave nothing in the captured output in any of the rows.
    client.emergency("before");
    (void)client.call(R"({"operation":"emergency_flush","shutdown_budget_ms":100})");
    client.emergency("after \"it\"");
    // The quotes inside the text are escaped, so the line stays one valid JSON object.
    EXPECT_EQ(err.text(), c.sealed ? "{\"error_summary\":\"Desktop native operation: after \\\"it\\\"\"}\n" : "")
        << c.name;
    // Sealing adds a second destination and does not replace the first: the core receives both
    // lines in each row.
    EXPECT_EQ(core->emergency_texts().size(), 2u) << c.name;
  }
}

TEST(BridgeClient, EmergencyLinesAfterTheFlushAreRedacted) {
  auto core = std::make_shared<FakeCore>();
  core->set_handler([](const std::string&) { return R"({"result":{"accepted":0,"closed":true,"written":0}})"; });
  CapturedOutput err;
  BridgeClient client(core, err.fd());
  (void)client.call(R"({"operation":"emergency_flush","shutdown_budget_ms":100})");
  // Mixes three forms of credential in one line: two key=value pairs and an authorization header.
  // The marker must appear and none of the three values may survive, because after the seal this
  // text goes straight to standard error.
  client.emergency("password=hunter2 token=abcdef0123456789abcdef Authorization: Bearer sk-live-0123456789");
  const std::string written = err.text();
  EXPECT_NE(written.find("[redacted]"), std::string::npos) << written;
  for (const char* secret : {"hunter2", "abcdef0123456789abcdef", "sk-live-0123456789"}) {
    EXPECT_EQ(written.find(secret), std::string::npos) << secret << " in " << written;
  }
}

}  // namespace
}  // namespace brindlex::native_platform
