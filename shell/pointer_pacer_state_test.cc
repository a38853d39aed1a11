/*
 * Plays scripted button events against PacerState and compares every Outcome with the expected
 * one. Time and tokens are passed in as plain arguments, so no test sleeps or arms a real timer: a
 * withheld release shows up as a Timer with a token and a delay, and the test plays the timer by
 * handing that token back. Further tests cover what dropping withheld releases answers, how tokens
 * wrap, and how timestamps in seconds become milliseconds.
 */
#include "shell/pointer_pacer_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace brindlex::shell {
namespace {

using std::chrono::nanoseconds;
using Outcome = PacerState::Outcome;

constexpr int L = kLeftButton;
constexpr int R = kRightButton;
constexpr int64_t kMs = 1'000'000;

enum class Op { kPress, kRelease, kAck, kTimeout, kPageLoad, kDrop };

// Fields that an operation does not use are filled with 0 and ignored by the loop below.
struct Step {
  Op op;
  int button;        // press, release, ack
  int64_t at_ns;     // press, release, ack: time since the start
  uint64_t token;    // timeout
  Outcome want;
};

// Expects a withheld release: nothing is delivered yet, and the token must come back through
// release_timeout_fired after the delay.
Outcome Held(uint64_t token, int64_t delay_ns) { return Outcome{{}, PacerState::Timer{token, nanoseconds(delay_ns)}}; }
Outcome Deliver(int button, ReleaseReason reason) { return Outcome{{{button, reason}}, std::nullopt}; }
// The empty outcome has several meanings: after a release it means that the release passes, after
// a timeout that the token is stale, and after a press that there was nothing to flush.
const Outcome kNothing{};

// Used only for failure messages; deliveries come before the timer, as in an outcome that flushes
// one release and withholds the next.
std::string Describe(const Outcome& o) {
  std::string s;
  for (const auto& d : o.deliver) s += "deliver " + std::to_string(d.button) + " " + std::string(release_reason_name(d.reason)) + "; ";
  if (o.timer) s += "timer " + std::to_string(o.timer->token) + " after " + std::to_string(o.timer->delay.count()) + " ns";
  return s.empty() ? "nothing" : s;
}

TEST(PointerPacerState, PacesReleasesByTheirPresses) {
  struct Case {
    const char* name;
    // Only the mode at the start: an acknowledgement step can turn it on and a page load turns it
    // off.
    bool page_acknowledges;
    std::vector<Step> steps;
  };
  // A delay is the time left until the mark counted from the press: 24 ms without
  // acknowledgements, 160 ms with them, so a release at 10 ms waits 150 ms. An acknowledged press
  // that follows an unacknowledged one still keeps to 24 ms. In the case that moves the timer, the
  // press at 50 ms and the release at 55 ms give 50 + 160 - 55 = 155 ms; the acknowledgement at 60
  // ms shortens this to 50 + 24 - 60 = 14 ms under token 2, and token 1 goes stale.
  const Case cases[] = {
      {"release 5 ms after its press waits for the 24 ms mark", false,
       {{Op::kPress, L, 0, 0, kNothing},
        {Op::kRelease, L, 5 * kMs, 0, Held(1, 19 * kMs)},
        {Op::kTimeout, 0, 0, 1, Deliver(L, ReleaseReason::kTimeout)}}},
      {"release at 23,999,999 ns is withheld for 1 ns", false,
       {{Op::kPress, L, 0, 0, kNothing}, {Op::kRelease, L, 23'999'999, 0, Held(1, 1)}}},
      {"release at 24 ms passes", false,
       {{Op::kPress, R, 0, 0, kNothing}, {Op::kRelease, R, 24 * kMs, 0, kNothing}}},
      {"release before its press counts as at once", false,
       {{Op::kPress, L, 10 * kMs, 0, kNothing}, {Op::kRelease, L, 0, 0, Held(1, 24 * kMs)}}},
      {"release without a press passes", false, {{Op::kRelease, L, 0, 0, kNothing}}},
      {"acknowledgement 40 ms after the press delivers the release", true,
       {{Op::kPress, L, 0, 0, kNothing},
        {Op::kRelease, L, 10 * kMs, 0, Held(1, 150 * kMs)},
        {Op::kAck, L, 40 * kMs, 0, Deliver(L, ReleaseReason::kAck)},
        {Op::kTimeout, 0, 0, 1, kNothing}}},
      {"without an acknowledgement the release comes at 160 ms", true,
       {{Op::kPress, L, 0, 0, kNothing},
        {Op::kRelease, L, 10 * kMs, 0, Held(1, 150 * kMs)},
        {Op::kTimeout, 0, 0, 1, Deliver(L, ReleaseReason::kTimeout)}}},
      {"release at 159,999,999 ns is withheld, at 160 ms it passes", true,
       {{Op::kPress, L, 0, 0, kNothing},
        {Op::kRelease, L, 159'999'999, 0, Held(1, 1)},
        {Op::kTimeout, 0, 0, 1, Deliver(L, ReleaseReason::kTimeout)},
        {Op::kPress, L, 200 * kMs, 0, kNothing},
        {Op::kRelease, L, 360 * kMs, 0, kNothing}}},
      {"press acknowledged before its release: the release passes", true,
       {{Op::kPress, R, 0, 0, kNothing}, {Op::kAck, R, 1 * kMs, 0, kNothing}, {Op::kRelease, R, 2 * kMs, 0, kNothing}}},
      {"predecessor unacknowledged: an acknowledged release still waits for 24 ms", true,
       {{Op::kPress, L, 0, 0, kNothing},
        {Op::kRelease, L, 10 * kMs, 0, Held(1, 150 * kMs)},
        {Op::kPress, L, 100 * kMs, 0, Deliver(L, ReleaseReason::kFlush)},
        {Op::kAck, L, 101 * kMs, 0, kNothing},
        {Op::kRelease, L, 105 * kMs, 0, Held(2, 19 * kMs)},
        {Op::kTimeout, 0, 0, 1, kNothing},
        {Op::kTimeout, 0, 0, 2, Deliver(L, ReleaseReason::kTimeout)}}},
      {"acknowledgement within 24 ms of a press after an unacknowledged one moves the timer", true,
       {{Op::kPress, L, 0, 0, kNothing},
        {Op::kPress, L, 50 * kMs, 0, kNothing},
        {Op::kRelease, L, 55 * kMs, 0, Held(1, 155 * kMs)},
        {Op::kAck, L, 60 * kMs, 0, Held(2, 14 * kMs)},
        {Op::kTimeout, 0, 0, 1, kNothing},
        {Op::kTimeout, 0, 0, 2, Deliver(L, ReleaseReason::kTimeout)}}},
      {"a right press flushes a withheld left release first", false,
       {{Op::kPress, L, 0, 0, kNothing},
        {Op::kRelease, L, 5 * kMs, 0, Held(1, 19 * kMs)},
        {Op::kPress, R, 10 * kMs, 0, Deliver(L, ReleaseReason::kFlush)},
        {Op::kTimeout, 0, 0, 1, kNothing},
        {Op::kRelease, R, 15 * kMs, 0, Held(2, 19 * kMs)}}},
      {"a second release after the window flushes the withheld one at once", false,
       {{Op::kPress, L, 0, 0, kNothing},
        {Op::kRelease, L, 5 * kMs, 0, Held(1, 19 * kMs)},
        {Op::kRelease, L, 30 * kMs, 0, Deliver(L, ReleaseReason::kFlush)},
        {Op::kTimeout, 0, 0, 1, kNothing}}},
      {"a second release within the window replaces the withheld one", false,
       {{Op::kPress, L, 0, 0, kNothing},
        {Op::kRelease, L, 5 * kMs, 0, Held(1, 19 * kMs)},
        {Op::kRelease, L, 10 * kMs, 0, Outcome{{{L, ReleaseReason::kFlush}}, PacerState::Timer{2, nanoseconds(14 * kMs)}}},
        {Op::kTimeout, 0, 0, 1, kNothing},
        {Op::kTimeout, 0, 0, 2, Deliver(L, ReleaseReason::kTimeout)}}},
      {"a page load brings back the 24 ms rule", true,
       {{Op::kPageLoad, 0, 0, 0, kNothing},
        {Op::kPress, L, 0, 0, kNothing},
        {Op::kRelease, L, 30 * kMs, 0, kNothing}}},
      {"an acknowledgement without a press only turns acknowledgements on", false,
       {{Op::kAck, R, 0, 0, kNothing},
        {Op::kPress, R, 0, 0, kNothing},
        {Op::kRelease, R, 30 * kMs, 0, Held(1, 130 * kMs)}}},
      {"dropped releases are never delivered", false,
       {{Op::kPress, L, 0, 0, kNothing},
        {Op::kRelease, L, 5 * kMs, 0, Held(1, 19 * kMs)},
        {Op::kDrop, 0, 0, 0, kNothing},
        {Op::kTimeout, 0, 0, 1, kNothing},
        {Op::kRelease, L, 6 * kMs, 0, kNothing}}},
  };
  for (const Case& c : cases) {
    // A fresh state for each case, so its first withheld release has token 1.
    PacerState state;
    state.set_page_acknowledges(c.page_acknowledges);
    // Starts away from the clock's zero, so a step at 0 ns does not coincide with a default
    // Instant.
    const PacerState::Instant t0{std::chrono::seconds(1000)};
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const PacerState::Instant at = t0 + nanoseconds(s.at_ns);
      // Stays empty for a page load and a drop, whose effect shows only in the steps after them.
      // After the drop, a release 6 ms after the press passes, so the press is forgotten along
      // with the withheld release.
      Outcome got;
      switch (s.op) {
        case Op::kPress: got = state.register_press(s.button, at); break;
        case Op::kRelease: got = state.hold_or_pass_release(s.button, at); break;
        case Op::kAck: got = state.acknowledge_press(s.button, at); break;
        case Op::kTimeout: got = state.release_timeout_fired(s.token); break;
        case Op::kPageLoad: state.set_page_acknowledges(false); break;
        case Op::kDrop: state.drop_held_releases(); break;
      }
      // A mismatch does not stop the case, so one failing step can make later ones fail too; the
      // first reported step is the one to look at.
      EXPECT_EQ(got, s.want) << c.name << ", step " << i << ": got " << Describe(got) << ", want " << Describe(s.want);
    }
  }
}

TEST(PointerPacerState, DropAnswersTheWithheldButtons) {
  PacerState state;
  const PacerState::Instant t0{};
  state.register_press(L, t0);
  // Released at the instant of its press, so it is surely inside the window and withheld.
  state.hold_or_pass_release(L, t0);
  EXPECT_TRUE(state.holds(L));
  EXPECT_EQ(state.drop_held_releases(), std::vector<int>{L});
  EXPECT_FALSE(state.holds(L));
}

// Tokens count up from the counter; past the largest value they start at 1
// again, so no token is 0.
TEST(PointerPacerState, TokensAreNeverZero) {
  struct Case {
    uint64_t counter;
    uint64_t first, second;
  };
  // The counter is the token used last: 41 gives 42 and then 43. The last two rows reach the wrap
  // on the second and on the first token.
  const Case cases[] = {{0, 1, 2}, {41, 42, 43}, {std::numeric_limits<uint64_t>::max() - 1,
                                                   std::numeric_limits<uint64_t>::max(), 1},
                        {std::numeric_limits<uint64_t>::max(), 1, 2}};
  for (const Case& c : cases) {
    PacerState state(c.counter);
    const PacerState::Instant t0{};
    state.register_press(L, t0);
    EXPECT_EQ(state.hold_or_pass_release(L, t0), Held(c.first, 24 * kMs)) << c.counter;
    // The second release comes 1 ms later, so it flushes the first, takes a new token and waits
    // the remaining 23 ms.
    EXPECT_EQ(state.hold_or_pass_release(L, t0 + nanoseconds(kMs)),
              (Outcome{{{L, ReleaseReason::kFlush}}, PacerState::Timer{c.second, nanoseconds(23 * kMs)}}))
        << c.counter;
  }
}

TEST(PointerPacerState, TimestampsSaturate) {
  struct Case {
    double seconds;
    uint64_t ms;
  };
  // Fractions of a millisecond are not cut off: 1.0009765625 s is 1000.9765625 ms and gives 1001.
  // A large finite value saturates, while infinity counts as invalid and gives 0, like NAN and
  // negative values.
  const Case cases[] = {{0, 0},          {1.0009765625, 1001},  {0.001953125, 2},  {-1, 0},
                        {NAN, 0},        {INFINITY, 0},        {-INFINITY, 0},
                        {1e300, std::numeric_limits<uint64_t>::max()}, {1.8446744073709552e16, std::numeric_limits<uint64_t>::max()}};
  for (const Case& c : cases) EXPECT_EQ(pointer_timestamp_ms(c.seconds), c.ms) << c.seconds;
}

}  // namespace
}  // namespace brindlex::shell
