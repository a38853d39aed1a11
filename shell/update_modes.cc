/*
 * Turns the helper's environment variables or the command-line words into one core command that
 * carries the update policy, and turns the core's reply into a bool or an error text. Both entry
 * points answer false when their mode was not asked for, and an error when it was asked for but is
 * malformed or refused. The environment is checked, and the words are scanned to the end, before a
 * command is built, so input that fails those checks is not sent.
 */
#include "shell/update_modes.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/base/json.h"
#include "core/base/utf8.h"
#include "shell/core_bridge.h"
#include "shell/update_policy.h"

namespace brindlex::shell {

namespace {

// A value that is not text, written quoted with its bytes escaped.
std::string QuotedBytes(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : raw) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      // append returns the string itself, so the high digit lands right after "\x"; byte 0xff
      // becomes the four characters \xff.
      out.append("\\x").push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  out.push_back('"');
  return out;
}

// {"operation":operation,"update":{...members,"policy":...}}: the members
// are text, given in key order; "policy" sorts after all of them.
struct Member {
  std::string_view key;
  std::string_view text;
};
std::string ModesUpdateCommand(std::string_view operation, std::initializer_list<Member> members) {
  return update_command(operation, [&](json::Writer& w) {
    for (const Member& m : members) w.Key(m.key).String(m.text);
    // Already JSON text, so it goes in raw; String would turn the object into a quoted string.
    w.Key("policy").Raw(update_policy_json());
  });
}

}  // namespace

Result<bool> run_update_helper(std::string_view config_path) {
  const char* parent = std::getenv(kHelperParentVariable);
  if (parent == nullptr) return false;
  const char* id = std::getenv(kHelperIdVariable);
  // The parent variable has already chosen the helper mode, so a lacking id is an error; false
  // would tell the caller that the mode was not asked for.
  if (id == nullptr) return Fail(NewError("environment variable not found"));
  if (!utf8::Valid(id)) return Fail(NewError("environment variable was not valid unicode: " + QuotedBytes(id)));
  if (!utf8::Valid(parent)) return Fail(NewError("Desktop update helper parent is not valid UTF-8"));
  CallResult reply =
      call(ModesUpdateCommand("update_helper", {{"config_path", config_path}, {"id", id}, {"parent", parent}}));
  if (!reply) return Fail(NewError(compact_json_text(reply.error())));
  return true;
}

Result<bool> scan_update_cli(std::span<const std::string> args) {
  bool saw_update = false;
  bool saw_apply = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--config") {
      // Stepping over the value keeps a path spelled "update" from counting as the subcommand.
      if (++i == args.size()) return Fail(NewError("--config requires a file path"));
    } else if (arg.starts_with("--config=")) {
      continue;
    } else if (arg == "--apply-if-idle") {
      saw_apply = true;
    } else if (arg == "update") {
      saw_update = true;
    } else if (saw_update || saw_apply) {
      // An unknown word is refused only once one of the two update words has been seen; before
      // that it is passed over, as it may belong to an ordinary start.
      return Fail(NewError("unsupported Desktop update CLI argument: " + arg));
    }
  }
  if (saw_update && saw_apply) return true;
  if (saw_update) return Fail(NewError("Desktop update CLI currently supports only `update --apply-if-idle`"));
  if (saw_apply) return Fail(NewError("`--apply-if-idle` requires the `update` subcommand"));
  return false;
}

Result<bool> run_update_cli(std::span<const std::string> args, std::string_view config_path, std::FILE* out) {
  Result<bool> asked = scan_update_cli(args);
  if (!asked || !*asked) return asked;
  Result<std::string> bundle = app_bundle_path();
  if (!bundle) return Fail(bundle.error());
  CallResult reply =
      call(ModesUpdateCommand("update_apply_if_idle", {{"app_path", *bundle}, {"config_path", config_path}}));
  if (!reply) return Fail(NewError(compact_json_text(reply.error())));
  const std::string line = compact_json_text(*reply) + "\n";
  // fwrite may leave the line in the stream's buffer, so the flush is needed for a write error to
  // show here and not after success was returned.
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0) {
    return Fail(ErrnoFailure("write update outcome", errno));
  }
  return true;
}

}  // namespace brindlex::shell
