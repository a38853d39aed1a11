// Network preparation shared by every document of the host: the owner that
// "initialize" creates, "network_path_changed" marks and "shutdown" closes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/net/addr.h"
#include "core/nativep2p/dns_lookup.h"
#include "core/nativep2p/dns_work.h"
#include "core/nativep2p/path_capture.h"

namespace brindlex::nativep2p {

// Receives the failures of the owner's own work. The owner calls it from its
// worker threads, always with a failure, and neither waits for it nor looks at
// what it does.
using DiagnosticFunc = std::function<void(const Error& failure)>;

// The lookup a shared DNS query runs (lookupService by default, with the
// system's resolver configuration).
using ResolveFunc = std::function<Result<std::vector<net::IPAddr>>(const Context& ctx, PathCapture* capture,
                                                                   const Service& service, const LookupQuery& query)>;

// Every method is thread-safe and returns promptly unless it says it waits.
// This build discovers no networks and remembers no paths: the owner keeps
// its background context, its open or closed state, the network changes it
// was told of, and the DNS queries that prepared networks share.
class PreparationOwner : public std::enable_shared_from_this<PreparationOwner> {
 public:
  PreparationOwner(std::string dir, std::string component, DiagnosticFunc diagnostic);
  PreparationOwner(const PreparationOwner&) = delete;
  PreparationOwner& operator=(const PreparationOwner&) = delete;

  // Counts one network change; does nothing once the owner is closed.
  void MarkNetworkChanged();

  // Marks the owner closed, cancels its background context and waits for
  // its DNS queries to end. Only the first call closes anything; later calls
  // find it closed and succeed.
  Error Close();

  // Resolves request's host through its source with at most one query per
  // key at a time: concurrent requests wait on the running query; when the
  // last waiter leaves, it is cancelled and nothing is cached; a finished
  // answer (errors included, cancellations and time-outs not) is stored in
  // the cache of every network still waiting. Waits until the answer, the
  // owner's close or ctx's end, whichever comes first.
  Result<std::vector<net::IPAddr>> resolveDNS(const Context& ctx, const DnsKey& key, const DnsRequest& request,
                                              DnsWait* wait);
  // Replaces the lookup the shared queries run; before any query starts.
  void setResolve(ResolveFunc resolve) { resolve_ = std::move(resolve); }

  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  // The network changes counted while the owner was open.
  uint64_t NetworkChanges() const { return network_changes_.load(std::memory_order_relaxed); }
  // Where the successful-path preference store lives, and its component.
  const std::string& dir() const { return dir_; }
  const std::string& component() const { return component_; }
  // Ends when the owner closes; the owner's background work runs under it.
  const Context& BackgroundContext() const { return context_; }

 private:
  const std::string dir_;
  const std::string component_;
  const DiagnosticFunc diagnostic_;
  Context context_;
  CancelFunc cancel_;
  std::mutex close_mu_;  // serialises Close, so a second call waits for the first
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> network_changes_{0};
  ResolveFunc resolve_;

  struct DnsWork;
  void detachDNS(const DnsKey& key, const std::shared_ptr<DnsWork>& work, const DnsRequest& request);
  void finishDNS(const DnsKey& key, const std::shared_ptr<DnsWork>& work, const Error& work_ctx_err);

  // Lock order: mu_ first, then a network's lock, then SnapshotSources.
  std::mutex mu_;
  std::map<DnsKey, std::shared_ptr<DnsWork>> dns_;  // guarded by mu_
  int running_ = 0;                                // DNS tasks; guarded by mu_
  std::condition_variable idle_;                   // running_ reached 0
};

// A new, open owner. dir is the configuration file's directory, component
// the name of the store's user ("desktop"). Cannot fail.
std::shared_ptr<PreparationOwner> NewPreparationOwner(std::string dir, std::string component,
                                                      DiagnosticFunc diagnostic);

}  // namespace brindlex::nativep2p
