#include "core/redaction/internal/ipv6.h"

namespace brindlex::redaction::internal {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four dot-separated decimal fields of 0 to 255, the whole text.
bool IsDottedQuad(std::string_view text) {
  int fields = 0;
  size_t pos = 0;
  while (true) {
    size_t digits = 0;
    int value = 0;
    while (pos + digits < text.size() && text[pos + digits] >= '0' && text[pos + digits] <= '9') {
      value = value * 10 + (text[pos + digits] - '0');
      if (++digits > 3 || value > 255) return false;
    }
    if (digits == 0) return false;
    if (digits > 1 && text[pos] == '0') return false;
    pos += digits;
    if (++fields == 4) return pos == text.size();
    if (pos == text.size() || text[pos] != '.') return false;
    ++pos;
  }
}

}  // namespace

bool IsIPv6Literal(std::string_view text) {
  if (const size_t zone = text.find('%'); zone != std::string_view::npos) {
    if (zone + 1 == text.size()) return false;
    text = text.substr(0, zone);
  }
  int bytes = 0;          // address bytes filled so far, of 16
  int ellipsis = -1;      // where "::" stands, in bytes
  if (text.starts_with("::")) {
    ellipsis = 0;
    text.remove_prefix(2);
    if (text.empty()) return true;
  }
  while (bytes < 16) {
    size_t digits = 0;
    while (digits < text.size() && HexValue(text[digits]) >= 0) {
      if (++digits > 4) return false;
    }
    if (digits == 0) return false;
    if (digits < text.size() && text[digits] == '.') {
      // A dotted quad may only stand for the last two groups.
      if ((ellipsis < 0 && bytes != 12) || bytes + 4 > 16) return false;
      if (!IsDottedQuad(text)) return false;
      text = {};
      bytes += 4;
      break;
    }
    bytes += 2;
    text.remove_prefix(digits);
    if (text.empty()) break;
    if (text[0] != ':' || text.size() == 1) return false;
    text.remove_prefix(1);
    if (text[0] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = bytes;
      text.remove_prefix(1);
      if (text.empty()) break;
    }
  }
  if (!text.empty()) return false;
  // Without "::" all eight groups must be there; with it, it must stand for
  // at least one group.
  return bytes < 16 ? ellipsis >= 0 : ellipsis < 0;
}

}  // namespace brindlex::redaction::internal
