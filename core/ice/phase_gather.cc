// Phased gathering: under an address-family phase control the gathering run
// goes family by family, each family split into a preferred run over the
// servers the network prefers and, when that run fails on the network or its
// checks run dry, a standby run over the rest. Gathering errors are routed
// here: preparation errors, standby triggers or nothing.
#include <fmt/format.h>

#include <condition_variable>
#include <thread>

#include "core/ice/phase_gather.h"

#include <future>

#include "core/ice/agent.h"
#include "core/ice/gather.h"
#include "core/net/errors.h"
#include "core/stun/message.h"

namespace brindlex::ice {
namespace {

// The phase network's own Dial as the dialer of TURN over TCP.
class PhaseDialer final : public net::ProxyDialer {
 public:
  explicit PhaseDialer(std::shared_ptr<net::Net> network) : network_(std::move(network)) {}
  Result<std::shared_ptr<net::Conn>> Dial(std::string_view network, std::string_view address) override {
    return network_->Dial(network, address);
  }

 private:
  std::shared_ptr<net::Net> network_;
};

// Preferred servers are named by this text, so an entry in a network's preferences has to be
// spelled exactly as String() prints the URI or it will not match.
std::string CanonicalURL(const stun::URI& url) { return url.String(); }

}  // namespace

bool NativeIPv6AddressEligible(const net::IPAddr& ip) {
  if (!ip.valid() || !ip.Is6() || ip.Is4In6()) return false;
  auto b = ip.bytes();
  // Twelve zero bytes cover ::/96, so both :: and ::1 fall out here.
  if (std::all_of(b.begin(), b.begin() + 12, [](uint8_t x) { return x == 0; })) return false;
  // The mask keeps the top two bits of the second byte. fec0::1 gives 0xc0 and is refused; fe80::1
  // gives 0x80, so link-local addresses stay eligible.
  return !(b[0] == 0xfe && (b[1] & 0xc0) == 0xc0);
}

// The result can be empty although types was not: {TCP4, UDP4} under family 6 leaves nothing. An
// empty result therefore means "no type of this family", while an empty input means all four.
std::vector<NetworkType> phaseNetworkTypes(const Context& ctx, const std::vector<NetworkType>& types) {
  const int family = phaseFamilyFrom(ctx);
  if (family == 0) return types;
  const std::vector<NetworkType> all = types.empty() ? std::vector<NetworkType>{NetworkType::kUDP4, NetworkType::kUDP6,
                                                                                NetworkType::kTCP4, NetworkType::kTCP6}
                                                     : types;
  std::vector<NetworkType> out;
  for (NetworkType t : all) {
    if (phaseFamily(t) == family) out.push_back(t);
  }
  return out;
}

// Falls back to the agent's own network in three cases: no control in ctx, a network without the
// phase hook, or a hook that returns null.
std::shared_ptr<net::Net> Agent::networkForPhase(const Context& ctx) const {
  auto control = phaseControlFrom(ctx);
  auto provider = std::dynamic_pointer_cast<phaseNetworkProvider>(net);
  if (!control || !provider) return net;
  auto phase_net = provider->ForICEPhase(ctx, control, phaseFamilyFrom(ctx));
  return phase_net ? phase_net : net;
}

// A phase network that is itself a ProxyDialer is used directly, so its own proxy rules apply; any
// other is wrapped so that TURN over TCP still leaves through the phase network.
std::shared_ptr<net::ProxyDialer> Agent::dialerForPhase(const Context& ctx) const {
  if (!phaseControlFrom(ctx)) return proxyDialer;
  auto phase_net = networkForPhase(ctx);
  if (auto dialer = std::dynamic_pointer_cast<net::ProxyDialer>(phase_net)) return dialer;
  return std::make_shared<PhaseDialer>(phase_net);
}

// Under a phase the mode is read from the control and not from mDNSMode, which preparePhaseMDNS
// assigns on the agent's loop.
MulticastDNSMode Agent::mdnsModeForPhase(const Context& ctx) const {
  auto control = phaseControlFrom(ctx);
  return control ? control->mdnsMode() : mDNSMode;
}

// The order decides where an error ends up. One that releases the standby run is used up there and
// never becomes a preparation error; one seen after cancellation is dropped; what is left goes to
// the control. A context that ended for another reason than cancellation does not suppress the
// error.
void Agent::recordPhaseError(const Context& ctx, const Error& err) {
  if (!err) return;
  if (releaseGatherStandby(ctx, err, false)) return;
  if (Is(ctx.Err(), ErrCancelled())) return;
  if (auto control = phaseControlFrom(ctx)) control->NotePreparationError(err);
}

// Takes what phaseTURNConn::finishAllocation reports and decides whether a failed allocation was
// the network's doing or the server's.
void Agent::recordPhaseAllocationError(const Context& ctx, const Error& allocation, bool unanswered,
                                       const Error& socket_err) {
  const Error joined = socket_err ? Join({allocation, socket_err}) : allocation;
  // Once the context has ended, the missing answer may only reflect that end, so the unanswered
  // flag is ignored and the general routing, with its cancellation check, decides.
  if (ctx.Done()) {
    recordPhaseError(ctx, joined);
    return;
  }
  auto control = phaseControlFrom(ctx);
  if (!control) return;
  // Silence counts as a network failure by itself; a socket error counts only if it is classified
  // as one. A server that refuses the credentials gives unanswered = false and no socket error,
  // hence network = false.
  const bool network = unanswered || (socket_err && networkPreparationFailure(socket_err));
  if (!releaseGatherStandby(ctx, joined, network)) control->notePreparationError(joined, network);
}

Result<size_t> phaseTURNConn::WriteTo(std::span<const uint8_t> data, const net::Addr& to) {
  if (!tracking_.load()) return conn_->WriteTo(data, to);
  bool allocate = false;
  if (auto msg = stun::Message::Decode(data)) {
    const stun::MessageType type = msg->type();
    if (type.method == stun::Method::kAllocate && type.cls == stun::Class::kRequest) {
      allocate = true;
      std::lock_guard lock(mu_);
      // A retransmission repeats the transaction id and keeps the state, so an answer to an
      // earlier copy still counts. A new id, such as the authenticated Allocate that follows a
      // 401, starts the watch afresh.
      if (msg->transaction_id() != id_) {
        id_ = msg->transaction_id();
        sent_ = false;
        received_ = false;
      }
    }
  }
  // The lock is not held during the write, so a slow write cannot stall ReadFrom. The id is
  // already stored by now, so an answer that arrives before this call returns is still matched.
  auto written = conn_->WriteTo(data, to);
  std::lock_guard lock(mu_);
  // Failures of any packet are collected while watching, not just those of an Allocate, and a new
  // transaction id does not clear them.
  if (!written) {
    ioError_ = ioError_ ? Join({ioError_, written.error()}) : written.error();
  } else if (*written < data.size()) {
    const Error short_write = NewError("short write");
    ioError_ = ioError_ ? Join({ioError_, short_write}) : short_write;
  } else if (allocate) {
    sent_ = true;
  }
  return written;
}

Result<net::Datagram> phaseTURNConn::ReadFrom(std::span<uint8_t> buf) {
  auto got = conn_->ReadFrom(buf);
  if (!tracking_.load()) return got;
  std::lock_guard lock(mu_);
  if (!got) {
    // An oversized datagram from anyone says nothing about the server.
    if (!Is(got.error(), net::ErrShortBuffer())) ioError_ = ioError_ ? Join({ioError_, got.error()}) : got.error();
  } else if (got->size >= 20 && std::equal(id_.begin(), id_.end(), buf.begin() + 8)) {
    // The 20 bytes are the STUN header, whose bytes 8 to 19 hold the transaction id; the size
    // check keeps the comparison within what was received. An error response counts as well: this
    // records that there was an answer, not that the allocation was granted.
    received_ = true;
  }
  return got;
}

// After this call both directions bypass the watch. Example: an Allocate that was written and
// refused has sent_ and received_ set, so the result is false with no socket error.
std::pair<bool, Error> phaseTURNConn::finishAllocation() {
  std::lock_guard lock(mu_);
  tracking_.store(false);
  return {sent_ && !received_ && !ioError_, ioError_};
}

std::pair<std::shared_ptr<net::PacketConn>, std::shared_ptr<phaseTURNConn>> observePhaseTURN(
    const Context& ctx, const std::shared_ptr<net::PacketConn>& conn) {
  if (!phaseControlFrom(ctx)) return {conn, nullptr};
  auto wrapper = std::make_shared<phaseTURNConn>(conn);
  return {wrapper, wrapper};
}

// A preferred text that matches no configured server is ignored, so preferences can reorder the
// servers but not add any.
std::pair<std::vector<stun::URI>, std::vector<stun::URI>> preferredGatherURLs(const std::vector<stun::URI>& urls,
                                                                              const std::vector<std::string>& preferred) {
  std::pair<std::vector<stun::URI>, std::vector<stun::URI>> out;
  for (const stun::URI& url : urls) {
    const bool is_preferred = std::find(preferred.begin(), preferred.end(), CanonicalURL(url)) != preferred.end();
    (is_preferred ? out.first : out.second).push_back(url);
  }
  return out;
}

// Drives the whole phased run until the control has no more work. Each way out calls finishLoop,
// while finishFamily is called only for a family whose candidates have all been delivered.
void Agent::gatherPhaseCandidates(const Context& ctx, const std::string& ufrag, const std::vector<stun::URI>& servers,
                                  const std::shared_ptr<PhaseControl>& control) {
  int last = 0;
  for (;;) {
    std::optional<int> family = control->awaitWork(ctx, last);
    if (!family) break;
    // The previous family is retired only when another one is due, so the last family gathered
    // keeps its candidates and pairs after the loop ends.
    if (last != 0) {
      if (Error err = retirePhaseFamily(control)) {
        control->NotePreparationError(err);
        break;
      }
    }
    Context family_ctx = control->startFamily(ctx, *family);
    // A failure to set up mDNS is recorded but does not stop the family; its gathering goes ahead.
    if (Error err = preparePhaseMDNS(family_ctx, control)) recordPhaseError(family_ctx, err);
    control->markReady();
    gatherPreferred(family_ctx, ufrag, servers, control, *family);
    // Every candidate of the family reaches the handler before it counts as done.
    if (!awaitCandidateBarrier(ctx)) {
      control->finishLoop(ctx);
      return;
    }
    control->finishFamily(*family, family_ctx);
    last = *family;
  }
  control->finishLoop(ctx);
}

bool Agent::awaitCandidateBarrier(const Context& ctx) {
  struct Passage {
    std::mutex mu;
    std::condition_variable cv;
    bool passed = false;  // guarded by mu
  };
  // Shared ownership keeps the state alive for a barrier or done callback that runs after this
  // method has returned.
  auto passage = std::make_shared<Passage>();
  candidateNotifier->EnqueueCandidateBarrier([passage] {
    std::lock_guard lock(passage->mu);
    passage->passed = true;
    passage->cv.notify_all();
  });
  // Taking the mutex before notifying prevents a lost wake-up: the notification cannot fall
  // between the waiter's check of ctx.Done() and its going to sleep.
  AfterDoneHandle on_done = ctx.AfterDone([passage] {
    std::lock_guard lock(passage->mu);
    passage->cv.notify_all();
  });
  bool passed = false;
  {
    std::unique_lock lock(passage->mu);
    passage->cv.wait(lock, [&] { return passage->passed || ctx.Done(); });
    passed = passage->passed;
  }
  // The lock has been released by now, so a done callback waiting for the mutex can proceed while
  // it is being stopped.
  on_done.Stop();
  return passed && !ctx.Done();
}

// The check and the teardown run as one task on the agent's loop, so no other loop task can select
// a pair between them.
Error Agent::retirePhaseFamily(const std::shared_ptr<PhaseControl>& control) {
  Error result;
  Error err = loop->Run(Context::Background(), [&] {
    // Refuses when the agent has moved to another control or still has a pair or a relay in use,
    // because the teardown below would destroy them.
    if (getPhaseControl() != control || getCurrentGenerationPair() || hasRetainedRelay()) {
      result = ErrPhaseClosed();
      return;
    }
    if (mDNSConn) {
      closeMulticastConn();
      mDNSConn.reset();
    }
    deleteAllCandidates();
    checklist.clear();
    pairsByID.clear();
    pendingBindingRequests.clear();
    setSelector();
  });
  return err ? err : result;
}

Error Agent::preparePhaseMDNS(const Context& family_ctx, const std::shared_ptr<PhaseControl>& control) {
  const MulticastDNSMode configured = control->configuredMDNS();
  if (configured == MulticastDNSMode::kDisabled) return Error();
  auto phase_net = networkForPhase(family_ctx);
  const std::vector<NetworkType> types = phaseNetworkTypes(family_ctx, networkTypes);
  auto interfaces = usableInterfaces(*phase_net, interfaceFilter, types, includeLoopback);
  if (!interfaces) return interfaces.error();
  MulticastDNS mdns = createMulticastDNS(phase_net, types, *interfaces, configured, mDNSName, *log, loggerFactory);
  Error err = loop->Run(Context::Background(), [&] {
    closeMulticastConn();
    mDNSConn = mdns.conn;
    mDNSMode = mdns.mode;
  });
  // If the loop did not take the task, nobody owns the new connection, so it is closed here. The
  // control hears of it only after the agent holds it.
  if (err) {
    if (mdns.conn) (void)mdns.conn->Close();
    return err;
  }
  control->setMulticast(mdns.conn, mdns.mode);
  return Error();
}

// A network without preferences gets one plain run over all servers. With preferences, the
// preferred run has its own thread so that this one can watch it and start the standby run while
// it is still going.
void Agent::gatherPreferred(const Context& family_ctx, const std::string& ufrag, const std::vector<stun::URI>& servers,
                            const std::shared_ptr<PhaseControl>& control, int family) {
  auto provider = std::dynamic_pointer_cast<nativeGatherPreferenceProvider>(net);
  if (!provider) {
    gatherCandidatesInternal(family_ctx, ufrag, servers);
    return;
  }
  NativeGatherPreference preference = provider->PreferredICEGather(family);
  auto [preferred, rest] = preferredGatherURLs(servers, preference.PreferredURLs);
  // With nothing to prefer there is no preferred run to wait for: all servers go to the standby
  // run at once, and the observer is not told.
  if (preferred.empty() && !preference.PreferHost) {
    gatherNativeStandby(family_ctx, ufrag, servers);
    return;
  }
  auto record = std::make_shared<preferredGather>();
  Context preferred_ctx = withPreferredGather(family_ctx, record);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread preferred_run([this, preferred_ctx, ufrag, preferred = preferred, ended, control] {
    gatherCandidatesInternal(preferred_ctx, ufrag, preferred);
    // The flag is set before the poke, so the waiter that the poke wakes finds it true.
    ended->store(true);
    control->poke();
  });
  auto [reason, pending] = awaitPreferredStandby(family_ctx, control, record, ended);
  if (!reason.empty()) {
    if (auto observer = std::dynamic_pointer_cast<nativeStandbyObserver>(net)) {
      observer->ObserveNativeICEStandby(family_ctx, reason, pending);
    }
    gatherNativeStandby(family_ctx, ufrag, rest);
  }
  // The standby run may overlap the preferred one, but both have ended before this returns, so the
  // family is not finished with a run outstanding.
  preferred_run.join();
}

std::pair<std::string, int> Agent::awaitPreferredStandby(const Context& family_ctx,
                                                         const std::shared_ptr<PhaseControl>& control,
                                                         const std::shared_ptr<preferredGather>& record,
                                                         const std::shared_ptr<std::atomic<bool>>& ended) {
  int remembered = 0;
  bool ended_seen = false;
  for (;;) {
    // The count is read before the conditions are checked, so a wake that comes in between differs
    // from seen and is not slept through.
    const uint64_t seen = control->wakeCount();
    if (control->sealedOrCancelled() || family_ctx.Done()) return {"", 0};
    // Once the end has been noticed, ended no longer satisfies the predicate; otherwise it would
    // stay true and the loop would spin.
    control->waitWake(family_ctx, seen, [&] { return record->failed.load() || (!ended_seen && ended->load()); });
    if (record->failed.load()) return {"preferred_network_error", 0};
    if (family_ctx.Done()) return {"", 0};
    if (!ended_seen && ended->load()) {
      ended_seen = true;
      control->setPrimaryReady();
    }
    // Exhaustion is not asked about while the preferred run is going, since it can still add
    // candidates to check.
    if (!ended_seen) continue;
    auto [exhausted, pending] = control->preferredExhaustion();
    // Reports the pending count of the previous look, not of this one; if the first look already
    // finds the checks exhausted, that is 0.
    if (exhausted) return {"preferred_checklist_exhausted", remembered};
    remembered = pending;
  }
}

void Agent::gatherNativeStandby(const Context& ctx, const std::string& ufrag, std::vector<stun::URI> servers) {
  Context standby_ctx = withNativeStandby(ctx);
  if (auto provider = std::dynamic_pointer_cast<nativeStandbyProvider>(net)) {
    servers = provider->NativeICEStandbyURLs(standby_ctx, std::move(servers));
  }
  // Checked again because the context may have ended while the provider was choosing the servers.
  if (!standby_ctx.Done()) gatherCandidatesInternal(standby_ctx, ufrag, servers);
}

}  // namespace brindlex::ice
