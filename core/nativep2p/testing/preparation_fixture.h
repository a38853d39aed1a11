// Test doubles for the preparation owner's hooks: a path capture that
// records events, a machine whose interface listing a test can hold, and
// preferences that remember one path. Tests only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/net/std_net.h"
#include "core/nativep2p/network.h"
#include "core/nativep2p/preparation_owner.h"

namespace brindlex::nativep2p::preparation_testing {

using Fields = std::map<std::string, std::string>;

// Shared work begun from a recorder gets a recorder of its own, kept by
// the one it came from.
class Recorder : public PathCapture, public std::enable_shared_from_this<Recorder> {
 public:
  void Record(std::string_view kind, CaptureFields fields) override {
    {
      std::lock_guard lock(mu_);
      events_.emplace_back(std::string(kind), Fields(fields.begin(), fields.end()));
      cv_.notify_all();
    }
    notifyParent();
  }
  void preparationVersion() override { ++preparation_versions; }
  std::shared_ptr<PathCapture> sharedWork(uint64_t index, std::function<void(const Error&)>) override {
    auto work = std::make_shared<Recorder>();
    work->index_ = index;
    work->parent_ = weak_from_this();
    std::lock_guard lock(mu_);
    work_.push_back(work);
    return work;
  }
  void Seal(std::string_view terminal) override {
    {
      std::lock_guard lock(mu_);
      terminals_.emplace_back(terminal);
      cv_.notify_all();
    }
    notifyParent();
  }
  std::atomic<int> preparation_versions{0};
  std::vector<Fields> Of(std::string_view kind) {
    std::lock_guard lock(mu_);
    return ofLocked(kind);
  }
  // The recorders of the shared work begun from this one, in order.
  std::vector<std::shared_ptr<Recorder>> Work() {
    std::lock_guard lock(mu_);
    return work_;
  }
  // The records of a kind in every shared work begun from this one.
  std::vector<Fields> WorkOf(std::string_view kind) {
    std::vector<Fields> out;
    for (const auto& work : Work()) {
      auto records = work->Of(kind);
      out.insert(out.end(), records.begin(), records.end());
    }
    return out;
  }
  // The first record of a kind; a missing one fails the test and reads as
  // no fields.
  Fields First(std::string_view kind) {
    auto records = Of(kind);
    if (records.empty()) {
      ADD_FAILURE() << "no \"" << kind << "\" record";
      return {};
    }
    return records.front();
  }
  uint64_t Index() const { return index_; }
  std::vector<std::string> Terminals() {
    std::lock_guard lock(mu_);
    return terminals_;
  }
  // Waits (bounded) for the seal.
  bool WaitSealed() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return !terminals_.empty(); });
  }
  // Waits (bounded) for an operation to have started.
  bool WaitStarted(const std::string& operation) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& [k, fields] : events_) {
        if (k == operation && fields.count("phase") && fields.at("phase") == "started") return true;
      }
      return false;
    });
  }
  // Waits (bounded) for an event of a kind with origin.
  bool WaitFor(const std::string& kind, const std::string& origin) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return hasLocked(kind, origin); });
  }
  // Waits (bounded) for an event of a kind with origin in a shared work
  // begun from this one.
  bool WaitWorkFor(const std::string& kind, const std::string& origin) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& work : work_) {
        std::lock_guard inner(work->mu_);
        if (work->hasLocked(kind, origin)) return true;
      }
      return false;
    });
  }

 private:
  std::vector<Fields> ofLocked(std::string_view kind) const {
    std::vector<Fields> out;
    for (const auto& [k, fields] : events_) {
      if (k == kind) out.push_back(fields);
    }
    return out;
  }
  bool hasLocked(const std::string& kind, const std::string& origin) const {
    for (const auto& [k, fields] : events_) {
      if (k == kind && fields.count("origin") && fields.at("origin") == origin) return true;
    }
    return false;
  }
  // Wakes the waiters of the recorder this shared work came from; called
  // without this recorder's lock (the parent's is taken first elsewhere).
  void notifyParent() {
    if (auto parent = parent_.lock()) {
      std::lock_guard lock(parent->mu_);
      parent->cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Fields>> events_;
  std::vector<std::shared_ptr<Recorder>> work_;
  std::vector<std::string> terminals_;
  std::weak_ptr<Recorder> parent_;
  uint64_t index_ = 0;
};

inline net::Interface Link(int index, const std::string& name, std::vector<std::string> addrs) {
  net::Interface iface;
  iface.index = index;
  iface.name = name;
  iface.mtu = 1500;
  iface.flags = net::kFlagUp | net::kFlagMulticast;
  for (const std::string& text : addrs) {
    const size_t slash = text.find('/');
    iface.addrs.push_back({*net::IPAddr::Parse(text.substr(0, slash)), std::stoi(text.substr(slash + 1))});
  }
  return iface;
}

const Service kEn0{"S0", "en0", 10, *net::IPAddr::Parse("192.0.2.10"), {}, "192.0.2.1/aa:00:00:00:00:01"};
const Service kEn1{"S1", "en1", 11, *net::IPAddr::Parse("198.51.100.10"), {}, "198.51.100.1/aa:00:00:00:00:02"};

// The machine as the owner's hooks see it. Discoveries may be held at the
// interface listing until released.
class Machine {
 public:
  std::vector<net::Interface> interfaces = {Link(10, "en0", {"192.0.2.10/24"}), Link(11, "en1", {"198.51.100.10/24"})};
  std::vector<Service> services = {kEn0, kEn1};
  Error listError, readError;

  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Waits (bounded) until n listings have begun.
  bool WaitListings(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return listings_ >= n; });
  }
  int Listings() {
    std::lock_guard lock(mu_);
    return listings_;
  }
  void Set(std::function<void(Machine&)> change) {
    std::lock_guard lock(mu_);
    change(*this);
  }

  void Install(PreparationOwner& owner) {
    owner.setInterfaces([this](const Context& ctx, PathCapture*)
                            -> Result<std::pair<std::shared_ptr<net::Net>, std::vector<net::Interface>>> {
      // Held listings end with the owner's context too, so Close never hangs.
      // The wake-up takes mu_, and stopping it waits for a running one: it
      // is stopped after mu_ is released (declared before the lock).
      AfterDoneHandle wake = ctx.AfterDone([this] {
        std::lock_guard inner(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      ++listings_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_ || ctx.Done(); });
      if (ctx.Done()) return Fail(ctx.Err());
      if (listError) return Fail(listError);
      return std::pair<std::shared_ptr<net::Net>, std::vector<net::Interface>>{std::make_shared<net::StdNet>(),
                                                                              interfaces};
    });
    owner.setSnapshotReader([this](const Context&) -> Result<std::vector<Service>> {
      std::lock_guard lock(mu_);
      if (readError) return Fail(readError);
      return services;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int listings_ = 0;
};

// One remembered path per scope, with a version and a suspended flag.
class Preferences : public PathPreferences {
 public:
  SuccessfulPath path;
  uint64_t version = 1;
  bool suspended = false;
  int suspensions = 0;

  std::pair<SuccessfulPath, uint64_t> preferred(const PreparationRequest& request,
                                                const std::vector<protocol::P2PICEServer>&) override {
    std::lock_guard lock(mu_);
    if (request.scope != path.scope || suspended || (request.family != 0 && request.family != path.family)) {
      return {SuccessfulPath{}, version};
    }
    return {path, version};
  }
  bool current(const std::string&, uint64_t v) override {
    std::lock_guard lock(mu_);
    return !suspended && v == version;
  }
  bool hasVersion(const std::string&, uint64_t v) override {
    std::lock_guard lock(mu_);
    return v == version;
  }
  bool suspend(const std::string&, uint64_t v) override {
    std::lock_guard lock(mu_);
    if (v != version) return false;
    suspended = true;
    ++suspensions;
    return true;
  }
  int Suspensions() {
    std::lock_guard lock(mu_);
    return suspensions;
  }

 private:
  std::mutex mu_;
};

struct Fixture {
  Machine machine;
  std::shared_ptr<Preferences> preferences = std::make_shared<Preferences>();
  std::vector<std::string> reported;  // the owner's diagnostics
  std::mutex reported_mu;
  std::atomic<int64_t> clock_ms{0};
  std::shared_ptr<PreparationOwner> owner;

  Fixture() {
    owner = NewPreparationOwner("/nonexistent", "desktop", [this](const Error& err) {
      std::lock_guard lock(reported_mu);
      reported.push_back(err.text());
    });
    machine.Install(*owner);
    owner->setClock([this] { return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(clock_ms.load()); });
    owner->setPreferences(preferences);
  }
  ~Fixture() { EXPECT_FALSE(owner->Close()); }

  std::vector<std::string> Reported() {
    std::lock_guard lock(reported_mu);
    return reported;
  }

  Result<std::shared_ptr<Network>> Prepare(std::shared_ptr<Recorder> capture, PreparationRequest request = {},
                                           DiagnosticFunc diagnostic = nullptr,
                                           std::vector<protocol::P2PICEServer> servers = {}) {
    return owner->Prepare(Context::Background(), servers, request, std::move(diagnostic), std::move(capture));
  }
};

inline std::vector<std::string> Names(const std::vector<Service>& services) {
  std::vector<std::string> out;
  for (const Service& s : services) out.push_back(s.name);
  return out;
}

}  // namespace brindlex::nativep2p::preparation_testing
