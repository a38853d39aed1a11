/*
 * Trims, lower-cases, quotes and digests text that may hold invalid UTF-8. TrimSpace and GoQuote
 * decode rune by rune, while the ASCII helpers look at single bytes and leave those of 0x80 and
 * above alone. Both trimming functions return a view into their argument, so the result is valid
 * only as long as that text is.
 */
#include "core/base/strings.h"

#include "core/base/utf8.h"

namespace brindlex {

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

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    const utf8::Rune r = utf8::Decode(text, 0);
    if (!IsSpace(r.value)) break;
    text.remove_prefix(r.size);
  }
  while (!text.empty()) {
    // Step back to the start of the last rune (at most 4 bytes back).
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const utf8::Rune r = utf8::Decode(text, start);
    // The decoded rune must end exactly where text ends. In a space followed by a stray 0x80,
    // start steps back to the space, whose size 1 does not reach the end at 2, so nothing is
    // trimmed.
    if (start + r.size != text.size() || !IsSpace(r.value)) break;
    text.remove_suffix(r.size);
  }
  return text;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimAsciiSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

std::string GoQuote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const utf8::Rune r = utf8::Decode(text, i);
    // Size 1 marks an undecodable byte. A U+FFFD really present in the text takes three bytes and
    // is copied unchanged.
    if (r.value == utf8::kReplacement && r.size == 1) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (r.value < 0xA0 || r.value == 0x2028 || r.value == 0x2029 || r.value == 0xFEFF) {
      out += "\\u";
      // The values that get here fit in 16 bits, so four hex digits are enough: U+2028 gives 2, 0,
      // 2, 8.
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r.value >> shift) & 15];
    } else {
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  out += '"';
  return out;
}

// The parts "ab" and "c" are mixed as the bytes 2:ab1:c, but "a" and "bc" as 1:a2:bc. The digest
// argument is the state to continue from, so a list can be fed in over several calls.
uint64_t LengthPrefixedDigest(std::initializer_list<std::string_view> parts, uint64_t digest) {
  auto mix = [&digest](std::string_view bytes) {
    for (unsigned char c : bytes) digest = (digest ^ c) * 0x100000001b3;
  };
  for (std::string_view part : parts) {
    mix(std::to_string(part.size()));
    mix(":");
    mix(part);
  }
  return digest;
}

}  // namespace brindlex
