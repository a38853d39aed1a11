// Splitting a private file's text into its JSON values before parsing, so
// that a file holding a second value after the first can be refused.
#pragma once

#include <cstddef>
#include <string_view>

namespace brindlex::nativep2p {

inline bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline std::string_view skipJsonSpace(std::string_view text) {
  while (!text.empty() && isJsonSpace(text.front())) text.remove_prefix(1);
  return text;
}

// Where the JSON value at the start of text ends (brackets and strings
// matched; the parser checks the value itself), or npos when text ends first.
inline size_t jsonValueEnd(std::string_view text) {
  if (text.empty()) return std::string_view::npos;
  if (text[0] != '{' && text[0] != '[' && text[0] != '"') {
    size_t end = 0;
    while (end < text.size() && !isJsonSpace(text[end]) &&
           std::string_view(",:[]{}\"").find(text[end]) == std::string_view::npos) {
      ++end;
    }
    return end == 0 ? 1 : end;
  }
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace brindlex::nativep2p
