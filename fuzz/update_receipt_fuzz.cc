// The records by which the update helper and the applications it starts tell
// each other how far they got, as another process may have written them: the
// first byte picks a receipt file's text (read as the transaction directory's
// records are read; one that decodes writes back to text that decodes to the
// same receipt) or the bytes of the exit receipt through the helper's pipe
// (the diagnostic read from it is trimmed, its white space made single
// blanks, at most kMaxExitDiagnosticBytes long, and sanitised once for all).
// max_len: 131072
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "core/base/context.h"
#include "core/base/json.h"
#include "core/selfupdate/helper.h"
#include "core/selfupdate/receipts.h"
#include "fuzz/fuzz_input.h"

namespace {

void ExitReceipt(const uint8_t* data, size_t size) {
  using namespace brindlex;
  int fds[2];
  fuzz::Require(::pipe2(fds, O_CLOEXEC) == 0);
  // The pipe holds 64 KiB; the reader stops after 1,025 bytes.
  const size_t n = std::min<size_t>(size, 4096);
  fuzz::Require(n == 0 || ::write(fds[1], data, n) == static_cast<ssize_t>(n));
  ::close(fds[1]);
  auto [diagnostic, err] = selfupdate::waitParentExitWithDiagnostic(Context::Background(), fds[0]);
  ::close(fds[0]);
  fuzz::Require(diagnostic.size() <= selfupdate::kMaxExitDiagnosticBytes);
  fuzz::Require(diagnostic.empty() || (diagnostic.front() != ' ' && diagnostic.back() != ' '));
  fuzz::Require(diagnostic.find("  ") == std::string::npos);
  fuzz::Require(selfupdate::sanitizeExitDiagnostic(diagnostic) == diagnostic);
  fuzz::Require(err || (n > 0 && data[0] == 1));
}

void ReceiptFile(std::string_view text) {
  using namespace brindlex;
  Result<json::Document> doc = json::Document::Parse(text);
  if (!doc) return;
  selfupdate::receipt r;
  if (json::Decode(doc->root(), r)) return;
  json::Writer w;
  WriteJson(w, r);
  if (w.error()) return;
  Result<json::Document> again_doc = json::Document::Parse(w.text());
  fuzz::Require(again_doc.has_value());
  selfupdate::receipt again;
  fuzz::Require(!json::Decode(again_doc->root(), again));
  fuzz::Require(again.id == r.id && again.role == r.role && again.build == r.build && again.pid == r.pid &&
                again.success == r.success && again.error_summary == r.error_summary);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    ExitReceipt(data + 1, size - 1);
  } else {
    ReceiptFile(brindlex::fuzz::Text(data + 1, size - 1));
  }
  return 0;
}
