// The host state of the process: configuration, credential scope, document
// epoch, the owners of the current document and those that outlive
// documents, and the stopped flag; with the operations that create and
// replace them and the gate every owner operation passes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/bridge/command.h"
#include "core/bridge/outcome.h"
#include "core/config/config.h"
#include "core/credential/credentials.h"
#include "core/http/http_owner.h"
#include "core/logowner/log_owner.h"
#include "core/nativep2p/path_capture_owner.h"
#include "core/nativep2p/preparation_owner.h"
#include "core/peer/peer_owner.h"

namespace brindlex::bridge {

// How the host makes the owners of a document. The defaults make the real
// owners; tests put in owners whose behaviour they control.
struct OwnerFactories {
  std::function<Result<std::shared_ptr<http::HTTPOwner>>(std::shared_ptr<credential::Credentials>,
                                                         const config::Config&)>
      http;
  std::function<std::shared_ptr<peer::PeerOwner>(peer::PeerOwnerOptions)> peers;
};

// One per process, never destroyed. mu guards every field. It is held for
// the whole of "initialize" and "begin_document" (closing the old document's
// owners takes their own locks under it) and otherwise only to read or change
// fields, never while an owner works or waits. Lock order: the updater's
// lock before mu, never after.
struct hostState {
  std::mutex mu;
  config::Config config;
  std::shared_ptr<http::HTTPOwner> http;
  // Owners of earlier documents, closed while request workers still ran.
  std::vector<std::shared_ptr<http::HTTPOwner>> draining;
  std::shared_ptr<peer::PeerOwner> peers;
  std::shared_ptr<nativep2p::PreparationOwner> preparation;
  std::shared_ptr<nativep2p::PathCaptureOwner> pathCaptures;
  std::string credentialScope;
  uint64_t document = 0;
  bool stopped = false;  // set by the first "shutdown" past its budget check; never cleared
  std::shared_ptr<desktopclient::LogOwner> logs;  // set by "start_logging", kept (closed) after shutdown
  std::string logTrace;  // the root trace of the core's own log records, once logging runs
  OwnerFactories factories;
};

// Where the preparation owner's diagnostics are logged. Read through an
// atomic pointer, never under the host lock, because the preparation owner
// calls from its own threads; set by "start_logging", cleared by "shutdown".
struct preparationLogTarget {
  std::shared_ptr<desktopclient::LogOwner> logs;
  std::string trace;
};
std::atomic<std::shared_ptr<const preparationLogTarget>>& PreparationLogTarget();

hostState& Host();

// A fresh, empty peer owner bound to the host's long-lived owners; mu held.
std::shared_ptr<peer::PeerOwner> NewDocumentPeerOwnerLocked(hostState& h);

// The directory part of a path ("/" for a file at the root, "." for a bare
// name): where the configuration file's neighbours live.
std::string DirName(std::string_view path);

// Replaces the owner factories; call before the first "initialize".
void SetOwnerFactoriesForTesting(OwnerFactories factories);

// Puts a host that "shutdown" stopped, or one never initialised, back as the
// process started it (the owner factories kept), so that the next test in
// the same process can "initialize" again. Fails, changing nothing, while the
// host is initialised and running. The update and service-bootstrap owners
// are not touched.
Error ResetHostForTesting();

// "initialize": loads the configuration, applies cloud routing and creates
// the HTTP owner, the preparation owner, the path-capture owner (when
// BRINDLEX_P2P_PATH_CAPTURE is set) and the peer owner. Answers the
// effective configuration, or beside a failure one with every field empty;
// a failure changes nothing.
Outcome Initialize(const Command& cmd);

// "begin_document": moves the host to a higher document epoch, replacing
// the HTTP and peer owners. Equal and lower epochs are ignored.
Outcome BeginDocument(const Command& cmd);

// "network_path_changed": tells the preparation owner, if any. Never fails.
Outcome NetworkPathChanged();

// "test_peer_observation": the epoch, two diagnostic counts and the peer
// owner's runtime observations.
Outcome TestPeerObservation();

// The gate of every owner operation: host stopped (unless the operation is
// "shutdown", which marks the host stopped), document superseded, or
// "Desktop native host is not initialized", in that order; else the current
// HTTP owner.
Result<std::shared_ptr<http::HTTPOwner>> currentOwner(const Command& cmd);

}  // namespace brindlex::bridge
