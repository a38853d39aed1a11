/*
 * Trims Unicode white space by decoding UTF-8 forwards, and lowers ASCII letters byte by byte,
 * leaving the bytes of longer characters alone.
 */
#include "core/cloudroute/internal/text.h"

#include "core/base/utf8.h"

namespace brindlex::cloudroute::internal {
namespace {

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the run of white space that ends at text's end.
size_t TrailingSpace(std::string_view text) {
  // The end of the last character that is not white space. For "a b  " it stops at 3 of 5 bytes,
  // giving a run of 2.
  size_t keep = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    utf8::Rune r = utf8::Decode(text, pos);
    pos += r.size;
    if (!IsSpace(r.value)) keep = pos;
  }
  return text.size() - keep;
}

}  // namespace

// The result is a view into the caller's buffer and must not outlive it.
std::string_view TrimSpace(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    utf8::Rune r = utf8::Decode(text, pos);
    if (!IsSpace(r.value)) break;
    pos += r.size;
  }
  text.remove_prefix(pos);
  text.remove_suffix(TrailingSpace(text));
  return text;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace brindlex::cloudroute::internal
