// The content-security policy as directives, so that serving a document can
// add its nonces and hashes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brindlex::shell {

struct PolicyDirective {
  std::string name;
  std::vector<std::string> sources;
};

// Directives separated by ";", each a name and its sources separated by white
// space; empty directives are dropped.
std::vector<PolicyDirective> parse_policy(std::string_view policy);

// "name source source; name source", in the given order.
std::string format_policy(const std::vector<PolicyDirective>& directives);

// Adds to the directive `name` (made when missing), once there is anything to
// add: 'self' when it lacks it, one 'nonce-<n>' per nonce, then the hashes.
void add_policy_sources(std::vector<PolicyDirective>& directives, std::string_view name,
                        const std::vector<std::string>& nonces, const std::vector<std::string>& hashes);

}  // namespace brindlex::shell
