// The successful-path preferences: per preference scope, the last path whose
// heartbeat was matched, kept in a private JSON file that every process of
// the user shares through an exclusive lock file, with per-scope counters in
// memory so that stale networks, forgotten scopes and failed paths cannot
// overwrite newer knowledge.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/nativep2p/preparation_owner.h"
#include "core/nativep2p/service.h"
#include "core/protocol/p2p_records.h"

namespace brindlex::nativep2p {

// The source of every stored path.
inline constexpr const char* kMatchedHeartbeat = "matched_heartbeat";
// Records the file holds at most.
inline constexpr size_t kMaxPreferencePaths = 64;

// Scope, interface, service and reference have their stored forms, the source
// is "matched_heartbeat", the family 4 or 6 and the transport a known one.
bool validSuccessfulPath(const SuccessfulPath& path);
// Whether the path may be used for a request over the offered servers.
bool applicableSuccessfulPath(const SuccessfulPath& path, const std::vector<protocol::P2PICEServer>& servers,
                              bool relay_only, int family);

// The document's text: compact JSON, keys in file order, and a newline.
std::string encodePreferenceDocument(const std::vector<SuccessfulPath>& paths);

// Thread-safe; one lock serialises every operation, file work included. The
// store calls nothing that takes an owner's or a network's lock.
class PreferenceStore final : public PathPreferences {
 public:
  // Files live in "<directory>/<component>-p2p"; an empty directory keeps
  // nothing. diagnostic receives the load errors of preferred().
  PreferenceStore(std::string directory, std::string component, DiagnosticFunc diagnostic = {});
  ~PreferenceStore() override;
  PreferenceStore(const PreferenceStore&) = delete;
  PreferenceStore& operator=(const PreferenceStore&) = delete;

  struct Lookup {
    SuccessfulPath path;
    uint64_t version = 0;
    bool startupBlocked = false;
    Error err;
  };
  Lookup get(const std::string& key);
  // Takes the scope's path as this process's IPv6 start and moves it first.
  Error adopt(const std::string& key);

  struct Recorded {
    uint64_t version = 0;
    bool accepted = false;
    Error err;
  };
  // Records a confirmed path of a network prepared at serial (none: the
  // version must still be the scope's).
  Recorded record(const SuccessfulPath& path, uint64_t version, std::optional<uint64_t> serial);
  // Drops the scope's path; networks prepared before serial record nothing.
  Error forget(const std::string& key, uint64_t serial);
  // Releases the lock file; later loads fail and nothing is written.
  Error close();

  // PathPreferences.
  std::pair<SuccessfulPath, uint64_t> preferred(const PreparationRequest& request,
                                                const std::vector<protocol::P2PICEServer>& servers) override;
  bool current(const std::string& key, uint64_t version) override;
  bool hasVersion(const std::string& key, uint64_t version) override;
  bool suspend(const std::string& key, uint64_t version) override;

  // 6 only for a record that was IPv6 when loaded, was not yet adopted, is
  // not suspended and applies; 4 otherwise.
  int StartupFamily(const PreparationRequest& request, const std::vector<protocol::P2PICEServer>& servers);

 private:
  struct State {
    uint64_t version = 0;
    uint64_t lastSuccess = 0;
    uint64_t unboundAt = 0;
    bool startupUsed = false;
    bool startupIPv6 = false;
    bool suspended = false;
  };

  Error loadLocked();
  Error openLocked();
  Error readLocked();
  Error saveLocked(std::vector<SuccessfulPath> paths);
  Error replaceFirstLocked(const SuccessfulPath& path);
  void reportLoad(const Error& err) const;

  const std::string directory_;
  const std::string component_;
  const DiagnosticFunc diagnostic_;

  std::mutex mu_;
  int dirfd_ = -1;   // the private folder, once opened
  int lockfd_ = -1;  // "writer.lock", held from the first load to close
  std::vector<SuccessfulPath> paths_;
  std::map<std::string, State> states_;
  Error loadErr_;
  bool loaded_ = false;
  bool closed_ = false;
};

}  // namespace brindlex::nativep2p
