// The installation of the companion service application: its policy, its
// status and the manager that the bridge's "service_bootstrap_" operations
// drive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json.h"

namespace brindlex::servicebootstrap {

// Every member is left out of JSON when empty.
struct Policy {
  std::string feed;
  std::string fallback_feed;
  std::string desktop_feed;
  std::string cloud_base_url;
  std::string arch;
  std::string team;
  std::string state_dir;
  std::string system_apps_dir;
  std::string user_apps_dir;
  std::string service_data_root;
};

struct Status {
  std::string phase;  // "idle", "checking", "downloading", "installing", "installed", ...
  int64_t progress = 0;
  std::string version;        // left out when empty
  std::string install_path;   // left out when empty
  std::string error_summary;  // left out when empty
  uint64_t revision = 0;
};

// The answers given without a manager.
Status SkippedStatus();
Status IdleStatus();

Error DecodeJson(const json::Value& v, Policy& out);
void WriteJson(json::Writer& w, const Policy& policy);
Error DecodeJson(const json::Value& v, Status& out);
void WriteJson(json::Writer& w, const Status& status);

// Thread-safe; Start runs on the calling thread and Cancel reaches it from
// another.
class Manager {
 public:
  virtual ~Manager() = default;
  virtual Status CurrentStatus() = 0;
  // Decides whether to run and, when it does, installs the service before
  // returning the resulting status. A start during a run answers the running
  // status and starts nothing.
  virtual Status Start(const Context& ctx, bool retry) = 0;
  // Records the dismissal, cancels a running run and answers "skipped".
  virtual Status Dismiss() = 0;
  // Signals the running bootstrap, if any, to stop; never waits for it.
  virtual void Cancel() = 0;
};

// A manager with status {phase "idle", progress 0, revision 0}, after the
// policy's empty directories were resolved against the home directory (a
// failure reads "resolve user home directory: %w").
Result<std::shared_ptr<Manager>> NewManager(const Policy& policy);

}  // namespace brindlex::servicebootstrap
