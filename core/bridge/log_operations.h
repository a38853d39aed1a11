// The bridge's log operations and the services the rest of the bridge uses
// to reach the host's one log owner. Records that no open log owner can take
// go to the process-wide fallback emergency sink on standard error.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/bridge/command.h"
#include "core/bridge/outcome.h"
#include "core/logowner/emergency_sink.h"

namespace brindlex::bridge {

// "start_logging", "log_records", "native_log_records", "native_log",
// "frontend_log_status" and "emergency_flush".
Outcome StartLogging(const Command& cmd);
Outcome LogRecords(const Command& cmd);
Outcome NativeLogRecords(const Command& cmd);
Outcome NativeLog(const Command& cmd);
Outcome FrontendLogStatus(const Command& cmd);
Outcome FlushNativeEmergency(const Command& cmd);

// The body of DesktopEmergencyRecord: the host's text, redacted, as one
// emergency record on standard error, and in the log files too when the log
// owner takes it. Never fails towards the host; answers the empty text.
std::string NativeEmergencyRecord(std::string_view text);

// The lifecycle record of action ("started", "window_hidden", ...), with the
// failure members when failure is set; encoded with sorted member names.
// Fails with "unsupported Desktop native lifecycle log action".
Result<std::string> nativeLifecycleRecord(std::string_view trace, std::string_view action, const Error& failure);

// Writes one diagnostic record to the open log owner, if there is one;
// reports nothing.
void RecordNativeDiagnostic(std::string_view level, std::string_view event, std::string_view operation,
                            std::string_view error_code, std::string_view reason, std::string_view message);

// The preparation owner's diagnostic callback; runs on that owner's threads.
void ReportPreparationDiagnostic(const Error& failure);

// The process's fallback emergency sink, made on first use (never retried
// after its creation failed, never replaced).
Result<std::shared_ptr<desktopclient::EmergencySink>> fallbackSink();

}  // namespace brindlex::bridge
