/*
 * Compiles address rewrite rules into tables that give, for a candidate type and a local IP, the
 * external IPs to announce and whether they replace or join the local one. Lists in the one-to-one
 * NAT form are first turned into such rules by legacyNAT1To1Rules. addressRewriteMapper::New
 * checks the rules and files them by candidate type and IP family, and findExternalIPs then picks
 * the best match. The search for overlapping rules stands apart: it reads the rules as given and
 * leads to log warnings, not to a refusal.
 */
#include "core/ice/address_rewrite.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "core/base/strings.h"

namespace brindlex::ice {
namespace {

std::string Trimmed(std::string_view text) { return std::string(TrimSpace(text)); }

// Rules are filed and looked up under the normalised type, so a rule without a type is found by a
// lookup for host candidates.
CandidateType Normalized(CandidateType type) {
  return type == CandidateType::kUnspecified ? CandidateType::kHost : type;
}

// Host candidates, and those without a type, have their address replaced; other types get the
// external address in addition.
AddressRewriteMode DefaultMode(CandidateType type) {
  return Normalized(type) == CandidateType::kHost ? AddressRewriteMode::kReplace : AddressRewriteMode::kAppend;
}

// New passes the UDP and TCP types of one family, so a rule that lists just one of them still
// admits that family.
bool HasNetwork(const std::vector<NetworkType>& networks, NetworkType a, NetworkType b) {
  return std::find(networks.begin(), networks.end(), a) != networks.end() ||
         std::find(networks.begin(), networks.end(), b) != networks.end();
}

// One entry of the one-to-one NAT list: the external IP and, when given, the
// local IP it stands for. An empty entry gives none.
struct LegacyEntry {
  std::string external;
  std::string local;
};
Result<std::optional<LegacyEntry>> ParseLegacyEntry(std::string_view raw) {
  const std::string entry = Trimmed(raw);
  if (entry.empty()) return std::optional<LegacyEntry>();
  std::vector<std::string> parts;
  size_t start = 0;
  // Collects the parts that end at a slash; the rest is added after the loop, so text without a
  // slash gives exactly one part.
  for (size_t slash; (slash = entry.find('/', start)) != std::string::npos; start = slash + 1) {
    parts.push_back(Trimmed(std::string_view(entry).substr(start, slash - start)));
  }
  parts.push_back(Trimmed(std::string_view(entry).substr(start)));
  if (parts.size() > 2) return Fail(ErrInvalidAddressRewriteMapping());
  for (const std::string& part : parts) {
    if (part.empty()) return Fail(ErrInvalidAddressRewriteMapping());
    if (auto ip = validateIPString(part); !ip) return Fail(ip.error());
  }
  return std::optional<LegacyEntry>(LegacyEntry{parts[0], parts.size() == 2 ? parts[1] : std::string()});
}

// Text that is no IP gets a key of its own instead of an error, because the conflict search also
// takes rules that were not checked.
std::string FamilyKey(std::string_view ip_text) {
  auto ip = validateIPString(TrimSpace(ip_text));
  if (!ip) return "family:unknown";
  return ip->Is4() ? "family:ipv4" : "family:ipv6";
}

// Sorted, so that two rules listing the same networks in a different order get the same key; an
// empty list stands for all networks.
std::string NetworksKey(const std::vector<NetworkType>& networks) {
  if (networks.empty()) return "*";
  std::vector<std::string> names;
  for (NetworkType t : networks) names.emplace_back(String(t));
  std::sort(names.begin(), names.end());
  return fmt::format("{}", fmt::join(names, ","));
}

std::string StarWhenEmpty(const std::string& text) { return text.empty() ? "*" : text; }

}  // namespace

const Error& ErrInvalidAddressRewriteMapping() {
  static const Error err = NewError("invalid address rewrite mapping");
  return err;
}
const Error& ErrUnsupportedAddressRewriteCandidateType() {
  static const Error err = NewError("unsupported address rewrite candidate type");
  return err;
}
// Carries the general mapping error as its cause, so the text names the special case while the
// general error stays attached.
const Error& ErrInvalidLocalIPOutsideCIDR() {
  static const Error err =
      WithCause(ErrInvalidAddressRewriteMapping().text() + ": Invalid local IP is outside CIDR",
                ErrInvalidAddressRewriteMapping());
  return err;
}
const Error& ErrMulticastDNSWithAddressRewrite() {
  static const Error err = NewError("mDNS gathering cannot be used with address rewrite for host candidate");
  return err;
}
const Error& ErrIneffectiveAddressRewriteHost() {
  static const Error err = NewError("address rewrite for host candidate ineffective");
  return err;
}
const Error& ErrIneffectiveAddressRewriteSrflx() {
  static const Error err = NewError("address rewrite for srflx candidate ineffective");
  return err;
}

Result<net::IPAddr> validateIPString(std::string_view text) {
  if (text.empty() || text.find_first_of("% \t\r\n") != std::string_view::npos) {
    return Fail(ErrInvalidAddressRewriteMapping());
  }
  auto ip = net::IPAddr::Parse(text);
  if (!ip) return Fail(ErrInvalidAddressRewriteMapping());
  return ip->Unmap();
}

Error validateLegacyNAT1To1IPs(const std::vector<std::string>& entries) {
  bool sole4 = false, sole6 = false;
  for (const std::string& raw : entries) {
    auto entry = ParseLegacyEntry(raw);
    if (!entry) return entry.error();
    if (!*entry || !(*entry)->local.empty()) continue;
    // The result can be used unchecked because ParseLegacyEntry has already validated the external
    // IP.
    bool& seen = validateIPString((*entry)->external)->Is4() ? sole4 : sole6;
    if (seen) return ErrInvalidAddressRewriteMapping();
    seen = true;
  }
  return Error();
}

// Makes one rule for each entry that is not blank. The limit on entries without a local IP is not
// tested here but in validateLegacyNAT1To1IPs.
Result<std::vector<AddressRewriteRule>> legacyNAT1To1Rules(const std::vector<std::string>& entries,
                                                           CandidateType type) {
  std::vector<AddressRewriteRule> rules;
  for (const std::string& raw : entries) {
    auto entry = ParseLegacyEntry(raw);
    if (!entry) return Fail(entry.error());
    if (!*entry) continue;
    AddressRewriteRule rule;
    rule.External = {(*entry)->external};
    rule.Local = (*entry)->local;
    rule.AsCandidateType = Normalized(type);
    rules.push_back(std::move(rule));
  }
  return rules;
}

// Works on a copy and leaves the caller's rule as it was. Blank and repeated external IPs are
// dropped, but a list with nothing left fails. Repeats are found by comparing trimmed text, so two
// spellings of one IPv6 address both stay.
Result<AddressRewriteRule> sanitizeAddressRewriteRule(const AddressRewriteRule& rule) {
  AddressRewriteRule out = rule;
  out.External.clear();
  for (const std::string& raw : rule.External) {
    std::string ip = Trimmed(raw);
    if (ip.empty() || std::find(out.External.begin(), out.External.end(), ip) != out.External.end()) continue;
    if (ip.find('/') != std::string::npos) return Fail(ErrInvalidAddressRewriteMapping());
    if (auto valid = validateIPString(ip); !valid) return Fail(valid.error());
    out.External.push_back(std::move(ip));
  }
  if (out.External.empty()) return Fail(ErrInvalidAddressRewriteMapping());
  out.Local = Trimmed(rule.Local);
  if (!out.Local.empty()) {
    if (auto valid = validateIPString(out.Local); !valid) return Fail(valid.error());
  }
  switch (rule.Mode) {
    case AddressRewriteMode::kUnset:
      out.Mode = DefaultMode(rule.AsCandidateType);
      break;
    case AddressRewriteMode::kReplace:
    case AddressRewriteMode::kAppend:
      break;
    // Catches a number that was cast to the enum without being one of its values.
    default:
      return Fail(ErrInvalidAddressRewriteMapping());
  }
  return out;
}

// Reports a conflict when a second, different external IP turns up in the same scope; repeating
// the same IP is none. With A, B and C in one scope, B is reported against A, then C against A and
// B. One rule with several external IPs can cause this by itself.
std::vector<addressRewriteConflict> findAddressRewriteRuleConflicts(const std::vector<AddressRewriteRule>& rules) {
  std::map<std::string, std::set<std::string>> seen_by_scope;
  std::vector<addressRewriteConflict> conflicts;
  for (const AddressRewriteRule& rule : rules) {
    const std::string networks = NetworksKey(rule.Networks);
    const std::string local = Trimmed(rule.Local);
    for (const std::string& raw : rule.External) {
      const std::string external = Trimmed(raw);
      if (external.empty()) continue;
      // The scope holds the family of the local IP and not the address. Without a local IP, the
      // family of the external one is used.
      const std::string local_key = FamilyKey(local.empty() ? external : local);
      const std::string scope =
          fmt::format("candidate={} iface={} cidr={} networks={} local={}", String(Normalized(rule.AsCandidateType)),
                      StarWhenEmpty(rule.Iface), StarWhenEmpty(rule.CIDR), networks, local_key);
      std::set<std::string>& seen = seen_by_scope[scope];
      if (!seen.empty() && !seen.contains(external)) {
        // The earlier IPs come from a set, so they are listed in text order and not in the order
        // of the rules.
        conflicts.push_back({scope, std::vector<std::string>(seen.begin(), seen.end()), external});
      }
      seen.insert(external);
    }
  }
  return conflicts;
}

void warnOnAddressRewriteConflicts(const std::vector<AddressRewriteRule>& rules, net::LeveledLogger& log) {
  for (const addressRewriteConflict& c : findAddressRewriteRuleConflicts(rules)) {
    log.Warnf("detected overlapping address rewrite rule ({}): existing external IPs [{}], additional external IP {}",
              c.scope, fmt::join(c.existingExternalIPs, ", "), c.conflictingExternal);
  }
}

std::optional<net::IPNet> parseCIDR(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view ip_text = text.substr(0, slash), bits_text = text.substr(slash + 1);
  if (ip_text.find('%') != std::string_view::npos) return std::nullopt;
  auto ip = net::IPAddr::Parse(ip_text);
  int bits = -1;
  auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (!ip || ec != std::errc() || end != bits_text.data() + bits_text.size() || bits_text.empty()) {
    return std::nullopt;
  }
  // The number parser accepts a minus sign, so negative lengths have to be caught here.
  if (bits < 0 || bits > (ip->Is4() ? 32 : 128)) return std::nullopt;
  return net::IPNet{*ip, bits};
}

bool cidrContains(const net::IPNet& prefix, const net::IPAddr& raw) {
  const net::IPAddr ip = raw.Unmap();
  if (ip.family() != prefix.ip.family()) return false;
  auto a = prefix.ip.bytes(), b = ip.bytes();
  int bits = prefix.prefix_bits;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// Returns a null pointer, not an error, when there are no rules or none can ever match, so callers
// test for null. The first invalid rule ends the whole build. Unlike sanitizeAddressRewriteRule,
// it refuses a blank external IP instead of skipping it.
Result<std::shared_ptr<addressRewriteMapper>> addressRewriteMapper::New(const std::vector<AddressRewriteRule>& rules) {
  if (rules.empty()) return std::shared_ptr<addressRewriteMapper>();
  auto mapper = std::shared_ptr<addressRewriteMapper>(new addressRewriteMapper());
  for (const AddressRewriteRule& rule : rules) {
    if (rule.AsCandidateType == CandidateType::kPeerReflexive) {
      return Fail(ErrUnsupportedAddressRewriteCandidateType());
    }
    ruleMapping m;
    m.rule = rule;
    m.mode = rule.Mode == AddressRewriteMode::kUnset ? DefaultMode(rule.AsCandidateType) : rule.Mode;
    m.allowIPv4 = rule.Networks.empty() || HasNetwork(rule.Networks, NetworkType::kUDP4, NetworkType::kTCP4);
    m.allowIPv6 = rule.Networks.empty() || HasNetwork(rule.Networks, NetworkType::kUDP6, NetworkType::kTCP6);
    if (!m.allowIPv4 && !m.allowIPv6) continue;
    if (!rule.CIDR.empty()) {
      m.cidr = parseCIDR(rule.CIDR);
      if (!m.cidr) return Fail(ErrInvalidAddressRewriteMapping());
    }
    std::optional<net::IPAddr> local;
    if (const std::string text = Trimmed(rule.Local); !text.empty()) {
      auto ip = validateIPString(text);
      if (!ip) return Fail(ip.error());
      if (m.cidr && !cidrContains(*m.cidr, *ip)) return Fail(ErrInvalidLocalIPOutsideCIDR());
      local = *ip;
    }
    auto allowed = [&](bool v4) { return v4 ? m.allowIPv4 : m.allowIPv6; };
    bool filed = false;
    for (const std::string& raw : rule.External) {
      const std::string text = Trimmed(raw);
      if (text.find('/') != std::string::npos) return Fail(ErrInvalidAddressRewriteMapping());
      auto external = validateIPString(text);
      if (!external) return Fail(external.error());
      const bool v4 = local ? local->Is4() : m.cidr ? m.cidr->ip.Is4() : external->Is4();
      if (!allowed(v4)) continue;
      ipMapping& family = m.family(v4);
      if (local) {
        // External IPs of one local IP gather under its key in the order of the rule.
        family.ipMap[local->String()].push_back(*external);
      } else {
        family.ipSole.push_back(*external);
        family.catchAllSet = true;
      }
      family.valid = true;
      filed = true;
    }
    if (!filed) {
      // Such a rule matches but announces nothing.
      if (local && allowed(local->Is4())) {
        ipMapping& family = m.family(local->Is4());
        // Indexing alone creates the key with an empty list, so a lookup finds a match with no
        // addresses instead of no match.
        family.ipMap[local->String()];
        family.valid = true;
      } else if (!local) {
        for (bool v4 : {true, false}) {
          if (!allowed(v4)) continue;
          m.family(v4).valid = true;
          m.family(v4).catchAllSet = true;
        }
      }
    }
    // A rule whose local IP belongs to a family its networks exclude has filled neither table and
    // is left out.
    if (m.ipv4Mapping.valid || m.ipv6Mapping.valid) {
      mapper->rulesByCandidateType[Normalized(rule.AsCandidateType)].push_back(std::move(m));
    }
  }
  if (mapper->rulesByCandidateType.empty()) return std::shared_ptr<addressRewriteMapper>();
  return mapper;
}

// An entry for the exact local IP wins at once, in rule order, even over a catch-all rule seen
// earlier. Otherwise the most specific catch-all is used. No match is not an error but a default
// result; only an invalid local_ip fails.
Result<ExternalIPLookup> addressRewriteMapper::findExternalIPs(CandidateType type, std::string_view local_ip,
                                                               std::string_view iface) const {
  auto ip = validateIPString(local_ip);
  if (!ip) return Fail(ip.error());
  auto it = rulesByCandidateType.find(Normalized(type));
  if (it == rulesByCandidateType.end()) return ExternalIPLookup{};
  const std::string key = ip->String();
  const ruleMapping* catch_all = nullptr;
  int best = -1;
  for (const ruleMapping& m : it->second) {
    // A rule bound to an interface does not match a lookup that names none.
    if (!m.rule.Iface.empty() && m.rule.Iface != iface) continue;
    if (m.cidr && !cidrContains(*m.cidr, *ip)) continue;
    const ipMapping& family = m.family(ip->Is4());
    if (!family.valid) continue;
    if (auto entry = family.ipMap.find(key); entry != family.ipMap.end()) {
      return ExternalIPLookup{entry->second, true, m.mode};
    }
    if (!family.catchAllSet) continue;
    const bool has_iface = !m.rule.Iface.empty();
    // Interface with CIDR ranks 3, interface alone 2, and CIDR alone 1, but only if the lookup
    // names no interface, else 0. For a lookup on eth0, a CIDR-only rule scores 0 and loses to a
    // later rule for eth0 with 2.
    const int specificity = has_iface && m.cidr ? 3 : has_iface ? 2 : (m.cidr && iface.empty()) ? 1 : 0;
    // Strictly greater, so the earlier of two equally specific rules is kept.
    if (specificity > best) {
      best = specificity;
      catch_all = &m;
    }
  }
  if (!catch_all) return ExternalIPLookup{};
  return ExternalIPLookup{catch_all->family(ip->Is4()).ipSole, true, catch_all->mode};
}

bool addressRewriteMapper::hasValidMapping(CandidateType type) const {
  auto it = rulesByCandidateType.find(Normalized(type));
  return it != rulesByCandidateType.end() && !it->second.empty();
}

// Looks at the mode alone, not at interface, CIDR or local IP, so true does not mean that a given
// address will be replaced.
bool addressRewriteMapper::hasReplaceMapping(CandidateType type) const {
  auto it = rulesByCandidateType.find(Normalized(type));
  if (it == rulesByCandidateType.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [](const ruleMapping& m) { return m.mode == AddressRewriteMode::kReplace; });
}

}  // namespace brindlex::ice
