// Outputs whose behaviour the log owner's tests control. Not a test file
// itself, so the test executable and the benchmarks may both use it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging/handler.h"
#include "core/logging/json_formatter.h"
#include "core/logowner/log_owner.h"

namespace brindlex::desktopclient::testing {

// Records every line; can be made to fail, or to block until released.
class ScriptedOutput : public logging::LogWriter {
 public:
  logging::WriteResult Write(std::string_view bytes) override {
    std::unique_lock<std::mutex> lock(mu);
    ++entered;
    changed.notify_all();
    changed.wait(lock, [&] { return !blocked; });
    if (fail) return {0, NewError("disk went away")};
    lines.emplace_back(bytes);
    return {bytes.size(), {}};
  }
  void Block() {
    std::lock_guard<std::mutex> lock(mu);
    blocked = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    blocked = false;
    changed.notify_all();
  }
  // Waits until n writes have begun.
  void AwaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait(lock, [&] { return entered >= n; });
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }

  std::mutex mu;
  std::condition_variable changed;
  bool blocked = false;
  bool fail = false;
  int entered = 0;
  std::vector<std::string> lines;
};

struct ScriptedOwner {
  std::shared_ptr<ScriptedOutput> file = std::make_shared<ScriptedOutput>();
  std::shared_ptr<ScriptedOutput> emergency = std::make_shared<ScriptedOutput>();
  std::shared_ptr<LogOwner> owner;

  explicit ScriptedOwner(logging::Level level = logging::kLevelDebug) {
    auto formatter = std::make_shared<const logging::JSONFormatter>(file, logging::FormatterOptions{.level = level});
    auto handler = std::make_shared<const logging::contractHandler>("desktop", formatter, nullptr);
    std::shared_ptr<ScriptedOutput> out = emergency;
    owner = LogOwner::FromParts(LogOwnerParts{
        .handler = handler,
        .closer = nullptr,
        .emergency_write = [out](std::string_view line) { return out->Write(line); },
        .emergency_closer = nullptr,
    });
  }
};

// A valid record of the given level; pad adds that many bytes of padding.
inline std::string Record(std::string_view level, size_t pad = 0, std::string_view message = "m") {
  return R"({"component":"desktop","direction":"internal","event":"application.lifecycle","event_id":"log_1",)"
         R"("level":")" + std::string(level) + R"(","message":")" + std::string(message) +
         R"(","outcome":"success","pad":")" + std::string(pad, 'x') +
         R"(","phase":"started","time":"2024-05-01T10:00:00Z","trace_id":"trace_t"})";
}

}  // namespace brindlex::desktopclient::testing
