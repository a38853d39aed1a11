// The recorders that fill a path capture from ICE path events and sockets.
// They never write a host name or an mDNS name in clear: candidates are named
// by hashed references and only numeric endpoints are shown.
#include <openssl/evp.h>

#include <set>

#include "core/base/encoding.h"
#include "core/base/json.h"
#include "core/ice/networktype.h"
#include "core/net/addr.h"
#include "core/net/conn.h"
#include "core/net/tls_client.h"
#include "core/nativep2p/acceptance_policy.h"
#include "core/nativep2p/dns_lookup.h"
#include "core/nativep2p/network.h"
#include "core/nativep2p/path_capture_record.h"

namespace brindlex::nativep2p {

namespace {

// Event kinds that are counted as checks rather than stored one by one.
const std::set<std::string, std::less<>>& countedKinds() {
  // observeICE looks up the name exactly as the event carries it, before it adds any "_response"
  // suffix, so entries must be spelled as the events spell them.
  static const std::set<std::string, std::less<>> kinds = {
      "binding_queued",          "pair_scheduled",        "binding_written",
      "request_accepted",        "request_prepared",      "response_matched",
      "binding_cancelled",       "response_received",     "binding_queue_full",
      "binding_write_failed",    "request_bad_username",  "request_bad_integrity",
      "response_missing_pair",   "response_bad_integrity", "response_unknown_source",
      "response_no_pending_match", "response_pending_endpoint_mismatch",
  };
  return kinds;
}

// The socket object an event names, as the address of the whole object.
const void* socketKey(const std::any& socket) {
  if (!socket.has_value()) return nullptr;
  // any_cast matches the stored type exactly and knows nothing of base classes, so each pointer
  // type an event may carry needs its own line; an unlisted one yields null. The dynamic_cast to
  // void gives the address of the most derived object, so one socket held once as a Conn and once
  // as a PacketConn gets the same key.
  if (auto* p = std::any_cast<std::shared_ptr<net::PacketConn>>(&socket)) return dynamic_cast<const void*>(p->get());
  if (auto* p = std::any_cast<std::shared_ptr<net::Conn>>(&socket)) return dynamic_cast<const void*>(p->get());
  if (auto* p = std::any_cast<std::shared_ptr<net::UDPConn>>(&socket)) return dynamic_cast<const void*>(p->get());
  if (auto* p = std::any_cast<std::shared_ptr<net::TCPConn>>(&socket)) return dynamic_cast<const void*>(p->get());
  if (auto* p = std::any_cast<std::shared_ptr<net::TLSConn>>(&socket)) return dynamic_cast<const void*>(p->get());
  if (auto* p = std::any_cast<net::Conn*>(&socket)) return *p ? dynamic_cast<const void*>(*p) : nullptr;
  if (auto* p = std::any_cast<net::PacketConn*>(&socket)) return *p ? dynamic_cast<const void*>(*p) : nullptr;
  return nullptr;
}

std::string addressPort(const std::optional<net::Addr>& addr) {
  if (!addr) return {};
  // Other protocols give an empty text, the same as a missing address.
  if (addr->protocol != net::Protocol::kUDP && addr->protocol != net::Protocol::kTCP) return {};
  return numericEndpoint(addr->ip.String(), addr->port);
}

}  // namespace


// Returns the candidate's JSON record and its reference. The reference is a hash over seven fields
// joined by "/", so equal candidates get equal references and a change to the descriptor's layout
// changes every reference.
std::pair<std::string, std::string> candidateRecord(const ice::Candidate& candidate) {
  const std::string type(ice::String(candidate.Type()));
  const std::string network(ice::String(candidate.NetworkType()));
  const std::string endpoint = numericEndpoint(candidate.Address(), candidate.Port());
  std::string mdns;
  // The hashed mDNS name stands in only when the address is not numeric; any other host name
  // leaves both fields out of the record.
  if (endpoint.empty() && candidate.Address().ends_with(".local")) mdns = privateReference(candidate.Address());
  std::string related;
  if (const auto& r = candidate.RelatedAddress()) related = numericEndpoint(r->Address, r->Port);
  const std::string tcp_type(ice::String(candidate.TCPType()));
  // An absent endpoint still fills its place with fixed text, which keeps the fields in position.
  const std::string descriptor = type + "/" + network + "/" + (endpoint.empty() ? "invalid AddrPort" : endpoint) +
                                 "/" + mdns + "/" + std::to_string(candidate.Component()) + "/" + tcp_type + "/" +
                                 (related.empty() ? "invalid AddrPort" : related);
  const std::string ref = privateReference(descriptor);
  json::Writer w;
  w.BeginObject().Key("ref").String(ref).Key("type").String(type).Key("network").String(network);
  if (!endpoint.empty()) w.Key("endpoint").String(endpoint);
  if (!mdns.empty()) w.Key("mdns_ref").String(mdns);
  if (!related.empty()) w.Key("related").String(related);
  w.Key("component").Int(candidate.Component());
  if (!tcp_type.empty()) w.Key("tcp_type").String(tcp_type);
  w.EndObject();
  return {w.Take(), ref};
}

// The caller must hold mu_. Returns 0 for a socket that has no key, or that is unknown when add is
// false. With the map full, a new socket still gets a number, but it is not remembered, so later
// lookups will not find it.
uint64_t PathCaptureRecord::socketLocked(const std::any& socket, bool add) {
  const void* key = socketKey(socket);
  if (!key) return 0;
  if (auto it = sockets_.find(key); it != sockets_.end()) return it->second;
  if (!add) return 0;
  const uint64_t number = ++nextSock_;
  if (sockets_.size() < kMaxCaptureRecords) sockets_[key] = number;
  return number;
}

std::string PathCaptureRecord::candidateLocked(const std::shared_ptr<ice::Candidate>& candidate) {
  if (!candidate) return {};
  auto [record, ref] = candidateRecord(*candidate);
  // emplace leaves an existing entry alone, so the first reference stored for a candidate object
  // stays.
  if (candidateRefs_.size() < kMaxCaptureRecords) candidateRefs_.emplace(candidate.get(), ref);
  return record;
}

// Counted checks carry only references, so the first check that names an unknown candidate also
// appends its full record; otherwise a reader could not resolve the reference. candidateLocked
// stores the reference, so the next check returns early.
std::string PathCaptureRecord::candidateRefLocked(const std::shared_ptr<ice::Candidate>& candidate) {
  if (!candidate) return {};
  if (auto it = candidateRefs_.find(candidate.get()); it != candidateRefs_.end()) return it->second;
  const std::string record = candidateLocked(candidate);
  PathDetail detail("check_candidate_reference");
  detail.Object("local", record);
  appendLocked(std::move(detail));
  // Computed again instead of read from the map, because a full map did not take the entry.
  return candidateRecord(*candidate).second;
}

void PathCaptureRecord::ObserveICE(const Network& network, const ice::PathEvent& event) {
  observeICE(event, [&network](std::string_view url) { return capturedService(&network, url); }, network.Done());
}

// Handles an event in one of three ways: the TLS start and finish events open and close a timed
// operation, counted kinds raise a tally in checks_, and all others become a detail of their own.
void PathCaptureRecord::observeICE(const ice::PathEvent& event,
                                   const std::function<std::string(std::string_view)>& service, const Context& owner) {
  if (event.Kind == "turn_tls_started") {
    const void* key = socketKey(event.Socket);
    uint64_t number = 0;
    {
      // mu_ is held just for the number lookup and is free again while beginOperation runs.
      std::lock_guard lock(mu_);
      if (sealed_) return;
      number = socketLocked(event.Socket, false);
    }
    PathDetail detail;
    detail.Text("network", "tls").Uint("socket", number).Text("peer", addressPort(event.ControlAddr));
    auto op = beginOperation(event.Context, owner, "turn_tls", {}, std::move(detail));
    // Without a key the finish event could not find the operation again, so it is not stored.
    if (!op || !key) return;
    std::lock_guard lock(mu_);
    // The record may have been sealed while the lock was free, so this is tested a second time.
    if (!sealed_) tlsOperations_[key] = op;
    return;
  }
  if (event.Kind == "turn_tls_finished") {
    std::shared_ptr<PathOperation> op;
    {
      std::lock_guard lock(mu_);
      auto it = tlsOperations_.find(socketKey(event.Socket));
      if (it == tlsOperations_.end()) return;
      // Taken out of the map under the lock and ended after it is released. A finish without a
      // stored start has already returned.
      op = std::move(it->second);
      tlsOperations_.erase(it);
    }
    op->end(event.Error, 0);
    return;
  }
  std::string kind = event.Kind;
  // Keeps requests and success responses apart: "binding_written" for a success response is
  // tallied as "binding_written_response".
  if (event.BindingClass && *event.BindingClass == stun::Class::kSuccessResponse) kind += "_response";
  const bool counted = countedKinds().contains(event.Kind);
  // Resolved before mu_ is taken, so the network's alias lookup does not run under the record's
  // lock. Counted kinds skip it because their tally holds no URL.
  const std::string service_url = service && !counted ? service(event.ServiceURL) : std::string();
  std::lock_guard lock(mu_);
  if (sealed_) return;
  if (counted) {
    const std::string local = candidateRefLocked(event.Local);
    const std::string remote = candidateRefLocked(event.Remote);
    const int64_t now = sinceStart();
    // A difference in any of these parts, the nomination flag included, starts a separate tally.
    CheckKey key{local, remote, addressPort(event.Source), kind, event.Nomination, opened_};
    auto it = checks_.find(key);
    if (it != checks_.end()) {
      it->second.count++;
      it->second.last = now;
    } else if (events_.size() + checks_.size() >= kMaxCaptureRecords) {
      ++dropped_;
    } else {
      checks_[key] = {1, now, now};
    }
    return;
  }
  if (event.Kind == "turn_allocation_ready") {
    // Gives the relayed socket the number of its control connection, so later events on either
    // show the same socket. This has to come before the detail below is built, because that looks
    // up event.Socket too.
    const void* relayed = socketKey(event.Socket);
    const uint64_t control = socketLocked(event.RelayControl, false);
    if (relayed && control && sockets_.size() < kMaxCaptureRecords) sockets_[relayed] = control;
  }
  PathDetail detail(kind);
  detail.Text("network", event.Transport)
      .Text("endpoint", addressPort(event.ControlAddr))
      .Object("local", candidateLocked(event.Local))
      .Object("remote", candidateLocked(event.Remote))
      .Text("peer", addressPort(event.Source))
      .Uint("pair", event.PairID)
      .Uint("socket", socketLocked(event.Socket, false));
  if (acceptanceEvidence_) detail.Text("service_url", service_url);
  appendLocked(std::move(detail));
}

// Gives a socket its number, the one call here that passes add as true. The other recorders only
// look numbers up, so a socket not opened through this call or tied to a known one shows as 0.
uint64_t PathCaptureRecord::socketOpened(std::string_view network, const std::any& socket, std::string_view local,
                                         std::string_view remote) {
  std::lock_guard lock(mu_);
  if (sealed_) return 0;
  const uint64_t number = socketLocked(socket, true);
  auto endpoint = [](std::string_view text) {
    auto split = net::SplitHostPort(text);
    return split ? numericEndpoint(split->first, std::strtoll(split->second.c_str(), nullptr, 10)) : std::string();
  };
  PathDetail detail("socket_opened");
  detail.Text("origin", "os_route").Uint("socket", number).Text("network", network).Text("endpoint", endpoint(local))
      .Text("peer", endpoint(remote));
  appendLocked(std::move(detail));
  return number;
}

void PathCaptureRecord::socketPath(std::string_view kind, const std::any& socket, int interface,
                                   std::string_view address) {
  std::lock_guard lock(mu_);
  if (sealed_) return;
  auto split = net::SplitHostPort(address);
  PathDetail detail{std::string(kind)};
  detail.Uint("socket", socketLocked(socket, false)).Int("interface", interface)
      .Text("peer", split ? numericEndpoint(split->first, std::strtoll(split->second.c_str(), nullptr, 10)) : "");
  appendLocked(std::move(detail));
}

// Makes other share the number of socket, for instance when one wraps the other. Nothing changes
// if socket has no number yet, so socketOpened has to come first.
void PathCaptureRecord::socketAlias(const std::any& socket, const std::any& other) {
  std::lock_guard lock(mu_);
  if (sealed_) return;
  const uint64_t number = socketLocked(socket, false);
  const void* key = socketKey(other);
  if (number && key && sockets_.size() < kMaxCaptureRecords) sockets_[key] = number;
}

uint64_t PathCaptureRecord::socketReference(const std::any& socket) {
  std::lock_guard lock(mu_);
  return socketLocked(socket, false);
}

}  // namespace brindlex::nativep2p
