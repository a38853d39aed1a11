/*
 * Checks the record functions without a session or a network. Records are built by
 * CandidateRecord, fingerprinted and fed to a single phaseRemote book, which is then drained in
 * the way a caller would do it. The tables cover arrival order, repeats, conflicts and completion,
 * and the last test fills each budget to its edge.
 */
#include "core/nativep2p/phase_records.h"

#include <gtest/gtest.h>

#include <vector>

namespace brindlex::nativep2p {
namespace {

// The sequence is kept as text so that tests can write "7" and "007" for the same number. The mid
// and index are set to "0" and 0, values that must still appear in the message.
protocol::P2PICEPhaseSignal CandidateRecord(std::string seq, std::string line, int family = 4) {
  protocol::P2PICEPhaseSignal s;
  s.phase = {1, "candidate", family, std::move(seq), "", "", ""};
  s.candidate = std::move(line);
  s.sdp_mid = "0";
  s.sdp_mline_index = 0;
  return s;
}

constexpr const char* kA = "candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host";
constexpr const char* kB = "candidate:2 1 udp 2130706431 192.0.2.2 5000 typ host";
constexpr const char* kC = "candidate:3 1 udp 2130706431 192.0.2.3 5000 typ host";

TEST(PhaseRecordsTest, MessageTextKeepsContractKeyOrderAndLeavesOutEmptyKeys) {
  EXPECT_EQ(phaseMessageText(CandidateRecord("7", kA)),
            std::string(R"({"brindlex_ice_phase":{"v":1,"op":"candidate","family":4,"seq":"7"},"candidate":")") + kA +
                R"(","sdpMid":"0","sdpMLineIndex":0})");
  protocol::P2PICEPhaseSignal ack;
  ack.phase = {1, "switch6-ack", 0, "", "", "exhausted", "accept"};
  EXPECT_EQ(phaseMessageText(ack), R"({"brindlex_ice_phase":{"v":1,"op":"switch6-ack","reason":"exhausted","result":"accept"}})");
  // What we write is what the reader takes.
  auto read = protocol::ReadP2PICEPhaseSignal(phaseMessageText(CandidateRecord("7", kA)));
  // Two checks in one: the read succeeded, and it found a phase signal in the text.
  ASSERT_TRUE(read && *read) << (read ? "" : read.error().text());
  EXPECT_EQ((*read)->candidate, kA);
}

TEST(PhaseRecordsTest, FingerprintIgnoresLeadingZerosOnly) {
  const std::string seven = phaseFingerprint(CandidateRecord("7", kA), 7);
  EXPECT_EQ(seven.size(), 64u);
  // The record still says "007"; the fingerprints agree because the number passed in replaces that
  // text before hashing. Another candidate line or family must still change the result.
  EXPECT_EQ(phaseFingerprint(CandidateRecord("007", kA), 7), seven);
  EXPECT_NE(phaseFingerprint(CandidateRecord("7", kB), 7), seven);
  EXPECT_NE(phaseFingerprint(CandidateRecord("7", kA, 6), 7), seven);
}

// One script of received records against one family's book; after each
// step every record that can be applied in order is applied.
struct Step {
  const char* op;  // "cand" or "done"
  const char* seq;
  const char* line;
  const char* want_error;  // "" for success
};

struct RecordCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<uint64_t> applied;
  // True only when a completion was accepted and all its numbers were applied. Three applied
  // records without a "done" stay incomplete.
  bool complete;
};

TEST(PhaseRecordsTest, OrderingDuplicatesAndConflicts) {
  const RecordCase cases[] = {
      {"a gap waits, then all apply in order",
       {{"cand", "2", kB, ""}, {"cand", "3", kC, ""}, {"cand", "1", kA, ""}},
       {1, 2, 3}, false},
      {"the same record twice applies once",
       {{"cand", "1", kA, ""}, {"cand", "1", kA, ""}},
       {1}, false},
      {"a known number with other content conflicts",
       {{"cand", "1", kA, ""}, {"cand", "1", kB, "conflicting ICE phase candidate sequence"}},
       {1}, false},
      {"007 after 7 with the same content is a repeat",
       {{"cand", "2", kB, ""}, {"cand", "002", kB, ""}, {"cand", "1", kA, ""}},
       {1, 2}, false},
      {"a repeat of a pending record changes nothing",
       {{"cand", "2", kB, ""}, {"cand", "02", kB, ""}},
       {}, false},
      {"completion below a queued record is refused",
       {{"cand", "1", kA, ""}, {"cand", "3", kC, ""},
        {"done", "2", nullptr, "ICE phase completion excludes a queued candidate"}},
       {1}, false},
      {"a record past the announced last follows completion",
       {{"cand", "1", kA, ""}, {"done", "1", nullptr, ""},
        {"cand", "2", kB, "ICE candidate follows its phase completion"}},
       {1}, true},
      {"completion with zero and no candidates completes at once",
       {{"done", "0", nullptr, ""}},
       {}, true},
      {"completion announced before its records completes once they apply",
       {{"done", "2", nullptr, ""}, {"cand", "2", kB, ""}, {"cand", "1", kA, ""}},
       {1, 2}, true},
      {"the same completion twice is accepted, another conflicts",
       {{"done", "2", nullptr, ""}, {"done", "2", nullptr, ""},
        {"done", "3", nullptr, "conflicting ICE phase completion"}},
       {}, false},
      {"completion below the applied records is refused",
       {{"cand", "1", kA, ""}, {"cand", "2", kB, ""},
        {"done", "1", nullptr, "ICE phase completion precedes an applied candidate"}},
       {1, 2}, false},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    phaseRemote remote;
    std::vector<uint64_t> applied;
    for (const Step& step : c.steps) {
      auto seq = parsePhaseSequence(step.seq);
      ASSERT_TRUE(seq);
      Error err;
      if (std::string_view(step.op) == "cand") {
        auto record = CandidateRecord(step.seq, step.line);
        // There is one book in this test, so its own seen count stands for the records of the
        // whole session.
        err = acceptRemoteCandidate(remote, *seq, phaseFingerprint(record, *seq), record, remote.seen.size());
      } else {
        err = acceptRemoteDone(remote, *seq);
      }
      EXPECT_EQ(err.text(), step.want_error) << step.op << " " << step.seq;
      // Drains after every step, also after a refused one. In the first case 2 and 3 wait, and the
      // arrival of 1 releases all three in a single pass.
      while (nextRemote(remote)) {
        applied.push_back(remote.next);
        markRemoteApplied(remote);
      }
    }
    EXPECT_EQ(applied, c.applied);
    // For "done 0" on a new book next is 1 and last is 0, so 1 == 0 + 1 and the book is complete
    // without any candidate.
    EXPECT_EQ(remoteComplete(remote), c.complete);
  }
}

TEST(PhaseRecordsTest, QueueAndSessionBudgets) {
  // 64 records wait behind a missing first one; the 65th is refused.
  phaseRemote waiting;
  // Runs from 2 to 65, which is 64 records. Number 1 never comes, so none of them can leave the
  // queue.
  for (uint64_t seq = 2; seq < 2 + kPhaseQueueBudget; ++seq) {
    auto record = CandidateRecord(std::to_string(seq), kA);
    ASSERT_FALSE(acceptRemoteCandidate(waiting, seq, phaseFingerprint(record, seq), record, waiting.seen.size()));
  }
  // Any number not seen before would do; 100 is refused for the length of the queue, not for its
  // value.
  auto extra = CandidateRecord("100", kA);
  EXPECT_EQ(acceptRemoteCandidate(waiting, 100, phaseFingerprint(extra, 100), extra, waiting.seen.size()).text(),
            "ICE phase candidate queue exceeds its existing budget");

  // Applied records still count: the session's fingerprints stop growing at
  // the budget, while a repeat of a known record is still recognised.
  phaseRemote applied;
  for (uint64_t seq = 1; seq <= kPhaseRecordBudget; ++seq) {
    auto record = CandidateRecord(std::to_string(seq), kA);
    ASSERT_FALSE(acceptRemoteCandidate(applied, seq, phaseFingerprint(record, seq), record, applied.seen.size()));
    // Applied at once, so pending is empty again before the next record and only the session
    // budget can be reached.
    markRemoteApplied(applied);
  }
  auto over = CandidateRecord(std::to_string(kPhaseRecordBudget + 1), kA);
  EXPECT_EQ(acceptRemoteCandidate(applied, kPhaseRecordBudget + 1, phaseFingerprint(over, kPhaseRecordBudget + 1),
                                  over, applied.seen.size())
                .text(),
            "ICE phase candidate records exceed the session budget");
  // Number 1 was applied long ago and the budget is used up, yet its repeat succeeds because known
  // numbers are looked up first. The unchanged size of seen shows that nothing was added.
  auto repeat = CandidateRecord("1", kA);
  EXPECT_FALSE(acceptRemoteCandidate(applied, 1, phaseFingerprint(repeat, 1), repeat, applied.seen.size()));
  EXPECT_EQ(applied.seen.size(), kPhaseRecordBudget);
}

}  // namespace
}  // namespace brindlex::nativep2p
