/*
 * Drives the background writer and the wrappers around it against an output that can be held in
 * the middle of a write, so queue depths are exact instead of depending on timing. With the writer
 * thread parked on one line, a test fills the queue to a chosen count, then opens the gate and
 * lets Close drain it. What was accepted is judged from the lines that reached the output, what
 * was refused from the text Close returns. Results are read after Close or an explicit wait, since
 * those are the points where the thread's work is known to be done. The last tests go through the
 * emergency output and the logger.
 */
#include "core/logging/background_writer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/logging/handler.h"

namespace brindlex::logging {
namespace {

using namespace std::chrono_literals;

// 31 bytes long, so 65536 of them take about 2 MB, far below the 32 MiB byte limit. Tests that
// fill the queue with this line therefore meet the line limit first.
constexpr std::string_view kInfoLine = "{\"level\":\"info\",\"message\":\"m\"}\n";
// Holds the marker "level":"error" without a space, which is what earns the extra room. At 32
// bytes, 1024 of these use 32 KiB of the extra 1 MiB, so the extra lines run out before the extra
// bytes.
constexpr std::string_view kErrorLine = "{\"level\":\"error\",\"message\":\"m\"}\n";

// An output whose writes wait while its gate is shut, so a test can hold the
// writer thread inside a write while it fills the queue.
class GateWriter : public LogWriter {
 public:
  // The mode decides the result alone: the line is recorded in lines_ before it is applied, so a
  // failed or short write still counts as written for WaitWritten and lines().
  enum class Mode { kOk, kFail, kShort };

  explicit GateWriter(bool open = true, Mode mode = Mode::kOk) : open_(open), mode_(mode) {}

  WriteResult Write(std::string_view bytes) override {
    std::unique_lock<std::mutex> lock(mu_);
    // Counted before the gate is tested, so WaitEntered can return while this write is still held.
    // The wait below releases mu_, which lets the test call SetOpen or lines() meanwhile.
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    lines_.emplace_back(bytes);
    changed_.notify_all();
    switch (mode_) {
      case Mode::kFail:
        return {0, NewError("disk full")};
      case Mode::kShort:
        // One byte too few with an empty error, so the writer has to notice the short count by
        // itself. The subtraction needs a non-empty line.
        return {bytes.size() - 1, {}};
      case Mode::kOk:
        break;
    }
    return {bytes.size(), {}};
  }

  // Shutting the gate holds back later writes; one that has already passed the wait keeps mu_
  // until it returns, so it is finished first.
  void SetOpen(bool open) {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = open;
    changed_.notify_all();
  }
  // Waits until the writer thread has entered Write entered times in all.
  void WaitEntered(size_t entered) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return entered_ >= entered; });
  }
  // Returns once the lines are recorded, which also means they have left the queue. A test that
  // refills the queue to an exact count needs this wait first.
  void WaitWritten(size_t written) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return lines_.size() >= written; });
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_;
  Mode mode_;
  size_t entered_ = 0;
  std::vector<std::string> lines_;
};

class CountingCloser : public LogCloser {
 public:
  explicit CountingCloser(Error err = {}) : err_(std::move(err)) {}
  Error Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++calls_;
    changed_.notify_all();
    return err_;
  }
  // For a thread that outlives its writer: there is no Close left to wait on, so the closing of
  // the output is the signal that the thread has got through its queue.
  void WaitClosed() {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [this] { return calls_ > 0; });
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  Error err_;
  int calls_ = 0;
};

// Errors handed to a callback, from whichever thread.
struct ErrorLog {
  std::mutex mu;
  std::vector<std::string> texts;
  // The callback captures this, so the log must outlive every thread that may still report through
  // it.
  BackgroundErrorCallback callback() {
    return [this](const Error& err) {
      std::lock_guard<std::mutex> lock(mu);
      texts.push_back(err.text());
    };
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lock(mu);
    return texts;
  }
};

// A writer whose thread is held inside the write of one first line, so that
// everything written next stays queued until the gate opens.
struct BlockedWriter {
  std::shared_ptr<GateWriter> output = std::make_shared<GateWriter>(false);
  std::shared_ptr<backgroundWriter> writer;

  explicit BlockedWriter(BackgroundWriterOptions options = {}) {
    // Close waits as long as a loaded machine needs to write what is queued;
    // a test of the drain's own limit sets a shorter one.
    if (options.drain_time == kBackgroundCloseDrainTime) options.drain_time = std::chrono::seconds(60);
    // No closer and no error callback: both may be null, and failures then show only in what Close
    // returns.
    writer = newBackgroundWriter(output, nullptr, nullptr, std::move(options));
    writer->Write("in flight\n");
    // Without this wait the first line could still be in the queue when a test starts to fill it,
    // and the counts at the limits would be off by one.
    output->WaitEntered(1);
  }
  // May go past the limits, since a refused line returns no error either; the assertion fails only
  // on a closed writer. ASSERT leaves this function, not the calling test.
  void Fill(size_t count, std::string_view line) {
    for (size_t i = 0; i < count; ++i) ASSERT_FALSE(writer->Write(line).error);
  }
};

TEST(BackgroundWriter, AdmissionAtTheLimits) {
  struct Case {
    std::string name;
    std::function<void(BlockedWriter&)> fill;
    std::string line;
    bool accepted;
  };
  // Leaves 64 bytes below the byte limit. The 128-byte plain line overshoots by 64 and is refused;
  // the 160-byte error line overshoots by 96, well within the extra 1 MiB.
  const std::string big(kBackgroundQueueMaxBytes - 64, 'b');
  // Unlike every queued line, so the last line written tells whether it got in.
  const std::string info_probe = "{\"level\":\"info\",\"message\":\"probe\"}\n";
  const std::string error_probe = "{\"level\":\"error\",\"message\":\"probe\"}\n";
  const std::vector<Case> cases = {
      {"info line at the hard line limit is refused",
       [](BlockedWriter& b) { b.Fill(kBackgroundQueueMaxLines, kInfoLine); }, info_probe, false},
      {"info line just below the hard line limit is accepted",
       [](BlockedWriter& b) { b.Fill(kBackgroundQueueMaxLines - 1, kInfoLine); }, info_probe, true},
      {"error line at the hard line limit is accepted",
       [](BlockedWriter& b) { b.Fill(kBackgroundQueueMaxLines, kInfoLine); }, error_probe, true},
      {"error line taking the last extra line is accepted",
       [](BlockedWriter& b) {
         // 65536 info lines and 1023 error lines leave one extra place, which the probe takes. The
         // next case fills all 1024, so the same probe is refused.
         b.Fill(kBackgroundQueueMaxLines, kInfoLine);
         b.Fill(kBackgroundErrorLineExtraLines - 1, kErrorLine);
       },
       error_probe, true},
      {"error line with the extra lines used up is refused",
       [](BlockedWriter& b) {
         b.Fill(kBackgroundQueueMaxLines, kInfoLine);
         b.Fill(kBackgroundErrorLineExtraLines, kErrorLine);
       },
       error_probe, false},
      {"level written with a space is not an error line",
       [](BlockedWriter& b) { b.Fill(kBackgroundQueueMaxLines, kInfoLine); },
       "{\"level\": \"error\",\"message\":\"m\"}\n", false},
      {"info line beyond the byte limit is refused", [&big](BlockedWriter& b) { b.Fill(1, big); },
       std::string(128, 'i'), false},
      {"error line may use the extra byte room", [&big](BlockedWriter& b) { b.Fill(1, big); },
       std::string(kErrorLine) + std::string(128, 'e'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockedWriter b;
    c.fill(b);
    EXPECT_EQ(b.writer->Write(c.line).count, c.line.size());  // refusal is silent
    // Opened before Close, which would otherwise wait out the whole drain time on the held write.
    b.output->SetOpen(true);
    const Error err = b.writer->Close();
    // The queue is first in, first out and Close has drained it, so an accepted probe must be the
    // last line written.
    EXPECT_EQ(b.output->lines().back() == c.line, c.accepted);
    if (c.accepted) {
      EXPECT_FALSE(err) << err.text();
    } else {
      // A count of exactly 1 also proves that the fill itself lost nothing, so the refusal
      // happened at the intended limit.
      EXPECT_EQ(err.text(), "background log queue dropped 1 records while full");
    }
  }
}

TEST(BackgroundWriter, FirstLineIntoAnEmptyQueueIsAcceptedWhateverItsSize) {
  BlockedWriter b;  // the in-flight line does not count as queued
  // 33 MiB is the byte limit plus the whole extra room for error lines, so not even the 32-byte
  // error line fits behind it.
  const std::string huge(kBackgroundQueueMaxBytes + (size_t{1} << 20), 'h');
  b.writer->Write(huge);
  b.writer->Write(kErrorLine);  // behind the huge line there is no room, even for an error line
  b.output->SetOpen(true);
  EXPECT_EQ(b.writer->Close().text(), "background log queue dropped 1 records while full");
  const std::vector<std::string> lines = b.output->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], huge);
}

TEST(BackgroundWriter, OverflowIsReportedOncePerBurstAndCountedInFullAtClose) {
  struct Report {
    uint64_t dropped;
    size_t depth;
    size_t bytes;
  };
  std::vector<Report> reports;  // written by the test's own thread only
  BackgroundWriterOptions options;
  options.on_overflow = [&reports](uint64_t dropped, size_t depth, size_t bytes) {
    reports.push_back({dropped, depth, bytes});
  };
  BlockedWriter b(std::move(options));
  b.Fill(kBackgroundQueueMaxLines, kInfoLine);
  // All 500 are refused, but only the first is reported, hence dropped is 1 in the report below.
  b.Fill(500, kInfoLine);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].dropped, 1u);
  EXPECT_EQ(reports[0].depth, kBackgroundQueueMaxLines);
  // The held line is counted neither in the depth nor in the bytes.
  EXPECT_EQ(reports[0].bytes, kBackgroundQueueMaxLines * kInfoLine.size());

  // Draining lowers the alert; the next burst is reported again, with the
  // refusals counted since the last close.
  b.output->SetOpen(true);
  // The queue must be empty before the gate shuts again; lines left over would make the second
  // fill overflow early and change the count in its report.
  b.output->WaitWritten(1 + kBackgroundQueueMaxLines);
  b.output->SetOpen(false);
  b.writer->Write("in flight again\n");
  // Entries are counted over the output's whole life: the first held line, the 65536 queued ones
  // and this new one.
  b.output->WaitEntered(2 + kBackgroundQueueMaxLines);
  b.Fill(kBackgroundQueueMaxLines + 10, kInfoLine);
  ASSERT_EQ(reports.size(), 2u);
  // 500 refusals from the first burst plus the first of the second. The other nine are not
  // reported but bring the total at Close to 510.
  EXPECT_EQ(reports[1].dropped, 501u);

  b.output->SetOpen(true);
  EXPECT_EQ(b.writer->Close().text(), "background log queue dropped 510 records while full");
}

TEST(BackgroundWriter, DeepAlertIsRaisedOnceAndRearmedAfterFalling) {
  std::vector<size_t> depths;
  BackgroundWriterOptions options;
  options.on_deep = [&depths](size_t depth) { depths.push_back(depth); };
  BlockedWriter b(std::move(options));
  b.Fill(kBackgroundQueueDeepLines, kInfoLine);
  EXPECT_TRUE(depths.empty());
  b.Fill(100, kInfoLine);
  EXPECT_EQ(depths, std::vector<size_t>{kBackgroundQueueDeepLines + 1});

  b.output->SetOpen(true);
  b.output->WaitWritten(1 + kBackgroundQueueDeepLines + 100);
  b.output->SetOpen(false);
  b.writer->Write("in flight again\n");
  b.output->WaitEntered(2 + kBackgroundQueueDeepLines + 100);
  // One line beyond the threshold, just enough to raise the alert again now that the queue has
  // been empty.
  b.Fill(kBackgroundQueueDeepLines + 1, kInfoLine);
  EXPECT_EQ(depths, (std::vector<size_t>{kBackgroundQueueDeepLines + 1, kBackgroundQueueDeepLines + 1}));
  b.output->SetOpen(true);
  EXPECT_FALSE(b.writer->Close());
}

TEST(BackgroundWriter, StuckOutputMakesCloseGiveUpAfterTheDrainTime) {
  auto output = std::make_shared<GateWriter>(false);
  auto closer = std::make_shared<CountingCloser>();
  ErrorLog errors;
  BackgroundWriterOptions options;
  options.drain_time = 20ms;
  auto writer = newBackgroundWriter(output, closer, errors.callback(), std::move(options));
  writer->Write("in flight\n");
  output->WaitEntered(1);
  for (int i = 0; i < 3; ++i) writer->Write(kInfoLine);

  const std::string want = "background log close timed out with 3 queued records remaining";
  // The three queued lines are discarded and counted; the one held inside the output's Write is
  // not among them.
  EXPECT_EQ(writer->Close().text(), want);
  // A timed-out drain is reported on the thread that called Close, so the text is already in the
  // log when Close returns.
  EXPECT_EQ(errors.get(), std::vector<std::string>{want});
  EXPECT_EQ(writer->Close().text(), want);  // a second close reports the same
  EXPECT_EQ(writer->Write(kInfoLine).error.text(), "background log output is closed");
  // Closing the output is left to the writer thread, which is still held in its write.
  EXPECT_EQ(closer->calls(), 0);

  // The thread outlives the writer: once the output returns it finishes its
  // line, skips the discarded ones and closes the output.
  writer.reset();
  output->SetOpen(true);
  closer->WaitClosed();
  // The thread closes the output after its last write, so nothing can be added once WaitClosed has
  // returned.
  EXPECT_EQ(output->lines(), std::vector<std::string>{"in flight\n"});
}

TEST(BackgroundWriter, FailuresAreRecordedAndReportedEachTimeWhileTheThreadGoesOn) {
  struct Case {
    std::string name;
    GateWriter::Mode mode;
    Error close_err;
    std::vector<std::string> want_reported;
    std::string want_close;
  };
  const std::string fail = "write background log record: disk full";
  const std::string short_write = "write background log record: short write";
  const std::string close_fail = "close background log output: lock lost";
  // A single failure is returned by Close as it is; from two on, a count precedes the first and
  // the latest. The last case has four failures of two kinds, which shows that the latest one kept
  // is the close failure and not a write failure.
  const std::vector<Case> cases = {
      {"failing write", GateWriter::Mode::kFail, {}, {fail, fail, fail},
       "3 failures, first and latest kept: " + fail + "\n" + fail},
      {"short write without failure", GateWriter::Mode::kShort, {}, {short_write, short_write, short_write},
       "3 failures, first and latest kept: " + short_write + "\n" + short_write},
      {"failing close", GateWriter::Mode::kOk, NewError("lock lost"), {close_fail}, close_fail},
      {"write and close failures", GateWriter::Mode::kFail, NewError("lock lost"), {fail, fail, fail, close_fail},
       "4 failures, first and latest kept: " + fail + "\n" + close_fail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto output = std::make_shared<GateWriter>(true, c.mode);
    auto closer = std::make_shared<CountingCloser>(c.close_err);
    ErrorLog errors;
    auto writer = newBackgroundWriter(output, closer, errors.callback());
    // The write succeeds even where the output fails, because the line is only queued here; the
    // failure surfaces later on the writer thread.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(writer->Write("line " + std::to_string(i) + "\n").error);
    EXPECT_EQ(writer->Close().text(), c.want_close);
    // All three lines reached the output, so a failed write does not stop the thread.
    EXPECT_EQ(output->lines().size(), 3u);
    EXPECT_EQ(errors.get(), c.want_reported);
    EXPECT_EQ(closer->calls(), 1);
  }
}

// The error codes of the emergency lines, checking the members around them.
std::vector<std::string> EmergencyCodes(const std::vector<std::string>& lines) {
  std::vector<std::string> codes;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.rfind("{\"component\":\"desktop\",\"error_code\":", 0), 0u) << line;
    EXPECT_NE(line.find("\"level\":\"error\",\"message\":\"logging subsystem failure\""), std::string::npos);
    // 14 is the length of the searched text including the opening quote of the value. For
    // component desktop the match is at 23, so the code runs from 37 to the next quote.
    const size_t start = line.find("\"error_code\":\"") + 14;
    codes.push_back(line.substr(start, line.find('"', start) - start));
  }
  return codes;
}

TEST(BackgroundLogOutputs, DeepAndFullQueueBecomeEmergencyLines) {
  auto output = std::make_shared<GateWriter>(false);
  auto emergency = std::make_shared<GateWriter>();
  BackgroundLogOutputs outputs = backgroundLogOutputs("desktop", output, nullptr, emergency);
  ASSERT_NE(outputs.emergency_writer, nullptr);
  EXPECT_NE(outputs.emergency_writer, emergency);  // the emergency writer is queued too

  outputs.writer->Write(kInfoLine);
  output->WaitEntered(1);
  for (size_t i = 0; i < kBackgroundQueueMaxLines + 1; ++i) outputs.writer->Write(kInfoLine);
  output->SetOpen(true);
  // Closes the output's writer first and the emergency one second, so emergency lines queued by
  // the former are written before they are read here. The drop count returned by Close adds no
  // third emergency line.
  EXPECT_EQ(outputs.closer->Close().text(), "background log queue dropped 1 records while full");
  EXPECT_EQ(EmergencyCodes(emergency->lines()),
            (std::vector<std::string>{"handler_queue_deep", "handler_queue_overflow"}));
}

TEST(BackgroundLogOutputs, WriteFailureBecomesAnEmergencyLine) {
  auto output = std::make_shared<GateWriter>(true, GateWriter::Mode::kFail);
  auto emergency = std::make_shared<GateWriter>();
  BackgroundLogOutputs outputs = backgroundLogOutputs("desktop", output, nullptr, emergency);
  outputs.writer->Write(kInfoLine);
  EXPECT_EQ(outputs.closer->Close().text(), "write background log record: disk full");
  EXPECT_EQ(EmergencyCodes(emergency->lines()), std::vector<std::string>{"handler_write_failed"});
}

TEST(BackgroundLogOutputs, WithoutEmergencyWriterReportsGoNowhere) {
  auto output = std::make_shared<GateWriter>(true, GateWriter::Mode::kFail);
  auto closer = std::make_shared<CountingCloser>();
  BackgroundLogOutputs outputs = backgroundLogOutputs("desktop", output, closer, nullptr);
  EXPECT_EQ(outputs.emergency_writer, nullptr);
  outputs.writer->Write(kInfoLine);
  // The failure still comes back from Close although there is no emergency output to report it to.
  EXPECT_EQ(outputs.closer->Close().text(), "write background log record: disk full");
  EXPECT_EQ(closer->calls(), 1);
}

TEST(BackgroundLogOutputs, LoggerWithBackgroundWritesThroughTheQueue) {
  auto stream = std::make_shared<GateWriter>();
  Config cfg;
  // Avoids opening a log file: "file", "both" and an empty output would each open one, even with a
  // writer given. For "stdout" the given writer simply takes the place of the stream.
  cfg.output = "stdout";
  LoggerOptions options;
  options.writer = stream;
  options.background = true;
  Result<Logger> logger = NewWithOptions("desktop", cfg, options);
  ASSERT_TRUE(logger) << logger.error().text();
  // Has no attributes, so the handler treats it as incomplete and adds the diagnostic fields
  // itself instead of rejecting it.
  Record record;
  record.message = "window shown";
  ASSERT_FALSE(logger->handler->Handle(record));
  // Drains the queue; until it returns, the line that Handle accepted may not have reached the
  // stream.
  EXPECT_FALSE(logger->closer->Close());
  const std::vector<std::string> lines = stream->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"message\":\"window shown\""), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace brindlex::logging
