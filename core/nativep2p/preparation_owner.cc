#include "core/nativep2p/preparation_owner.h"

#include <thread>

#include "core/nativep2p/network.h"

namespace brindlex::nativep2p {

namespace {

// Shared-work numbers, one process-wide sequence starting at 1.
std::atomic<uint64_t> g_shared_work{0};

}  // namespace

struct PreparationOwner::DnsWork {
  uint64_t id = 0;
  Context done;
  CancelFunc close_done;
  CancelFunc cancel;  // ends the query's context
  int waiters = 0;                                        // guarded by the owner's mu_
  std::map<Network*, std::map<std::string, int>> attempts;  // guarded by the owner's mu_
  std::vector<net::IPAddr> ips;                           // written before done ends
  Error err;                                              // written before done ends
};

PreparationOwner::PreparationOwner(std::string dir, std::string component, DiagnosticFunc diagnostic)
    : dir_(std::move(dir)), component_(std::move(component)), diagnostic_(std::move(diagnostic)) {
  std::tie(context_, cancel_) = Context::WithCancel(Context::Background());
  resolve_ = [](const Context& ctx, PathCapture* capture, const Service& service, const LookupQuery& query) {
    return lookupService(ctx, capture, service, query, net::ResolverOptions{});
  };
}

void PreparationOwner::MarkNetworkChanged() {
  if (Closed()) return;
  network_changes_.fetch_add(1, std::memory_order_relaxed);
}

Error PreparationOwner::Close() {
  std::lock_guard<std::mutex> lock(close_mu_);
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  }
  cancel_(Error());
  std::unique_lock<std::mutex> guard(mu_);
  idle_.wait(guard, [this] { return running_ == 0; });
  return {};
}

Result<std::vector<net::IPAddr>> PreparationOwner::resolveDNS(const Context& ctx, const DnsKey& key,
                                                              const DnsRequest& request, DnsWait* wait) {
  std::shared_ptr<DnsWork> work;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (Closed() || ctx.Done()) {
      Error err = ctx.Err();
      return Fail(err ? err : ErrCancelled());
    }
    if (auto cached = request.network->cachedResolution(request.cacheKey)) {
      if (wait) wait->reused = wait->coalesced = true;
      if (cached->err) return Fail(cached->err);
      return cached->ips;
    }
    bool joined = true;
    if (auto it = dns_.find(key); it != dns_.end()) {
      work = it->second;
    } else {
      joined = false;
      work = std::make_shared<DnsWork>();
      work->id = ++g_shared_work;
      std::tie(work->done, work->close_done) = Context::WithCancel(Context::Background());
      auto deadline = ctx.Deadline();
      auto [work_ctx, cancel] = deadline ? Context::WithDeadline(context_, *deadline) : Context::WithCancel(context_);
      work->cancel = cancel;
      dns_[key] = work;
      ++running_;
      const LookupQuery query{request.host, request.family, key.generation, work->id};
      std::thread([self = shared_from_this(), key, work, work_ctx, query, source = request.source,
                   capture = request.network->settings_.capture] {
        auto answer = self->resolve_(work_ctx, capture.get(), source, query);
        if (answer) work->ips = *answer; else work->err = answer.error();
        self->finishDNS(key, work, work_ctx.Err());
        work->cancel(Error());
        std::lock_guard<std::mutex> guard(self->mu_);
        if (--self->running_ == 0) self->idle_.notify_all();
      }).detach();
    }
    ++work->attempts[request.network][request.cacheKey];
    ++work->waiters;
    if (wait) {
      wait->sharedWorkID = work->id;
      wait->waiters = work->waiters;
      wait->coalesced = joined;
    }
  }

  struct Signal {
    std::mutex m;
    std::condition_variable cv;
    bool fired = false;
    void Fire() {
      std::lock_guard<std::mutex> lock(m);
      fired = true;
      cv.notify_all();
    }
  };
  auto signal = std::make_shared<Signal>();
  {
    AfterDoneHandle on_done = work->done.AfterDone([signal] { signal->Fire(); });
    AfterDoneHandle on_close = context_.AfterDone([signal] { signal->Fire(); });
    AfterDoneHandle on_ctx = ctx.AfterDone([signal] { signal->Fire(); });
    std::unique_lock<std::mutex> lock(signal->m);
    signal->cv.wait(lock, [&] { return signal->fired; });
  }
  detachDNS(key, work, request);
  if (work->done.Done()) {
    if (Error err = ctx.Err()) return Fail(err);
    if (work->err) return Fail(work->err);
    return work->ips;
  }
  if (context_.Done()) return Fail(context_.Err());
  return Fail(ctx.Err());
}

void PreparationOwner::detachDNS(const DnsKey& key, const std::shared_ptr<DnsWork>& work, const DnsRequest& request) {
  std::lock_guard<std::mutex> lock(mu_);
  --work->waiters;
  if (auto it = work->attempts.find(request.network); it != work->attempts.end()) {
    if (--it->second[request.cacheKey] <= 0) it->second.erase(request.cacheKey);
    if (it->second.empty()) work->attempts.erase(it);
  }
  if (work->waiters == 0) {
    if (auto it = dns_.find(key); it != dns_.end() && it->second == work) {
      dns_.erase(it);
      work->cancel(Error());
    }
  }
}

void PreparationOwner::finishDNS(const DnsKey& key, const std::shared_ptr<DnsWork>& work, const Error& work_ctx_err) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = dns_.find(key); it != dns_.end() && it->second == work) {
    if (!work_ctx_err && !Is(work->err, ErrCancelled())) {
      for (const auto& [network, keys] : work->attempts) {
        for (const auto& [cache_key, count] : keys) network->storeResolution(cache_key, work->ips, work->err);
      }
    }
    dns_.erase(it);
  }
  work->close_done(Error());
}

std::shared_ptr<PreparationOwner> NewPreparationOwner(std::string dir, std::string component,
                                                      DiagnosticFunc diagnostic) {
  return std::make_shared<PreparationOwner>(std::move(dir), std::move(component), std::move(diagnostic));
}

}  // namespace brindlex::nativep2p
