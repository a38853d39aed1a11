/*
 * Checks the classification of transport reports, the extraction of transaction identifiers and
 * the emergency line, using plain strings and no peer. The first two run through tables whose rows
 * carry a name, which is printed when an expectation fails. Many rows differ from a neighbour in
 * one input, so a failure points to the rule that changed.
 */
#include "core/peer/peer_diagnostics.h"

#include <gtest/gtest.h>

namespace brindlex::peer {
namespace {

// Each row gives the four inputs and the expected level and reason; the error code follows from
// these and has no column.
TEST(PeerDiagnosticsTest, ClassifiesHarmlessReports) {
  struct Case {
    const char* name;
    const char* scope;
    const char* level;
    const char* summary;
    bool cleanup;
    const char* want_level;
    const char* want_reason;
  };
  constexpr const char* kBenign = "benign_transport_diagnostic";
  constexpr const char* kCleanup = "cleanup_transport_diagnostic";
  constexpr const char* kOther = "native_transport_diagnostic";
  // The pairs mark the limits of the rules. A closed connection is benign at "warn" but not at
  // "error", and the mux text is benign for a first byte of 22 but not 23. A failed refresh is
  // benign from turnc but not from ice. The success response ending in a bare "0x" shows that
  // classification does not need a valid identifier.
  const Case cases[] = {
      {"closed connection, warn", "ice", "warn", "read udp: use of closed network connection", false, "debug", kBenign},
      {"closed connection, error", "ice", "error", "read udp: use of closed network connection", false, "error",
       kOther},
      {"unknown transaction", "ice", "warn", "Discard message from ([network-address]), unknown TransactionID [redacted]",
       false, "debug", kBenign},
      {"unknown success response", "ice", "warn", "Discard success response from (x), unknown TransactionID 0x", false,
       "debug", kBenign},
      {"mux queue", "mux", "warn", "mux: no endpoint for packet starting with 22, adding to queue", false, "debug",
       kBenign},
      {"mux queue for another first byte", "mux", "warn", "mux: no endpoint for packet starting with 23, adding to queue",
       false, "warn", kOther},
      {"any warn while closing", "dtls", "warn", "handshake stalled", true, "debug", kCleanup},
      {"an error while closing stays", "dtls", "error", "handshake stalled", true, "error", kOther},
      {"TURN refresh error from turnc", "turnc", "error", "Failed to refresh allocation: timeout", false, "debug",
       kBenign},
      {"TURN refresh text from another scope", "ice", "error", "Failed to refresh allocation: timeout", false, "error",
       kOther},
      {"TURN permission refresh", "turnc", "warn", "Fail to refresh permissions: 403", false, "debug", kBenign},
      {"plain warning", "sctp", "warn", "association aborted", false, "warn", kOther},
      {"service address slot", "", "warn", "native service address slot 3 is withdrawn", false, "debug", kBenign},
  };
  for (const Case& c : cases) {
    const DiagnosticClass got = classifyTransportDiagnostic(c.scope, c.level, c.summary, c.cleanup);
    EXPECT_EQ(got.level, c.want_level) << c.name;
    EXPECT_EQ(got.reason, c.want_reason) << c.name;
    // A benign report must have no error code and every other report must have one.
    EXPECT_EQ(got.error_code, got.benign() ? "" : "desktop_native_transport_diagnostic") << c.name;
  }
}

TEST(PeerDiagnosticsTest, FindsUnknownTransactionIdentifiers) {
  struct Case {
    const char* name;
    const char* scope;
    const char* text;
    std::optional<std::string> want;
  };
  // The first row turns 0A0B0C into 0a0b0c. Eleven bytes give 22 digits and fail the length check.
  // The row ending in "zz" has 24 characters, so it passes that check and fails at the first z.
  // The last row has a valid identifier but neither of the accepted prefixes.
  const Case cases[] = {
      {"message", "ice", "Discard message from (udp4 host 10.0.0.1:5000), unknown TransactionID 0x0102030405060708090A0B0C",
       "0x0102030405060708090a0b0c"},
      {"success response", "ice",
       "Discard success response from (10.0.0.1:5000), unknown TransactionID 0xa1a2a3a4a5a6a7a8a9aaabac",
       "0xa1a2a3a4a5a6a7a8a9aaabac"},
      {"another scope", "turnc", "Discard message from (x), unknown TransactionID 0x0102030405060708090a0b0c",
       std::nullopt},
      {"eleven bytes", "ice", "Discard message from (x), unknown TransactionID 0x0102030405060708090a0b", std::nullopt},
      {"not hexadecimal", "ice", "Discard message from (x), unknown TransactionID 0x0102030405060708090a0bzz",
       std::nullopt},
      {"other text", "ice", "unknown TransactionID 0x0102030405060708090a0b0c", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(unknownTransactionID(c.scope, c.text), c.want) << c.name;
}

// The quotes in the summary must be escaped and the line must end with a line feed, so that it
// stays one JSON record.
TEST(PeerDiagnosticsTest, EmergencyLineKeepsItsKeyOrder) {
  EXPECT_EQ(emergencyDiagnosticLine("a \"b\""),
            "{\"error_code\":\"desktop_native_transport_diagnostic\",\"error_summary\":\"a \\\"b\\\"\"}\n");
}

}  // namespace
}  // namespace brindlex::peer
