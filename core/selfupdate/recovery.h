// Settling a journal that an install transaction left behind, before the
// running application starts new update work: the area of an update that
// completed and runs now, or of one that never touched the installed bundle,
// is removed; anything else is recovered or recorded, so that its reason is
// published and the evidence stays on disk.
#pragma once

#include <string>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/selfupdate/transaction.h"
#include "core/selfupdate/update_records.h"

namespace brindlex::selfupdate {

// What the running application knows when it settles a journal.
struct RecoveryInputs {
  std::string parent;  // the installation directory
  App current;         // the running application
  bool frontend_ready = false;
  bool notice_pending = false;  // a recovery notice not yet taken by the page
  Hooks hooks;                  // the verify hook with the running policy
  Policy policy;
  // The executable of the running process, whose digest tells that the new
  // application of an uncommitted journal really runs.
  std::string running_executable = "/proc/self/exe";
};

// Settles the installation's journal, if any. A journal left at
// "installing" or "new_starting" while its new application runs from the
// installed bundle is committed. A journal that no later check could settle
// by itself fails with "Desktop update needs manual recovery: " and the
// reason.
Error clearFinished(const Context& ctx, const RecoveryInputs& in);
// Discards, cleans up or recovers the reopened transaction.
Error finishInterrupted(const Context& ctx, Transaction& tx, const RecoveryInputs& in);

}  // namespace brindlex::selfupdate
