/*
 * Decides how serious a transport report is, extracts the transaction identifier from certain ICE
 * warnings, and provides the last-resort output for diagnostics. Classification matches fixed
 * pieces of text against scope, level and summary, so it depends on the exact wording of the
 * reports. The functions share no mutable state and can be called in any order; the emergency line
 * is built by one function and written by another.
 */
#include "core/peer/peer_diagnostics.h"

#include <errno.h>
#include <unistd.h>

#include <array>
#include <span>
#include <cctype>

#include "core/base/json.h"

namespace brindlex::peer {

namespace {

// Matched only for the scope "turnc", but at every level.
constexpr std::array<std::string_view, 5> kHarmlessRefreshTexts = {
    "Fail to refresh permissions:", "Failed to refresh permissions:", "Fail to refresh allocation:",
    "Failed to refresh allocation:", "Refresh allocation:",
};

// Matched anywhere in the summary and for any scope, but only at level "warn".
constexpr std::array<std::string_view, 9> kHarmlessWarnTexts = {
    "Failed to ping without candidate pairs",
    "mux: no endpoint for packet starting with 22, adding to queue",
    "Discard success response from (",
    "Discard message from (",
    "failed to parse mDNS packet",
    "use of closed network connection",
    "stream is already closed",
    "p2p service address lifetime or count is invalid",
    "native service address slot ",
};

bool ContainsAny(std::string_view text, std::span<const std::string_view> needles) {
  for (std::string_view needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

DiagnosticClass classifyTransportDiagnostic(std::string_view scope, std::string_view level, std::string_view summary,
                                            bool cleanup) {
  // A refresh failure from turnc is benign even at "error", whereas the other texts and a running
  // cleanup excuse warnings only.
  const bool refresh = scope == "turnc" && ContainsAny(summary, kHarmlessRefreshTexts);
  const bool benign = refresh || (level == "warn" && (cleanup || ContainsAny(summary, kHarmlessWarnTexts)));
  if (!benign) return {std::string(level), "native_transport_diagnostic", "desktop_native_transport_diagnostic"};
  // Cleanup decides the reason even when a known text matched as well.
  return {"debug", cleanup ? "cleanup_transport_diagnostic" : "benign_transport_diagnostic", ""};
}

std::optional<std::string> unknownTransactionID(std::string_view scope, std::string_view text) {
  if (scope != "ice") return std::nullopt;
  std::string_view rest;
  for (std::string_view prefix : {std::string_view("Discard success response from ("),
                                  std::string_view("Discard message from (")}) {
    if (text.starts_with(prefix)) rest = text.substr(prefix.size());
  }
  // Empty both when neither prefix matched and when nothing follows the prefix.
  if (rest.empty()) return std::nullopt;
  constexpr std::string_view kMarker = "), unknown TransactionID 0x";
  // The last marker counts, so whatever stands between the parentheses cannot end the search
  // early.
  const size_t marker = rest.rfind(kMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  const std::string_view hex = rest.substr(marker + kMarker.size());
  // A STUN transaction identifier is 12 bytes.
  if (hex.size() != 24) return std::nullopt;
  std::string id = "0x";
  for (char c : hex) {
    // The cast matters: passing a negative char to isxdigit is undefined behaviour.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return id;
}

std::string emergencyDiagnosticLine(std::string_view summary) {
  json::Writer w;
  w.BeginObject();
  w.Key("error_code").String("desktop_native_transport_diagnostic");
  w.Key("error_summary").String(summary);
  w.EndObject();
  return w.Take() + "\n";
}

// A write may take only part of the line, so the loop goes on with the rest; an interrupted write
// is repeated.
Error writeStandardError(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoFailure("write", errno, "standard error");
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace brindlex::peer
