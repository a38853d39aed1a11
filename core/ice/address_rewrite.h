// Address rewrite rules: external addresses to announce in place of, or
// beside, the addresses gathering finds.
#pragma once

#include <string>
#include <vector>

#include "core/ice/candidate.h"
#include "core/ice/networktype.h"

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

}  // namespace brindlex::ice
