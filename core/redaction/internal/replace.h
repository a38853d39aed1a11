// Replacing every match of a pattern, as RE2::GlobalReplace does, without its
// reallocation of the output for each pattern.
#pragma once

#include <string>

#include <re2/re2.h>

namespace brindlex::redaction::internal {

// Replaces every non-overlapping match of re in text, scanning from the left,
// by what replace(out, groups) appends to out; groups[0] is the whole match
// and groups[1..captures] the pattern's groups. scratch is the output buffer,
// swapped with text when anything matched, so callers running many patterns
// over one text allocate once. The pattern must not match the empty text.
// Returns whether anything matched.
template <typename Replace>
bool ReplaceMatches(std::string& text, const RE2& re, int captures, std::string& scratch, Replace&& replace) {
  constexpr int kMaxGroups = 4;
  re2::StringPiece groups[kMaxGroups];
  const int count = captures + 1 < kMaxGroups ? captures + 1 : kMaxGroups;
  const re2::StringPiece input(text);
  size_t pos = 0;
  bool matched = false;
  while (pos < text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, count)) {
    if (groups[0].empty()) break;  // excluded by the contract; never loop on it
    const size_t start = static_cast<size_t>(groups[0].data() - text.data());
    if (!matched) {
      scratch.clear();
      scratch.reserve(text.size() + text.size() / 8 + 32);
      matched = true;
    }
    scratch.append(text, pos, start - pos);
    replace(scratch, groups);
    pos = start + groups[0].size();
  }
  if (!matched) return false;
  scratch.append(text, pos);
  text.swap(scratch);
  return true;
}

// The same with an RE2 rewrite string ("\\1" for the first group).
inline bool ReplaceMatches(std::string& text, const RE2& re, const char* rewrite, std::string& scratch) {
  const int captures = RE2::MaxSubmatch(rewrite);
  return ReplaceMatches(text, re, captures, scratch, [&](std::string& out, const re2::StringPiece* groups) {
    re.Rewrite(&out, rewrite, groups, captures + 1);
  });
}

}  // namespace brindlex::redaction::internal
