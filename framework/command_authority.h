// Which page may call which plugin command: the resolved permission tables,
// built once when the application is built and read-only afterwards.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brindlex::framework {

// Where a page command comes from.
struct CommandOrigin {
  // The page's committed URL is on the application's own asset scheme and host.
  bool local = false;
  std::string url;
};

// One place an allowed (or denied) command may be called from.
struct ResolvedCommand {
  // Admits only the application's own pages; no entry admits remote origins.
  bool local_only = true;
  // Glob patterns ("*" any run, "?" one character) matched against the calling
  // window's label and the calling web view's label; either may match.
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
};

class CommandAuthority {
 public:
  CommandAuthority() = default;
  CommandAuthority(std::map<std::string, std::vector<ResolvedCommand>> allowed,
                   std::map<std::string, std::vector<ResolvedCommand>> denied, bool app_command_check);

  // Whether invoke_name ("plugin:NAME|cmd", or a bare application command) may
  // run for this caller: no matching denied entry and a matching allowed one.
  bool Allows(std::string_view invoke_name, std::string_view window_label, std::string_view webview_label,
              const CommandOrigin& origin) const;

  // Whether bare application commands are looked up in the tables too; when
  // off, the application's own pages reach the application handler directly.
  bool app_command_check() const { return app_command_check_; }

 private:
  std::map<std::string, std::vector<ResolvedCommand>, std::less<>> allowed_;
  std::map<std::string, std::vector<ResolvedCommand>, std::less<>> denied_;
  bool app_command_check_ = false;
};

// Glob match of a label against a pattern: "*" matches any run of characters,
// "?" exactly one; everything else matches itself.
bool MatchesGlob(std::string_view pattern, std::string_view text);

}  // namespace brindlex::framework
