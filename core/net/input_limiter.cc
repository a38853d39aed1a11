/*
 * Decides which log lines may pass and counts those held back; oversized datagrams are counted
 * whether or not their line passes. Allow decides under one lock, so the window, the kinds and
 * both counters change together.
 */
#include "core/net/input_limiter.h"

namespace brindlex::net {

bool InputLogLimiter::Allow(std::string_view kind, uint64_t* suppressed) {
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mu_);
  if (passed_in_window_ > 0 && now - window_start_ >= period_) passed_in_window_ = 0;
  auto last = kinds_.find(kind);
  // A kind waits a full period from its own last pass, even across windows: with a one-second
  // period, a kind that passed 0.9 s into a window waits until 1.9 s.
  const bool kind_waits = last != kinds_.end() && now - last->second < period_;
  if (passed_in_window_ >= lines_ || kind_waits) {
    ++held_since_passed_;
    ++held_total_;
    return false;
  }
  // The window opens with its first passing line, not at fixed ticks.
  if (passed_in_window_ == 0) window_start_ = now;
  ++passed_in_window_;
  kinds_[kind] = now;
  if (suppressed) *suppressed = held_since_passed_;
  held_since_passed_ = 0;
  return true;
}

uint64_t InputLogLimiter::suppressed() const {
  std::lock_guard lock(mu_);
  return held_total_;
}

std::string InputLogLimiter::WithSuppressed(std::string text, uint64_t held) {
  if (held == 0) return text;
  return fmt::format("{} ({} lines suppressed)", text, held);
}

void OversizedDatagrams::Drop(LeveledLogger* log, std::string_view where, size_t limit) {
  const uint64_t n = count_.fetch_add(1) + 1;
  lines_.Warnf(log, "Dropped a datagram longer than {} bytes on {} ({} so far)", limit, where, n);
}

}  // namespace brindlex::net
