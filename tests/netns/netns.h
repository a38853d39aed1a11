// Network namespaces for tests: hosts "a" and "b" and a server network "srv",
// joined by veth pairs, with IPv4 and IPv6 (no duplicate-address wait), a
// multicast route on the hosts, forwarding in "srv", and optionally a NAT
// namespace "nat" (nft masquerade) between "a" and "srv". Teardown always
// runs: the destructor kills what was spawned and deletes the namespaces,
// and a guard process (tests/support/fixture_guard.h) stops the servers and
// deletes the namespaces and the scratch folder when the test process ends
// without it (a crash, ctest's SIGKILL); namespaces left by a test process
// whose guard could not run either are removed by the next one.
//
//   a  eth0 10.77.1.2/24 fd77:1::2/64 ─ srv-a 10.77.1.1/24 fd77:1::1/64  srv
//   b  eth0 10.77.2.2/24 fd77:2::2/64 ─ srv-b 10.77.2.1/24 fd77:2::1/64  srv
// with NAT, "a" sits behind "nat":
//   a  eth0 10.77.3.2/24 fd77:3::2/64 ─ lan 10.77.3.1/24 fd77:3::1/64    nat
//   nat wan 10.77.1.2/24 fd77:1::2/64 ─ srv-a (IPv4 masqueraded, IPv6 routed)
//
// Needs root (CI runs as root); Create fails otherwise and tests skip.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/net/addr.h"

namespace brindlex::testing::netns {

struct TopologyOptions {
  bool nat = false;
};

class Topology {
 public:
  // Builds the namespaces; on failure nothing is left behind.
  static Result<std::unique_ptr<Topology>> Create(TopologyOptions options = {});
  ~Topology();
  Topology(const Topology&) = delete;
  Topology& operator=(const Topology&) = delete;

  // The system name of a role's namespace ("a", "b", "srv", "nat").
  std::string Namespace(const std::string& role) const;
  // The IPv4 / IPv6 address of a host ("a", "b") or of "srv" on a's side.
  net::IPAddr IPv4(const std::string& role) const;
  net::IPAddr IPv6(const std::string& role) const;

  // Runs fn on a thread inside the role's namespace and waits for it; what
  // fn opens there (sockets, interface lists) belongs to that namespace.
  Error RunIn(const std::string& role, const std::function<void()>& fn) const;
  // Runs a command inside the namespace to completion; its output on failure
  // is in the error.
  Error Exec(const std::string& role, const std::vector<std::string>& argv) const;
  // Starts a long-running process inside the namespace, its output to
  // log_path; it is killed at teardown.
  Result<pid_t> Spawn(const std::string& role, const std::vector<std::string>& argv, const std::string& log_path);
  // Waits (at most 5 s) until something listens on the UDP port there.
  Error WaitForUDPPort(const std::string& role, uint16_t port) const;

  // dnsmasq answering on srv's address (port 53) for the given names
  // (name → addresses); every other name under ".test" is NXDOMAIN.
  Error StartDNS(const std::map<std::string, std::vector<net::IPAddr>>& records, const std::string& log_path);

  // coturn in "srv" on srv's IPv4 and IPv6 addresses: STUN/TURN on UDP and
  // TCP port 3478 with the long-term credential user:password in realm
  // "test", and, when a certificate is given, TLS (TCP) and DTLS (UDP) on
  // port 5349. Relays from srv's addresses; returns once it listens.
  struct TURNServer {
    std::string user = "user";
    std::string password = "pass";
    std::string cert_pem;  // with key_pem: TLS and DTLS on 5349
    std::string key_pem;
  };
  Error StartTURN(const TURNServer& server, const std::string& log_path);

  // A scratch folder removed at teardown.
  const std::string& dir() const { return dir_; }

 private:
  Topology() = default;
  Error Build();
  void Teardown();

  TopologyOptions options_;
  std::string prefix_;
  std::string dir_;
  std::vector<std::string> created_;  // namespace names, in creation order
  std::vector<pid_t> spawned_;
  std::vector<int> cleanups_;  // the fixture guard's clean-ups, cancelled at teardown
};

// Whether namespaces can be made here (root, and allowed to); tests skip
// otherwise.
bool Available();

}  // namespace brindlex::testing::netns
