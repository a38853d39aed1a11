// Address rewrite rules: external addresses to announce in place of, or
// beside, the addresses gathering finds; their checking, the overlap
// warnings, the older one-to-one NAT list that turns into rules, and the
// mapper that gathering asks. The mapper is built once at construction and
// read without locks afterwards.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/ice/candidate.h"
#include "core/ice/networktype.h"
#include "core/net/addr.h"
#include "core/net/interfaces.h"
#include "core/net/logger.h"

namespace brindlex::ice {

enum class AddressRewriteMode : int { kUnset = 0, kReplace = 1, kAppend = 2 };

struct AddressRewriteRule {
  std::vector<std::string> External;  // external IPs to announce
  std::string Local;                  // the local IP the rule is for; empty: any of the family
  std::string Iface;                  // interface the rule is limited to; empty: any
  std::string CIDR;                   // prefix the local IP must lie in; empty: any
  CandidateType AsCandidateType = CandidateType::kUnspecified;  // 0 counts as host
  AddressRewriteMode Mode = AddressRewriteMode::kUnset;
  std::vector<NetworkType> Networks;  // empty: all
};

// "invalid address rewrite mapping".
const Error& ErrInvalidAddressRewriteMapping();
// "unsupported address rewrite candidate type".
const Error& ErrUnsupportedAddressRewriteCandidateType();
// "invalid address rewrite mapping: Invalid local IP is outside CIDR".
const Error& ErrInvalidLocalIPOutsideCIDR();
// "mDNS gathering cannot be used with address rewrite for host candidate".
const Error& ErrMulticastDNSWithAddressRewrite();
// "address rewrite for host candidate ineffective".
const Error& ErrIneffectiveAddressRewriteHost();
// "address rewrite for srflx candidate ineffective".
const Error& ErrIneffectiveAddressRewriteSrflx();

// A plain IP literal (no zone, no blanks); IPv4-mapped IPv6 counts as IPv4
// and is returned unmapped. Anything else is the invalid-mapping error.
Result<net::IPAddr> validateIPString(std::string_view text);

// The one-to-one NAT list: entries "external" or "external/local". At most
// one sole IPv4 and one sole IPv6 entry; empty entries are ignored.
Error validateLegacyNAT1To1IPs(const std::vector<std::string>& entries);
// The list as rules of the given type (unset: host), without mode, interface,
// prefix or networks.
Result<std::vector<AddressRewriteRule>> legacyNAT1To1Rules(const std::vector<std::string>& entries,
                                                           CandidateType type);

// The rule with trimmed, de-duplicated externals, a trimmed local IP and its
// effective mode; a malformed rule fails with one of the fixed errors.
Result<AddressRewriteRule> sanitizeAddressRewriteRule(const AddressRewriteRule& rule);

// Two rules of one scope (type, interface, prefix, networks, local family)
// that announce different externals.
struct addressRewriteConflict {
  std::string scope;  // "candidate=... iface=... cidr=... networks=... local=..."
  std::vector<std::string> existingExternalIPs;  // sorted
  std::string conflictingExternal;
};
std::vector<addressRewriteConflict> findAddressRewriteRuleConflicts(const std::vector<AddressRewriteRule>& rules);
// Logs every conflict of rules as a warning.
void warnOnAddressRewriteConflicts(const std::vector<AddressRewriteRule>& rules, net::LeveledLogger& log);

// What the rules of one candidate type say for a local IP.
struct ExternalIPLookup {
  std::vector<net::IPAddr> ips;
  bool matched = false;
  AddressRewriteMode mode = AddressRewriteMode::kUnset;
};

class addressRewriteMapper {
 public:
  // None when no rule yields a mapping; a malformed rule fails.
  static Result<std::shared_ptr<addressRewriteMapper>> New(const std::vector<AddressRewriteRule>& rules);

  // Explicit local-IP entries first (first rule wins), then the most
  // specific catch-all (first wins ties). A local text that is no IP fails.
  Result<ExternalIPLookup> findExternalIPs(CandidateType type, std::string_view local_ip,
                                           std::string_view iface) const;
  // Whether a rule of the type maps either family.
  bool hasValidMapping(CandidateType type) const;
  // Whether a rule of the type maps either family in replace mode.
  bool hasReplaceMapping(CandidateType type) const;

  struct ipMapping {
    std::vector<net::IPAddr> ipSole;
    std::map<std::string, std::vector<net::IPAddr>> ipMap;
    bool valid = false;
    bool catchAllSet = false;
  };
  struct ruleMapping {
    AddressRewriteRule rule;
    AddressRewriteMode mode = AddressRewriteMode::kReplace;
    ipMapping ipv4Mapping;
    ipMapping ipv6Mapping;
    std::optional<net::IPNet> cidr;
    bool allowIPv4 = false;
    bool allowIPv6 = false;
    ipMapping& family(bool v4) { return v4 ? ipv4Mapping : ipv6Mapping; }
    const ipMapping& family(bool v4) const { return v4 ? ipv4Mapping : ipv6Mapping; }
  };

 private:
  std::map<CandidateType, std::vector<ruleMapping>> rulesByCandidateType;
};

// "a.b.c.d/n" or "x::/n"; none when malformed.
std::optional<net::IPNet> parseCIDR(std::string_view text);
bool cidrContains(const net::IPNet& prefix, const net::IPAddr& ip);

}  // namespace brindlex::ice
