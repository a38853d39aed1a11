/*
 * Drives the log commands through the bridge's C entry points and checks the replies, the log
 * files and standard error. One scenario runs in the test process and follows the log owner from
 * before its start until after shutdown. Tests that write emergency records run in forked
 * children, since the fallback sink is process-wide and cannot be reopened once flushed. A child
 * reports through one pipe and has its standard error captured by another, which the parent reads
 * after the child has ended.
 */
#include "core/bridge/log_operations.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/bridge/internal/test_owners.h"

namespace brindlex::bridge {
namespace {

using testing::Call;
using testing::Reply;

class LogPipelineTest : public testing::HostFixture {
 protected:
  // Joins the log files directly inside the directory, in no fixed order, so tests may search the
  // text but not rely on the order of files.
  std::string LogText() {
    std::string all;
    // Throws if the directory does not exist, so call this only after logging has started.
    for (const auto& entry : std::filesystem::directory_iterator(home_ + "/.brindlex/logs")) {
      if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
      std::ifstream in(entry.path());
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }

  struct ChildRun {
    int status = -1;
    std::string out;  // what the child wrote to standard output
    std::string err;  // its standard error, read after it ended
  };

  // Runs body in a child whose standard error is a pipe that nobody reads
  // until the child has ended; body writes what the parent checks to out.
  ChildRun RunInChild(const std::function<void(std::string& out)>& body) {
    // One pipe carries the body's answer and the other stands in for standard error. Each side
    // closes the ends it does not use; if the parent kept a write end open, its reads would never
    // reach end of file.
    int out_pipe[2];
    int err_pipe[2];
    EXPECT_EQ(::pipe(out_pipe), 0);
    EXPECT_EQ(::pipe(err_pipe), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(err_pipe[1], STDERR_FILENO);
      ::close(out_pipe[0]);
      ::close(err_pipe[0]);
      std::string out;
      body(out);
      // A write to a pipe may take only part of the data, so the loop continues from what was
      // taken. The child then leaves through _exit, which skips the exit handlers and the rest of
      // the test run it inherited from the parent.
      size_t done = 0;
      while (done < out.size()) {
        ssize_t n = ::write(out_pipe[1], out.data() + done, out.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::_exit(0);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ChildRun run;
    // Reads until end of file, which comes once the last write end is closed, here when the child
    // ends.
    auto drain = [](int fd, std::string& to) {
      char buf[65536];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) to.append(buf, static_cast<size_t>(n));
      ::close(fd);
    };
    // Read before waiting, so that a long answer cannot fill the pipe and leave child and parent
    // waiting for each other. Standard error is left until after waitpid, so what the child writes
    // there must fit into the pipe.
    drain(out_pipe[0], run.out);
    ::waitpid(pid, &run.status, 0);
    drain(err_pipe[0], run.err);
    return run;
  }
};

// A complete record with its members in ascending order. The arguments are pasted in unescaped, so
// they must not contain quotes or backslashes.
std::string Record(std::string_view component, std::string_view message) {
  return R"({"component":")" + std::string(component) +
         R"(","direction":"internal","event":"application.lifecycle","event_id":"log_p1","level":"info",)"
         R"("message":")" + std::string(message) +
         R"(","outcome":"success","phase":"started","time":"2024-05-01T10:00:00Z","trace_id":"trace_page"})";
}

// Joins ready-made JSON records without checking them, so malformed ones can be sent too. The
// default epoch 0 is the host's epoch before a document exists. No records give "records":[].
std::string Batch(std::string_view op, const std::vector<std::string>& records, uint64_t epoch = 0) {
  std::string text = R"({"operation":")" + std::string(op) + R"(","document_epoch":)" + std::to_string(epoch) +
                     R"(,"records":[)";
  for (size_t i = 0; i < records.size(); ++i) text += (i ? "," : "") + records[i];
  return text + "]}";
}

// The counts of a page log with nothing left to send. It has no braces and no "failed" count,
// which each seal case adds for itself.
constexpr const char* kCleanCounts =
    R"("pendingBytes":0,"pendingRecords":0,"emergencyPending":0,"emergencyBytes":0)";

// The steps share one host and depend on their order: commands before the start, a single start,
// batches, seals, shutdown, and commands after it.
TEST_F(LogPipelineTest, AScenarioFromStartToShutdown) {
  ASSERT_FALSE(Initialize().Has("error_code"));
  EXPECT_EQ(Call(R"({"operation":"native_log","text":"window_hidden"})").String("error_summary"),
            "Desktop native operation: Desktop log owner is unavailable");
  Reply started = Call(R"({"operation":"start_logging"})");
  ASSERT_FALSE(started.Has("error_code")) << started.text;
  // The one accepted record is "started"; the empty configuration adds no warning about unknown
  // keys.
  EXPECT_EQ(started.ResultRaw("accepted"), "1");
  EXPECT_EQ(Call(R"({"operation":"start_logging"})").String("error_summary"),
            "Desktop native operation: Desktop log owner cannot start in current lifecycle");

  // The second record names the right source and so passes the batch check, but lacks an event. It
  // is refused alone, and the first is still accepted.
  Reply batch = Call(Batch("log_records", {Record("h5", "page-record"), R"({"component":"h5"})"}));
  EXPECT_EQ(batch.ResultRaw("admission"), R"(["accepted","rejected"])") << batch.text;
  EXPECT_EQ(batch.String("error_summary"), "Desktop native operation: Desktop structured log has invalid event");

  // An empty error_code expects success, because Reply::String returns the empty text for a
  // missing member. An empty summary_part is found in any text and so checks nothing.
  struct Case {
    const char* name;
    std::string command;
    const char* error_code;
    const char* summary_part;
  };
  // One more than the 32 records a batch may hold.
  std::vector<std::string> thirty_three(33, Record("h5", "x"));
  const Case batches[] = {
      {"33 records", Batch("log_records", thirty_three), "desktop_native_failed", "Desktop log batch exceeds record limit"},
      {"desktop record in a page batch", Batch("log_records", {Record("desktop", "x")}), "desktop_native_failed",
       "Desktop frontend log source must be h5"},
      {"stale epoch", Batch("log_records", {Record("h5", "x")}, 5), "desktop_document_superseded", "superseded"},
      {"native batch ignores the epoch", Batch("native_log_records", {Record("desktop", "native-record")}, 5), "", ""},
      {"unknown action", R"({"operation":"native_log","text":"window_exploded"})", "desktop_native_failed",
       "unsupported Desktop native lifecycle log action"},
      {"window_hidden", R"({"operation":"native_log","text":"window_hidden"})", "", ""},
      {"quit_requested", R"({"operation":"native_log","text":"quit_requested"})", "", ""},
  };
  for (const Case& c : batches) {
    Reply reply = Call(c.command);
    EXPECT_EQ(reply.String("error_code"), c.error_code) << c.name << ": " << reply.text;
    EXPECT_NE(reply.String("error_summary").find(c.summary_part), std::string::npos) << c.name << ": " << reply.text;
  }

  // The order matters: the first three are refused and leave no seal behind, "clean" sets it, an
  // identical seal is accepted again, and a different one then conflicts.
  const Case seals[] = {
      {"failed without summary", std::string(R"({"operation":"frontend_log_status","frontend":{)") + kCleanCounts +
           R"(,"failed":3}})", "desktop_native_failed", "Desktop source logger failed without diagnostic evidence"},
      {"stale epoch", std::string(R"({"operation":"frontend_log_status","document_epoch":9,"frontend":{)") +
           kCleanCounts + R"(,"failed":0}})", "desktop_document_superseded", "superseded"},
      {"pending work", R"({"operation":"frontend_log_status","frontend":{"failed":0}})", "desktop_native_failed",
       "Desktop source log seal has missing or unfinished work"},
      {"clean", std::string(R"({"operation":"frontend_log_status","frontend":{)") + kCleanCounts + R"(,"failed":0}})",
       "", ""},
      {"same again", std::string(R"({"operation":"frontend_log_status","frontend":{)") + kCleanCounts +
           R"(,"failed":0}})", "", ""},
      {"conflicting", std::string(R"({"operation":"frontend_log_status","frontend":{)") + kCleanCounts +
           R"(,"failed":1},"source_error_summary":"queue broke"})", "desktop_native_failed",
       "conflicting Desktop source log seal"},
  };
  for (const Case& c : seals) {
    Reply reply = Call(c.command);
    EXPECT_EQ(reply.String("error_code"), c.error_code) << c.name << ": " << reply.text;
    EXPECT_NE(reply.String("error_summary").find(c.summary_part), std::string::npos) << c.name << ": " << reply.text;
    // A superseded epoch is refused before the log owner is asked, so that reply alone has no
    // statistics.
    if (reply.String("error_code") != "desktop_document_superseded") {
      EXPECT_NE(reply.ResultRaw("accepted"), "") << c.name << ": the statistics come beside every seal failure";
    }
  }

  Reply shutdown = Call(R"({"operation":"shutdown","shutdown_budget_ms":3000})");
  EXPECT_FALSE(shutdown.Has("error_code")) << shutdown.text;
  const json::Value* logs = shutdown.doc.root().Find("result")->Find("logs");
  ASSERT_NE(logs, nullptr) << shutdown.text;
  EXPECT_EQ(logs->Find("closed")->raw(), "true");
  // The accepted seal is kept and reported at shutdown with the epoch it was given.
  EXPECT_EQ(logs->Find("frontend")->Find("document_epoch")->raw(), "0");
  // "native_log" still reaches the closed owner and gets its refusal, while the batch below is
  // turned away because the host has stopped. That batch is empty so that it passes the batch
  // checks first.
  EXPECT_EQ(Call(R"({"operation":"native_log","text":"window_restored"})").ResultRaw("admission"), R"("rejected")");
  EXPECT_EQ(Call(Batch("log_records", {})).String("error_code"), "desktop_host_stopped");

  // Read after shutdown has closed the log owner, so that accepted records are in the files.
  const std::string text = LogText();
  // The longer fragments rely on sorted member names, which put operation, outcome and phase next
  // to each other. "native_resources_stopped" is not sent by this test; it is logged during
  // shutdown.
  for (const char* want : {R"("operation":"started","outcome":"success","phase":"started")", "page-record",
                           "native-record", R"("operation":"window_hidden","outcome":"success","phase":"applied")",
                           R"("operation":"client_quit")", R"("operation":"native_resources_stopped")"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " not in\n" << text;
  }
  EXPECT_EQ(text.find("window_exploded"), std::string::npos);
}

// The child never initializes the host, so there is no log owner and the record takes the fallback
// sink.
TEST_F(LogPipelineTest, EmergencyRecordBeforeStartLoggingGoesToStandardErrorOnly) {
  ChildRun run = RunInChild([](std::string& out) {
    DesktopFree(DesktopEmergencyRecord("disk full at /var/secret"));
    out = Call(R"({"operation":"emergency_flush"})").text;
  });
  // Compared as a whole, which fixes the member order as well as the counts of a completed drain.
  EXPECT_EQ(run.out, R"({"result":{"accepted":1,"written":1,"failed":0,"rejected":0,"pending":0,"pending_bytes":0,"closed":true}})");
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_NE(run.err.find(R"("message":"Desktop native operation failed")"), std::string::npos) << run.err;
  // The trace is created by "start_logging", so a record made earlier leaves the member out.
  EXPECT_EQ(run.err.find("trace_id"), std::string::npos) << run.err;
}

TEST_F(LogPipelineTest, EmergencyRecordAfterStartLoggingReachesBoth) {
  // The child shares the parent's home directory, so the parent can read the log files the child
  // leaves there. Shutdown comes last in the child so that both destinations are finished before
  // it exits.
  ChildRun run = RunInChild([this](std::string& out) {
    Initialize();
    Call(R"({"operation":"start_logging"})");
    DesktopFree(DesktopEmergencyRecord("helper crashed"));
    out = Call(R"({"operation":"shutdown","shutdown_budget_ms":3000})").text;
  });
  EXPECT_NE(run.out.find(R"("closed":true)"), std::string::npos) << run.out;
  const size_t at = run.err.find("helper crashed");
  ASSERT_NE(at, std::string::npos) << run.err;
  EXPECT_NE(run.err.find("\"trace_id\":\"trace_"), std::string::npos) << run.err;
  const std::string text = LogText();
  EXPECT_NE(text.find("helper crashed"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("operation":"native_emergency_diagnostic")"), std::string::npos) << text;
}

TEST_F(LogPipelineTest, BlockedStandardErrorLeavesTheDrainIncomplete) {
  ChildRun run = RunInChild([](std::string& out) {
    // Nobody reads the pipe: fill it first, so that the sink's thread blocks
    // in its first write and the records behind it wait.
    const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
    ::fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
    const std::string filler(4096, 'f');
    // Non-blocking writes fail once the pipe is full, which ends the loop. The old flags are then
    // restored, because the sink's write has to block rather than fail.
    while (::write(STDERR_FILENO, filler.data(), filler.size()) > 0) {
    }
    ::fcntl(STDERR_FILENO, F_SETFL, flags);
    // The first record is stuck in its write and two wait behind it, so all three are accepted and
    // none counts as written when the 50 ms end.
    for (int i = 0; i < 3; ++i) DesktopFree(DesktopEmergencyRecord("blocked"));
    out = Call(R"({"operation":"emergency_flush","shutdown_budget_ms":50})").text;
  });
  // The child must still end normally: _exit does not wait for the sink's blocked thread.
  EXPECT_TRUE(WIFEXITED(run.status));
  EXPECT_NE(run.out.find("Desktop emergency drain incomplete (3 records): deadline exceeded"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(R"("closed":false)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(R"("accepted":3,"written":0)"), std::string::npos) << run.out;
}

TEST_F(LogPipelineTest, EmergencyFlushBudgets) {
  ChildRun run = RunInChild([](std::string& out) {
    // No record has been made yet, so the valid flush finds no sink and creates none. The other
    // two lie just outside the range 0 to 4500 and are refused.
    for (const char* command : {R"({"operation":"emergency_flush"})",
                                R"({"operation":"emergency_flush","shutdown_budget_ms":4501})",
                                R"({"operation":"emergency_flush","shutdown_budget_ms":-1})"}) {
      out += Call(command).text + "\n";
    }
    DesktopFree(DesktopEmergencyRecord("first"));
    out += Call(R"({"operation":"emergency_flush","shutdown_budget_ms":0})").text + "\n";
    DesktopFree(DesktopEmergencyRecord("after the flush"));
    out += Call(R"({"operation":"emergency_flush","shutdown_budget_ms":1000})").text + "\n";
  });
  std::vector<std::string> lines;
  // Each reply ends with a newline, so the text splits into whole lines with nothing left over.
  for (size_t at = 0, end; (end = run.out.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(run.out.substr(at, end - at));
  }
  // Three replies from the loop and two from the flushes after it. The assertion stops the test
  // before the indexing below could run past the end.
  ASSERT_EQ(lines.size(), 5u) << run.out;
  // The answer given when no sink exists has three members, in a different order from the
  // statistics of a real sink.
  EXPECT_EQ(lines[0], R"({"result":{"accepted":0,"closed":true,"written":0}})");
  for (int i : {1, 2}) {
    EXPECT_EQ(lines[i], R"({"error_code":"desktop_native_failed","error_summary":"Desktop native operation: invalid native emergency drain budget"})");
  }
  // Budget 0 closes the fallback sink at once; the line it took is still
  // written by the sink's own thread.
  EXPECT_NE(lines[3].find(R"("accepted":1)"), std::string::npos) << lines[3];
  // The fallback sink stays closed: the later record is refused and counted.
  EXPECT_NE(lines[4].find(R"("rejected":1)"), std::string::npos) << lines[4];
  EXPECT_NE(lines[4].find(R"("closed":true)"), std::string::npos) << lines[4];
  EXPECT_EQ(run.err.find("after the flush"), std::string::npos);
}

}  // namespace
}  // namespace brindlex::bridge
