/*
 * Drives the owner through scripted file and emergency outputs that can block, fail and return the
 * lines they received. Tests of the bounds hold the writer inside one write, so the queue fills by
 * a known amount; tests of output close the owner before reading lines, since both outputs are
 * written on other threads. The rest check the front-end seal and the JSON form.
 */
#include "core/logowner/log_owner.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/logging/log_record.h"
#include "core/logowner/test_doubles.h"

namespace brindlex::desktopclient {
namespace {

using testing::Record;
using testing::ScriptedOwner;

// Generous because a clean close returns as soon as it is done; the full time passes only when
// something hangs.
constexpr auto kLongWait = std::chrono::seconds(10);

Deadline In(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// Reads the decoded value without a check, so the record passed in must be valid.
size_t EncodedSize(const std::string& record) { return decodeLogRecord(record)->encoded.size(); }

// A record whose encoded line is exactly bytes long.
std::string RecordOfSize(std::string_view level, size_t bytes) {
  // Measures the unpadded record and makes up the difference with padding, which works as long as
  // each padding byte adds one byte to the encoded line. bytes must be at least base, because the
  // subtraction is unsigned and would wrap to a huge length.
  const size_t base = EncodedSize(Record(level));
  return Record(level, bytes - base);
}

// Holds the writer inside its first record, so that what follows stays queued.
void HoldWriter(ScriptedOwner& s) {
  // Blocking has to come before the offer, or the writer could finish the record first. Waiting
  // for the entry shows that the record has left the queue, so callers start with both bounds at
  // zero. A failing ASSERT returns from this helper only, not from the test that called it.
  s.file->Block();
  ASSERT_EQ(s.owner->Offer(Record("info"), false).result, kAdmissionAccepted);
  s.file->AwaitEntered(1);
}

TEST(LogOwnerTest, ByteBoundOfTheQueue) {
  struct Case {
    const char* name;
    int64_t extra;  // bytes beyond the 1 MiB bound of the last record
    std::string_view want;
  };
  for (const Case& c : {Case{"exactly 1 MiB", 0, kAdmissionAccepted}, Case{"one byte more", 1, kAdmissionDroppedPressure}}) {
    ScriptedOwner s;
    HoldWriter(s);
    for (int i = 0; i < 17; ++i) ASSERT_EQ(s.owner->Offer(RecordOfSize("info", 60000), false).result, kAdmissionAccepted);
    // The 17 records fill 1,020,000 bytes, leaving 28,576 for the exact case and 28,577 for the
    // one that must be dropped. Eighteen records are far below 128, so only the byte bound can
    // refuse.
    const size_t rest = static_cast<size_t>(kLogQueueBytes - 17 * 60000 + c.extra);
    EXPECT_EQ(s.owner->Offer(RecordOfSize("info", rest), false).result, c.want) << c.name;
    EXPECT_LE(s.owner->Stats().queued_bytes, kLogQueueBytes) << c.name;
    s.file->Release();
  }
}

TEST(LogOwnerTest, PressureAndEmergencyAdmission) {
  struct Case {
    const char* name;
    bool fill;  // 128 records queued first
    bool emergency;
    const char* level;
    std::string_view want;
  };
  const Case cases[] = {
      {"full queue, info", true, false, "info", kAdmissionDroppedPressure},
      {"full queue, warn", true, false, "warn", kAdmissionEmergencyAccepted},
      {"emergency flag, debug", false, true, "debug", kAdmissionDroppedPressure},
      {"emergency flag, error", false, true, "error", kAdmissionEmergencyAccepted},
  };
  for (const Case& c : cases) {
    ScriptedOwner s;
    HoldWriter(s);
    if (c.fill) {
      // All 128 fit although one more record was accepted before them, since that one is already
      // inside the writer and no longer counted.
      for (size_t i = 0; i < kLogQueueRecords; ++i) ASSERT_EQ(s.owner->Offer(Record("info"), false).result, kAdmissionAccepted);
    }
    Admission a = s.owner->Offer(Record(c.level, 0, "pressed"), c.emergency);
    EXPECT_EQ(a.result, c.want) << c.name;
    // Dropping under pressure is a normal result and carries no error.
    EXPECT_FALSE(a.error) << c.name;
    const LogStats stats = s.owner->Stats();
    EXPECT_EQ(stats.dropped_low, c.want == kAdmissionDroppedPressure ? 1u : 0u) << c.name;
    EXPECT_EQ(stats.emergency_accepted, c.want == kAdmissionEmergencyAccepted ? 1u : 0u) << c.name;
    s.file->Release();
    // Waits for the emergency sink as well; its lines could still be pending if they were read
    // right after the offer.
    s.owner->Close(std::nullopt);
    if (c.want == kAdmissionEmergencyAccepted) {
      ASSERT_EQ(s.emergency->Lines().size(), 1u) << c.name;
      EXPECT_NE(s.emergency->Lines()[0].find("\"message\":\"pressed\""), std::string::npos) << c.name;
    }
  }
}

TEST(LogOwnerTest, FilteredBeforeAndAfterCloseRejectedOnlyAfter) {
  ScriptedOwner s(logging::kLevelWarn);
  EXPECT_FALSE(s.owner->Enabled(logging::kLevelInfo));
  EXPECT_TRUE(s.owner->Enabled(logging::kLevelWarn));
  EXPECT_EQ(s.owner->Offer(Record("info"), false).result, kAdmissionFiltered);
  EXPECT_EQ(s.owner->Offer(Record("warn"), false).result, kAdmissionAccepted);
  s.owner->Close(std::nullopt);
  EXPECT_FALSE(s.owner->Enabled(logging::kLevelInfo));
  // Still filtered, not rejected: the level is tested before the seal, so a caller gets the same
  // answer for a disabled level at any time.
  EXPECT_EQ(s.owner->Offer(Record("info"), false).result, kAdmissionFiltered);
  Admission after = s.owner->Offer(Record("warn"), false);
  EXPECT_EQ(after.result, kAdmissionRejected);
  EXPECT_TRUE(after.error == ErrLogAdmissionStopped());
  // Decoding precedes the seal test, so the answer names the bad field instead of the stopped
  // admission. It makes the second rejection counted below; the warn record was the first.
  Admission invalid = s.owner->Offer("{}", false);
  EXPECT_EQ(invalid.result, kAdmissionRejected);
  EXPECT_EQ(invalid.error.text(), "Desktop structured log has invalid component");
  const LogStats stats = s.owner->Stats();
  EXPECT_EQ(stats.filtered, 2u);
  EXPECT_EQ(stats.rejected, 2u);
  EXPECT_EQ(stats.written, 1u);
}

TEST(LogOwnerTest, HandlerFailureSendsTheRecordAndAReportToTheEmergencyOutput) {
  ScriptedOwner s;
  s.file->fail = true;
  ASSERT_EQ(s.owner->Offer(Record("info", 0, "lost"), false).result, kAdmissionAccepted);
  auto [stats, err] = s.owner->Close(std::nullopt);
  EXPECT_EQ(stats.write_failed, 1u);
  // One for the record that could not be written and one for the report about it.
  EXPECT_EQ(stats.emergency_written, 2u);
  EXPECT_TRUE(stats.closed);
  // Searched for rather than compared, because Close joins several remembered errors into one
  // text.
  EXPECT_NE(err.text().find("write Desktop file record: disk went away"), std::string::npos) << err.text();
  const std::vector<std::string> lines = s.emergency->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"message\":\"lost\""), std::string::npos) << lines[0];
  for (const char* member : {"\"message\":\"Desktop log writer failed\"", "\"operation\":\"log_write\"",
                             "\"error_code\":\"desktop_log_write_failed\"", "\"event\":\"application.diagnostic\""}) {
    EXPECT_NE(lines[1].find(member), std::string::npos) << member << " in " << lines[1];
  }
}

TEST(LogOwnerTest, CloseAtItsDeadlineLeavesTheWriterRunning) {
  auto s = std::make_unique<ScriptedOwner>();
  HoldWriter(*s);
  ASSERT_EQ(s->owner->Offer(Record("info"), false).result, kAdmissionAccepted);
  auto [stats, err] = s->owner->Close(In(std::chrono::milliseconds(20)));
  EXPECT_FALSE(stats.closed);
  // The first record is inside the writer and only the second still waits in the queue.
  EXPECT_EQ(stats.queued, 1);
  const std::string text = err.text();
  // Close appends the timeout last, so it is the final line of the joined text. If there is only
  // one line, rfind gives npos, and npos + 1 wraps to 0, which takes the whole text.
  EXPECT_EQ(text.substr(text.rfind('\n') + 1), "Desktop log drain incomplete: deadline exceeded") << text;
  // The owner goes away while its writer is still inside a write: the writer
  // must finish on state it still owns.
  std::shared_ptr<testing::ScriptedOutput> file = s->file;
  s->owner.reset();
  file->Release();
  // The second entry proves that the writer went on to the queued record after the owner was
  // destroyed.
  file->AwaitEntered(2);
}

TEST(LogOwnerTest, NormalCloseDrainsAndRepeats) {
  ScriptedOwner s;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(s.owner->Offer(Record("info"), false).result, kAdmissionAccepted);
  // With the emergency flag the record goes past the queue, so written ends at 3 and not 4.
  ASSERT_EQ(s.owner->Offer(Record("error"), true).result, kAdmissionEmergencyAccepted);
  auto [first, err] = s.owner->Close(In(kLongWait));
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(first.closed);
  EXPECT_EQ(first.queued, 0);
  EXPECT_EQ(first.emergency_pending, 0);
  EXPECT_EQ(first.written, 3u);
  EXPECT_EQ(first.high_water_records, first.high_water_records);
  // The writer has already finished, so this call has nothing to drain and must return the same
  // counters.
  auto [second, err2] = s.owner->Close(In(kLongWait));
  EXPECT_FALSE(err2);
  EXPECT_EQ(second.written, first.written);
  EXPECT_EQ(second.emergency_written, first.emergency_written);
  EXPECT_TRUE(second.closed);
  EXPECT_EQ(s.file->Lines().size(), 3u);
}

TEST(LogOwnerTest, ErrorSummaryHidesFilePaths) {
  ScriptedOwner s;
  s.owner->RecordDiagnosticFailure(Wrap("rotate", ErrnoFailure("open", ENOENT, "/home/someone/private/desktop.log")));
  // The path must be missing from the summary, which goes into stats and reports, while the error
  // returned by Close below keeps its own wording.
  const LogStats stats = s.owner->Stats();
  EXPECT_FALSE(stats.error_summary.empty());
  EXPECT_EQ(stats.error_summary.find("/home/someone"), std::string::npos) << stats.error_summary;
  auto [ignored, err] = s.owner->Close(std::nullopt);
  EXPECT_NE(err.text().find("rotate: open"), std::string::npos) << err.text();
}

// The smallest set a seal accepts: the four pending counters at zero, and "failed" present.
std::map<std::string, uint64_t> CleanCounts() {
  return {{"pendingBytes", 0}, {"pendingRecords", 0}, {"emergencyPending", 0}, {"emergencyBytes", 0}, {"failed", 0}};
}

TEST(LogOwnerTest, FrontendSealChecks) {
  struct Case {
    const char* name;
    std::map<std::string, uint64_t> counts;
    std::string summary;
    const char* want;  // "" for none
  };
  auto with = [](std::string name, uint64_t v) {
    std::map<std::string, uint64_t> c = CleanCounts();
    c[name] = v;
    return c;
  };
  auto without = [](std::string name) {
    std::map<std::string, uint64_t> c = CleanCounts();
    c.erase(name);
    return c;
  };
  // Five clean names plus the eleven below make sixteen, one above the limit. The unknown "extra"
  // does not decide the text, since the size is tested first.
  std::map<std::string, uint64_t> sixteen = CleanCounts();
  for (const char* n : {"nativeAccepted", "filtered", "droppedLow", "emergencyWritten", "emergencyAccepted",
                        "emergencyRejected", "unconfirmed", "highWaterBytes", "highWaterRecords", "afterSealRejected",
                        "extra"}) {
    sixteen[n] = 0;
  }
  const Case cases[] = {
      {"failed without summary", with("failed", 3), "", "Desktop source logger failed without diagnostic evidence"},
      {"summary without evidence", CleanCounts(), "it broke", "Desktop source logger success conflicts with failure evidence"},
      {"pending record", with("pendingRecords", 1), "", "Desktop source log seal has missing or unfinished work"},
      {"no failed", without("failed"), "", "Desktop source log seal has missing or unfinished work"},
      {"no emergencyBytes", without("emergencyBytes"), "", "Desktop source log seal has missing or unfinished work"},
      {"2^53", with("highWaterBytes", 9007199254740992ULL), "", "Desktop source log status contains an invalid counter"},
      {"2^53 - 1", with("highWaterBytes", 9007199254740991ULL), "", ""},
      {"sixteen names", sixteen, "", "Desktop source log status exceeds field limit"},
      {"unknown name", with("bogus", 0), "", "Desktop source log status contains an invalid counter"},
      {"unconfirmed with summary", with("unconfirmed", 1), "lost two", "lost two"},
  };
  for (const Case& c : cases) {
    ScriptedOwner s;
    auto [stats, err] = s.owner->SealFrontend(7, c.counts, c.summary);
    EXPECT_EQ(err.text(), c.want) << c.name;
    // State is stored in two cases: a clean seal, and a seal whose own summary comes back as the
    // error. Every refused seal must leave it absent.
    EXPECT_EQ(stats.frontend.has_value(), std::string_view(c.want).empty() || c.want == c.summary) << c.name;
  }
}

TEST(LogOwnerTest, FrontendSealRepeatsConflictsAndLaterEpochs) {
  ScriptedOwner s;
  std::map<std::string, uint64_t> failed = CleanCounts();
  failed["failed"] = 2;
  EXPECT_EQ(s.owner->SealFrontend(1, failed, "page logger broke").second.text(), "page logger broke");
  // An exact repeat answers the stored failure again instead of a conflict.
  auto [repeat, repeat_err] = s.owner->SealFrontend(1, failed, "page logger broke");
  EXPECT_EQ(repeat_err.text(), "page logger broke");
  ASSERT_TRUE(repeat.frontend);
  EXPECT_EQ(repeat.frontend->counts.at("failed"), 2u);
  failed["failed"] = 3;
  EXPECT_EQ(s.owner->SealFrontend(1, failed, "page logger broke").second.text(), "conflicting Desktop source log seal");
  // The refused seal with 3 failures must not have changed the stored 2.
  EXPECT_EQ(s.owner->Stats().frontend->counts.at("failed"), 2u);
  // A clean seal of a new document replaces the state but still answers the
  // earlier document's failure.
  auto [later, later_err] = s.owner->SealFrontend(2, CleanCounts(), "");
  EXPECT_EQ(later.frontend->document_epoch, 2u);
  EXPECT_EQ(later_err.text(), "page logger broke");
  s.owner->Close(std::nullopt);
  // A new epoch does not help here: once the owner is closed, the seal is refused before epochs
  // are compared.
  EXPECT_EQ(s.owner->SealFrontend(3, CleanCounts(), "").second.text(),
            "Desktop log writer already stopped before source seal");
}

TEST(LogOwnerTest, StatsJsonKeepsItsKeyOrder) {
  LogStats stats;
  stats.error_summary = "x";
  // The empty inner summary must leave no key in the output, while the outer "x" must appear just
  // before "frontend".
  stats.frontend = FrontendLogState{4, {{"failed", 0}}, ""};
  json::Writer w;
  WriteJson(w, stats);
  EXPECT_EQ(w.Take(),
            R"({"accepted":0,"written":0,"write_failed":0,"maintenance_failed":0,"dropped_low":0,"filtered":0,)"
            R"("rejected":0,"emergency_accepted":0,"emergency_rejected":0,"emergency_written":0,"emergency_failed":0,)"
            R"("emergency_pending":0,"queued":0,"queued_bytes":0,"high_water_records":0,"high_water_bytes":0,)"
            R"("closed":false,"error_summary":"x","frontend":{"document_epoch":4,"counts":{"failed":0}}})");
}

}  // namespace
}  // namespace brindlex::desktopclient
