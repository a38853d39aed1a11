/*
 * Decides for each button whether a release comes too soon after its press, and answers what to
 * deliver and which timer to start. A withheld release is known by one token, kept both in the
 * press and in held_; giving it a new token makes the older timer harmless, and clearing both ends
 * the wait. No clock is read and no event is touched here, so the caller passes the time in and
 * carries out each outcome.
 */
#include "shell/pointer_pacer_state.h"

#include <cmath>
#include <limits>

namespace brindlex::shell {

namespace {

using std::chrono::nanoseconds;

constexpr nanoseconds kShortWindow{24'000'000};
constexpr nanoseconds kAckWindow{160'000'000};

// The rest of the window after elapsed, or none once it has passed (a
// release at window - 1 ns is still within it).
std::optional<nanoseconds> Within(nanoseconds elapsed, nanoseconds window) {
  if (elapsed > window - nanoseconds(1)) return std::nullopt;
  return window - elapsed;
}

}  // namespace

std::string_view release_reason_name(ReleaseReason reason) {
  switch (reason) {
    case ReleaseReason::kAck:
      return "ack";
    case ReleaseReason::kTimeout:
      return "timeout";
    case ReleaseReason::kFlush:
      break;
  }
  return "flush";
}

uint64_t PacerState::NextToken() {
  // Skips 0 and starts again at 1 after the largest value.
  next_token_ = next_token_ == 0 || next_token_ == std::numeric_limits<uint64_t>::max() ? 1 : next_token_ + 1;
  return next_token_;
}

void PacerState::TakeHeld(int button, std::optional<uint64_t> token, ReleaseReason reason, Outcome& out) {
  std::optional<uint64_t>& held = held_[Index(button)];
  if (!held || (token && *held != *token)) return;
  held.reset();
  out.deliver.push_back({button, reason});
}

PacerState::Outcome PacerState::register_press(int button, Instant now) {
  ButtonPress& pressed = press_[Index(button)];
  // Read before the press is overwritten. A press that arrives while the last one is still on
  // record and unacknowledged stays under the 24 ms rule even once acknowledged itself.
  const bool prior_unacknowledged = pressed.pressed_at.has_value() && !pressed.acknowledged;
  struct Noted {
    int button;
    uint64_t token;
  };
  std::vector<Noted> noted;
  for (int b : {kLeftButton, kRightButton}) {
    ButtonPress& p = press_[Index(b)];
    if (!p.timer) continue;
    noted.push_back({b, *p.timer});
    p = ButtonPress{};
  }
  // Comes after the loop, which may have just cleared this same button.
  pressed = ButtonPress{std::nullopt, now, false, prior_unacknowledged};
  Outcome out;
  for (const Noted& n : noted) TakeHeld(n.button, n.token, ReleaseReason::kFlush, out);
  return out;
}

PacerState::Outcome PacerState::hold_or_pass_release(int button, Instant now) {
  ButtonPress& p = press_[Index(button)];
  Outcome out;
  std::optional<nanoseconds> delay;
  if (p.pressed_at) {
    const nanoseconds elapsed = std::max(nanoseconds(now - *p.pressed_at), nanoseconds(0));
    // For a release 10 ms after its press: 14 ms without page acknowledgements, 150 ms while this
    // press awaits one, and no wait once it is acknowledged, unless it replaced an unacknowledged
    // press, which gives 14 ms again.
    if (!page_acknowledges_) {
      delay = Within(elapsed, kShortWindow);
    } else if (p.acknowledged) {
      if (p.prior_unacknowledged) delay = Within(elapsed, kShortWindow);
    } else {
      delay = Within(elapsed, kAckWindow);
    }
    if (!delay) p = ButtonPress{};
  }
  // Whatever happens to this release, one withheld before it is delivered
  // now: it would otherwise wait for a press that may never come.
  TakeHeld(button, std::nullopt, ReleaseReason::kFlush, out);
  if (!delay) return out;
  const uint64_t token = NextToken();
  p.timer = token;
  held_[Index(button)] = token;
  out.timer = Timer{token, *delay};
  return out;
}

PacerState::Outcome PacerState::acknowledge_press(int button, Instant now) {
  // An acknowledgement turns the mode on by itself, even when no press is recorded.
  page_acknowledges_ = true;
  ButtonPress& p = press_[Index(button)];
  Outcome out;
  if (!p.pressed_at) return out;
  p.acknowledged = true;
  if (!p.timer) return out;
  const uint64_t old_token = *p.timer;
  const nanoseconds elapsed = std::max(nanoseconds(now - *p.pressed_at), nanoseconds(0));
  // When this press replaced an unacknowledged one, an acknowledgement at 15 ms leaves 9 ms under
  // a new token, while one at 30 ms delivers at once.
  std::optional<nanoseconds> delay = p.prior_unacknowledged ? Within(elapsed, kShortWindow) : std::nullopt;
  if (delay) {
    const uint64_t token = NextToken();
    p.timer = token;
    std::optional<uint64_t>& held = held_[Index(button)];
    if (held && *held == old_token) {
      held = token;
      out.timer = Timer{token, *delay};
    }
    return out;
  }
  p = ButtonPress{};
  TakeHeld(button, old_token, ReleaseReason::kAck, out);
  return out;
}

PacerState::Outcome PacerState::release_timeout_fired(uint64_t token) {
  Outcome out;
  for (int b : {kLeftButton, kRightButton}) {
    ButtonPress& p = press_[Index(b)];
    if (p.timer != token) continue;
    p = ButtonPress{};
    TakeHeld(b, token, ReleaseReason::kTimeout, out);
    break;
  }
  return out;
}

std::vector<int> PacerState::drop_held_releases() {
  std::vector<int> dropped;
  for (int b : {kLeftButton, kRightButton}) {
    press_[Index(b)] = ButtonPress{};
    if (held_[Index(b)]) dropped.push_back(b);
    held_[Index(b)].reset();
  }
  return dropped;
}

uint64_t pointer_timestamp_ms(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return 0;
  const double ms = std::round(seconds * 1000);
  // The bound is 2^64 because the largest uint64_t has no exact double; casting a value beyond the
  // range would be undefined.
  if (ms >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(ms);
}

}  // namespace brindlex::shell
