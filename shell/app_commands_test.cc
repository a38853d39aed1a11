/*
 * Checks the shell's command name test and its argument decoder without running a command body. A
 * payload is parsed into framework arguments, decoded into the variant and flattened to one line
 * of text, so one table of strings covers accepted values and exact error texts alike. The names
 * are tested apart from the payloads, because the decoder expects a command that is already known
 * to be one of the five.
 */
#include "shell/app_commands.h"

#include <gtest/gtest.h>

namespace brindlex::shell {
namespace {

// The decoded arguments written back as text, or the error text.
std::string Decoded(std::string_view command, std::string_view payload) {
  // A payload that the framework's parser rejects comes back with the prefix "parse: ", so it
  // cannot pass for an error of the decoder, whose text is returned bare.
  Result<framework::Args> args = framework::Args::Parse(std::string(command), payload, std::nullopt, 0);
  if (!args) return "parse: " + args.error().text();
  Result<AppCommandArgs> decoded = decode_app_command(*args);
  if (!decoded) return decoded.error().text();
  // The last branch takes whatever the first three leave, which is UpdateReady. A new alternative
  // without a build_json member would stop this from compiling until it gets its own branch.
  return std::visit(
      [](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, PointerDownAck>) {
          // The test is on the optional and not on the number, so button 0 gives "button 0" and
          // not "no button".
          return a.button ? "button " + std::to_string(*a.button) : "no button";
        } else if constexpr (std::is_same_v<T, AttentionRequest>) {
          return "badge " + std::to_string(a.badge_count) + (a.has_pending_interaction ? " pending" : " idle");
        } else if constexpr (std::is_same_v<T, ActionRequest>) {
          return "action " + a.action;
        } else {
          return "build " + a.build_json;
        }
      },
      *decoded);
}

TEST(AppCommands, OnlyTheFiveExactNamesAreShellCommands) {
  for (const char* name : {"desktop_service_bootstrap", "desktop_pointer_down_ack", "desktop_attention",
                           "desktop_update_ready", "desktop_update"}) {
    EXPECT_TRUE(is_app_command(name)) << name;
  }
  // Near misses: a capital letter, a trailing space, a missing last letter and the empty name.
  for (const char* name : {"Desktop_update", "desktop_update ", "desktop_updat", ""}) {
    EXPECT_FALSE(is_app_command(name)) << name;
  }
  // The name has 14 characters, so length 15 takes in the NUL after it. Built from the bare
  // literal, the view would end at the NUL and be the valid name.
  EXPECT_FALSE(is_app_command(std::string_view("desktop_update\0", 15)));
}

TEST(AppCommands, ArgumentsDecodeStrictly) {
  struct Case {
    const char* command;
    const char* payload;
    const char* want;
  };
  // The numbers sit on the edges: -32768 fits i16 and 32768 is one too many; 9223372036854775807
  // fits i64 and the next integer does not. A null build is a value while an absent one is an
  // error, an unknown key is ignored, and the space in [1, 2] shows that the build's JSON text is
  // kept as written.
  const Case cases[] = {
      {"desktop_pointer_down_ack", "{}", "no button"},
      {"desktop_pointer_down_ack", R"({"button":null})", "no button"},
      {"desktop_pointer_down_ack", R"({"button":-32768})", "button -32768"},
      {"desktop_pointer_down_ack", R"({"button":32768})",
       "invalid args `button` for command `desktop_pointer_down_ack`: invalid value: integer out of range, expected i16"},
      {"desktop_pointer_down_ack", R"({"button":1.5})",
       "invalid args `button` for command `desktop_pointer_down_ack`: invalid type: floating point, expected i16"},
      {"desktop_pointer_down_ack", R"({"button":"0"})",
       "invalid args `button` for command `desktop_pointer_down_ack`: invalid type: string, expected i16"},
      {"desktop_attention", R"({"badgeCount":-5,"hasPendingInteraction":true})", "badge -5 pending"},
      {"desktop_attention", R"({"badgeCount":9223372036854775807,"hasPendingInteraction":false})",
       "badge 9223372036854775807 idle"},
      {"desktop_attention", R"({"badgeCount":9223372036854775808,"hasPendingInteraction":false})",
       "invalid args `badgeCount` for command `desktop_attention`: invalid value: integer out of range, expected i64"},
      {"desktop_attention", R"({"badgeCount":2.5,"hasPendingInteraction":true})",
       "invalid args `badgeCount` for command `desktop_attention`: invalid type: floating point, expected i64"},
      {"desktop_attention", R"({"badgeCount":"3","hasPendingInteraction":true})",
       "invalid args `badgeCount` for command `desktop_attention`: invalid type: string, expected i64"},
      {"desktop_attention", R"({"badgeCount":3,"hasPendingInteraction":1})",
       "invalid args `hasPendingInteraction` for command `desktop_attention`: invalid type: number, expected a boolean"},
      {"desktop_attention", R"({"badgeCount":3})",
       "invalid args `hasPendingInteraction` for command `desktop_attention`: missing required key"},
      {"desktop_update", R"({"action":"check","extra":1})", "action check"},
      {"desktop_update", R"({"action":7})",
       "invalid args `action` for command `desktop_update`: invalid type: number, expected a string"},
      {"desktop_service_bootstrap", "{}",
       "invalid args `action` for command `desktop_service_bootstrap`: missing required key"},
      {"desktop_update_ready", R"({"build":{"tag":"v1","n":[1, 2]}})", R"(build {"tag":"v1","n":[1, 2]})"},
      {"desktop_update_ready", R"({"build":null})", "build null"},
      {"desktop_update_ready", "{}", "invalid args `build` for command `desktop_update_ready`: missing required key"},
  };
  for (const Case& c : cases) EXPECT_EQ(Decoded(c.command, c.payload), c.want) << c.command << " " << c.payload;
}

}  // namespace
}  // namespace brindlex::shell
