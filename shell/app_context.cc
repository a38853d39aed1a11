/*
 * Turns the generated configuration and permission tables into the context the framework is built
 * from. The allowed and denied rows are regrouped by command name into two maps, which together
 * form the command authority; identity, asset server and icons are added beside it.
 */
#include "shell/app_context.h"

#include "shell/asset_server.h"
#include "shell/context_tables.h"
#include "shell/window_icon.h"

namespace brindlex::shell {

namespace {

using Table = std::map<std::string, std::vector<framework::ResolvedCommand>>;

Table ResolvedTable(std::span<const ResolvedCommandData> commands) {
  Table table;
  // Rows with the same invoke name collect under one key as separate entries, so a later row adds
  // its window patterns without replacing those of an earlier one.
  for (const ResolvedCommandData& c : commands) {
    framework::ResolvedCommand entry;
    // Set on each entry, whatever the row holds: the tables carry no way to grant a command to a
    // remote page.
    entry.local_only = true;
    entry.window_patterns.assign(c.window_patterns.begin(), c.window_patterns.end());
    table[std::string(c.invoke_name)].push_back(std::move(entry));
  }
  return table;
}

}  // namespace

std::shared_ptr<const framework::CommandAuthority> build_command_authority() {
  return std::make_shared<const framework::CommandAuthority>(ResolvedTable(GeneratedAllowedCommands()),
                                                             ResolvedTable(GeneratedDeniedCommands()), false);
}

framework::Context create_app_context(const FrontendAssetTable& assets) {
  const AppConfigData& config = GeneratedAppConfig();
  framework::Context context;
  context.info = framework::AppInfo{std::string(config.product_name), std::string(config.version),
                                    std::string(config.identifier), std::string(config.development_region)};
  context.scheme = kAssetScheme;
  context.assets = std::make_shared<const FrontendAssetServer>(assets, std::string(config.content_security_policy));
  context.authority = build_command_authority();
  context.default_icons = default_window_icons();
  return context;
}

}  // namespace brindlex::shell
