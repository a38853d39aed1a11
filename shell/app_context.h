// The application context: what the desktop framework is given when the
// application is built. Every value is fixed when the executable is built.
#pragma once

#include <memory>

#include "framework/app.h"
#include "framework/command_authority.h"
#include "shell/frontend_assets.h"

namespace brindlex::shell {

// The asset scheme of the application's own pages: brindlex://localhost/...
inline constexpr const char* kAssetScheme = "brindlex";

// The command authority of the generated permission tables: each allowed
// plugin command for the application's own pages in the windows its
// capability names; the application's own commands are not checked.
std::shared_ptr<const framework::CommandAuthority> build_command_authority();

// The identity, the asset provider over assets under the content-security
// policy, and the command authority. assets must live as long as the context.
framework::Context create_app_context(const FrontendAssetTable& assets);

}  // namespace brindlex::shell
