// The application context's build-time values: the application configuration
// and the permission tables, generated from shell/brindlex.conf.json, the
// capability files of shell/context/ and the plugins' permission manifests.
#pragma once

#include <span>
#include <string_view>

namespace brindlex::shell {

struct AppConfigData {
  std::string_view product_name;
  std::string_view version;
  // The bundle identifier (reverse-domain).
  std::string_view identifier;
  // One line of directives separated by "; ".
  std::string_view content_security_policy;
  // The language of the application's own texts (a language tag).
  std::string_view development_region;
};

// A permission names exactly one command, which it allows or denies.
struct PermissionData {
  std::string_view identifier;
  bool allows = true;
  std::string_view command;
};

// A plugin's permissions ("core" groups the core plugins' default sets and
// has none of its own). A manifest's plugin name is its key without "core:".
struct ManifestData {
  std::string_view key;
  // The set "default": references to permissions or sets.
  std::span<const std::string_view> default_set;
  // Ordered by identifier.
  std::span<const PermissionData> permissions;
};

// Where a command may be called from: the application's own pages, in a
// window whose label matches one of the patterns.
struct ResolvedCommandData {
  std::string_view invoke_name;
  std::span<const std::string_view> window_patterns;
};

// Defined by the generated context tables.
const AppConfigData& GeneratedAppConfig();
std::span<const ManifestData> GeneratedManifests();
std::span<const ResolvedCommandData> GeneratedAllowedCommands();
std::span<const ResolvedCommandData> GeneratedDeniedCommands();

}  // namespace brindlex::shell
