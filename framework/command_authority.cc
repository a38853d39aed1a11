/*
 * Decides whether a caller may run a command, by looking its name up in two tables that the
 * constructor fills and that are only read afterwards. Allows asks the denied table first and the
 * allowed one second, both through TableMatches and EntryMatches down to the glob match on labels.
 * With no matching entry the answer is no, so an empty authority refuses everything.
 */
#include "framework/command_authority.h"

namespace brindlex::framework {

bool MatchesGlob(std::string_view pattern, std::string_view text) {
  // Iterative match with one backtrack point for the last "*".
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // Only the last star is retried, its run grown by one character: "a*b*c" on "axxbyybc" steps
      // over "xx", then over "yyb", and ends on "c".
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The parameters use another comparator type than the members, so the entries are copied over.
CommandAuthority::CommandAuthority(std::map<std::string, std::vector<ResolvedCommand>> allowed,
                                   std::map<std::string, std::vector<ResolvedCommand>> denied,
                                   bool app_command_check)
    : allowed_(allowed.begin(), allowed.end()),
      denied_(denied.begin(), denied.end()),
      app_command_check_(app_command_check) {}

namespace {

bool AnyMatches(const std::vector<std::string>& patterns, std::string_view label) {
  for (const auto& pattern : patterns) {
    if (MatchesGlob(pattern, label)) return true;
  }
  return false;
}

bool EntryMatches(const ResolvedCommand& entry, std::string_view window_label, std::string_view webview_label,
                  const CommandOrigin& origin) {
  if (entry.local_only && !origin.local) return false;
  // An entry with both pattern lists empty matches no caller.
  return AnyMatches(entry.window_patterns, window_label) || AnyMatches(entry.webview_patterns, webview_label);
}

bool TableMatches(const std::map<std::string, std::vector<ResolvedCommand>, std::less<>>& table,
                  std::string_view invoke_name, std::string_view window_label, std::string_view webview_label,
                  const CommandOrigin& origin) {
  // The name is compared whole, without globs.
  auto it = table.find(invoke_name);
  if (it == table.end()) return false;
  for (const auto& entry : it->second) {
    if (EntryMatches(entry, window_label, webview_label, origin)) return true;
  }
  return false;
}

}  // namespace

bool CommandAuthority::Allows(std::string_view invoke_name, std::string_view window_label,
                              std::string_view webview_label, const CommandOrigin& origin) const {
  if (TableMatches(denied_, invoke_name, window_label, webview_label, origin)) return false;
  return TableMatches(allowed_, invoke_name, window_label, webview_label, origin);
}

}  // namespace brindlex::framework
