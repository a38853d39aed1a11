// Tells the core and the page when the system's IPv4 or IPv6 addresses or
// routes change. An rtnetlink socket on the address and route groups (links
// alone do not count) is watched from the GLib main loop; every
// notification becomes one "desktop-network-path-changed" event, and the
// thread "brindlex-network-change" sends the core "network_path_changed",
// folding changes that arrive while it is busy into its next pass.
#pragma once

#include <cstddef>
#include <span>

#include "core/base/error.h"
#include "shell/page_events.h"

namespace brindlex::shell {

// Opens the rtnetlink socket (non-blocking, close-on-exec) subscribed to the
// IPv4 and IPv6 address and route groups.
Result<int> open_network_path_socket();

// How many address or route notifications one datagram of that socket holds.
size_t count_path_notifications(std::span<const std::byte> datagram);

// Registers the socket with the default GLib main context, once per
// process: "Desktop network path source already registered" afterwards, also
// after a stop. Main thread.
Error start_network_path_monitor(EmitEvent emit);

// Removes the socket from the main loop; nothing when never started or
// already stopped. A publisher still running is not waited for. Main thread.
void stop_network_path_monitor();

// One notification: marks a change for the core (starting a publisher when
// none runs) and emits the page event. Main thread.
void on_network_path_changed();

}  // namespace brindlex::shell
