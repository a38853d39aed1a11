// Hiding network addresses in the failure texts of peer connections.
#pragma once

#include <string>
#include <string_view>

namespace brindlex::desktopclient {

// text with bracketed addresses (with an optional port), IPv6 addresses (zone
// and IPv4-mapped forms included) and dotted quads (with an optional port)
// replaced by "[network-address]". Colon-separated tokens that are not IPv6
// addresses, such as times, stay. Pure; safe on any thread.
std::string redactPeerAddresses(std::string_view text);

}  // namespace brindlex::desktopclient
