/*
 * Drives the C interface end to end: a JSON command goes in, and the tests compare the reply's
 * error code, summary and raw text. The host is one state for the whole process, so the order of
 * calls inside a test matters, and the first table needs a host that was neither initialized nor
 * shut down. The fixture tests initialize a host first, then set the answers of its HTTP owner to
 * see how a result and an error share one reply.
 */
#include "core/bridge/desktop_bridge.h"

#include <gtest/gtest.h>

#include "core/bridge/bridge_errors.h"
#include "core/bridge/internal/test_owners.h"
#include "core/credential/credentials.h"
#include "core/versioninfo/versioninfo.h"

namespace brindlex::bridge {
namespace {

using testing::Call;
using testing::HostFixture;
using testing::Reply;

// Holds the prefix that failure replies put before the error's own text. BeginDocument and
// currentOwner each spell out the rest, so a change to either literal must be made here too.
constexpr const char* kNotInitialized = "Desktop native operation: Desktop native host is not initialized";

// The pointers own nothing: the tables fill them with string literals, which outlive the rows.
struct Expect {
  const char* error_code;     // "" for success
  const char* error_summary;  // exact, or the prefix when ending in "…"
};

// For a success row both strings are "", which matches a reply that lacks the two error keys.
void Check(const char* name, const Reply& reply, const Expect& want) {
  EXPECT_EQ(reply.String("error_code"), want.error_code) << name << ": " << reply.text;
  std::string summary = want.error_summary;
  if (summary.ends_with("…")) {
    // The mark takes several bytes in UTF-8, so the cut uses its byte length; removing one char
    // would leave a broken prefix that matches nothing.
    summary.resize(summary.size() - std::string_view("…").size());
    EXPECT_TRUE(reply.String("error_summary").starts_with(summary)) << name << ": " << reply.text;
  } else {
    EXPECT_EQ(reply.String("error_summary"), summary) << name << ": " << reply.text;
  }
}

struct Case {
  const char* name;
  std::string command;
  Expect want;
};

// Rows run in order against the same host, so a row that changed its state would alter the answers
// after it. The checks are EXPECTs, so one failing row does not hide the next.
void RunTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) Check(c.name, Call(c.command), c.want);
}

// The rows show which check answers first. Epoch 0 is not above the host's initial 0, so
// begin_document succeeds without a host, while epoch 1 goes on to the initialization check and
// fails. A budget of 4500 reaches the host gate, but 5000 and -1 stop before it. The peer
// operations find no peer owner and therefore report a stopped host, although nothing was shut
// down.
TEST(DesktopCallTest, BeforeInitialize) {
  RunTable({
      {"empty text", "", {"desktop_native_failed", "Desktop native operation: decode Desktop native command: unexpected end of JSON input"}},
      {"null is an empty command on the owner path", "null", {"desktop_native_failed", kNotInitialized}},
      {"array", "[]", {"desktop_native_failed", "Desktop native operation: decode Desktop native command: json: cannot decode array into command…"}},
      {"operation as number", R"({"operation":7})", {"desktop_native_failed", "Desktop native operation: decode Desktop native command: json: cannot decode number into command.operation…"}},
      {"negative epoch", R"({"operation":"x","document_epoch":-1})", {"desktop_native_failed", "Desktop native operation: decode Desktop native command: …"}},
      {"budget as text", R"({"operation":"shutdown","shutdown_budget_ms":"1"})", {"desktop_native_failed", "Desktop native operation: decode Desktop native command: …"}},
      {"nested record of the wrong type", R"({"operation":"x","peer_config":{"relay_only":"yes"}})", {"desktop_native_failed", "Desktop native operation: decode Desktop native command: json: cannot decode string into command.peer_config.relay_only…"}},
      {"trailing text", R"({"operation":"x"} {})", {"desktop_native_failed", "Desktop native operation: decode Desktop native command: …"}},
      {"unknown operation", R"({"operation":"no_such_operation"})", {"desktop_native_failed", kNotInitialized}},
      {"budget 4500 passes the check", R"({"operation":"http_poll","shutdown_budget_ms":4500})", {"desktop_native_failed", kNotInitialized}},
      {"budget 5000", R"({"operation":"http_poll","shutdown_budget_ms":5000})", {"desktop_native_failed", "Desktop native operation: invalid Desktop shutdown time budget"}},
      {"budget -1", R"({"operation":"http_poll","shutdown_budget_ms":-1})", {"desktop_native_failed", "Desktop native operation: invalid Desktop shutdown time budget"}},
      {"p2p_ goes to the peer router", R"({"operation":"p2p_"})", {"desktop_host_stopped", "Desktop native operation: Desktop native host has stopped"}},
      {"begin_document at the current epoch", R"({"operation":"begin_document","document_epoch":0})", {"", ""}},
      {"begin_document above it", R"({"operation":"begin_document","document_epoch":1})", {"desktop_native_failed", kNotInitialized}},
      {"network_path_changed", R"({"operation":"network_path_changed"})", {"", ""}},
      {"test_peer_observation", R"({"operation":"test_peer_observation"})", {"desktop_host_stopped", "Desktop native operation: Desktop native host has stopped"}},
  });
}

TEST(DesktopCallTest, SummaryNeverRepeatsTheCommand) {
  // The config_path string is never closed, so the parse fails inside the very text that must not
  // leak into the summary.
  Reply reply = Call(R"({"operation":"initialize","config_path":"/home/u/secret-token-abc)");
  EXPECT_EQ(reply.String("error_code"), "desktop_native_failed");
  EXPECT_EQ(reply.text.find("secret-token-abc"), std::string::npos) << reply.text;
}

TEST(DesktopCallTest, SuccessWithoutResultIsAnEmptyObject) {
  EXPECT_EQ(Call(R"({"operation":"network_path_changed"})").text, "{}");
}

// The expected text is joined by hand without JSON escaping, so it matches only while the three
// values hold no character that JSON escapes.
TEST(DesktopCallTest, BuildInformationInEveryState) {
  const versioninfo::Info info = versioninfo::Stamped().Normalized();
  const std::string want = R"({"result":{"tag":")" + info.tag + R"(","commit":")" + info.commit +
                           R"(","build_time":")" + info.build_time + R"("}})";
  EXPECT_EQ(Call(R"({"operation":"build_information"})").text, want);
  // On an uninitialized host this call fails, yet currentOwner marks the host stopped before it
  // reports that. The next call then shows that build_information passes neither the stopped check
  // nor the epoch check, here with epoch 9.
  Call(R"({"operation":"shutdown"})");
  EXPECT_EQ(Call(R"({"operation":"build_information","document_epoch":9})").text, want);
}

// Even the empty answer is an allocated string of one NUL byte, so it has to be released like a
// reply.
TEST(DesktopCallTest, EmergencyRecordAnswersAnEmptyString) {
  char* answer = DesktopEmergencyRecord("shell could not open its window");
  ASSERT_NE(answer, nullptr);
  EXPECT_STREQ(answer, "");
  DesktopFree(answer);
  answer = DesktopEmergencyRecord(nullptr);
  EXPECT_STREQ(answer, "");
  DesktopFree(answer);
  DesktopFree(nullptr);
}

// A null pointer is read as empty text and ends in the same decode error as the "empty text" row,
// not in the empty command that JSON null gives.
TEST(DesktopCallTest, NullCommandIsAnEmptyText) {
  char* reply = DesktopCall(nullptr);
  ASSERT_NE(reply, nullptr);
  EXPECT_NE(std::string(reply).find("unexpected end of JSON input"), std::string::npos) << reply;
  DesktopFree(reply);
}

class InitializedHostTest : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    Reply reply = Initialize();
    // A fatal failure in SetUp keeps the test body from running, so the tests below can rely on an
    // initialized host at epoch 0.
    ASSERT_FALSE(reply.Has("error_code")) << reply.text;
  }
};

// Several rows break two rules at once to fix the order of the checks. With budget 4501 and stale
// epoch 3 the budget error wins; with the epoch alone wrong, "superseded" wins over "unsupported".
// A bare prefix such as "p2p_" already selects its router, which then gives its own error.
TEST_F(InitializedHostTest, GateAndRouting) {
  RunTable({
      {"unknown operation at the current epoch", R"({"operation":"no_such_operation","document_epoch":0})", {"desktop_native_failed", "Desktop native operation: Desktop native command is unsupported"}},
      {"unknown operation with a stale epoch", R"({"operation":"no_such_operation","document_epoch":3})", {"desktop_document_superseded", "Desktop native operation: Desktop document superseded"}},
      {"budget checked before the epoch", R"({"operation":"no_such_operation","document_epoch":3,"shutdown_budget_ms":4501})", {"desktop_native_failed", "Desktop native operation: invalid Desktop shutdown time budget"}},
      {"p2p_ alone finds no peer", R"({"operation":"p2p_"})", {"desktop_native_failed", "Desktop native operation: native peer is closed or belongs to another document"}},
      {"p2p_ with a stale epoch", R"({"operation":"p2p_","document_epoch":1})", {"desktop_document_superseded", "Desktop native operation: Desktop document superseded"}},
      {"update_ goes to the update router", R"({"operation":"update_"})", {"desktop_native_failed", "Desktop native operation: unexpected end of JSON input"}},
      {"service_bootstrap_ goes to its router", R"({"operation":"service_bootstrap_"})", {"desktop_native_failed", "Desktop native operation: unsupported Desktop service bootstrap action"}},
  });
  // Shutdown keeps the document at epoch 0, so the commands below still match it; only the stopped
  // flag can explain their answers.
  Call(R"({"operation":"shutdown"})");
  RunTable({
      {"unknown operation after shutdown", R"({"operation":"no_such_operation"})", {"desktop_host_stopped", "Desktop native operation: Desktop native host has stopped"}},
      {"http_request after shutdown", R"({"operation":"http_request","request":{"request_id":"r"}})", {"desktop_host_stopped", "Desktop native operation: Desktop native host has stopped"}},
      {"p2p_ after shutdown", R"({"operation":"p2p_capabilities"})", {"desktop_host_stopped", "Desktop native operation: Desktop native host has stopped"}},
  });
}

// The poll returns an event together with an error, and the reply must carry both. The superseded
// error comes first in the join and the stopped one sits a level deeper, so neither position nor
// depth may decide the code.
TEST_F(InitializedHostTest, FailedPollKeepsItsEventAndStoppedWinsOverSuperseded) {
  http::StreamEvent event;
  event.kind = "terminal";
  event.outcome = "cancelled";
  {
    // The lock ends with this block, before Call makes the host poll the same owner.
    std::lock_guard<std::mutex> lock(MadeHTTP(0)->mu_);
    MadeHTTP(0)->poll_answer = {event, Join({ErrDocumentSuperseded(), Wrap("poll", ErrHostStopped())})};
  }
  Reply reply = Call(R"({"operation":"http_poll","request_id":"r1"})");
  EXPECT_EQ(reply.String("error_code"), "desktop_host_stopped") << reply.text;
  EXPECT_EQ(reply.Raw("result"), R"({"kind":"terminal","outcome":"cancelled"})") << reply.text;
  EXPECT_TRUE(reply.text.starts_with(R"({"result":)")) << reply.text;
}

// The key-chain error sits second in a join under a wrap, so a search that followed only the first
// branch would miss its status. The chain holds neither of the two errors with a code of their
// own, so the general code stays.
TEST_F(InitializedHostTest, KeychainStatusFromAnywhereInTheChain) {
  {
    std::lock_guard<std::mutex> lock(MadeHTTP(0)->mu_);
    MadeHTTP(0)->clear_answer = {
        http::ClearOutcome{"cleared"},
        Wrap("clear refresh credential", Join({NewError("first"), credential::NewKeychainError("delete", -25293)}))};
  }
  Reply reply = Call(R"({"operation":"clear_refresh_credential","environment":"prod","generation":2})");
  EXPECT_TRUE(reply.text.starts_with(R"({"os_status":-25293,"result":{"outcome":"cleared"},)")) << reply.text;
  EXPECT_EQ(reply.String("error_code"), "desktop_native_failed");
}

}  // namespace
}  // namespace brindlex::bridge
