// The reading of an RTM_GETLINK dump, apart from its socket: the links of
// one datagram from the kernel.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/base/error.h"
#include "core/net/interfaces.h"

namespace brindlex::net::internal {

// Appends the links of one dump datagram (aligned as a netlink buffer is) and
// answers whether it held the dump's end. A netlink error message fails; a
// link message too short for its body is skipped.
Result<bool> AppendLinkDump(std::span<const uint8_t> datagram, std::vector<Interface>& links);

}  // namespace brindlex::net::internal
