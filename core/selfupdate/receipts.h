// The small records by which a relaunched application, the update helper and
// the application that armed the helper tell each other how far they got:
// receipts in the transaction directory (whole files, replaced by a rename)
// and the exit receipt the armed application writes into the helper's pipe
// as its last act.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/selfupdate/update_records.h"

namespace brindlex::selfupdate {

// One receipt. The helper's own ("helper-ready.json") has an empty role, an
// empty build and no process id.
struct receipt {
  std::string id;  // the transaction id
  std::string role;
  Build build;
  int64_t pid = 0;  // left out when 0
  bool success = false;
  std::string error_summary;  // left out when empty
};

Error DecodeJson(const json::Value& v, receipt& out);
void WriteJson(json::Writer& w, const receipt& r);

inline constexpr std::string_view kHelperReadyReceipt = "helper-ready.json";
inline constexpr std::string_view kRoleNew = "new";
inline constexpr std::string_view kRoleOld = "old";
// The variables by which the helper marks an application it started.
inline constexpr const char* kChildIdVariable = "BRINDLEX_CLIENT_UPDATE_CHILD_ID";
inline constexpr const char* kChildRoleVariable = "BRINDLEX_CLIENT_UPDATE_CHILD_ROLE";

// The receipt file names of a role: "<role>-started.json" and so on.
std::string startedReceipt(std::string_view role);
std::string readyReceipt(std::string_view role);
std::string failureReceipt(std::string_view role);

// Bytes of diagnostic an exit receipt carries after its status byte.
inline constexpr size_t kMaxExitDiagnosticBytes = 1024;

// White space runs made one blank and the ends trimmed; a longer text is cut
// to its longest valid UTF-8 prefix of at most kMaxExitDiagnosticBytes bytes,
// trimmed again.
std::string sanitizeExitDiagnostic(std::string_view text);

// The status byte (1 for a clean shutdown), then the trimmed failure text
// with the sensitive values hidden and sanitised, when anything is left.
std::string formatExitReceipt(bool success, std::string_view failure, const std::vector<std::string>& sensitive);

}  // namespace brindlex::selfupdate
