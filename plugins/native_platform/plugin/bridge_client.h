// The plugin's door into the native core: `call` sends one bridge command and
// turns the reply into a result or an error object, counting each call by
// its operation; `emergency` hands a line with nowhere else to go to the
// core's emergency record.
//
// The core's three C functions sit behind CoreEntryPoints so tests can stand
// a double in for the linked library.
#pragma once

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace brindlex::native_platform {

// DesktopCall, DesktopFree and DesktopEmergencyRecord.
class CoreEntryPoints {
 public:
  virtual ~CoreEntryPoints() = default;
  virtual char* Call(const char* command) = 0;
  virtual void Free(char* text) = 0;
  virtual char* EmergencyRecord(const char* text) = 0;
};

// The entry points of the linked libbrindlex_core.
std::shared_ptr<CoreEntryPoints> LinkedCore();

// The outcome of one bridge command: the reply's `result` as JSON text
// ("null" when the reply has none), or an error object as JSON text (the
// whole reply when it carries `error_code`).
using BridgeOutcome = std::expected<std::string, std::string>;

// What each call is counted under, in the snapshot's order.
enum class CallClass { kP2PPoll, kP2PSend, kP2POther, kHttpPoll, kHttpOther, kLogRecords, kOther };
inline constexpr size_t kCallClasses = 7;

// The class of a command, by its `operation`: exact names before the
// "p2p_" and "http_" prefixes; everything else, a command that is not an
// object or has no text `operation` included, is kOther.
CallClass classify_command(std::string_view command_json);

class BridgeClient {
 public:
  // stderr_fd is where `emergency` writes what the core hands back and the
  // lines it must write itself.
  explicit BridgeClient(std::shared_ptr<CoreEntryPoints> core, int stderr_fd = STDERR_FILENO);

  // Sends command_json (one JSON value, normally an object with `operation`)
  // through DesktopCall on the calling thread and blocks until the core
  // answers. Any thread, any number at once; no lock is held meanwhile.
  BridgeOutcome call(std::string_view command_json);

  // {"p2p_poll":n,"p2p_send":n,"p2p_other":n,"http_poll":n,"http_other":n,
  //  "log_records":n,"other":n}: the calls since the previous snapshot, each
  // counter read and reset in one exchange.
  std::string take_bridge_call_snapshot();

  // Hands text (NUL bytes become spaces) to DesktopEmergencyRecord and writes
  // any non-empty answer to standard error. Once an "emergency_flush" has
  // sealed the core's emergency output, the line's redacted summary goes to
  // standard error from here too, so failures reported during exit are not
  // lost. Never fails.
  void emergency(std::string_view text);

 private:
  void note_emergency_flush(const BridgeOutcome& outcome, std::string_view reply);
  void write_line(std::string_view line) const;

  std::shared_ptr<CoreEntryPoints> core_;
  int stderr_fd_;
  std::array<std::atomic<uint64_t>, kCallClasses> counters_{};
  std::atomic<bool> emergency_output_sealed_{false};
};

// The process-wide client on the linked core; never destroyed.
BridgeClient& Bridge();

}  // namespace brindlex::native_platform
