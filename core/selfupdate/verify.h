// Whether an application bundle on disk is a complete, consistent, signed
// build of this application that this host can run, and its identity. The
// system tools it asks (sw_vers, plutil, codesign, spctl) run through
// runCommand at the paths of a build-time table; the candidate's own
// executable runs ("--version") only after everything else has passed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/selfupdate/update_records.h"

namespace brindlex::selfupdate {

// Where the system tools are; the defaults are build settings.
struct ToolPaths {
  std::string sw_vers;
  std::string plutil;
  std::string codesign;
  std::string spctl;
};
const ToolPaths& DefaultToolPaths();

// The bundle's identity, its executable digest computed here. expected, when
// not null, is the manifest whose build the bundle must carry.
Result<App> VerifyApp(const Context& ctx, const std::string& bundle, const Package* expected, const Policy& policy,
                      const ToolPaths& tools = DefaultToolPaths());

// The build record Contents/Resources/client-build.json (safe file, at most
// 128 KiB).
Result<App> readAppRecord(const std::string& bundle);
// The record's build, architecture, source commit and source state
// ("development" only in fixture mode).
Error validateApp(const App& app, std::string_view arch, bool fixture);

// A system version: major.minor[.patch], each at most 32 bits.
struct SystemVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  friend auto operator<=>(const SystemVersion&, const SystemVersion&) = default;
};
// The lowest minimum system version a bundle may declare.
inline constexpr SystemVersion kMinimumSystemVersion{2, 28, 0};
Result<SystemVersion> parseMacOSVersion(std::string_view text);
int compareMacOSVersion(const SystemVersion& a, const SystemVersion& b);

// "=identifier ..." with the team's certificate clauses.
std::string designatedRequirement(std::string_view team);

// A fixture root: canonical, under the acceptance folder, owned, 0700.
Error validFixtureRoot(const std::string& path);

}  // namespace brindlex::selfupdate
