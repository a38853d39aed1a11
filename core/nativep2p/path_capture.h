// Where the network object records what it did with a peer's paths (DNS
// lookups, dials, bindings, resolutions, interfaces) and where the ICE agent's
// path events go when a capture is on. The capture itself lives elsewhere;
// the network only hands it events. Without a capture nothing is recorded.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/ice/path_event.h"

namespace brindlex::nativep2p {

class Network;

// The readable C++ name of a type ("brindlex::net::OpError"), as capture
// records and failure texts name the kind of an object.
std::string readableTypeName(const std::type_info& type);

// Ordered (key, value) members of one event.
using CaptureFields = std::vector<std::pair<std::string, std::string>>;

// The operation a context belongs to: an operation begun in a context
// records the one the context carries (0: none) as its parent.
namespace capture_internal {
inline const char kOperationKey = 0;
}  // namespace capture_internal
inline Context withCaptureOperation(const Context& ctx, uint64_t id) {
  return Context::WithValue(ctx, &capture_internal::kOperationKey, std::make_shared<const uint64_t>(id));
}
inline uint64_t captureOperationOf(const Context& ctx) {
  auto id = ctx.ValueAs<uint64_t>(&capture_internal::kOperationKey);
  return id ? *id : 0;
}

// An open timed operation of a capture: recorded "started" when begun and
// once more when it ends.
class CaptureOperation {
 public:
  virtual ~CaptureOperation() = default;
  virtual uint64_t id() const = 0;
  // The context the operation was begun in, carrying this operation's
  // identifier: what runs under it is the operation's child.
  virtual const Context& context() const = 0;
  // Marks the operation as having joined work that was already running.
  virtual void coalesced(bool flag) = 0;
  // Names the socket the operation made by its capture number.
  virtual void socket(const std::any& socket) { (void)socket; }
  // Marks the operation as waiting on shared work: its number, the waiters
  // counted with this one, and whether the work was already running.
  virtual void shared(uint64_t work, int64_t waiters, bool coalesced) = 0;
  // Marks the operation as answered from a finished result.
  virtual void reused() = 0;
  // Records the end, at most once.
  virtual void end(const Error& err, int64_t count) = 0;
};

// The context work under op runs in: op's, or ctx itself without an
// operation.
inline Context operationContext(const std::shared_ptr<CaptureOperation>& op, const Context& ctx) {
  return op ? op->context() : ctx;
}

// Implementations are thread-safe and never block the caller for long.
class PathCapture {
 public:
  virtual ~PathCapture() = default;
  // One event of a kind ("dns_lookup", "ordinary_fakeip_physical_bypass",
  // "socket_open_failed"...). An operation is recorded once, when it ends,
  // with its "error" (empty on success) and "count" members last.
  virtual void Record(std::string_view kind, CaptureFields fields) = 0;
  // Begins a timed operation of a kind ("dns_lookup", "tcp_connect",
  // "diagnostic_interface_enumeration"...) in ctx with the fields of its
  // records, child of the operation ctx carries. owner is the context of the
  // work the operation belongs to; secrets never appear in clear.
  // This form hands both records to Record: the first with "phase"
  // "started", "operation_id" and "parent_operation_id", the last with the
  // end's "phase", "outcome", "coalesced", "duration_ns", "error" and
  // "count". Returns none when nothing is recorded.
  virtual std::shared_ptr<CaptureOperation> BeginOperation(const Context& ctx, const Context& owner,
                                                           std::string_view kind, CaptureFields fields,
                                                           std::vector<std::string> secrets);
  // Every path event of the ICE agent running on network, handed on by the
  // network's observing wrapper (Configure installs it when there is a
  // capture) on the emitting thread; it must return promptly.
  virtual void ObserveICE(const Network& network, const ice::PathEvent& event) {
    (void)network;
    (void)event;
  }
  // Network preparation was recorded: the document carries its version.
  virtual void preparationVersion() {}
  // A capture of its own for shared network work (events and operations
  // only), sealed by the work when it ends; none when not supported.
  // report_error takes the failures of its publication.
  virtual std::shared_ptr<PathCapture> sharedWork(uint64_t index, std::function<void(const Error&)> report_error) {
    (void)index;
    (void)report_error;
    return nullptr;
  }
  // Ends recording, once.
  virtual void Seal(std::string_view terminal) { (void)terminal; }

  // Sockets, given as a shared pointer to the socket object or a plain
  // pointer to it (net::Conn* or net::PacketConn*). A capture that numbers
  // sockets gives each newly opened one the next number and records it
  // ("socket_opened", "origin" "os_route"); this form only records it.
  virtual uint64_t socketOpened(std::string_view network, const std::any& socket, std::string_view local,
                                std::string_view remote) {
    (void)socket;
    Record("socket_opened", {{"origin", "os_route"},
                             {"network", std::string(network)},
                             {"endpoint", std::string(local)},
                             {"peer", std::string(remote)}});
    return 0;
  }
  // An event of the socket: its number, the interface index and the peer.
  virtual void socketPath(std::string_view kind, const std::any& socket, int interface, std::string_view address) {
    (void)socket;
    Record(kind, {{"interface", std::to_string(interface)}, {"peer", std::string(address)}});
  }
  // other (a TLS connection over socket, a relay over its control socket)
  // shares socket's number.
  virtual void socketAlias(const std::any& socket, const std::any& other) {
    (void)socket;
    (void)other;
  }
  // The socket's number; 0 when it has none.
  virtual uint64_t socketReference(const std::any& socket) {
    (void)socket;
    return 0;
  }

 private:
  class FieldOperation;
  std::atomic<uint64_t> nextOperation_{0};
};

class PathCapture::FieldOperation final : public CaptureOperation {
 public:
  FieldOperation(PathCapture& capture, std::string kind, CaptureFields fields, uint64_t id, uint64_t parent,
                 const Context& ctx)
      : capture_(capture),
        kind_(std::move(kind)),
        fields_(std::move(fields)),
        id_(id),
        parent_(parent),
        ctx_(withCaptureOperation(ctx, id)) {}
  uint64_t id() const override { return id_; }
  const Context& context() const override { return ctx_; }
  void coalesced(bool flag) override { coalesced_ = flag; }
  void shared(uint64_t work, int64_t waiters, bool coalesced) override {
    std::lock_guard lock(mu_);
    set("shared_work_id", std::to_string(work));
    set("waiters", std::to_string(waiters));
    coalesced_ = coalesced;
  }
  void reused() override {
    std::lock_guard lock(mu_);
    set("cache_state", "complete");
    coalesced_ = true;
  }
  void end(const Error& err, int64_t count) override {
    if (ended_.exchange(true)) return;
    CaptureFields fields;
    {
      std::lock_guard lock(mu_);
      fields = fields_;
    }
    const auto duration = std::chrono::steady_clock::now() - start_;
    fields.emplace_back("operation_id", std::to_string(id_));
    fields.emplace_back("parent_operation_id", std::to_string(parent_));
    fields.emplace_back("phase", err ? "failed" : "completed");
    fields.emplace_back("outcome", err ? "failure" : "success");
    fields.emplace_back("coalesced", coalesced_ ? "true" : "false");
    fields.emplace_back("duration_ns",
                        std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count()));
    fields.emplace_back("error", err.text());
    fields.emplace_back("count", std::to_string(count));
    capture_.Record(kind_, std::move(fields));
  }

 private:
  // With mu_ held: the member's value, replacing an earlier one.
  void set(const std::string& key, std::string value) {
    for (auto& [k, v] : fields_) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    fields_.emplace_back(key, std::move(value));
  }

  PathCapture& capture_;
  std::string kind_;
  std::mutex mu_;
  CaptureFields fields_;  // guarded by mu_
  uint64_t id_;
  uint64_t parent_;
  Context ctx_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<bool> coalesced_{false};
  std::atomic<bool> ended_{false};
};

inline std::shared_ptr<CaptureOperation> PathCapture::BeginOperation(const Context& ctx, const Context& owner,
                                                                     std::string_view kind, CaptureFields fields,
                                                                     std::vector<std::string> secrets) {
  (void)owner;
  (void)secrets;
  const uint64_t id = ++nextOperation_;
  const uint64_t parent = captureOperationOf(ctx);
  CaptureFields started = fields;
  started.emplace_back("phase", "started");
  started.emplace_back("operation_id", std::to_string(id));
  started.emplace_back("parent_operation_id", std::to_string(parent));
  Record(kind, std::move(started));
  return std::make_shared<FieldOperation>(*this, std::string(kind), std::move(fields), id, parent, ctx);
}

}  // namespace brindlex::nativep2p
