/*
 * Resolves one host name per call by running a private c-ares channel on the calling thread.
 * LookupIP answers IP literals itself; for a name it sets up the channel, starts the query and
 * polls the channel's sockets until an answer arrives or the context ends. A Lookup record on the
 * stack links the C callbacks to the call: the socket hooks dial or prepare query sockets through
 * it, and OnAnswer leaves the status and addresses in it. An eventfd in the same poll set turns
 * the end of the context into a wake-up.
 */
#include "core/net/resolver.h"

#include <ares.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "core/net/errors.h"

namespace brindlex::net {

namespace {

// ares_library_init is not thread-safe, so first lookups on several threads have to pass through
// call_once.
void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// State of one lookup, shared with c-ares's socket callbacks and the answer
// callback; used only by the looking-up thread.
struct Lookup {
  const ResolverOptions* options = nullptr;
  const Context* ctx = nullptr;
  // Holds the dialled connection open while c-ares uses its socket, with the address c-ares meant
  // to reach, which ReceiveQuery reports as the sender.
  struct Dialled {
    std::shared_ptr<Conn> conn;
    sockaddr_storage server{};
    socklen_t server_len = 0;
  };
  std::map<ares_socket_t, Dialled> dialled;  // query sockets replaced by the dial hook
  Error socket_error;                        // first failure of a hook, reported over c-ares's own
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<IPAddr> addrs;
};

ares_socket_t OpenQuerySocket(int domain, int type, int protocol, void*) {
  const int fd = socket(domain, type | SOCK_CLOEXEC, protocol);
  return fd < 0 ? ARES_SOCKET_BAD : fd;
}

// After a dial, the connection's own descriptor and fd both refer to one socket, so both are
// closed. The entry is erased before close(fd) frees the number, so a later socket given the same
// number can't find a stale connection.
int CloseQuerySocket(ares_socket_t fd, void* user) {
  auto* lookup = static_cast<Lookup*>(user);
  if (auto it = lookup->dialled.find(fd); it != lookup->dialled.end()) {
    (void)it->second.conn->Close();
    lookup->dialled.erase(it);
  }
  return close(fd);
}

int ConnectQuerySocket(ares_socket_t fd, const sockaddr* sa, ares_socklen_t len, void* user) {
  auto* lookup = static_cast<Lookup*>(user);
  int type = 0;
  socklen_t type_len = sizeof type;
  // The callback isn't told whether the query runs over UDP or TCP, so the socket itself is asked.
  getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len);
  const bool udp = type == SOCK_DGRAM;
  Addr server = FromSockaddr(udp ? Protocol::kUDP : Protocol::kTCP, sa, len);
  // c-ares sees only -1 and errno, here a refused connection. The real cause is kept in
  // socket_error, where the first failure wins over those of later attempts.
  auto fail = [&](Error err) {
    if (!lookup->socket_error) lookup->socket_error = std::move(err);
    errno = ECONNREFUSED;
    return -1;
  };
  if (lookup->options->dial) {
    auto conn = lookup->options->dial(*lookup->ctx, udp ? "udp" : "tcp", server);
    if (!conn) return fail(conn.error());
    auto* raw = dynamic_cast<RawConn*>(conn->get());
    if (raw == nullptr) {
      (void)(*conn)->Close();
      return fail(NewError("resolver dial returned a connection without a socket"));
    }
    // The query goes on the dialled socket under c-ares's descriptor number.
    Error err = raw->Control([fd](int dialled_fd) {
      // dup3 closes the socket c-ares opened and reuses its number in one step. If c-ares holds 7
      // and the dial made 9, then 7 becomes a second reference to the socket behind 9, and c-ares
      // carries on with the number it knows.
      if (dup3(dialled_fd, fd, O_CLOEXEC) < 0) return ErrnoFailure("dup3", errno);
      return Error();
    });
    if (err) {
      (void)(*conn)->Close();
      return fail(err);
    }
    Lookup::Dialled& d = lookup->dialled[fd];
    d.conn = std::move(*conn);
    std::memcpy(&d.server, sa, std::min<size_t>(len, sizeof d.server));
    d.server_len = len;
    return 0;
  }
  if (lookup->options->control) {
    // The hook gets the network with its family digit: a UDP query to an IPv4 server gives "udp4".
    const std::string network = std::string(udp ? "udp" : "tcp") + (sa->sa_family == AF_INET ? "4" : "6");
    if (Error err = lookup->options->control(network, server.String(), fd)) return fail(err);
  }
  return connect(fd, sa, len);
}

ares_ssize_t ReceiveQuery(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from, ares_socklen_t* from_len,
                          void* user) {
  auto* lookup = static_cast<Lookup*>(user);
  socklen_t l = from_len ? *from_len : 0;
  const ssize_t n = recvfrom(fd, buf, len, flags, from, from_len ? &l : nullptr);
  if (n >= 0 && from && from_len) {
    *from_len = l;
    // A dialled socket is connected, so the kernel already kept only its
    // peer's answers; c-ares wants them to come from the server it chose.
    if (auto it = lookup->dialled.find(fd); it != lookup->dialled.end() && it->second.server_len <= *from_len) {
      std::memcpy(from, &it->second.server, it->second.server_len);
      *from_len = it->second.server_len;
    }
  }
  return n;
}

ares_ssize_t SendQuery(ares_socket_t fd, const iovec* data, int count, void*) { return writev(fd, data, count); }

const ares_socket_functions kSocketFunctions = {OpenQuerySocket, CloseQuerySocket, ConnectQuerySocket, ReceiveQuery,
                                                SendQuery};

// Runs on the looking-up thread, from inside ares_getaddrinfo, ares_process_fd or ares_cancel. It
// sets done on failure too, which is what ends the poll loop.
void OnAnswer(void* arg, int status, int, ares_addrinfo* result) {
  auto* lookup = static_cast<Lookup*>(arg);
  lookup->done = true;
  lookup->status = status;
  if (result == nullptr) return;
  for (ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
    IPAddr ip = FromSockaddr(Protocol::kIP, node->ai_addr, node->ai_addrlen).ip;
    // Repeated addresses are dropped and the order c-ares chose is kept.
    if (ip.valid() && std::find(lookup->addrs.begin(), lookup->addrs.end(), ip) == lookup->addrs.end()) {
      lookup->addrs.push_back(std::move(ip));
    }
  }
  // The callback owns the result, so it is freed here once the addresses are copied out.
  ares_freeaddrinfo(result);
}

Error StatusError(int status) {
  switch (status) {
    case ARES_ETIMEOUT: return ErrDeadline();
    case ARES_ECONNREFUSED: return ErrnoFailure("read", ECONNREFUSED);
    default: return NewError(ares_strerror(status));
  }
}

class EventFd {
 public:
  EventFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~EventFd() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  void Signal() const {
    // An eventfd takes exactly eight bytes, added to its counter. Nothing reads the counter back,
    // so a signal sent before poll starts still wakes it.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

}  // namespace

Resolver::Resolver(ResolverOptions options) : options_(std::move(options)) {}

Result<std::vector<IPAddr>> Resolver::LookupIP(const Context& ctx, std::string_view network,
                                               std::string_view host) const {
  // The copy gives c_str() the terminating zero that a string_view doesn't promise.
  const std::string name(host);
  // Errors name the first configured server, whichever one was asked; the name is empty under the
  // system's configuration.
  const std::string server = options_.servers.empty() ? std::string() : options_.servers.front().String();
  auto fail = [&](bool not_found, Error cause) {
    return Fail(MakeError<DNSError>(name, server, not_found, std::move(cause)));
  };
  int family = 0;
  // "udp4" ends in '4' and gives family 4; "ip" has no digit and leaves 0, which accepts both
  // families.
  if (!network.empty() && (network.back() == '4' || network.back() == '6')) family = network.back() - '0';
  if (auto literal = IPAddr::Parse(host)) {
    if (family != 0 && literal->Unmap().family() != family) return fail(true, ErrNoSuchHost());
    return std::vector<IPAddr>{*literal};
  }
  if (host.empty()) return fail(true, ErrNoSuchHost());
  // Comes after the literal check, so a literal resolves even under a context that has already
  // ended.
  if (Error err = ctx.Err()) return fail(false, err);
  InitLibraryOnce();

  EventFd wake;
  if (wake.fd() < 0) return fail(false, ErrnoFailure("eventfd", errno));
  ares_options opts{};
  int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
  opts.timeout = static_cast<int>(options_.attempt_timeout.count());
  opts.tries = std::max(1, options_.attempts);
  char lookups[] = "b";
  if (!options_.servers.empty()) {
    // Asked servers only: the hosts file stays out of it.
    opts.lookups = lookups;
    mask |= ARES_OPT_LOOKUPS;
  }
  // Declared before the channel: destroying the channel closes its sockets
  // through the callbacks, which use the lookup.
  Lookup lookup;
  lookup.options = &options_;
  lookup.ctx = &ctx;
  ares_channel channel = nullptr;
  if (int rc = ares_init_options(&channel, &opts, mask); rc != ARES_SUCCESS) {
    return fail(false, NewError(std::string("resolver: ") + ares_strerror(rc)));
  }
  struct ChannelGuard {
    ares_channel channel;
    ~ChannelGuard() { ares_destroy(channel); }
  } guard{channel};

  if (!options_.servers.empty()) {
    // Sized once up front: the next pointers lead into this vector and would dangle if it grew.
    std::vector<ares_addr_port_node> nodes(options_.servers.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
      const Addr& s = options_.servers[i];
      ares_addr_port_node& n = nodes[i];
      n.next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
      n.family = s.ip.Is4() ? AF_INET : AF_INET6;
      std::memcpy(s.ip.Is4() ? static_cast<void*>(&n.addr.addr4) : static_cast<void*>(&n.addr.addr6),
                  s.ip.bytes().data(), s.ip.bytes().size());
      // A server given with port 0 is asked on 53, over UDP and TCP alike.
      n.udp_port = n.tcp_port = s.port == 0 ? 53 : s.port;
    }
    if (int rc = ares_set_servers_ports(channel, nodes.data()); rc != ARES_SUCCESS) {
      return fail(false, NewError(std::string("resolver: ") + ares_strerror(rc)));
    }
  }

  // Has to precede ares_getaddrinfo, which may open and connect sockets before it returns.
  ares_set_socket_functions(channel, &kSocketFunctions, &lookup);
  ares_addrinfo_hints hints{};
  hints.ai_family = family == 4 ? AF_INET : family == 6 ? AF_INET6 : AF_UNSPEC;
  // This can call OnAnswer at once, in which case the loop below never runs.
  ares_getaddrinfo(channel, name.c_str(), nullptr, &hints, OnAnswer, &lookup);

  AfterDoneHandle on_end = ctx.AfterDone([&wake] { wake.Signal(); });
  while (!lookup.done) {
    if (ctx.Done()) {
      ares_cancel(channel);  // calls OnAnswer with ARES_ECANCELLED
      break;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    // Asked again each round, because processing a socket can open or close others.
    const int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds.push_back({socks[i], events, 0});
    }
    // Kept last in the list, so the loop over results can stop one short and never hand this
    // descriptor to c-ares.
    fds.push_back({wake.fd(), POLLIN, 0});
    timeval max_tv{1, 0};
    timeval tv{};
    timeval* next = ares_timeout(channel, &max_tv, &tv);
    // Rounded up to whole milliseconds: 1500 us become 2 ms. Rounding down would wake poll before
    // the timeout is due and spin. The wait is capped at one second.
    int timeout_ms = static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
    const int rc = poll(fds.data(), fds.size(), timeout_ms);
    // An interrupted poll is no failure: revents are still zero, so the round goes on to the
    // timeout step.
    if (rc < 0 && errno != EINTR) {
      ares_cancel(channel);
      break;
    }
    bool any = false;
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      any = true;
      // An error or hang-up counts as both readable and writable, so c-ares meets it whichever
      // event it was waiting for.
      const bool readable = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
      const bool writable = fds[i].revents & (POLLOUT | POLLERR | POLLHUP);
      ares_process_fd(channel, readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
    if (!any) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts
  }
  on_end.Stop();

  if (Error err = ctx.Err(); err && (!lookup.done || lookup.status == ARES_ECANCELLED)) return fail(false, err);
  // The context's error replaces any c-ares failure, but an answer that arrived in time is kept
  // even if the context has ended since.
  if (Error err = ctx.Err(); err && lookup.status != ARES_SUCCESS) return fail(false, err);
  switch (lookup.status) {
    case ARES_SUCCESS:
      if (lookup.addrs.empty()) return fail(true, ErrNoSuchHost());
      return std::move(lookup.addrs);
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
      return fail(true, ErrNoSuchHost());
    default:
      // A hook's own error says more than the status c-ares made of it, so it goes first.
      if (lookup.socket_error) return fail(false, lookup.socket_error);
      return fail(false, StatusError(lookup.status));
  }
}

}  // namespace brindlex::net
