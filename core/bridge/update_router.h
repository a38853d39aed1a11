// The "update_" operations and the process's one updater record.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/bridge/command.h"
#include "core/bridge/outcome.h"
#include "core/selfupdate/update_records.h"
#include "core/selfupdate/updater.h"

namespace brindlex::bridge {

// Answers every operation whose name begins with "update_", in every host
// state. "update_initialize" holds the updater's lock for its whole run and
// takes the host lock inside it; every other operation holds the updater's
// lock only to read the record, never while the manager works. The check,
// install and preload block for up to 60 s, "update_arm_on_quit" for up to
// 1.5 s, "update_apply_if_idle" for up to 120 s and "update_helper" for the
// whole helper run.
Outcome DispatchUpdate(const Command& cmd);

// A record for the native log, with the fields of a native diagnostic.
struct NativeDiagnostic {
  std::string level;
  std::string event;
  std::string operation;
  std::string error_code;
  std::string reason;
  std::string message;
};

// The self-update entry points the router calls and where its diagnostics
// go. The defaults are selfupdate's own functions and the native log.
struct UpdateServices {
  std::function<std::pair<std::shared_ptr<selfupdate::Manager>, Error>(
      std::string_view app_path, std::string_view config_path, const selfupdate::Build& build,
      const selfupdate::Policy& policy)>
      open;
  std::function<std::pair<selfupdate::ApplyIfIdleResult, Error>(const Context& ctx, std::string_view app_path,
                                                                const selfupdate::Build& build,
                                                                const selfupdate::Policy& policy)>
      apply_if_idle;
  std::function<Error(const Context& ctx, std::string_view parent, std::string_view id,
                      const selfupdate::Policy& policy)>
      run_helper;
  std::function<void(const NativeDiagnostic& diagnostic)> record_diagnostic;
};

// Replaces the update services; call before the first "update_" operation.
void SetUpdateServicesForTesting(UpdateServices services);

}  // namespace brindlex::bridge
