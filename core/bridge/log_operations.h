// The bridge's log operations and the services the rest of the bridge uses
// to reach the log pipeline.
//
// The host has no log owner yet: every operation answers the way it does
// before a log owner exists, and emergency lines go straight to standard
// error, which is where records go while no log owner can take them.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/bridge/command.h"
#include "core/bridge/outcome.h"

namespace brindlex::bridge {

// "start_logging", "log_records", "native_log_records", "native_log",
// "frontend_log_status" and "emergency_flush".
Outcome StartLogging(const Command& cmd);
Outcome LogRecords(const Command& cmd);
Outcome NativeLogRecords(const Command& cmd);
Outcome NativeLog(const Command& cmd);
Outcome FrontendLogStatus(const Command& cmd);
Outcome FlushNativeEmergency(const Command& cmd);

// The body of DesktopEmergencyRecord: writes the host's text, redacted, as
// one line on standard error. Answers the empty text.
std::string NativeEmergencyRecord(std::string_view text);

// The preparation owner's diagnostic callback. Diagnostics reach the logs
// only through a published log target, and there is none without a log
// owner.
void ReportPreparationDiagnostic(const Error& failure);

}  // namespace brindlex::bridge
