// The one limit on log lines that input from outside the process causes:
// datagrams and checks from other hosts, candidates a remote peer signals,
// malformed packets. A flood of such input must not become a flood of lines,
// so each owner (an agent, a socket reader) keeps one limiter and writes
// those lines through it.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/net/logger.h"

namespace brindlex::net {

// In each period (a second unless said otherwise) at most `lines` lines pass,
// and at most one of each kind (the line's format text), so one flooding kind
// leaves room for the others. Lines held back are counted; the next line that
// passes ends with " (N lines suppressed)". Thread-safe.
class InputLogLimiter {
 public:
  static constexpr int kLinesPerSecond = 5;

  explicit InputLogLimiter(int lines = kLinesPerSecond,
                           std::chrono::steady_clock::duration period = std::chrono::seconds(1))
      : lines_(lines), period_(period) {}
  InputLogLimiter(const InputLogLimiter&) = delete;
  InputLogLimiter& operator=(const InputLogLimiter&) = delete;

  // Whether one more line of kind may be written now. kind must outlive the
  // limiter (a format literal). When it may, *suppressed (if given) receives
  // the lines held back since the last that passed.
  bool Allow(std::string_view kind, uint64_t* suppressed = nullptr);

  // Formats and writes only lines that pass and that log writes at level.
  template <typename... Args>
  void Logf(LeveledLogger* log, LogLevel level, fmt::format_string<Args...> f, Args&&... args) {
    if (!log || !log->Enabled(level)) return;
    uint64_t held = 0;
    const fmt::string_view kind = f;
    if (!Allow(std::string_view(kind.data(), kind.size()), &held)) return;
    log->Log(level, WithSuppressed(fmt::format(f, std::forward<Args>(args)...), held));
  }
  template <typename... Args>
  void Warnf(LeveledLogger* log, fmt::format_string<Args...> f, Args&&... args) {
    Logf(log, LogLevel::kWarn, f, std::forward<Args>(args)...);
  }

  // Every line held back so far.
  uint64_t suppressed() const;

  // text, followed by the count of held-back lines when there were any.
  static std::string WithSuppressed(std::string text, uint64_t held);

 private:
  using Clock = std::chrono::steady_clock;
  const int lines_;
  const Clock::duration period_;
  mutable std::mutex mu_;
  Clock::time_point window_start_{};                  // guarded by mu_
  int passed_in_window_ = 0;                          // guarded by mu_
  std::map<std::string_view, Clock::time_point> kinds_;  // last pass of each kind; guarded by mu_
  uint64_t held_since_passed_ = 0;                    // guarded by mu_
  uint64_t held_total_ = 0;                           // guarded by mu_
};

// Datagrams a reader dropped because they were longer than its buffer:
// counted, and written at most once a second. Anyone who knows a socket's
// address can send them, so they never end the reader. Thread-safe.
class OversizedDatagrams {
 public:
  // Counts one and logs "Dropped a datagram longer than <limit> bytes on
  // <where> (<n> so far)" at warning level.
  void Drop(LeveledLogger* log, std::string_view where, size_t limit);
  uint64_t count() const { return count_.load(); }

 private:
  std::atomic<uint64_t> count_{0};
  InputLogLimiter lines_{1};
};

}  // namespace brindlex::net
