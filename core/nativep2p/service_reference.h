// Stable, credential-free references to preference scopes and ICE servers:
// digests that name a thing without showing it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brindlex::nativep2p {

// Lower-case hex SHA-256 of every part written as "<byte length>:<part>",
// in order ("interface", "en0" hashes "9:interface3:en0").
std::string stableReference(const std::vector<std::string>& parts);

// The reference of an ICE server URL: scheme, lower-case host, port and
// transport (defaults included); empty when the URL does not parse.
std::string iceServiceReference(std::string_view url);

}  // namespace brindlex::nativep2p
