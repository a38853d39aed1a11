// How an alias endpoint becomes one IPv4 address, and the lookup chain under
// it: the per-network cache, shared DNS work, lookups on one service, the
// usable-answer filter, service hints and the fake-IP bypass.
#include <algorithm>
#include <chrono>
#include <ctime>

#include "core/nativep2p/dns_lookup.h"
#include "core/nativep2p/fake_ip.h"
#include "core/nativep2p/network.h"
#include "core/protocol/p2p_service_hints.h"

namespace brindlex::nativep2p {

namespace {

// Caps the wait in lookupCachedAt and lookupShared. It is laid over the caller's own context, so a
// context that ends sooner still ends the lookup sooner.
constexpr auto kLookupBound = std::chrono::milliseconds(1500);

// Family 0 asks for no particular family and reads "any"; 4 reads "ipv4".
std::string ResolutionFamilyLabel(int family) { return family == 0 ? "any" : "ipv" + std::to_string(family); }

// Only answers that completed are kept for the network's life; a lookup cut
// short by a cancellation or a deadline says nothing about the name.
bool Cacheable(const Error& err) { return !Is(err, ErrCancelled()) && !Is(err, ErrTimeout()); }

std::string SystemOrInterfaceOrigin(const Service& service) {
  return usesInterfaceDNS(service) ? "interface_dns" : "system_dns";
}

}  // namespace

// Appends the parts that set one question apart from another. An unnamed service of index 0 asking
// for turn.example.com gives "0/turn.example.com"; eth1 with index 11 and family 4 gives
// "11/turn.example.com/eth1/family4". The family is part of the key, so an IPv4-only answer never
// stands in for an any-family one.
std::string Network::lookupKey(const Service& service, const std::string& host, int family) const {
  std::string key = std::to_string(service.index) + "/" + host;
  if (!service.name.empty()) key += "/" + service.name;
  if (family != 0) key += "/family" + std::to_string(family);
  return key;
}

// An entry whose lookup is still running counts as absent, so this never waits. A finished failure
// is returned like a finished answer; the caller must look at err.
std::shared_ptr<Network::Resolution> Network::cachedResolution(const std::string& cache_key) {
  std::lock_guard lock(mu_);
  auto it = queries_.find(cache_key);
  if (it == queries_.end() || !it->second->completed) return nullptr;
  return it->second;
}

void Network::storeResolution(const std::string& cache_key, const std::vector<net::IPAddr>& ips, const Error& err) {
  auto entry = std::make_shared<Resolution>();
  // Uses up the once flag, so a later lookupCachedAt on this key returns what is stored here
  // instead of running its own lookup over it.
  std::call_once(entry->once, [] {});
  entry->ips = ips;
  entry->err = err;
  entry->completed = true;
  std::lock_guard lock(mu_);
  if (closed_) return;
  // Replaces an earlier entry under the key. Callers already waiting on the old one hold their own
  // reference and are not disturbed.
  queries_[cache_key] = std::move(entry);
}

void Network::observeDNSResultAt(const Context& ctx, const Service& service, const std::string& host,
                                 const std::vector<net::IPAddr>& ips, const Error& err) {
  const std::string origin = net::IPAddr::Parse(host) ? "literal" : SystemOrInterfaceOrigin(service);
  phaseResolution(
      ctx, err ? "dns_failed" : "dns_resolved",
      {{"origin", origin}, {"interface", std::to_string(service.index)}, {"addresses", addressListText(ips)}});
}

// Does one lookup without touching the cache and reports its outcome, good or bad. The answers
// come back unfiltered, and raising the phase error is left to the callers.
Result<std::vector<net::IPAddr>> Network::lookupAnswers(const Context& ctx, const Service& service,
                                                        const std::string& host, int family) {
  auto answers = lookupService(ctx, capture(), service, {host, family, snapshotGeneration(), 0, ctx_},
                               settings_.system_resolver);
  observeDNSResultAt(ctx, service, host, answers ? *answers : std::vector<net::IPAddr>{},
                     answers ? Error() : answers.error());
  return answers;
}

Result<std::vector<net::IPAddr>> Network::lookupOnService(const Context& ctx, const Service& service,
                                                          const std::string& host, int family) {
  auto answers = lookupAnswers(ctx, service, host, family);
  if (!answers) {
    phaseError(ctx, answers.error());
    return Fail(answers.error());
  }
  return usableDNSIPs(*answers);
}

// Callers with the same key share one lookup: the first to reach call_once runs it on its own
// thread while the others block there, and then all of them read the same entry. With a
// preparation set, the sharing happens in lookupShared instead and queries_ is not used.
Result<std::vector<net::IPAddr>> Network::lookupCachedAt(const Context& ctx, const Service& service,
                                                         const std::string& host, int family) {
  if (settings_.preparation) return lookupShared(ctx, service, host, family);
  const std::string key = lookupKey(service, host, family);
  std::shared_ptr<Resolution> entry;
  bool was_complete = false;
  int waiters = 0;
  {
    std::lock_guard lock(mu_);
    // A new key yields a null pointer, filled under the same lock, so two callers arriving
    // together cannot create two entries for one question.
    auto& slot = queries_[key];
    if (!slot) slot = std::make_shared<Resolution>();
    entry = slot;
    // The count includes this caller: the first sees 1, a second arriving while it waits sees 2.
    waiters = ++entry->waiters;
    was_complete = entry->completed;
  }
  // The host stays out of the capture: only its private reference is shown.
  std::shared_ptr<CaptureOperation> op;
  if (PathCapture* path = capture()) {
    op = path->BeginOperation(ctx, ctx_, "dns_result_wait",
                              {{"origin", "attempt_cache"},
                               {"family", ResolutionFamilyLabel(family)},
                               {"interface", std::to_string(service.index)},
                               {"reference", privateReference(host)},
                               {"waiters", std::to_string(waiters)},
                               {"cache_state", was_complete ? "complete" : "pending"}},
                              {host});
  }
  // Stays false when another caller did the lookup, which is how the operation below is marked as
  // coalesced.
  bool ran = false;
  // mu_ is not held while the lookup runs, so callers with other keys go on. The entry's fields
  // can be read without the lock afterwards, because call_once returns to a waiter only after the
  // running call has finished.
  std::call_once(entry->once, [&] {
    ran = true;
    auto [bounded, cancel] = Context::WithTimeout(operationContext(op, ctx), kLookupBound);
    // The cache keeps every answer, fake ones included, as the shared work
    // does: the fake-IP bypass must see that the system answered only those.
    auto answers = lookupAnswers(bounded, service, host, family);
    cancel(Error());
    if (answers) entry->ips = *answers; else entry->err = answers.error();
    std::lock_guard lock(mu_);
    // Set under mu_ because cachedResolution and the start of this method read it under mu_.
    entry->completed = true;
    if (!Cacheable(entry->err)) {
      // Later callers ask again instead of inheriting this caller's end.
      if (auto it = queries_.find(key); it != queries_.end() && it->second == entry) queries_.erase(it);
    }
  });
  {
    std::lock_guard lock(mu_);
    --entry->waiters;
  }
  if (op) {
    op->coalesced(!ran);
    op->end(entry->err, static_cast<int64_t>(entry->ips.size()));
  }
  // Every caller's phase learns of the failure, a coalesced one's too.
  if (entry->err) {
    phaseError(ctx, entry->err);
    return Fail(entry->err);
  }
  return entry->ips;
}

Result<std::vector<net::IPAddr>> Network::lookupShared(const Context& ctx, const Service& service,
                                                       const std::string& host, int family) {
  if (auto literal = net::IPAddr::Parse(host)) return lookupOnService(ctx, service, literal->Unmap().String(), family);
  // Read once, so that the capture record and the DNS key name the same generation even if it
  // moves on during the lookup.
  const uint64_t generation = snapshotGeneration();
  std::shared_ptr<CaptureOperation> op;
  if (PathCapture* path = capture()) {
    op = path->BeginOperation(ctx, ctx_, "dns_result_wait",
                              {{"origin", "shared_query"},
                               {"family", ResolutionFamilyLabel(family)},
                               {"interface", std::to_string(service.index)},
                               {"reference", privateReference(host)},
                               {"network_data_generation", std::to_string(generation)}},
                              {host});
  }
  auto [bounded, cancel] = Context::WithTimeout(operationContext(op, ctx), kLookupBound);
  const DnsKey key = sourceDNSKey(generation, service, host, family);
  // The source address and the resolvers are added to the name, so the same host asked from
  // another address or through other resolvers becomes a different request.
  DnsRequest request{this, lookupKey(service, host, family) + "/" + key.sourceAddress + "/" + key.resolvers, service,
                     host, family};
  auto answers = settings_.preparation->resolveDNS(bounded, key, request, op.get());
  const Error err = answers ? Error() : answers.error();
  const std::vector<net::IPAddr> ips = answers ? *answers : std::vector<net::IPAddr>{};
  if (op) op->end(err, static_cast<int64_t>(ips.size()));
  cancel(Error());
  observeDNSResultAt(ctx, service, host, ips, err);
  if (err) {
    phaseError(ctx, err);
    return Fail(err);
  }
  return ips;
}

Result<std::vector<net::IPAddr>> Network::serviceHintIPs(const std::string& hints, const std::string& url,
                                                         const std::string& instance, int64_t revision) {
  // Revoked hints are an empty success, not an error, so callers carry on with DNS and nothing is
  // reported.
  if (hintsRevoked_.load()) return std::vector<net::IPAddr>{};
  auto ips = protocol::P2PServiceHintIPs(hints, url, instance, revision, static_cast<int64_t>(std::time(nullptr)));
  if (!ips) {
    // The report is keyed by URL and so made once per URL, while the error itself is returned on
    // each call.
    reportOnce("hint/" + url, ips.error());
    return Fail(ips.error());
  }
  std::vector<net::IPAddr> out;
  for (const net::IPAddr& ip : *ips) {
    if (ip.Is4()) out.push_back(ip);
  }
  return out;
}

// Gathers real IPv4 addresses from the source's own lookup first and the system's second. ips and
// origins run in parallel, and a repeated address keeps its first origin: if eth1's interface DNS
// gives A and B and the system gives B and C, the result is A, B, C with origins interface_dns,
// interface_dns, system_dns.
Network::Addresses Network::sourceAddresses(const Context& ctx, const Endpoint& endpoint) {
  Addresses out;
  auto add = [&out](const std::vector<net::IPAddr>& ips, const std::string& origin) {
    for (const net::IPAddr& answer : ips) {
      const net::IPAddr ip = answer.Unmap();
      if (!ip.Is4() || inFakeIPRange(ip)) continue;
      if (std::find(out.ips.begin(), out.ips.end(), ip) != out.ips.end()) continue;
      out.ips.push_back(ip);
      out.origins.push_back(origin);
    }
  };
  auto own = lookupCachedAt(ctx, endpoint.source, endpoint.host);
  if (own) add(*own, SystemOrInterfaceOrigin(endpoint.source));
  std::vector<Error> errs{own ? Error() : own.error()};
  // A source of index 0 has already asked the system, so a second lookup would only repeat the
  // first.
  if (endpoint.source.index != 0) {
    auto system = lookupCachedAt(ctx, Service{}, endpoint.host);
    if (system) add(*system, "system_dns");
    errs.push_back(system ? Error() : system.error());
  }
  // The error may be set alongside usable addresses, when one lookup failed and the other
  // answered. Callers must not take it to mean that nothing was found.
  out.err = Join(errs);
  return out;
}

Network::Addresses Network::enhancedAddresses(const Context& ctx, const Endpoint& endpoint) {
  auto read_hints = [&] { return serviceHintIPs(endpoint.hints, endpoint.url, endpoint.instance, endpoint.revision); };
  // A source of index 0 depends on hints. Without them it gets no addresses at all, so no DNS work
  // is spent on it.
  if (endpoint.source.index == 0) {
    auto first = read_hints();
    if (!first || first->empty()) return {{}, {}, first ? Error() : first.error()};
  }
  Addresses out = sourceAddresses(ctx, endpoint);
  // Read again because the lookups take time and the hints may have been revoked meanwhile; the
  // index 0 rule is then applied to this second reading.
  auto hints = read_hints();
  const Error joined = Join({out.err, hints ? Error() : hints.error()});
  if (endpoint.source.index == 0 && (!hints || hints->empty())) return {{}, {}, joined};
  if (hints) {
    // Hints go behind the DNS answers, so they take the higher positions. A hint equal to a DNS
    // answer adds no position and leaves the DNS origin in place.
    for (const net::IPAddr& ip : *hints) {
      if (std::find(out.ips.begin(), out.ips.end(), ip) != out.ips.end()) continue;
      out.ips.push_back(ip);
      out.origins.push_back("service_hint");
    }
  }
  out.err = joined;
  return out;
}

Result<net::IPAddr> Network::resolveAt(const Context& ctx, const Endpoint& endpoint) {
  if (Error err = ctx.Err()) return Fail(err);
  if (enhancementUnavailable(endpoint)) {
    return Fail(NewError("native network snapshot is stale for new enhanced operations"));
  }
  Addresses found = enhancedAddresses(ctx, endpoint);
  // Checked before the slot, since a lookup cut short can leave too few addresses and would
  // otherwise be reported as a missing slot.
  if (Error err = ctx.Err()) return Fail(Join({err, found.err}));
  const int n = static_cast<int>(found.ips.size());
  // Refuses the slot of -1 that ordinary aliases carry and any slot beyond the addresses found.
  // Passing it also proves n is at least 1, which the modulo below needs.
  if (endpoint.slot < 0 || endpoint.slot >= n) {
    record("enhanced_resolution_failed", {{"interface", std::to_string(endpoint.source.index)},
                                          {"port", std::to_string(endpoint.port)},
                                          {"addresses", addressListText(found.ips)}});
    const std::string text = "native service address slot " + std::to_string(endpoint.slot) + " unavailable";
    return Fail(found.err ? Wrap(text, found.err) : NewError(text));
  }
  // Asked a second time because the snapshot may have gone stale during the lookups; an address
  // found for the old state is not handed out.
  if (enhancementUnavailable(endpoint)) {
    return Fail(NewError("native network snapshot changed during enhanced resolution"));
  }
  // The rotation shifts all slots equally, so different slots still get different addresses. With
  // 3 addresses and rotation 4, slot 0 takes index 1, slot 1 takes index 2 and slot 2 takes index
  // 0.
  const size_t chosen = static_cast<size_t>((endpoint.slot + rotation_) % n);
  record("enhanced_address_selected", {{"origin", found.origins[chosen]},
                                       {"interface", std::to_string(endpoint.source.index)},
                                       {"port", std::to_string(endpoint.port)},
                                       {"address", found.ips[chosen].String()},
                                       {"addresses", addressListText(found.ips)}});
  return found.ips[chosen];
}

// Returns the rotated choice together with the whole filtered list, which the caller needs for its
// record. A failed lookup and one with no real IPv4 answer both give an empty result.
std::optional<std::pair<net::IPAddr, std::vector<net::IPAddr>>> Network::lookupPhysicalIPv4(
    const Context& ctx, const Service& service, const std::string& host) {
  auto answers = lookupCachedAt(ctx, service, host, 4);
  if (!answers) return std::nullopt;
  std::vector<net::IPAddr> kept;
  for (const net::IPAddr& answer : *answers) {
    const net::IPAddr ip = answer.Unmap();
    if (ip.Is4() && !inFakeIPRange(ip)) kept.push_back(ip);
  }
  if (kept.empty()) return std::nullopt;
  const net::IPAddr chosen = kept[static_cast<size_t>(rotation_) % kept.size()];
  return std::make_pair(chosen, kept);
}

// Gives a target when the system's view yields a real IPv4 address, or when it is all fake and a
// physical service can supply one. An empty result means no target was found here, not that the
// endpoint is unreachable.
std::optional<Network::StreamTarget> Network::ordinaryStreamTarget(const Context& ctx, const Endpoint& endpoint,
                                                                   std::string_view network) {
  if (network == "tcp6" || snapshotStale_.load() || net::IPAddr::Parse(endpoint.host)) return std::nullopt;
  const bool physical = std::any_of(services_.begin(), services_.end(), [](const Service& s) { return s.index != 0; });
  if (!physical) return std::nullopt;
  auto answers = lookupCachedAt(ctx, Service{}, endpoint.host, 4);
  if (!answers || answers->empty()) return std::nullopt;
  // One real address among fake ones is enough: it is used from the endpoint's own source and no
  // other service is tried.
  if (auto real = firstNonFakeIPv4(*answers)) return StreamTarget{endpoint.source, real->String()};
  if (!allFakeIPv4(*answers)) return std::nullopt;

  // Every system answer was made up: find the server through a physical
  // service's own view of the name.
  auto hints = serviceHintIPs(endpoint.hints, endpoint.url, endpoint.instance, endpoint.revision);
  // Services are tried in their stored order and the first that yields an address wins. With hints
  // present that is the first one not excluded, and no interface lookup is made.
  for (const Service& service : services_) {
    if (service.index == 0) continue;
    if (settings_.snapshot_sources &&
        settings_.snapshot_sources->excludesService(settings_.scope, service, endpoint.serviceRef)) {
      continue;
    }
    std::string origin;
    net::IPAddr chosen;
    std::vector<net::IPAddr> candidates;
    if (hints && !hints->empty()) {
      candidates = *hints;
      chosen = candidates[static_cast<size_t>(rotation_) % candidates.size()];
      origin = "service_hint";
    } else if (auto found = lookupPhysicalIPv4(ctx, service, endpoint.host)) {
      std::tie(chosen, candidates) = *found;
      origin = "interface_dns";
    } else {
      continue;
    }
    record("ordinary_fakeip_physical_bypass", {{"origin", origin},
                                               {"interface", std::to_string(service.index)},
                                               {"port", std::to_string(endpoint.port)},
                                               {"address", chosen.String()},
                                               {"addresses", addressListText(candidates)}});
    return StreamTarget{service, chosen.String()};
  }
  return std::nullopt;
}

}  // namespace brindlex::nativep2p
