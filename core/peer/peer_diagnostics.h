// How a peer judges and words the reports of its transport: which warnings
// of the WebRTC stack are harmless, how a log record of a peer looks, and
// the stack's unknown-transaction warnings, whose identifiers stay private.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace brindlex::peer {

// A peer diagnostic after classification: the level it is logged at, why,
// and the error code its record carries (empty for none).
struct DiagnosticClass {
  std::string level;  // "debug" for harmless reports, else the level given
  std::string reason;
  std::string error_code;
  bool benign() const { return level == "debug"; }
};

// Classifies a diagnostic of scope at level ("warn" or "error") from its
// redacted summary; cleanup says the peer is closing.
DiagnosticClass classifyTransportDiagnostic(std::string_view scope, std::string_view level, std::string_view summary,
                                            bool cleanup);

// For the ICE agent's "Discard success response from (...), unknown
// TransactionID 0x..." and "Discard message from (...) ..." warnings: the
// transaction identifier as "0x" and 24 lower-case hexadecimal digits; none
// for every other text or scope.
std::optional<std::string> unknownTransactionID(std::string_view scope, std::string_view text);

// The standard-error line of a diagnostic that could be neither queued nor
// logged: {"error_code":"desktop_native_transport_diagnostic","error_summary":...}
// and a line feed.
std::string emergencyDiagnosticLine(std::string_view summary);

// Writes line to descriptor 2 completely; the failure of the write.
Error writeStandardError(std::string_view line);

}  // namespace brindlex::peer
