/*
 * Checks how a connection's candidate-pair report is condensed into a handshake summary and how
 * that summary, errors and close requests become log fields. The first test follows one report of
 * twenty pairs the whole way: built by TwentyPairs, ranked and cut by summarizeHandshakePairs,
 * then turned into JSON text by handshakeSnapshotFields. The later tests cover empty and odd
 * reports, the verdict tables, the close fields and the detail budget. Expected values are written
 * out as literals, so a change in ranking, hashing or time format shows up here.
 */
#include "core/peer/handshake_observer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brindlex::peer {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

ice::CandidateStats Candidate(std::string id, ice::CandidateType type) {
  ice::CandidateStats c;
  c.ID = std::move(id);
  c.CandidateType = type;
  return c;
}

// Points at candidates L1 and R1 unless the test overrides them, which is why 19 of the 20 pairs
// count as "host/srflx" below.
webrtc::CandidatePairReport Pair(std::string id, ice::CandidatePairState state) {
  webrtc::CandidatePairReport p;
  p.id = std::move(id);
  p.stats.LocalCandidateID = "L1";
  p.stats.RemoteCandidateID = "R1";
  p.stats.State = state;
  return p;
}

// Twenty pairs of every rank, given in an order unlike the ranked one: the
// selected pair sorts last by identifier, the rank-5 pairs sort first.
webrtc::StatsReport TwentyPairs() {
  using S = ice::CandidatePairState;
  webrtc::StatsReport r;
  r.local_candidates = {Candidate("L1", ice::CandidateType::kHost), Candidate("L2", ice::CandidateType::kRelay)};
  r.remote_candidates = {Candidate("R1", ice::CandidateType::kServerReflexive),
                         Candidate("R2", ice::CandidateType::kUnspecified)};
  // The pairs ahead of these number 1 + 3 + 3 + 3 + 4 = 14, so of these six just two fit into the
  // list of 16 and four are omitted.
  for (int i = 0; i < 6; ++i) r.candidate_pairs.push_back(Pair("CPa" + std::to_string(i), S::kWaiting));  // rank 5
  for (int i = 0; i < 4; ++i) {
    // In the same state as the CPa pairs; the one received request is all that lifts these above
    // them.
    auto p = Pair("CPb" + std::to_string(i), S::kWaiting);  // rank 4
    p.stats.RequestsReceived = 1;
    r.candidate_pairs.push_back(p);
  }
  for (int i = 0; i < 3; ++i) r.candidate_pairs.push_back(Pair("CPc" + std::to_string(i), S::kInProgress));  // 3
  for (int i = 0; i < 3; ++i) {
    // A failed pair that got responses still ranks ahead of one in progress, so the order is not
    // simply that of the states.
    auto p = Pair("CPd" + std::to_string(i), S::kFailed);  // rank 2
    p.stats.ResponsesReceived = 2;
    r.candidate_pairs.push_back(p);
  }
  // Nominated pairs, given out of identifier order.
  for (const char* id : {"CPe2", "CPe0", "CPe1"}) {
    auto p = Pair(id, S::kSucceeded);
    p.stats.Nominated = true;
    p.stats.RequestsSent = 5;
    p.stats.ResponsesSent = 7;
    r.candidate_pairs.push_back(p);
  }
  // Left un-nominated, so its first place can come from nothing but the selected identifier. Its
  // own candidates give it a kind combination that no other pair has.
  auto sel = Pair("CPsel", S::kSucceeded);
  sel.stats.LocalCandidateID = "L2";
  sel.stats.RemoteCandidateID = "R2";
  sel.stats.RequestsSent = 3;
  sel.stats.ResponsesReceived = 1;
  sel.stats.FirstRequestTimestamp = system_clock::time_point(milliseconds(1'700'000'000'123));
  sel.stats.LastRequestTimestamp = system_clock::time_point(milliseconds(-5));  // raised to 0, left out
  r.candidate_pairs.push_back(sel);
  return r;
}

TEST(HandshakeObserverTest, TwentyPairsListSixteenRankedWithTotalsOverAll) {
  const webrtc::StatsReport report = TwentyPairs();
  // An assert, since the counts of 16 listed and 4 omitted below mean nothing with another input
  // size.
  ASSERT_EQ(report.candidate_pairs.size(), 20u);
  const HandshakePairSummary s = summarizeHandshakePairs(report, "CPsel", "peer-7");
  EXPECT_TRUE(s.reported);
  ASSERT_EQ(s.pairs.size(), 16u);
  EXPECT_EQ(s.omitted, 4u);

  // Selected first, then the nominated ones by identifier, then answered,
  // in-progress, requested, and the first two of the rest.
  std::vector<std::string> want = {
      handshakeReference("peer-7", "CPsel"), handshakeReference("peer-7", "CPe0"),
      handshakeReference("peer-7", "CPe1"),  handshakeReference("peer-7", "CPe2"),
      handshakeReference("peer-7", "CPd0"),  handshakeReference("peer-7", "CPd1"),
      handshakeReference("peer-7", "CPd2"),  handshakeReference("peer-7", "CPc0"),
      handshakeReference("peer-7", "CPc1"),  handshakeReference("peer-7", "CPc2"),
      handshakeReference("peer-7", "CPb0"),  handshakeReference("peer-7", "CPb1"),
      handshakeReference("peer-7", "CPb2"),  handshakeReference("peer-7", "CPb3"),
      handshakeReference("peer-7", "CPa0"),  handshakeReference("peer-7", "CPa1")};
  // Comparing the whole list of references at once makes a failure print the full order, not just
  // the first wrong place.
  std::vector<std::string> got;
  for (const HandshakePair& p : s.pairs) got.push_back(p.pair_ref);
  EXPECT_EQ(got, want);

  // SHA-256 of "peer-7", a zero byte and "CPsel", first 8 bytes.
  EXPECT_EQ(s.pairs[0].pair_ref, "fdbe311b350f0f98");
  EXPECT_TRUE(s.pairs[0].selected);
  EXPECT_FALSE(s.pairs[0].nominated);
  EXPECT_EQ(s.pairs[0].local_kind, "relay");
  EXPECT_EQ(s.pairs[0].remote_kind, "unknown");
  // Times become milliseconds since the Unix epoch, held as floating point; 1'700'000'000'123 is
  // small enough to be exact.
  EXPECT_EQ(s.pairs[0].first_request_unix_ms, 1'700'000'000'123.0);
  EXPECT_EQ(s.pairs[0].last_request_unix_ms, 0.0);
  EXPECT_TRUE(s.pairs[1].nominated);
  EXPECT_FALSE(s.pairs[1].selected);

  // Counted before the list is cut: waiting is 6 + 4 = 10 though just six waiting pairs are
  // listed, and succeeded is 3 nominated plus the selected one.
  EXPECT_EQ(s.totals.by_state, (std::map<std::string, uint64_t>{
                                   {"waiting", 10}, {"in-progress", 3}, {"failed", 3}, {"succeeded", 4}}));
  EXPECT_EQ(s.totals.by_candidate_kinds,
            (std::map<std::string, uint64_t>{{"host/srflx", 19}, {"relay/unknown", 1}}));
  // Three nominated pairs with 5 each and the selected pair with 3 make 18.
  EXPECT_EQ(s.totals.requests_sent, 3u * 5 + 3);
  EXPECT_EQ(s.totals.requests_received, 4u);
  EXPECT_EQ(s.totals.responses_sent, 3u * 7);
  // Three failed pairs with 2 each and the selected pair with 1 make 7, the number that the JSON
  // totals must repeat below.
  EXPECT_EQ(s.totals.responses_received, 3u * 2 + 1);

  HandshakeSnapshot snap;
  snap.observed_at = system_clock::time_point(milliseconds(1'700'000'000'500));
  snap.summary = s;
  // Each field value is JSON text, so strings carry their own quotes and numbers do not.
  const auto fields = handshakeSnapshotFields(snap);
  EXPECT_EQ(fields.at("omitted_pair_count"), "4");
  EXPECT_EQ(fields.at("pair_stats_status"), "\"reported\"");
  // The half second is printed as ".5", with no trailing zeros.
  EXPECT_EQ(fields.at("observed_at"), "\"2023-11-14T22:13:20.5Z\"");
  const auto pairs = nlohmann::json::parse(fields.at("candidate_pairs"));
  ASSERT_EQ(pairs.size(), 16u);
  EXPECT_EQ(pairs[0]["first_request_unix_ms"], 1'700'000'000'123.0);
  // A time of 0 means unknown and its key is left out, whether it was raised to 0 like this one or
  // never set like the first response.
  EXPECT_FALSE(pairs[0].contains("last_request_unix_ms"));
  EXPECT_FALSE(pairs[0].contains("first_response_unix_ms"));
  const auto totals = nlohmann::json::parse(fields.at("all_pair_totals"));
  EXPECT_EQ(totals["by_state"]["waiting"], 10);
  EXPECT_EQ(totals["responses_received"], 7);
}

TEST(HandshakeObserverTest, PairEdgeCases) {
  webrtc::StatsReport r;
  // No candidates in the report: kinds are empty and left out.
  auto odd = Pair("CPodd", static_cast<ice::CandidatePairState>(0));
  r.candidate_pairs.push_back(odd);
  const HandshakePairSummary s = summarizeHandshakePairs(r, "", "peer-7");
  ASSERT_EQ(s.pairs.size(), 1u);
  EXPECT_EQ(s.omitted, 0u);
  EXPECT_EQ(s.pairs[0].state, "unknown");
  EXPECT_FALSE(s.pairs[0].selected);  // no selected pair must not match anything
  EXPECT_EQ(s.totals.by_state, (std::map<std::string, uint64_t>{{"unknown", 1}}));
  // Two empty kinds joined by the slash leave the bare "/", so the pair is still counted.
  EXPECT_EQ(s.totals.by_candidate_kinds, (std::map<std::string, uint64_t>{{"/", 1}}));
  HandshakeSnapshot snap;
  snap.summary = s;
  const auto pair = nlohmann::json::parse(handshakeSnapshotFields(snap).at("candidate_pairs"))[0];
  EXPECT_FALSE(pair.contains("local_kind"));
  EXPECT_FALSE(pair.contains("remote_kind"));

  // A report without pairs is told apart from a reported one by an empty status, while the pair
  // list stays present as an empty array.
  const HandshakePairSummary none = summarizeHandshakePairs(webrtc::StatsReport{}, "", "peer-7");
  EXPECT_FALSE(none.reported);
  HandshakeSnapshot empty;
  empty.summary = none;
  EXPECT_EQ(handshakeSnapshotFields(empty).at("pair_stats_status"), "\"\"");
  EXPECT_EQ(handshakeSnapshotFields(empty).at("candidate_pairs"), "[]");

  // Transaction reference: the 12 identifier bytes after the zero byte.
  EXPECT_EQ(handshakeReference("peer-7", "abcdefghijkl"), "c415e16f6f45e178");
}

TEST(HandshakeObserverTest, OperationAndCloseVerdicts) {
  // Wrapped on purpose: the verdict has to recognise the cause beneath the added context.
  const Error cancelled = Wrap("offer", ErrCancelled());
  const Error timed_out = Wrap("offer", ErrTimeout());
  const Error failed = NewError("boom");
  struct Case {
    const char* name;
    Error err;
    bool opened;
    HandshakeVerdict op;
    HandshakeVerdict close;
  };
  // An error decides the close verdict even when the channel had opened. Without one, an opened
  // channel means "completed" and an unopened one "noop". Error codes appear for closes after a
  // timeout or failure, while the operation verdict carries none.
  const Case cases[] = {
      {"cancelled", cancelled, true, {"cancelled", "partial", "", ""}, {"cancelled", "partial", "", ""}},
      {"timed out", timed_out, true,
       {"timed_out", "failure", "", ""},
       {"timed_out", "failure", "native_handshake_timed_out", "handshake_timed_out"}},
      {"failed", failed, true, {"failed", "failure", "", ""}, {"failed", "failure", "native_handshake_failed", "handshake_failed"}},
      {"opened", Error(), true, {"applied", "success", "", ""}, {"completed", "success", "", ""}},
      {"never opened", Error(), false, {"applied", "success", "", ""}, {"cancelled", "noop", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HandshakeVerdict op = handshakeOperationVerdict(c.err);
    EXPECT_EQ(op.phase, c.op.phase);
    EXPECT_EQ(op.outcome, c.op.outcome);
    EXPECT_EQ(op.error_code, "");
    const HandshakeVerdict close = handshakeCloseVerdict(c.err, c.opened);
    EXPECT_EQ(close.phase, c.close.phase);
    EXPECT_EQ(close.outcome, c.close.outcome);
    EXPECT_EQ(close.error_code, c.close.error_code);
    EXPECT_EQ(close.reason, c.close.reason);
  }
}

TEST(HandshakeObserverTest, CloseFieldsWithAndWithoutSnapshot) {
  // With no latest snapshot, its fields are absent, whereas the channel state is present as an
  // empty string.
  HandshakeCloseRequest req;
  req.requested_at = system_clock::time_point(milliseconds(1'700'000'002'000));
  req.dropped = 1;
  auto f = handshakeCloseFields(req);
  EXPECT_EQ(f.at("snapshot_status"), "\"unavailable\"");
  EXPECT_EQ(f.at("close_requested_at"), "\"2023-11-14T22:13:22Z\"");
  EXPECT_EQ(f.at("dropped_detail_count"), "1");
  EXPECT_EQ(f.at("channel_state_at_close_request"), "\"\"");
  EXPECT_EQ(f.count("peer_state"), 0u);
  EXPECT_EQ(f.count("snapshot_age_ms"), 0u);

  auto snap = std::make_shared<HandshakeSnapshot>();
  // 1'250'900 microseconds are 1250.9 ms, and the expected 1250 shows that the age is cut off, not
  // rounded.
  snap->observed_at = req.requested_at - std::chrono::microseconds(1'250'900);
  snap->peer_state = "connecting";
  req.latest = snap;
  req.channel_state = "connecting";
  f = handshakeCloseFields(req);
  EXPECT_EQ(f.at("snapshot_status"), "\"last_pre_close\"");
  EXPECT_EQ(f.at("snapshot_age_ms"), "1250");
  EXPECT_EQ(f.at("peer_state"), "\"connecting\"");
  EXPECT_EQ(f.at("omitted_pair_count"), "0");
  EXPECT_EQ(f.at("channel_state_at_close_request"), "\"connecting\"");
}

TEST(HandshakeObserverTest, NinetySeventhDetailIsDroppedPerKind) {
  HandshakeObserver o;
  int allowed = 0;
  // Calls 1 to 96 are allowed; the 97th is refused and raises the shared dropped counter to 1.
  for (int i = 0; i < 97; ++i) allowed += o.allow(o.localCandidates) ? 1 : 0;
  EXPECT_EQ(allowed, 96);
  EXPECT_EQ(o.dropped.load(), 1u);
  // The other kinds keep their own budget.
  EXPECT_TRUE(o.allow(o.candidates));
  EXPECT_TRUE(o.allow(o.transactions));
  EXPECT_EQ(o.dropped.load(), 1u);
}

}  // namespace
}  // namespace brindlex::peer
