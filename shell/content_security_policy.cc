/*
 * Turns a policy text into a list of directives, extends one of them with nonces and hashes, and
 * joins the list into text again. The list between these steps is plain data that keeps order and
 * duplicates, and neither names nor sources are validated.
 */
#include "shell/content_security_policy.h"

#include <algorithm>

namespace brindlex::shell {

namespace {

bool IsPolicySpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::vector<std::string> Tokens(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsPolicySpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsPolicySpace(text[i])) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::vector<PolicyDirective> parse_policy(std::string_view policy) {
  std::vector<PolicyDirective> directives;
  while (!policy.empty()) {
    size_t semicolon = policy.find(';');
    // Without a semicolon the length is npos, which takes the rest of the text. "a x; ;b" gives
    // the directives a and b, as the middle piece has no tokens.
    std::vector<std::string> tokens = Tokens(policy.substr(0, semicolon));
    if (!tokens.empty()) {
      PolicyDirective d;
      d.name = std::move(tokens.front());
      d.sources.assign(std::make_move_iterator(tokens.begin() + 1), std::make_move_iterator(tokens.end()));
      directives.push_back(std::move(d));
    }
    if (semicolon == std::string_view::npos) break;
    policy.remove_prefix(semicolon + 1);
  }
  return directives;
}

std::string format_policy(const std::vector<PolicyDirective>& directives) {
  std::string out;
  for (const PolicyDirective& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const std::string& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

void add_policy_sources(std::vector<PolicyDirective>& directives, std::string_view name,
                        const std::vector<std::string>& nonces, const std::vector<std::string>& hashes) {
  // Returning before the lookup keeps an absent directive absent; creating one with 'self' alone
  // could override what default-src allows.
  if (nonces.empty() && hashes.empty()) return;
  auto it = std::find_if(directives.begin(), directives.end(), [&](const PolicyDirective& d) { return d.name == name; });
  if (it == directives.end()) {
    directives.push_back(PolicyDirective{std::string(name), {}});
    // push_back may reallocate the vector and invalidate the old iterator, so it is taken again.
    it = directives.end() - 1;
  }
  std::vector<std::string>& sources = it->sources;
  if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.emplace_back("'self'");
  for (const std::string& n : nonces) sources.push_back("'nonce-" + n + "'");
  sources.insert(sources.end(), hashes.begin(), hashes.end());
}

}  // namespace brindlex::shell
