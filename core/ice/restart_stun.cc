// The restart STUN sender's queue and writer task.
#include "core/ice/restart_stun.h"

#include "core/base/thread.h"
#include "core/ice/agent.h"
#include "core/ice/candidate.h"
#include "core/stun/attributes.h"

namespace brindlex::ice {
namespace {

void EmitPacket(PathObserver* observer, std::string_view kind, const std::shared_ptr<Candidate>& local,
                const restartSTUNPacket& packet) {
  if (!observer) return;
  PathEvent event;
  event.Kind = std::string(kind);
  event.Local = local;
  event.Remote = packet.remote;
  event.BindingClass = packet.cls;
  event.Nomination = packet.nomination;
  observer->ObserveICEPath(event);
}

}  // namespace

void startRestartSTUNSender(Agent& agent, const std::shared_ptr<Candidate>& relay) {
  // The stunSender() test keeps it to one writer per candidate, so packets leave in queue order.
  if (!relay || !relay->socket() || relay->stunSender()) return;
  auto sender = std::make_shared<restartSTUNSender>();
  relay->setSTUNSender(sender);
  // Counted before the thread exists, so the count already covers the writer when this call
  // returns. run() takes it back as its last use of the agent.
  agent.restartSTUNRuns.Add(1);
  Agent* a = &agent;
  // The thread is detached, so its captures keep sender and candidate alive until run() returns.
  // The agent is held by raw pointer and must outlive the writer.
  std::thread writer = StartNamedThread("ice.rstun", [a, sender, relay] { sender->run(*a, relay); });
  writer.detach();
}

void restartSTUNSender::run(Agent& agent, const std::shared_ptr<Candidate>& local) {
  // A close of the candidate wakes the wait below.
  AfterDoneHandle on_close = local->context().AfterDone([this] {
    std::lock_guard lock(mu_);
    wake_ = true;
    cv_.notify_all();
  });
  for (;;) {
    restartSTUNPacket packet;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return wake_ || !packets_.empty(); });
      // Queued packets come before wake_: with both set, the loop goes on to the context test,
      // which reports the packet in hand and leaves the rest to abandon(). Sixteen waiting at a
      // close give one report there and fifteen in abandon().
      if (packets_.empty()) break;
      packet = std::move(packets_.front());
      packets_.pop_front();
    }
    if (local->contextDone()) {
      EmitPacket(agent.pathObserverOrNone(), "binding_cancelled", local, packet);
      break;
    }
    agent.writeSTUN(packet.raw, local, packet.remote, packet.cls, packet.nomination);
  }
  on_close.Stop();
  abandon(agent, local);
  {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  agent.restartSTUNRuns.Done();
}

void restartSTUNSender::enqueue(Agent& agent, const stun::Message& msg, const std::shared_ptr<Candidate>& local,
                                const std::shared_ptr<Candidate>& remote) {
  PathObserver* observer = agent.pathObserverOrNone();
  restartSTUNPacket packet;
  packet.raw = msg.bytes();
  packet.remote = remote;
  packet.cls = msg.type().cls;
  packet.nomination = observer && msg.Contains(stun::kAttrUseCandidate);
  bool taken = false;
  {
    std::lock_guard lock(mu_);
    if (packets_.size() < kRestartSTUNQueue) {
      // Copied, not moved, because the report after the lock still reads the packet.
      packets_.push_back(packet);
      taken = true;
      // The writer and waitDone() share cv_, so waking just one could pick a thread whose
      // condition is still false.
      cv_.notify_all();
    }
  }
  EmitPacket(observer, taken ? "binding_queued" : "binding_queue_full", local, packet);
}

void restartSTUNSender::abandon(Agent& agent, const std::shared_ptr<Candidate>& local) {
  std::deque<restartSTUNPacket> left;
  {
    std::lock_guard lock(mu_);
    left.swap(packets_);
  }
  PathObserver* observer = agent.pathObserverOrNone();
  for (const auto& packet : left) EmitPacket(observer, "binding_cancelled", local, packet);
}

// Blocks until the candidate has closed, since nothing else ends run(). The writer thread itself
// must not call it.
void restartSTUNSender::waitDone() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return done_; });
}

}  // namespace brindlex::ice
