// Address rewriting applied by the agent: rules collected at construction,
// the mapper built from them, and the answers gathering asks for.
#include "core/ice/agent.h"

namespace brindlex::ice {
namespace {

bool Contains(const std::vector<CandidateType>& types, CandidateType t) {
  return std::find(types.begin(), types.end(), t) != types.end();
}

}  // namespace

// All or nothing: rules are sanitized into a local vector first, so if the second of three is
// rejected its error is returned and none of the three reaches the agent. Accepted rules go after
// those already held, so repeated calls accumulate.
Error appendAddressRewriteRules(Agent& agent, const std::vector<AddressRewriteRule>& rules) {
  if (rules.empty()) return Error();
  std::vector<AddressRewriteRule> sanitized;
  for (const AddressRewriteRule& rule : rules) {
    auto clean = sanitizeAddressRewriteRule(rule);
    if (!clean) return clean.error();
    sanitized.push_back(std::move(*clean));
  }
  agent.addressRewriteRules.insert(agent.addressRewriteRules.end(), sanitized.begin(), sanitized.end());
  // The conflict check runs over the whole accumulated list, so a new rule is also compared with
  // rules from earlier calls. It only warns; the rules stay in place.
  if (agent.log) warnOnAddressRewriteConflicts(agent.addressRewriteRules, *agent.log);
  return Error();
}

// Must run after the last appendAddressRewriteRules() call, because the mapper is built from the
// list as it stands now. The checks below also read mDNSMode and candidateTypes, so both have to
// be set beforehand.
Error applyAddressRewriteMapping(Agent& agent) {
  auto mapper = addressRewriteMapper::New(agent.addressRewriteRules);
  if (!mapper) return mapper.error();
  agent.addressRewriteMapper = *mapper;
  // A null mapper is a success and means no rewriting; the methods below test for it before asking
  // for a mapping.
  if (!*mapper) return Error();
  if ((*mapper)->hasValidMapping(CandidateType::kHost)) {
    // Query-and-gather mDNS hides host addresses behind names, while a host rewrite publishes
    // chosen addresses, so the two are refused together.
    if (agent.mDNSMode == MulticastDNSMode::kQueryAndGather) return ErrMulticastDNSWithAddressRewrite();
    // A host rule can take effect only if host candidates are gathered, so a rule that would never
    // fire is reported instead of being ignored. The server-reflexive check below follows the same
    // reasoning.
    if (!Contains(agent.candidateTypes, CandidateType::kHost)) return ErrIneffectiveAddressRewriteHost();
  }
  if ((*mapper)->hasValidMapping(CandidateType::kServerReflexive) &&
      !Contains(agent.candidateTypes, CandidateType::kServerReflexive)) {
    return ErrIneffectiveAddressRewriteSrflx();
  }
  return Error();
}

// Gate for applyHostAddressRewrite(), which dereferences the mapper without testing it. The null
// test must stay ahead of hasValidMapping(). The mDNS mode is the one for the phase in ctx, so the
// answer can differ between phases.
bool Agent::shouldRewriteHostCandidates(const Context& ctx) const {
  if (mdnsModeForPhase(ctx) == MulticastDNSMode::kQueryAndGather || !addressRewriteMapper) return false;
  return addressRewriteMapper->hasValidMapping(CandidateType::kHost);
}

// Takes the addresses collected so far for `local` and returns them rewritten. With list {A} and a
// rule giving {B}, replace mode yields {B} and append mode {A, B}. A failed lookup or no match
// leaves the list as it came; nullopt means no address is left to use.
std::optional<std::vector<net::IPAddr>> Agent::applyHostAddressRewrite(const net::IPAddr& local,
                                                                       std::vector<net::IPAddr> list,
                                                                       std::string_view iface) const {
  auto found = addressRewriteMapper->findExternalIPs(CandidateType::kHost, local.String(), iface);
  if (!found) {
    log->Warnf("Address rewrite mapping is enabled but no external IP is found for {}", local.String());
    return list;
  }
  if (!found->matched) return list;
  if (found->mode == AddressRewriteMode::kReplace) list.clear();
  for (const net::IPAddr& ip : found->ips) list.push_back(ip.Unmap());
  // With a non-empty input, only a replace rule without external addresses gets here, since append
  // mode keeps what was in the list.
  if (list.empty()) {
    log->Warnf("Address rewrite mapping is enabled but produced no usable external IP for {}", local.String());
    return std::nullopt;
  }
  return list;
}

// Without a mapper, a server-reflexive rule or a match, the answer is the local address itself.
// Unlike the host variant, a failed lookup gives nullopt rather than falling back to the input.
std::optional<std::vector<net::IPAddr>> Agent::resolveSrflxAddresses(const net::IPAddr& local,
                                                                     std::string_view iface) const {
  if (!addressRewriteMapper || !addressRewriteMapper->hasValidMapping(CandidateType::kServerReflexive)) {
    return std::vector<net::IPAddr>{local};
  }
  auto found = addressRewriteMapper->findExternalIPs(CandidateType::kServerReflexive, local.String(), iface);
  if (!found) {
    log->Warnf("Address rewrite mapping is enabled but no external IP is found for {}: {}", local.String(),
               found.error().text());
    return std::nullopt;
  }
  if (!found->matched) return std::vector<net::IPAddr>{local};
  // Mapped addresses are returned on their own in either mode. The mode matters only when the rule
  // matched but lists none: replace then gives nothing, and append keeps the local address.
  if (!found->ips.empty()) return found->ips;
  if (found->mode == AddressRewriteMode::kReplace) return std::nullopt;
  return std::vector<net::IPAddr>{local};
}

// The rule is looked up by the related address, not by the relayed one, which serves only as the
// default answer and as the entry that append mode keeps.
std::optional<std::vector<net::IPAddr>> Agent::resolveRelayAddresses(const net::IPAddr& relayed,
                                                                     const std::string& related_address,
                                                                     std::string_view iface) const {
  if (!addressRewriteMapper || !addressRewriteMapper->hasValidMapping(CandidateType::kRelay)) {
    return std::vector<net::IPAddr>{relayed};
  }
  auto found = addressRewriteMapper->findExternalIPs(CandidateType::kRelay, related_address, iface);
  if (!found) return std::nullopt;
  if (!found->matched) return std::vector<net::IPAddr>{relayed};
  std::vector<net::IPAddr> out;
  // The relayed address goes in ahead of the mapped ones, so relayed R with external {X, Y} gives
  // {R, X, Y} in append mode and {X, Y} in replace mode.
  if (found->mode == AddressRewriteMode::kAppend) out.push_back(relayed);
  out.insert(out.end(), found->ips.begin(), found->ips.end());
  if (out.empty()) {
    log->Warnf("Address rewrite mapping returned no external relay addresses for {}", related_address);
    return std::nullopt;
  }
  return out;
}

}  // namespace brindlex::ice
