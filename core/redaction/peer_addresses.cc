#include "core/redaction/peer_addresses.h"

#include <algorithm>

#include "core/redaction/internal/ipv6.h"
#include "core/redaction/internal/must_compile.h"
#include "core/redaction/internal/replace.h"

namespace brindlex::desktopclient {
namespace {

using redaction::internal::IsIPv6Literal;
using redaction::internal::MustCompile;
using redaction::internal::ReplaceMatches;

constexpr std::string_view kNetworkAddress = "[network-address]";

struct AddressPatterns {
  const RE2& bracketed = MustCompile(R"re(\[[0-9a-fA-F:.%_-]+\](?::[0-9]+)?)re");
  // Candidates only: whether a match is an address is decided in code.
  const RE2& ipv6_candidate = MustCompile(R"re([0-9a-fA-F]*:[0-9a-fA-F:]*:[0-9a-fA-F:.]*(?:%[A-Za-z0-9._-]+)?)re");
  const RE2& dotted_quad = MustCompile(R"re(\b(?:[0-9]{1,3}\.){3}[0-9]{1,3}(?::[0-9]+)?\b)re");
};

const AddressPatterns& PeerAddressPatterns() {
  static const AddressPatterns* patterns = new AddressPatterns();
  return *patterns;
}

// Compiled while the library loads, so that a pattern that does not compile
// stops the process before the first call.
[[maybe_unused]] const AddressPatterns& kPeerAddressPatternsCompiledAtLoad = PeerAddressPatterns();

// The redacted form of one IPv6 candidate. The candidate pattern also takes in
// a colon or dot glued to an address ("2001:db8::1: refused", "to ::1."), which
// would make the whole candidate fail to parse and leave the address in the
// text; such glued punctuation is set aside before giving up on the candidate.
std::string RedactIPv6Candidate(std::string_view candidate) {
  if (IsIPv6Literal(candidate)) return std::string(kNetworkAddress);
  size_t begin = candidate.size() >= 2 && candidate[0] == ':' && candidate[1] != ':' ? 1 : 0;
  size_t end = candidate.size();
  while (end > begin) {
    if (IsIPv6Literal(candidate.substr(begin, end - begin))) {
      std::string out(candidate.substr(0, begin));
      out += kNetworkAddress;
      out += candidate.substr(end);
      return out;
    }
    if (candidate[end - 1] != ':' && candidate[end - 1] != '.') break;
    --end;
  }
  return std::string(candidate);
}

}  // namespace

std::string redactPeerAddresses(std::string_view text) {
  std::string out(text);
  if (text.find_first_of(".:") == std::string_view::npos) return out;
  const AddressPatterns& patterns = PeerAddressPatterns();
  std::string scratch;
  if (out.find('[') != std::string::npos) {
    ReplaceMatches(out, patterns.bracketed, "[network-address]", scratch);
  }
  if (std::count(out.begin(), out.end(), ':') > 1) {
    ReplaceMatches(out, patterns.ipv6_candidate, 0, scratch, [](std::string& to, const re2::StringPiece* groups) {
      to += RedactIPv6Candidate(std::string_view(groups[0].data(), groups[0].size()));
    });
  }
  if (out.find('.') != std::string::npos) {
    ReplaceMatches(out, patterns.dotted_quad, "[network-address]", scratch);
  }
  return out;
}

}  // namespace brindlex::desktopclient
