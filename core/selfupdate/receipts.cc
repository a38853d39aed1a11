/*
 * Converts receipts to and from JSON, names their files by role and builds the exit receipt. One
 * field list, ReceiptFields, drives both the reader and the writer, so the two directions keep the
 * same keys. An exit receipt's text is trimmed, then has its sensitive values hidden, and is
 * sanitised and cut last.
 */
#include "core/selfupdate/receipts.h"

#include <cctype>

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/selfupdate/internal/record_fields.h"
#include "core/selfupdate/update_errors.h"

namespace brindlex::selfupdate {

namespace {

using internal::Omit;

template <typename V, typename R>
void ReceiptFields(V& v, R& r) {
  v("id", r.id);
  v("role", r.role);
  v("build", r.build);
  v("pid", r.pid, Omit::kEmpty);
  v("success", r.success);
  v("error_summary", r.error_summary, Omit::kEmpty);
}

// The cast matters: std::isspace is undefined for a negative char, which a UTF-8 byte can be where
// char is signed.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

Error DecodeJson(const json::Value& v, receipt& out) {
  json::ObjectReader r(v, "receipt");
  internal::FieldReader reader(r);
  ReceiptFields(reader, out);
  return r.Finish();
}

void WriteJson(json::Writer& w, const receipt& r) {
  internal::FieldWriter writer(w);
  w.BeginObject();
  ReceiptFields(writer, r);
  w.EndObject();
}

std::string startedReceipt(std::string_view role) { return std::string(role) + "-started.json"; }
std::string readyReceipt(std::string_view role) { return std::string(role) + "-ready.json"; }
std::string failureReceipt(std::string_view role) { return std::string(role) + "-failure.json"; }

std::string sanitizeExitDiagnostic(std::string_view text) {
  std::string joined;
  for (size_t i = 0; i < text.size();) {
    if (IsSpace(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && !IsSpace(text[end])) ++end;
    if (!joined.empty()) joined.push_back(' ');
    joined.append(text.substr(i, end - i));
    i = end;
  }
  // Text that fits is returned without a UTF-8 check; only a cut looks at the characters.
  if (joined.size() <= kMaxExitDiagnosticBytes) return joined;
  size_t cut = 0;
  while (cut < joined.size()) {
    const utf8::Rune rune = utf8::Decode(joined, cut);
    // Decoding malformed bytes also yields kReplacement, so the raw bytes are compared to let a
    // genuine U+FFFD through.
    const bool invalid = rune.value == utf8::kReplacement && joined.compare(cut, 3, "\xEF\xBF\xBD") != 0;
    // After 1023 ASCII bytes a three-byte character would end at 1026, over 1024, so cut stays at
    // 1023.
    if (invalid || cut + rune.size > kMaxExitDiagnosticBytes) break;
    cut += rune.size;
  }
  return std::string(TrimAsciiSpace(std::string_view(joined).substr(0, cut)));
}

std::string formatExitReceipt(bool success, std::string_view failure, const std::vector<std::string>& sensitive) {
  // The count form is needed for status 0: a C string would end at the zero byte and add nothing.
  std::string bytes(1, success ? '\x01' : '\x00');
  const std::string_view trimmed = TrimAsciiSpace(failure);
  if (trimmed.empty()) return bytes;
  // Hiding comes before cutting, or a value split at the limit would no longer match and part of
  // it would remain.
  const std::string diagnostic = sanitizeExitDiagnostic(Private(NewError(std::string(trimmed)), sensitive).text());
  return bytes + diagnostic;
}

}  // namespace brindlex::selfupdate
