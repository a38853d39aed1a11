// The pointer pacer's decisions, apart from any event source: per button, a
// release that follows its press too closely is withheld until the page has
// acknowledged the press or its window (24 ms, or 160 ms once the page
// acknowledges presses) has passed. The caller keeps the withheld events and
// runs the timers; this class says which release to deliver, why, and when.
// Not thread-safe: the main thread owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace brindlex::shell {

// Buttons as the page numbers them.
inline constexpr int kLeftButton = 0;
inline constexpr int kRightButton = 2;

enum class ReleaseReason { kAck, kTimeout, kFlush };

// "ack", "timeout" or "flush".
std::string_view release_reason_name(ReleaseReason reason);

class PacerState {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  PacerState() = default;
  // Starts the token counter at next_token, as if that many tokens had been
  // drawn.
  explicit PacerState(uint64_t next_token) : next_token_(next_token) {}

  // A withheld release to deliver again.
  struct Redelivery {
    int button;
    ReleaseReason reason;
    bool operator==(const Redelivery&) const = default;
  };
  // A release timer to start; when it fires, call release_timeout_fired.
  struct Timer {
    uint64_t token;
    std::chrono::nanoseconds delay;
    bool operator==(const Timer&) const = default;
  };
  struct Outcome {
    // Delivered before anything else happens, in this order.
    std::vector<Redelivery> deliver;
    // For a release: withhold it under this timer (none: let it pass).
    std::optional<Timer> timer;
    bool operator==(const Outcome&) const = default;
  };

  // A press of kLeftButton or kRightButton: every release still withheld is
  // delivered first ("flush").
  Outcome register_press(int button, Instant now);
  // A release: either it passes (after any release of the button still
  // withheld, "flush") or it is withheld under the answered timer.
  Outcome hold_or_pass_release(int button, Instant now);
  // The page acknowledged the button's press: delivers its withheld release
  // ("ack"), or restarts the timer when the 24 ms rule still holds it.
  Outcome acknowledge_press(int button, Instant now);
  // A release timer fired; a stale token delivers nothing.
  Outcome release_timeout_fired(uint64_t token);
  void set_page_acknowledges(bool acknowledges) { page_acknowledges_ = acknowledges; }
  bool page_acknowledges() const { return page_acknowledges_; }
  // Forgets every press; answers the buttons whose withheld releases are
  // dropped undelivered.
  std::vector<int> drop_held_releases();
  // Whether a release of the button is withheld.
  bool holds(int button) const { return held_[Index(button)].has_value(); }

 private:
  struct ButtonPress {
    std::optional<uint64_t> timer;
    std::optional<Instant> pressed_at;
    bool acknowledged = false;
    bool prior_unacknowledged = false;
  };

  static size_t Index(int button) { return button == kRightButton ? 1 : 0; }
  uint64_t NextToken();
  // Takes the button's withheld release for delivery when it carries token
  // (any token when none is given).
  void TakeHeld(int button, std::optional<uint64_t> token, ReleaseReason reason, Outcome& out);

  ButtonPress press_[2];
  // The token each withheld release is held under.
  std::optional<uint64_t> held_[2];
  uint64_t next_token_ = 0;
  bool page_acknowledges_ = false;
};

// A timestamp in seconds as whole milliseconds, halves away from zero;
// 0 for a negative or non-finite value, saturated at the largest value.
uint64_t pointer_timestamp_ms(double seconds);

}  // namespace brindlex::shell
