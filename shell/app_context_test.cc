/*
 * Pins the generated permission tables and the context built from them against lists written out
 * by hand. The expected commands are kept per plugin and turned into full invoke names, which are
 * compared with the generated table and then put to the authority itself. The manifests supply the
 * opposite set: what they declare beyond the expected names must be refused. Adding or removing a
 * permission therefore means changing the lists and the totals here as well.
 */
#include "shell/app_context.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "shell/context_tables.h"

namespace brindlex::shell {
namespace {

// The allowed commands of the main window, plugin by plugin, each list in the
// order of the set that grants it.
const std::map<std::string, std::vector<std::string>>& ExpectedAllowed() {
  // Built on the first call and then shared, so callers can hold the returned reference.
  static const std::map<std::string, std::vector<std::string>> kAllowed = {
      {"app",
       {"version", "name", "framework_version", "identifier", "bundle_type", "register_listener", "remove_listener",
        "supports_multiple_windows"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
        "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
        "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}},
      {"native-platform",
       {"desktop_peer", "desktop_logs", "desktop_logs_attached", "desktop_logs_sealed", "http_request",
        "desktop_document_epoch", "desktop_http_poll", "http_cancel", "clear_refresh_credential",
        "take_startup_recovery", "mark_startup_complete", "safe_area_insets", "push_register", "push_unregister",
        "push_status", "push_reconcile", "set_push_language", "speech_status", "speech_start", "speech_stop",
        "workspace_file_capabilities", "workspace_file_open", "workspace_file_clear"}},
      {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
      {"resources", {"close"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"window",
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
        "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
        "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize", "start_dragging",
        "minimize", "toggle_maximize", "close"}},
  };
  return kAllowed;
}

std::set<std::string> ExpectedInvokeNames() {
  std::set<std::string> names;
  for (const auto& [plugin, commands] : ExpectedAllowed()) {
    // Joins plugin and command in the form the authority looks up, for example
    // "plugin:app|version".
    for (const auto& c : commands) names.insert("plugin:" + plugin + "|" + c);
  }
  return names;
}

const framework::CommandOrigin kLocal{true, "brindlex://localhost/index.html"};

TEST(CommandTables, AllowExactlyTheMainWindowCommands) {
  std::set<std::string> expected = ExpectedInvokeNames();
  // The lists add up to 8+4+5+22+23+8+1+12+4+32 = 119. A set drops duplicates, so a command
  // entered twice under one plugin would not raise the count.
  ASSERT_EQ(expected.size(), 119u);
  std::set<std::string> allowed;
  for (const ResolvedCommandData& c : GeneratedAllowedCommands()) {
    allowed.emplace(c.invoke_name);
    // The pattern list must be exactly "main"; a further window or a wildcard fails here even if
    // the name is expected.
    EXPECT_EQ(std::vector<std::string_view>(c.window_patterns.begin(), c.window_patterns.end()),
              std::vector<std::string_view>{"main"})
        << c.invoke_name;
  }
  // The row count is checked beside the set: 119 rows and 119 distinct names together mean that no
  // command has two rows.
  EXPECT_EQ(GeneratedAllowedCommands().size(), 119u);
  EXPECT_EQ(allowed, expected);
  EXPECT_TRUE(GeneratedDeniedCommands().empty());

  std::map<std::string, size_t> per_plugin;
  // "plugin:" is 7 characters long, so the plugin name runs from index 7 to the bar. In
  // "plugin:app|version" the bar is at 10, which leaves 3 characters, "app".
  for (const auto& name : allowed) ++per_plugin[name.substr(7, name.find('|') - 7)];
  EXPECT_EQ(per_plugin, (std::map<std::string, size_t>{{"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22},
                                                        {"native-platform", 23}, {"path", 8}, {"resources", 1},
                                                        {"tray", 12}, {"webview", 4}, {"window", 32}}));
}

TEST(CommandAuthority, AdmitsOnlyTheApplicationsPagesInTheMainWindow) {
  auto authority = build_command_authority();
  std::set<std::string> expected = ExpectedInvokeNames();
  const framework::CommandOrigin remote{false, "https://example.com/"};
  for (const auto& name : expected) {
    // The two refusals each change one thing from the admitted call, first the window and then the
    // origin, so a failure shows which condition was not applied.
    EXPECT_TRUE(authority->Allows(name, "main", "main", kLocal)) << name;
    EXPECT_FALSE(authority->Allows(name, "other", "other", kLocal)) << name;
    EXPECT_FALSE(authority->Allows(name, "main", "main", remote)) << name;
  }
  // Every other command the manifests declare stays refused.
  size_t refused = 0;
  for (const ManifestData& m : GeneratedManifests()) {
    // Manifest keys carry "core:" where invoke names do not: "core:window" becomes "window" by
    // dropping 5 characters. "native-platform" has no such prefix and is used whole.
    std::string plugin(m.key.starts_with("core:") ? m.key.substr(5) : m.key);
    for (const PermissionData& p : m.permissions) {
      std::string name = "plugin:" + plugin + "|" + std::string(p.command);
      // Skipping the deny permissions counts a command once, although the manifest holds both an
      // allow and a deny entry for it.
      if (expected.contains(name) || !p.allows) continue;
      EXPECT_FALSE(authority->Allows(name, "main", "main", kLocal)) << name;
      ++refused;
    }
  }
  // That is 69 commands: 8 of app, 14 of webview and 47 of window. The other plugins have all
  // their declared commands allowed.
  EXPECT_EQ(refused, 188u - 119u);  // the manifests declare 188 commands
  // Beyond declared but ungranted commands, this tries a plugin that does not exist and a granted
  // name with one letter in the wrong case.
  for (const char* name : {"plugin:window|set_title", "plugin:app|exit", "plugin:webview|create_webview",
                           "plugin:nosuch|anything", "plugin:native-platform|Http_request"}) {
    EXPECT_FALSE(authority->Allows(name, "main", "main", kLocal)) << name;
  }
  EXPECT_FALSE(authority->app_command_check());
}

TEST(Manifests, HoldAllowAndDenyPermissionsForEveryCommand) {
  std::vector<std::string> keys;
  std::map<std::string, size_t> commands;
  for (const ManifestData& m : GeneratedManifests()) {
    keys.emplace_back(m.key);
    // An allow and a deny entry per command make the number even, and half of it is the command
    // count compared below.
    EXPECT_EQ(m.permissions.size() % 2, 0u) << m.key;
    commands[std::string(m.key)] = m.permissions.size() / 2;
    for (size_t i = 1; i < m.permissions.size(); ++i) {
      // Strictly less means the identifiers are both sorted and unique. Starting at 1 lets an
      // empty list pass, as for "core", which has no commands of its own.
      EXPECT_LT(m.permissions[i - 1].identifier, m.permissions[i].identifier) << m.key;
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                                            "core:resources", "core:tray", "core:webview", "core:window",
                                            "native-platform"}));
  EXPECT_EQ(commands, (std::map<std::string, size_t>{{"core", 0}, {"core:app", 16}, {"core:event", 4},
                                                     {"core:image", 5}, {"core:menu", 22}, {"core:path", 8},
                                                     {"core:resources", 1}, {"core:tray", 12}, {"core:webview", 18},
                                                     {"core:window", 79}, {"native-platform", 23}}));

  // Relies on the order checked above, where "native-platform" is the last key and "core" the
  // first.
  const ManifestData& plugin = GeneratedManifests().back();
  std::map<std::string_view, const PermissionData*> by_id;
  // The map holds views and pointers into the manifest data, not copies.
  for (const PermissionData& p : plugin.permissions) by_id[p.identifier] = &p;
  struct Case {
    const char* identifier;
    bool allows;
    const char* command;
  };
  for (const Case& c : {Case{"allow-desktop-http-poll", true, "desktop_http_poll"},
                        Case{"deny-desktop-http-poll", false, "desktop_http_poll"},
                        Case{"allow-desktop-logs-attached", true, "desktop_logs_attached"},
                        Case{"deny-set-push-language", false, "set_push_language"}}) {
    // Must stop the test on a missing identifier: operator[] below would insert a null pointer and
    // the next line would dereference it.
    ASSERT_TRUE(by_id.contains(c.identifier)) << c.identifier;
    EXPECT_EQ(by_id[c.identifier]->allows, c.allows) << c.identifier;
    EXPECT_EQ(by_id[c.identifier]->command, c.command) << c.identifier;
  }
  EXPECT_EQ(plugin.default_set.size(), 23u);
  EXPECT_EQ(plugin.default_set.front(), "allow-desktop-peer");
  EXPECT_EQ(GeneratedManifests().front().default_set.size(), 9u);
}

TEST(AppContext, CarriesTheApplicationsIdentity) {
  framework::Context context = create_app_context(EmbeddedFrontendAssets());
  EXPECT_EQ(context.info.name, "Brindlex Desktop");
  EXPECT_EQ(context.info.version, "1.0.2");
  EXPECT_EQ(context.info.identifier.size(), 23u);
  EXPECT_EQ(context.info.identifier, GeneratedAppConfig().identifier);
  EXPECT_EQ(context.scheme, "brindlex");
  // These are assertions because Serve is called through the assets pointer next.
  ASSERT_NE(context.assets, nullptr);
  ASSERT_NE(context.authority, nullptr);
  Result<framework::AssetResponse> index = context.assets->Serve("/");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->content_type, "text/html");
}

}  // namespace
}  // namespace brindlex::shell
