#include "core/bridge/log_operations.h"

#include <unistd.h>

#include <vector>

#include "core/base/strings.h"
#include "core/bridge/bridge_errors.h"
#include "core/bridge/host_state.h"
#include "core/redaction/core_summary.h"

namespace brindlex::bridge {

namespace {

constexpr size_t kMaxBatchRecords = 32;
constexpr size_t kMaxBatchBytes = 262144;
constexpr uint64_t kMaxEmergencyDrainBudgetMs = 4500;
constexpr int64_t kDefaultEmergencyDrainBudgetMs = 1000;

// The record's component: its last member named "component" in any letter
// case, as a text.
Result<std::string> SourceComponent(std::string_view record) {
  Result<json::Document> doc = json::Document::Parse(record);
  if (!doc) return Fail(doc.error());
  const json::Value& root = doc->root();
  if (root.kind() != json::Kind::kObject) {
    if (Error err = json::ObjectReader(root, "record").Finish()) return Fail(err);
    return std::string();
  }
  const json::Value* component = nullptr;
  for (const json::Member& member : root.members()) {
    if (AsciiLower(member.name) == "component") component = &member.value;
  }
  std::string out;
  if (component != nullptr) {
    if (Error err = json::Decode(*component, out, "record.component")) return Fail(err);
  }
  return out;
}

// A batch that fails here admits none of its records.
Error validateLogBatch(const std::vector<json::RawMessage>& records, std::string_view component,
                       std::string_view message) {
  if (records.size() > kMaxBatchRecords) return NewError("Desktop log batch exceeds record limit");
  size_t bytes = 0;
  for (const json::RawMessage& record : records) bytes += record.text.size();
  if (bytes > kMaxBatchBytes) return NewError("Desktop log batch exceeds byte limit");
  for (const json::RawMessage& record : records) {
    Result<std::string> source = SourceComponent(record.text);
    if (!source) return Wrap("decode Desktop source identity", source.error());
    if (*source != component) return NewError(std::string(message));
  }
  return {};
}

}  // namespace

Outcome StartLogging(const Command& /*cmd*/) {
  hostState& h = Host();
  std::lock_guard<std::mutex> lock(h.mu);
  if (h.stopped || !h.http) return Failed(NewError("Desktop log owner cannot start in current lifecycle"));
  return Failed(NewError("Desktop log owner is unavailable"));
}

Outcome LogRecords(const Command& cmd) {
  if (Error err = validateLogBatch(cmd.records, "h5", "Desktop frontend log source must be h5")) return Failed(err);
  // Without a log owner a batch is refused as after a shutdown, whatever the
  // epoch.
  return Failed(ErrHostStopped());
}

Outcome NativeLogRecords(const Command& cmd) {
  if (Error err = validateLogBatch(cmd.records, "desktop", "Desktop native log source must be desktop")) {
    return Failed(err);
  }
  return Failed(ErrHostStopped());
}

Outcome NativeLog(const Command& /*cmd*/) { return Failed(NewError("Desktop log owner is unavailable")); }

Outcome FrontendLogStatus(const Command& /*cmd*/) { return Failed(ErrHostStopped()); }

Outcome FlushNativeEmergency(const Command& cmd) {
  int64_t budget_ms = cmd.shutdown_budget_ms.value_or(kDefaultEmergencyDrainBudgetMs);
  if (static_cast<uint64_t>(budget_ms) > kMaxEmergencyDrainBudgetMs) {
    return Failed(NewError("invalid native emergency drain budget"));
  }
  // Emergency lines are written at once, so no sink holds any to drain.
  return WithResult([](json::Writer& w) {
    w.BeginObject().Key("accepted").Uint(0).Key("closed").Bool(true).Key("written").Uint(0).EndObject();
  });
}

std::string NativeEmergencyRecord(std::string_view text) {
  std::string line = desktopclient::ErrorSummary(NewError(std::string(text)));
  if (!line.empty()) {
    line += '\n';
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  }
  return {};
}

void ReportPreparationDiagnostic(const Error& /*failure*/) {}

}  // namespace brindlex::bridge
