// Where the service bootstrap works and what it finds there: the four
// directories, an installed or running service, the bootstrap's own state
// file "desktop-service-bootstrap.json" and the Applications folder a new
// bundle goes into. Holds no state in memory.
#pragma once

#include <string>

#include "core/base/error.h"
#include "core/servicebootstrap/bootstrap.h"

namespace brindlex::servicebootstrap {

inline constexpr std::string_view kServiceBundleName = "Brindlex Service.app";
inline constexpr std::string_view kStateFileName = "desktop-service-bootstrap.json";

struct ResolvedPaths {
  std::string system_apps_dir;
  std::string user_apps_dir;
  std::string state_dir;
  std::string service_data_root;
};

// The policy's directories, the empty ones defaulted ("/Applications",
// ~/Applications, ~/.brindlex, ~/.brindlex); needs the home directory only
// for a default.
Result<ResolvedPaths> ResolvePaths(const Policy& policy);

// The installed service's bundle (system folder first, then the user's), or
// the "service.lock" that a running service holds; nullopt when neither.
std::optional<std::string> DetectInstalled(const ResolvedPaths& paths);

// A directory holding "Contents/MacOS/Brindlex" and "Contents/Info.plist",
// neither a directory (symbolic links followed).
bool isValidServiceBundle(const std::string& bundle_path);

struct persistedState {
  bool dismissed = false;
  bool completed = false;
  std::string updated_at;  // RFC 3339, UTC, whole seconds
};
Error DecodeJson(const json::Value& v, persistedState& out);
void WriteJson(json::Writer& w, const persistedState& state);

// The state file; anything missing or damaged reads as the zero state.
persistedState loadPersistedState(const ResolvedPaths& paths);

// Replaces the state file with these flags and the current time, all or
// nothing, mode 0600; the state directory is made 0700 when missing.
Error savePersistedState(const ResolvedPaths& paths, bool dismissed, bool completed);

// The system Applications folder when writable, else the user's (made 0755
// when missing) when writable.
Result<std::string> chooseWritableAppsDir(const ResolvedPaths& paths);

// Whether a probe file can be made (and is removed at once) in directory.
bool canWriteDirectory(const std::string& directory);

}  // namespace brindlex::servicebootstrap
