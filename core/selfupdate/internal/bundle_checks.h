// The steps of VerifyApp, each also usable alone.
#pragma once

#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/selfupdate/update_records.h"
#include "core/selfupdate/verify.h"

namespace brindlex::selfupdate::internal {

Result<SystemVersion> currentHostMacOSVersion(const Context& ctx, const ToolPaths& tools);
Error verifyPlistWithHost(const Context& ctx, const std::string& bundle, const App& app, const SystemVersion& host,
                          const ToolPaths& tools);
// The bundle's identity from its property list as plutil writes it in JSON:
// identifier, executable, minimum system version within the floor and host,
// and the version keys of the build record.
Error checkBundleIdentity(std::string_view plist_json, const App& app, const SystemVersion& host);
Error verifySignature(const Context& ctx, const std::string& bundle, const Policy& policy, const ToolPaths& tools);
// The digest of the executable, and its "--version" lines compared with the
// record.
Result<App> executableIdentity(const Context& ctx, const std::string& bundle, const App& app);
// The executable's image: architecture, kind, minimum system version within
// [kMinimumSystemVersion, host] and only system libraries; the Mach-O check
// on macOS, the ELF check here.
Error verifyImageWithHost(const std::string& executable, std::string_view arch, const SystemVersion& host);
Error verifyELFWithHost(const std::string& executable, std::string_view arch, const SystemVersion& host);
// The ELF check on an image already read.
Error verifyELFImage(std::string bytes, std::string_view arch, const SystemVersion& host);
// An executable's whole image (at most 512 MiB).
Result<std::string> readExecutableImage(const std::string& path);

}  // namespace brindlex::selfupdate::internal
