// Opening the self-update machinery for an installed application.
//
// This build has no packaged application to update: every entry point
// answers the "unavailable" failure, which callers treat as "self-update is
// off for this installation", never as a fault.
#pragma once

#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/selfupdate/update_records.h"

namespace brindlex::selfupdate {

// "Desktop self-update is unavailable for this installation". One shared
// value, recognised by identity also when wrapped or joined.
const Error& ErrUnavailable();

// Opens the update manager of the application at app_path. An application
// whose bundle is not named "Brindlex Desktop.app" fails with the unavailable
// failure joined with "Desktop self-update requires its App bundle"; any
// other fails with the unavailable failure alone.
Error Open(std::string_view app_path, std::string_view config_path, const Build& build, const Policy& policy);

// The command-line update of an idle installation, and the update helper's
// transaction. Both fail with the unavailable failure.
Error ApplyIfIdle(const Context& ctx, std::string_view app_path, const Build& build, const Policy& policy);
Error RunHelper(const Context& ctx, std::string_view parent, std::string_view id, const Policy& policy);

}  // namespace brindlex::selfupdate
