#include "core/redaction/internal/text.h"

#include "core/base/strings.h"

namespace brindlex::redaction::internal {

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string LowerForCompare(std::string_view text) {
  std::string out = AsciiLower(text);
  // Both characters are rare; look for them only once.
  ReplaceAll(out, "\u0130", "i");
  ReplaceAll(out, "\u212A", "k");
  return out;
}

bool IsAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool ContainsLowered(std::string_view text, std::string_view needle) {
  constexpr std::string_view kDottedCapitalI = "\u0130";
  constexpr std::string_view kKelvin = "\u212A";
  if (needle.empty()) return true;
  for (size_t start = 0; start < text.size(); ++start) {
    size_t pos = start;
    size_t matched = 0;
    while (matched < needle.size() && pos < text.size()) {
      const char want = needle[matched];
      const std::string_view rest = text.substr(pos);
      if (LowerAscii(text[pos]) == want) {
        pos += 1;
      } else if (want == 'i' && rest.starts_with(kDottedCapitalI)) {
        pos += kDottedCapitalI.size();
      } else if (want == 'k' && rest.starts_with(kKelvin)) {
        pos += kKelvin.size();
      } else {
        break;
      }
      ++matched;
    }
    if (matched == needle.size()) return true;
  }
  return false;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  size_t found = text.find(from);
  if (from.empty() || found == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (; found != std::string::npos; found = text.find(from, pos)) {
    out.append(text, pos, found - pos);
    out += to;
    pos = found + from.size();
  }
  out.append(text, pos);
  text = std::move(out);
}

}  // namespace brindlex::redaction::internal
