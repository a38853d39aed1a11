/*
 * Carries out the bridge's log commands and turns host events into structured log records.
 * Commands copy the log owner, trace and document epoch out of the host under its mutex and then
 * call the owner without that lock; StartLogging instead holds the mutex throughout, because it
 * installs the owner the others find. Records built here are lists of members, sorted and encoded
 * just before they are offered. An emergency record that finds no open log owner goes to one
 * process-wide sink on standard error, which is created at most once and stays closed after a
 * flush.
 */
#include "core/bridge/log_operations.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <vector>

#include "core/base/strings.h"
#include "core/base/time.h"
#include "core/bridge/bridge_errors.h"
#include "core/bridge/host_state.h"
#include "core/ids/ids.h"
#include "core/ids/trace.h"
#include "core/redaction/core_summary.h"

namespace brindlex::bridge {

namespace {

using desktopclient::LogOwner;
using desktopclient::LogStats;

// Both limits are inclusive: 32 records or 262144 bytes of record text pass, 33 records or one
// more byte refuse the whole batch.
constexpr size_t kMaxBatchRecords = 32;
constexpr size_t kMaxBatchBytes = 262144;
// Also inclusive, so a budget of 4500 is taken and 4501 is refused.
constexpr uint64_t kMaxEmergencyDrainBudgetMs = 4500;
constexpr int64_t kDefaultEmergencyDrainBudgetMs = 1000;

struct lifecycleAction {
  std::string_view action;
  std::string_view operation;
  std::string_view phase;
};

// nativeLifecycleRecord refuses an action that has no row here. Two actions may share an
// operation: both quit requests are logged as "client_quit", so the log does not tell them apart.
// The phase applies to success alone; a failure replaces it with "failed".
constexpr std::array<lifecycleAction, 7> kLifecycleActions = {{
    {"started", "started", "started"},
    {"window_hidden", "window_hidden", "applied"},
    {"window_restored", "window_restored", "applied"},
    {"quit_requested", "client_quit", "requested"},
    {"native_quit_requested", "client_quit", "requested"},
    {"native_resources_stopped", "native_resources_stopped", "completed"},
    {"native_network_preparation", "native_network_preparation", "completed"},
}};

// One member of a record the core builds: a text, or a list of texts.
struct member {
  std::string key;
  std::string text;
  // Borrowed, not owned: the vector must live until EncodeSorted has returned. When set, it is
  // written in place of text, even if the list is empty.
  const std::vector<std::string>* list = nullptr;
};

// The record as compact JSON with its member names in ascending order, as
// admission encodes records.
Result<std::string> EncodeSorted(std::vector<member> members) {
  // The sort is not stable, so the keys must be distinct for the output order to be fixed. Callers
  // can therefore append members in whatever order suits them.
  std::sort(members.begin(), members.end(), [](const member& a, const member& b) { return a.key < b.key; });
  json::Writer w(json::WriteOptions{.escape_html = true});
  w.BeginObject();
  for (const member& m : members) {
    w.Key(m.key);
    if (m.list != nullptr) {
      w.BeginArray();
      for (const std::string& item : *m.list) w.String(item);
      w.EndArray();
    } else {
      w.String(m.text);
    }
  }
  w.EndObject();
  // The writer keeps its failure until here, so the single check covers the keys and values
  // written above.
  if (Error err = w.error()) return Fail(err);
  return w.Take();
}

std::string Now() { return FormatRFC3339Nano(NowUTC()); }

// The ten members that records built here share. Callers append the rest, such as "operation" and
// "trace_id", and must not add one of these keys again, since EncodeSorted does not remove
// duplicates.
std::vector<member> InternalMembers(std::string level, std::string message, std::string event, std::string phase,
                                    std::string outcome, std::string event_id) {
  return {{"time", Now()},
          {"level", std::move(level)},
          {"message", std::move(message)},
          {"component", "desktop"},
          {"event", std::move(event)},
          {"phase", std::move(phase)},
          {"outcome", std::move(outcome)},
          {"event_id", std::move(event_id)},
          {"direction", "internal"},
          {"transport", "local"}};
}

Result<std::string> unknownKeysRecord(const std::string& trace, const std::vector<std::string>& keys) {
  Result<std::string> event_id = ids::New("log");
  if (!event_id) return Fail(event_id.error());
  std::vector<member> members = InternalMembers(
      "warn", "Desktop configuration contains unknown keys that were ignored for cross-version compatibility",
      "application.config.unknown_keys", "applied", "success", std::move(*event_id));
  members.push_back({"trace_id", trace});
  members.push_back({"operation", "load_config"});
  // Points at the caller's vector, which stays valid because the record is encoded before this
  // function returns.
  members.push_back({"unknown_keys", {}, &keys});
  return EncodeSorted(std::move(members));
}

// The record's component: its last member named "component" in any letter
// case, as a text.
Result<std::string> SourceComponent(std::string_view record) {
  Result<json::Document> doc = json::Document::Parse(record);
  if (!doc) return Fail(doc.error());
  const json::Value& root = doc->root();
  if (root.kind() != json::Kind::kObject) {
    // The reader supplies the error for a value that is not an object. Should it report none, the
    // empty component is returned, which matches neither "h5" nor "desktop".
    if (Error err = json::ObjectReader(root, "record").Finish()) return Fail(err);
    return std::string();
  }
  const json::Value* component = nullptr;
  for (const json::Member& m : root.members()) {
    // No break, so a later member wins: {"component":"h5","Component":"desktop"} yields "desktop".
    // Stopping at the first match would let a record pass the source check under a different name
    // than its last one.
    if (AsciiLower(m.name) == "component") component = &m.value;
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
  // The cheap limits come first, so an oversized batch is refused before any record is parsed.
  if (records.size() > kMaxBatchRecords) return NewError("Desktop log batch exceeds record limit");
  size_t bytes = 0;
  for (const json::RawMessage& record : records) bytes += record.text.size();
  if (bytes > kMaxBatchBytes) return NewError("Desktop log batch exceeds byte limit");
  for (const json::RawMessage& record : records) {
    Result<std::string> source = SourceComponent(record.text);
    if (!source) return Wrap("decode Desktop source identity", source.error());
    // A record without a component yields the empty text and is refused here too.
    if (*source != component) return NewError(std::string(message));
  }
  return {};
}

// Writes the statistics beside the error, so the caller gets the counts even when the operation
// failed.
Outcome StatsOutcome(const LogStats& stats, Error err = {}) {
  return WithResult([&](json::Writer& w) { desktopclient::WriteJson(w, stats); }, std::move(err));
}

// Offers the records one by one and goes on after a refusal, so admission has one entry per record
// in the order of the batch. Two records of which the second is refused give
// ["accepted","rejected"] together with the second one's error. The statistics are read after the
// last offer and so include this batch.
Outcome admitLogBatch(LogOwner& owner, const std::vector<json::RawMessage>& records, bool emergency) {
  std::vector<std::string_view> admission;
  std::vector<Error> failures;
  admission.reserve(records.size());
  for (const json::RawMessage& record : records) {
    desktopclient::Admission a = owner.Offer(record.text, emergency);
    admission.push_back(a.result);
    failures.push_back(a.error);
  }
  const LogStats stats = owner.Stats();
  return WithResult(
      [&](json::Writer& w) {
        w.BeginObject().Key("admission").BeginArray();
        for (std::string_view text : admission) w.String(text);
        w.EndArray().Key("stats");
        desktopclient::WriteJson(w, stats);
        w.EndObject();
      },
      Join(failures));
}

// A copy of the host fields that log commands need. The shared pointer keeps the owner alive after
// the lock is released, but the host may stop or change document meanwhile.
struct logView {
  std::shared_ptr<LogOwner> logs;
  std::string trace;
  uint64_t document = 0;
  bool stopped = false;
};

// Takes h.mu, which is not recursive, so neither this nor a function that calls it may run while
// the caller holds that mutex.
logView ReadLogView() {
  hostState& h = Host();
  std::lock_guard<std::mutex> lock(h.mu);
  return {h.logs, h.logTrace, h.document, h.stopped};
}

// The batch is checked before the host, so a malformed batch gets its own error even when the host
// has stopped, while an empty batch passes the checks and reports the host's state.
Outcome LogBatch(const Command& cmd, std::string_view component, std::string_view message, bool check_document) {
  if (Error err = validateLogBatch(cmd.records, component, message)) return Failed(err);
  logView view = ReadLogView();
  if (!view.logs || view.stopped) return Failed(ErrHostStopped());
  if (check_document && cmd.document_epoch != view.document) return Failed(ErrDocumentSuperseded());
  return admitLogBatch(*view.logs, cmd.records, cmd.emergency);
}

// The fallback sink, or the failure of its one attempted creation.
struct fallback {
  std::mutex mu;  // guards the fields below and nothing else
  bool made = false;
  std::shared_ptr<desktopclient::EmergencySink> sink;
  Error failure;
};

// Allocated once and never deleted, so the sink stays usable by threads that still run while
// static objects are destroyed at exit.
fallback& Fallback() {
  static fallback* const f = new fallback();
  return *f;
}

void enqueueNativeEmergency(const std::string& record) {
  Result<std::shared_ptr<desktopclient::EmergencySink>> sink = fallbackSink();
  // With no sink there is nowhere left to write, so the record is dropped.
  if (!sink) return;
  // A refusal is counted by the sink.
  [[maybe_unused]] Error refused = (*sink)->Offer(record + "\n");
}

}  // namespace

// The lock is held across the creation, so concurrent first callers get the same sink. made is set
// before the attempt, which makes a failure permanent: later callers receive the stored error.
Result<std::shared_ptr<desktopclient::EmergencySink>> fallbackSink() {
  fallback& f = Fallback();
  std::lock_guard<std::mutex> lock(f.mu);
  if (!f.made) {
    f.made = true;
    Result<std::shared_ptr<desktopclient::EmergencySink>> sink = desktopclient::NewOwnedEmergencySink(STDERR_FILENO);
    if (sink) {
      f.sink = std::move(*sink);
    } else {
      f.failure = sink.error();
    }
  }
  if (!f.sink) return Fail(f.failure);
  return f.sink;
}

// Finds the action's row first, so an unknown action uses up no event id. "quit_requested" without
// a failure gives level info, operation "client_quit" and phase "requested"; with a failure it
// gives level error, phase "failed" and error_code "client_quit_failed".
Result<std::string> nativeLifecycleRecord(std::string_view trace, std::string_view action, const Error& failure) {
  auto found = std::find_if(kLifecycleActions.begin(), kLifecycleActions.end(),
                            [&](const lifecycleAction& a) { return a.action == action; });
  if (found == kLifecycleActions.end()) return Fail(NewError("unsupported Desktop native lifecycle log action"));
  Result<std::string> event_id = ids::New("log");
  if (!event_id) return Fail(event_id.error());
  const bool failed = static_cast<bool>(failure);
  std::vector<member> members =
      InternalMembers(failed ? "error" : "info", "Desktop native lifecycle observed", "application.lifecycle",
                      failed ? "failed" : std::string(found->phase), failed ? "failure" : "success",
                      std::move(*event_id));
  members.push_back({"trace_id", std::string(trace)});
  members.push_back({"operation", std::string(found->operation)});
  if (failed) {
    const std::string code = std::string(found->operation) + "_failed";
    members.push_back({"error_code", code});
    members.push_back({"reason", code});
    members.push_back({"error_summary", desktopclient::ErrorSummary(failure)});
  }
  return EncodeSorted(std::move(members));
}

// Needs a host that is initialized, not stopped and has no log owner yet. The host's mutex is held
// to the end, so commands that read the host see either no owner or one whose start has been
// decided.
Outcome StartLogging(const Command& /*cmd*/) {
  hostState& h = Host();
  std::lock_guard<std::mutex> lock(h.mu);
  if (h.stopped || !h.http || h.logs) return Failed(NewError("Desktop log owner cannot start in current lifecycle"));
  // Trace and owner are both made before the host is changed, so a failure of either leaves h.logs
  // unset and the command can be repeated.
  Result<std::string> trace = observability::NewRootTraceID("desktop");
  if (!trace) return Failed(trace.error());
  Result<std::shared_ptr<LogOwner>> owner = LogOwner::New(h.config.log);
  if (!owner) return Failed(owner.error());

  h.logs = *owner;
  h.logTrace = *trace;
  // Published separately, so that ReportPreparationDiagnostic can find the owner and trace from
  // another thread without taking h.mu.
  PreparationLogTarget().store(std::make_shared<const preparationLogTarget>(preparationLogTarget{h.logs, h.logTrace}));
  // The peer owner built by "initialize" held no log owner; it is dropped
  // unclosed, as it has no peers before the first document.
  h.peers = NewDocumentPeerOwnerLocked(h);

  Error first_failure;
  Result<std::string> started = nativeLifecycleRecord(h.logTrace, "started", Error());
  if (!started) {
    first_failure = started.error();
  } else {
    first_failure = h.logs->Offer(*started, false).error;
  }
  if (first_failure) {
    // The owner is closed but stays in h.logs, so a second "start_logging" is refused after this
    // failure.
    auto [ignored, close_failure] = h.logs->Close(std::nullopt);
    return Failed(Join({first_failure, close_failure}));
  }
  if (!h.config.unknown_keys.empty()) {
    if (Result<std::string> record = unknownKeysRecord(h.logTrace, h.config.unknown_keys)) {
      // Best effort: neither an encoding failure nor a refusal of this warning fails the start.
      [[maybe_unused]] desktopclient::Admission ignored = h.logs->Offer(*record, false);
    }
  }
  return StatsOutcome(h.logs->Stats());
}

// Records from the page must carry the current document epoch, so that a replaced document cannot
// go on logging.
Outcome LogRecords(const Command& cmd) {
  return LogBatch(cmd, "h5", "Desktop frontend log source must be h5", true);
}

// The epoch is not compared here, because native records do not belong to a document.
Outcome NativeLogRecords(const Command& cmd) {
  return LogBatch(cmd, "desktop", "Desktop native log source must be desktop", false);
}

// Does not look at view.stopped: after a shutdown the closed owner answers for itself, and the
// reply carries its "rejected" admission.
Outcome NativeLog(const Command& cmd) {
  logView view = ReadLogView();
  if (!view.logs) return Failed(NewError("Desktop log owner is unavailable"));
  Result<std::string> record = nativeLifecycleRecord(view.trace, cmd.text, Error());
  if (!record) return Failed(record.error());
  desktopclient::Admission a = view.logs->Offer(*record, false);
  return WithResult([&](json::Writer& w) { w.BeginObject().Key("admission").String(a.result).EndObject(); },
                    a.error);
}

Outcome FrontendLogStatus(const Command& cmd) {
  logView view = ReadLogView();
  if (!view.logs || view.stopped) return Failed(ErrHostStopped());
  if (cmd.document_epoch != view.document) return Failed(ErrDocumentSuperseded());
  // An empty summary stays empty instead of becoming an error made of no text, so SealFrontend can
  // tell that no evidence was given.
  const std::string summary =
      cmd.source_error_summary.empty() ? std::string() : desktopclient::ErrorSummary(NewError(cmd.source_error_summary));
  auto [stats, err] = view.logs->SealFrontend(cmd.document_epoch, cmd.frontend, summary);
  return StatsOutcome(stats, err);
}

Outcome FlushNativeEmergency(const Command& cmd) {
  const int64_t budget_ms = cmd.shutdown_budget_ms.value_or(kDefaultEmergencyDrainBudgetMs);
  // The cast rejects negative budgets with the same comparison: -1 becomes 18446744073709551615,
  // far above 4500. Zero is valid and gives a deadline of now.
  if (static_cast<uint64_t>(budget_ms) > kMaxEmergencyDrainBudgetMs) {
    return Failed(NewError("invalid native emergency drain budget"));
  }
  std::shared_ptr<desktopclient::EmergencySink> sink;
  Error creation_failure;
  {
    // Reads the fields directly, since calling fallbackSink would create a sink merely to close
    // it. The lock ends before the close, which may wait for the whole budget and would otherwise
    // hold up threads that have a record to write.
    fallback& f = Fallback();
    std::lock_guard<std::mutex> lock(f.mu);
    sink = f.sink;
    creation_failure = f.failure;
  }
  // No sink exists, so nothing is pending and the answer is zero counts and closed. If creation
  // was never tried the error is empty, and a later emergency record can still create the sink.
  if (!sink) {
    return WithResult(
        [](json::Writer& w) {
          w.BeginObject().Key("accepted").Uint(0).Key("closed").Bool(true).Key("written").Uint(0).EndObject();
        },
        creation_failure);
  }
  auto [stats, err] = sink->Close(std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms));
  return WithResult([&](json::Writer& w) { desktopclient::WriteJson(w, stats); }, err);
}

// Tries the open log owner first and the fallback sink otherwise. Must be called without h.mu,
// which ReadLogView takes.
std::string NativeEmergencyRecord(std::string_view text) {
  logView view = ReadLogView();
  // A failed id does not end the call: the record is built with an empty event_id and an
  // identity_error_summary, and then skips the log owner for the fallback sink.
  Result<std::string> event_id = ids::New("log");
  std::vector<member> members =
      InternalMembers("error", "Desktop native operation failed", "application.diagnostic", "failed", "failure",
                      event_id ? *event_id : std::string());
  members.push_back({"operation", "native_emergency_diagnostic"});
  members.push_back({"error_code", "desktop_native_emergency_failed"});
  members.push_back({"reason", "emergency_diagnostic_failed"});
  members.push_back({"error_summary", desktopclient::ErrorSummary(NewError(std::string(text)))});
  if (!view.trace.empty()) members.push_back({"trace_id", view.trace});
  if (!event_id) members.push_back({"identity_error_summary", desktopclient::ErrorSummary(event_id.error())});
  Result<std::string> record = EncodeSorted(std::move(members));
  if (!record) {
    if (Result<std::shared_ptr<desktopclient::EmergencySink>> sink = fallbackSink()) {
      (*sink)->RecordFailure(Join({record.error(), NewError(std::string(text))}));
    }
    return {};
  }
  if (view.logs && event_id && !view.logs->Stats().closed) {
    desktopclient::Admission a = view.logs->Offer(*record, false);
    if (a.error) view.logs->RecordDiagnosticFailure(a.error);
    // This admission means the owner has already sent the record to standard error, so offering
    // the line again would print it twice.
    if (a.result != desktopclient::kAdmissionEmergencyAccepted) {
      // Standard error sees every emergency record, also one the files took.
      [[maybe_unused]] Error refused = view.logs->OfferEmergencyLine(*record + "\n");
    }
    return {};
  }
  enqueueNativeEmergency(*record);
  return {};
}

// Unlike NativeEmergencyRecord, drops the diagnostic when no open owner, event id or encoded
// record is available, and does not turn to the fallback sink.
void RecordNativeDiagnostic(std::string_view level, std::string_view event, std::string_view operation,
                            std::string_view error_code, std::string_view reason, std::string_view message) {
  logView view = ReadLogView();
  if (!view.logs || view.logs->Stats().closed) return;
  Result<std::string> event_id = ids::New("log");
  if (!event_id) return;
  std::vector<member> members = InternalMembers(std::string(level), std::string(message), std::string(event),
                                                "failed", "failure", std::move(*event_id));
  members.push_back({"operation", std::string(operation)});
  members.push_back({"error_code", std::string(error_code)});
  members.push_back({"reason", std::string(reason)});
  members.push_back({"error_summary", desktopclient::ErrorSummary(NewError(std::string(message)))});
  if (!view.trace.empty()) members.push_back({"trace_id", view.trace});
  Result<std::string> record = EncodeSorted(std::move(members));
  if (!record) return;
  view.logs->RecordDiagnosticFailure(view.logs->Offer(*record, false).error);
}

// Before StartLogging has published a target the report is dropped. An empty failure produces a
// success record with phase "completed". The caller must not hold h.mu: the usual path does not
// need it, but the emergency path below locks it.
void ReportPreparationDiagnostic(const Error& failure) {
  std::shared_ptr<const preparationLogTarget> target = PreparationLogTarget().load();
  if (!target) return;
  Result<std::string> record = nativeLifecycleRecord(target->trace, "native_network_preparation", failure);
  Error err = record ? target->logs->Offer(*record, false).error : record.error();
  if (err) NativeEmergencyRecord("native network preparation diagnostic unavailable");
}

}  // namespace brindlex::bridge
