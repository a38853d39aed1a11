// Network preparation shared by every document of the host: the owner that
// "initialize" creates, "network_path_changed" marks and "shutdown" closes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/context.h"
#include "core/base/error.h"

namespace brindlex::nativep2p {

// Receives the failures of the owner's own work. The owner calls it from its
// worker threads, always with a failure, and neither waits for it nor looks at
// what it does.
using DiagnosticFunc = std::function<void(const Error& failure)>;

// Every method is thread-safe and returns promptly. This build discovers no
// networks and remembers no paths: the owner keeps its background context,
// its open or closed state and the network changes it was told of, which is
// what the next preparation needs to know to read the network again.
class PreparationOwner {
 public:
  PreparationOwner(std::string dir, std::string component, DiagnosticFunc diagnostic);
  PreparationOwner(const PreparationOwner&) = delete;
  PreparationOwner& operator=(const PreparationOwner&) = delete;

  // Counts one network change; does nothing once the owner is closed.
  void MarkNetworkChanged();

  // Marks the owner closed and cancels its background context. Only the first
  // call closes anything; later calls find it closed and succeed.
  Error Close();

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
};

// A new, open owner. dir is the configuration file's directory, component
// the name of the store's user ("desktop"). Cannot fail.
std::shared_ptr<PreparationOwner> NewPreparationOwner(std::string dir, std::string component,
                                                      DiagnosticFunc diagnostic);

}  // namespace brindlex::nativep2p
