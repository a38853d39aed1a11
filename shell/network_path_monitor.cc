/*
 * Carries the kernel's address and route notifications to the page and the core. The main loop
 * calls OnSocketReadable, which counts the notifications in each datagram and calls
 * on_network_path_changed once for each. That function emits the page event itself but leaves the
 * core call to a detached thread, so the main loop does not wait for the core. Two atomic flags
 * share out that work, while a mutex guards the registration that start fills and stop takes away.
 */
#include "shell/network_path_monitor.h"

#include <glib-unix.h>
#include <glib.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>

#include "shell/core_bridge.h"
#include "shell/shell_thread.h"

namespace brindlex::shell {

namespace {

// These are mask bits, the form nl_groups takes; the RTNLGRP_ constants are group numbers and
// could not be combined like this.
constexpr unsigned kPathGroups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;

// Changes that no publisher pass has started to forward; a publisher runs.
std::atomic<bool> NETWORK_CHANGE_PENDING{false};
// Stands for the publisher's role: whoever turns it from false to true must run the publisher or
// hand the role back.
std::atomic<bool> NETWORK_CHANGE_PUBLISHING{false};

// Both handles are needed to stop, because removing the GLib source does not close the descriptor.
struct NetworkPathRegistration {
  EmitEvent emit;
  int fd = -1;
  guint source = 0;
};

// Filled once for the life of the process; a stop empties the registration
// but leaves the slot filled.
struct NetworkPathSlot {
  std::mutex mu;
  bool filled = false;                                  // guarded by mu
  std::optional<NetworkPathRegistration> registration;  // guarded by mu
};
NetworkPathSlot& NETWORK_PATH_MONITOR() {
  static NetworkPathSlot* slot = new NetworkPathSlot();
  return *slot;
}

void publish_network_path_change() {
  for (;;) {
    do {
      // Cleared before the call, not after it: a change that arrives during the call sets it again
      // and earns another pass. Three changes during one call lead to one further pass, not three.
      NETWORK_CHANGE_PENDING.store(false, std::memory_order_release);
      CallResult reply = call(R"({"operation":"network_path_changed"})");
      if (!reply) emergency("mark native host network path changed: " + compact_json_text(reply.error()));
    } while (NETWORK_CHANGE_PENDING.load(std::memory_order_acquire));
    // A change landing between the loop's last look and this store finds the role taken and starts
    // no thread, hence the second look after giving it up.
    NETWORK_CHANGE_PUBLISHING.store(false, std::memory_order_release);
    if (!NETWORK_CHANGE_PENDING.load(std::memory_order_acquire)) return;
    // A change arrived after the last look: keep the role unless a new
    // publisher took it.
    if (NETWORK_CHANGE_PUBLISHING.exchange(true, std::memory_order_acq_rel)) return;
  }
}

// Datagrams read per wake-up; the rest wait for the next one.
constexpr int kMaxDatagramsPerWake = 64;

gboolean OnSocketReadable(gint fd, GIOCondition, gpointer) {
  // Aligned for nlmsghdr because count_path_notifications reads the headers in place.
  alignas(nlmsghdr) std::byte buffer[16384];
  for (int round = 0; round < kMaxDatagramsPerWake; ++round) {
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == ENOBUFS) {
      // Notifications were lost; what changed is unknown, so say it changed.
      on_network_path_changed();
      continue;
    }
    // The usual way out is EAGAIN, once the queue is empty.
    if (n <= 0) break;
    const size_t notifications = count_path_notifications(std::span(buffer, static_cast<size_t>(n)));
    for (size_t i = 0; i < notifications; ++i) on_network_path_changed();
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

Result<int> open_network_path_socket() {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Fail(ErrnoFailure("create Desktop network path socket", errno));
  // The zeroed nl_pid lets the kernel choose the socket's address.
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = kPathGroups;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Built before close, which may overwrite errno.
    Error err = ErrnoFailure("subscribe to Desktop network path changes", errno);
    close(fd);
    return Fail(err);
  }
  return fd;
}

size_t count_path_notifications(std::span<const std::byte> datagram) {
  size_t count = 0;
  // NLMSG_NEXT also subtracts the aligned message length from this variable, which is how the loop
  // ends. It is signed because padding after the last message can take it below zero. Two route
  // messages followed by one of another type give 2.
  int left = static_cast<int>(datagram.size());
  for (auto* h = reinterpret_cast<const nlmsghdr*>(datagram.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    switch (h->nlmsg_type) {
      case RTM_NEWADDR:
      case RTM_DELADDR:
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        ++count;
        break;
      default:
        break;
    }
  }
  return count;
}

Error start_network_path_monitor(EmitEvent emit) {
  Result<int> fd = open_network_path_socket();
  // The slot is still unfilled here, so a start that failed to open its socket can be tried again.
  if (!fd) return fd.error();
  NetworkPathSlot& slot = NETWORK_PATH_MONITOR();
  std::lock_guard lock(slot.mu);
  if (slot.filled) {
    close(*fd);
    return NewError("Desktop network path source already registered");
  }
  slot.filled = true;
  const guint source = g_unix_fd_add(*fd, G_IO_IN, OnSocketReadable, nullptr);
  slot.registration = NetworkPathRegistration{std::move(emit), *fd, source};
  return {};
}

void stop_network_path_monitor() {
  NetworkPathSlot& slot = NETWORK_PATH_MONITOR();
  std::optional<NetworkPathRegistration> registration;
  {
    std::lock_guard lock(slot.mu);
    registration = std::move(slot.registration);
    // A moved-from optional still holds a value; without the reset a second stop would remove the
    // source and close the descriptor again.
    slot.registration.reset();
  }
  if (!registration) return;
  // The source goes first, so the main loop does not poll a descriptor that is closed or already
  // reused.
  g_source_remove(registration->source);
  close(registration->fd);
}

void on_network_path_changed() {
  // Set before trying for the role, so that a publisher already at work can pick the change up.
  NETWORK_CHANGE_PENDING.store(true, std::memory_order_release);
  if (!NETWORK_CHANGE_PUBLISHING.exchange(true, std::memory_order_acq_rel)) {
    if (Error err = start_detached_shell_thread("brindlex-network-change", publish_network_path_change)) {
      // Left set, no later change would ever reach the core.
      NETWORK_CHANGE_PUBLISHING.store(false, std::memory_order_release);
      emergency("start Desktop network path publisher: " + err.text());
    }
  }
  EmitEvent emit;
  {
    NetworkPathSlot& slot = NETWORK_PATH_MONITOR();
    std::lock_guard lock(slot.mu);
    // After a stop the core may still be told of the change, but there is no emitter left for the
    // page.
    if (!slot.registration) return;
    // Copied so that the emitter runs without the lock and may itself call into this monitor
    // without deadlock.
    emit = slot.registration->emit;
  }
  if (Error err = emit("desktop-network-path-changed", "null")) {
    emergency("publish Desktop network path change: " + err.text());
  }
}

}  // namespace brindlex::shell
