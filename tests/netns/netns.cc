/*
 * Lays out a small routed network from Linux network namespaces by running ip and nft, and runs
 * DNS and TURN servers inside it. Create sweeps leftovers, picks a name prefix and a scratch
 * folder, then has Build add namespaces, links, addresses and routes; a failed Build goes through
 * the same Teardown as the destructor. Code of this process enters a namespace through RunIn,
 * commands through Exec or Spawn, and the two server starters join Spawn with WaitForUDPPort. The
 * lists created_, spawned_ and cleanups_ record what exists so far, so that Teardown can undo a
 * half-built topology.
 */
#include "tests/netns/netns.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/fixture_guard.h"

namespace brindlex::testing::netns {

namespace {

using test_support::FixtureGuard;

using net::IPAddr;

// The argument vector of argv for exec. Made before a fork: the child of a
// process with threads may only make async-signal-safe calls until its exec
// (an allocation there can wait forever on a lock another thread held).
std::vector<char*> ExecArgs(const std::vector<std::string>& argv) {
  // The pointers borrow from argv's strings, so argv must stay alive and unchanged until the exec.
  // execvp finds the end of the list by the null.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

// Runs argv to completion with its output captured (bounded to 64 KiB).
Error RunCommand(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  // Close-on-exec drops both pipe ends at the exec, while the dup2 copies on 1 and 2 do not carry
  // the flag and stay open for the command.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return ErrnoFailure("pipe2", errno);
  std::vector<char*> args = ExecArgs(argv);
  const pid_t pid = fork();
  if (pid < 0) return ErrnoFailure("fork", errno);
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    dup2(pipe_fds[1], 2);
    execvp(args[0], args.data());
    // _exit leaves out the exit handlers and stdio buffers copied from the parent. 127 follows the
    // shell's code for a command that could not be run.
    _exit(127);
  }
  // The parent must give up its write end first, or the read loop would never see end of file.
  close(pipe_fds[1]);
  std::string output;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) {
    // Reading goes on past the cap with the data dropped; a command blocked on a full pipe would
    // never exit.
    if (output.size() < 65536) output.append(buf, n);
  }
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string command;
  for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
  // The number is the raw wait status, not the exit code: exit code 1 reads 256, and a program
  // that could not be run reads 32512 (127 * 256).
  return NewError("command failed (status " + std::to_string(status) + "): " + command + ": " + output);
}

// Signal 0 delivers nothing and only tests the pid; EPERM means that the process exists but
// belongs to another user.
bool ProcessAlive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// Namespaces "bx<pid>-<role>" whose process is gone were left by a crash.
void RemoveStaleNamespaces() {
  std::error_code ec;
  // With ec given, a missing /run/netns yields an empty loop rather than an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename();
    if (name.rfind("bx", 0) != 0) continue;
    const auto dash = name.find('-');
    if (dash == std::string::npos) continue;
    // For "bx1234-0-srv" the dash is at 6, so substr(2, 4) gives "1234". Text that is no number
    // becomes 0, which the next test drops.
    const pid_t pid = static_cast<pid_t>(std::atoi(name.substr(2, dash - 2).c_str()));
    // This process's own pid is skipped because its other topologies may still be in use. A failed
    // delete is ignored, as the sweep is best effort.
    if (pid > 0 && pid != getpid() && !ProcessAlive(pid)) RunCommand({"ip", "netns", "del", name});
  }
}

// Subnet n is 10.77.n.0/24 and fd77:n::/64.
std::string V4(int subnet, int host) { return "10.77." + std::to_string(subnet) + "." + std::to_string(host); }
// The decimal digits are read as hexadecimal in an IPv6 address, so subnet and host match their
// IPv4 counterparts in value only below 10.
std::string V6(int subnet, int host) { return "fd77:" + std::to_string(subnet) + "::" + std::to_string(host); }

}  // namespace

bool Available() {
  // Root alone is not enough in a container without the right to make
  // namespaces: try once.
  static const bool available = [] {
    if (geteuid() != 0) return false;
    // The probe's name has the "bx<pid>-" form too, so a probe left by a crash is swept like any
    // other namespace.
    const std::string probe = "bx" + std::to_string(getpid()) + "-probe";
    if (RunCommand({"ip", "netns", "add", probe})) return false;
    RunCommand({"ip", "netns", "del", probe});
    return true;
  }();
  return available;
}

Result<std::unique_ptr<Topology>> Topology::Create(TopologyOptions options) {
  if (geteuid() != 0) return Fail(NewError("network namespaces need root"));
  RemoveStaleNamespaces();
  static int counter = 0;
  std::unique_ptr<Topology> topo(new Topology());
  topo->options_ = options;
  // The counter keeps topologies of one process apart: in process 1234 the first has
  // "bx1234-0-srv", the second "bx1234-1-srv".
  topo->prefix_ = "bx" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-";
  int dir_cleanup = 0;
  topo->dir_ = FixtureGuard::Get().ScratchDir("netns", &dir_cleanup);
  if (topo->dir_.empty()) return Fail(ErrnoFailure("mkdtemp", errno));
  topo->cleanups_.push_back(dir_cleanup);
  if (Error err = topo->Build()) {
    // The destructor calls Teardown again when topo goes out of scope; that second call finds its
    // lists empty and does nothing.
    topo->Teardown();
    return Fail(err);
  }
  return topo;
}

Topology::~Topology() { Teardown(); }

// The role is not checked, so an empty role gives the bare prefix that all names of this topology
// share.
std::string Topology::Namespace(const std::string& role) const {
  return prefix_ + role;
}

IPAddr Topology::IPv4(const std::string& role) const {
  if (role == "b") return *IPAddr::Parse(V4(2, 2));
  if (role == "srv") return *IPAddr::Parse(V4(1, 1));
  if (role == "a") return *IPAddr::Parse(options_.nat ? V4(3, 2) : V4(1, 2));
  if (role == "nat") return *IPAddr::Parse(V4(1, 2));
  return {};
}

IPAddr Topology::IPv6(const std::string& role) const {
  if (role == "b") return *IPAddr::Parse(V6(2, 2));
  if (role == "srv") return *IPAddr::Parse(V6(1, 1));
  if (role == "a") return *IPAddr::Parse(options_.nat ? V6(3, 2) : V6(1, 2));
  if (role == "nat") return *IPAddr::Parse(V6(1, 2));
  return {};
}

Error Topology::Build() {
  std::vector<std::string> roles = {"srv", "a", "b"};
  if (options_.nat) roles.push_back("nat");
  for (const auto& role : roles) {
    if (Error err = RunCommand({"ip", "netns", "add", Namespace(role)})) return err;
    // Recorded only after the add succeeded, so that Teardown deletes no namespace this topology
    // did not make. The guard's entry covers a process that ends without Teardown.
    created_.push_back(Namespace(role));
    cleanups_.push_back(FixtureGuard::Get().AtExit({"ip", "netns", "del", Namespace(role)}));
    // Loopback starts down in a new namespace.
    if (Error err = Exec(role, {"ip", "link", "set", "lo", "up"})) return err;
  }
  // One veth pair: (role, device, subnet, host) on each end.
  struct End {
    std::string role, dev;
    int host;
  };
  auto pair = [&](End x, End y, int subnet) -> Error {
    // Both ends are made directly in their namespaces, so "a" and "b" can each have an eth0
    // without a clash.
    if (Error err = RunCommand({"ip", "link", "add", "name", x.dev, "netns", Namespace(x.role), "type", "veth", "peer",
                                "name", y.dev, "netns", Namespace(y.role)})) {
      return err;
    }
    for (const End& e : {x, y}) {
      const std::vector<std::vector<std::string>> steps = {
          {"ip", "addr", "add", V4(subnet, e.host) + "/24", "dev", e.dev},
          {"ip", "-6", "addr", "add", V6(subnet, e.host) + "/64", "dev", e.dev, "nodad"},
          {"ip", "link", "set", e.dev, "up"},
      };
      for (const auto& step : steps) {
        if (Error err = Exec(e.role, step)) return err;
      }
    }
    return {};
  };
  auto host_routes = [&](const std::string& role, const std::string& dev, int subnet) -> Error {
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "route", "add", "default", "via", V4(subnet, 1)},
        {"ip", "-6", "route", "add", "default", "via", V6(subnet, 1)},
        {"ip", "route", "add", "224.0.0.0/4", "dev", dev},
    };
    for (const auto& step : steps) {
      if (Error err = Exec(role, step)) return err;
    }
    return {};
  };
  auto forwarding = [&](const std::string& role) -> Error {
    Error err;
    // /proc/sys/net shows the namespace of the thread that opens it, hence the write from inside
    // RunIn.
    Error run = RunIn(role, [&] {
      for (const char* key : {"/proc/sys/net/ipv4/ip_forward", "/proc/sys/net/ipv6/conf/all/forwarding"}) {
        std::ofstream out(key);
        out << "1\n";
        // The stream buffers, so a refused write shows in its state only after the flush.
        out.flush();
        if (!out) err = NewError(std::string("cannot write ") + key);
      }
    });
    return run ? run : err;
  };
  if (Error err = forwarding("srv")) return err;
  if (Error err = pair({"b", "eth0", 2}, {"srv", "srv-b", 1}, 2)) return err;
  if (Error err = host_routes("b", "eth0", 2)) return err;
  if (!options_.nat) {
    if (Error err = pair({"a", "eth0", 2}, {"srv", "srv-a", 1}, 1)) return err;
    return host_routes("a", "eth0", 1);
  }
  // srv's side stays as it is without NAT; "nat" takes the place of "a" on subnet 1, and "a" moves
  // to subnet 3.
  if (Error err = pair({"nat", "wan", 2}, {"srv", "srv-a", 1}, 1)) return err;
  if (Error err = pair({"a", "eth0", 2}, {"nat", "lan", 1}, 3)) return err;
  if (Error err = host_routes("a", "eth0", 3)) return err;
  if (Error err = forwarding("nat")) return err;
  const std::vector<std::vector<std::string>> nat_steps = {
      {"ip", "route", "add", "default", "via", V4(1, 1)},
      {"ip", "-6", "route", "add", "default", "via", V6(1, 1)},
      {"nft", "add table ip nat; add chain ip nat post { type nat hook postrouting priority 100; }; "
              "add rule ip nat post oifname \"wan\" masquerade"},
  };
  for (const auto& step : nat_steps) {
    if (Error err = Exec("nat", step)) return err;
  }
  // IPv6 is routed, not translated: srv reaches a's subnet through nat.
  return Exec("srv", {"ip", "-6", "route", "add", V6(3, 0) + "/64", "via", V6(1, 2)});
}

// Processes go first, since a running one keeps its namespace alive after the name is deleted. The
// guard's entries are cancelled last, so a crash halfway through is still covered.
void Topology::Teardown() {
  // All are signalled before the first wait, so their grace periods overlap.
  for (pid_t pid : spawned_) kill(pid, SIGTERM);
  for (pid_t pid : spawned_) {
    // Bounded: 2 s for a polite exit, then SIGKILL.
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        // Changes the loop's copy only: it marks the process as reaped, so no SIGKILL goes to a
        // pid that may be in use again, while spawned_ keeps the number for Forget.
        pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  for (pid_t pid : spawned_) FixtureGuard::Get().Forget(pid);
  spawned_.clear();
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) RunCommand({"ip", "netns", "del", *it});
  created_.clear();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
  for (int id : cleanups_) FixtureGuard::Get().Cancel(id);
  cleanups_.clear();
}

Error Topology::RunIn(const std::string& role, const std::function<void()>& fn) const {
  const std::string path = "/run/netns/" + Namespace(role);
  Error err;
  // setns moves just the calling thread, so a short-lived thread leaves the caller where it was.
  // The join makes the captured references and err safe to use. An error returned from here is
  // about entering the namespace; fn reports its own results through its captures.
  std::thread t([&] {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      err = ErrnoFailure("open", errno, path);
      return;
    }
    if (setns(fd, CLONE_NEWNET) != 0) {
      err = ErrnoFailure("setns", errno, path);
      close(fd);
      return;
    }
    close(fd);
    fn();
  });
  t.join();
  return err;
}

Error Topology::Exec(const std::string& role, const std::vector<std::string>& argv) const {
  // ip(8) itself switches namespace with -n, without the remounts of exec.
  std::vector<std::string> full = !argv.empty() && argv[0] == "ip"
                                      ? std::vector<std::string>{"ip", "-n", Namespace(role)}
                                      : std::vector<std::string>{"ip", "netns", "exec", Namespace(role)};
  // The leading "ip" is already in full and is skipped: {"ip", "link"} for "a" becomes "ip -n
  // bx1234-0-a link", while nft keeps its name after "ip netns exec".
  full.insert(full.end(), argv.begin() + (argv.empty() || argv[0] != "ip" ? 0 : 1), argv.end());
  return RunCommand(full);
}

// Success means that the fork worked. A program that cannot be run still yields a pid, and the
// failure shows later, as a timeout in WaitForUDPPort.
Result<pid_t> Topology::Spawn(const std::string& role, const std::vector<std::string>& argv,
                              const std::string& log_path) {
  std::vector<std::string> full = {"ip", "netns", "exec", Namespace(role)};
  full.insert(full.end(), argv.begin(), argv.end());
  // Opened before the fork, so that a bad path comes back as an error and the child has only
  // descriptors to copy.
  const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log < 0) return Fail(ErrnoFailure("open", errno, log_path));
  std::vector<char*> args = ExecArgs(full);
  const pid_t pid = fork();
  if (pid < 0) {
    close(log);
    return Fail(ErrnoFailure("fork", errno));
  }
  if (pid == 0) {
    FixtureGuard::EnterOwnGroup();
    dup2(log, 1);
    dup2(log, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(log);
  FixtureGuard::Get().Adopt(pid);
  spawned_.push_back(pid);
  return pid;
}

Error Topology::WaitForUDPPort(const std::string& role, uint16_t port) const {
  char hex[8];
  // Port 53 becomes ":0035 ", the kernel's four-digit upper-case form; with the final null that is
  // 7 of the 8 bytes.
  std::snprintf(hex, sizeof hex, ":%04X ", port);
  for (int i = 0; i < 500; ++i) {
    bool found = false;
    Error err = RunIn(role, [&] {
      // thread-self and not self: self is the whole process, seen through its main thread, which
      // is still in the test's own namespace.
      for (const char* table : {"/proc/thread-self/net/udp", "/proc/thread-self/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
          // local_address is the second column: "0100007F:0035 ".
          std::istringstream cols(line);
          std::string slot, local;
          cols >> slot >> local;
          // Extraction dropped the blank that hex ends with, so it is put back. The remote address
          // is the third column and is never looked at.
          if ((local + " ").find(hex) != std::string::npos) found = true;
        }
      }
    });
    if (err) return err;
    if (found) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return NewError("nothing listens on UDP port " + std::to_string(port) + " in " + role);
}

Error Topology::StartDNS(const std::map<std::string, std::vector<IPAddr>>& records, const std::string& log_path) {
  // The empty configuration, --no-resolv and --no-hosts keep the machine's own DNS settings out of
  // the answers.
  std::vector<std::string> argv = {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                   "--no-hosts", "--user=root", "--port=53", "--bind-interfaces",
                                   "--listen-address=" + IPv4("srv").String(),
                                   "--listen-address=" + IPv6("srv").String(), "--local=/test/",
                                   "--pid-file=" + dir_ + "/dnsmasq.pid", "--log-queries",
                                   "--log-facility=-"};
  for (const auto& [name, addrs] : records) {
    std::string record = "--host-record=" + name;
    for (const IPAddr& ip : addrs) record += "," + ip.String();
    argv.push_back(record);
  }
  auto pid = Spawn("srv", argv, log_path);
  if (!pid) return pid.error();
  return WaitForUDPPort("srv", 53);
}

Error Topology::StartTURN(const TURNServer& server, const std::string& log_path) {
  // State files go to the scratch folder, so parallel runs do not share them. The relay range
  // 49160 to 49200 has room for 41 ports.
  std::vector<std::string> argv = {"turnserver", "-n", "-c", "/dev/null", "--log-file=stdout", "--simple-log",
                                   "--listening-ip=" + IPv4("srv").String(), "--listening-ip=" + IPv6("srv").String(),
                                   "--relay-ip=" + IPv4("srv").String(), "--relay-ip=" + IPv6("srv").String(),
                                   "--listening-port=3478", "--min-port=49160", "--max-port=49200",
                                   "--lt-cred-mech", "--user=" + server.user + ":" + server.password, "--realm=test",
                                   "--no-cli", "--fingerprint", "--pidfile=" + dir_ + "/turn.pid",
                                   "--userdb=" + dir_ + "/turndb"};
  // The certificate alone decides about TLS; key_pem must be set along with it.
  if (server.cert_pem.empty()) {
    argv.insert(argv.end(), {"--no-tls", "--no-dtls"});
  } else {
    const std::string cert = dir_ + "/turn-cert.pem", key = dir_ + "/turn-key.pem";
    for (const auto& [path, text] : {std::pair{cert, server.cert_pem}, std::pair{key, server.key_pem}}) {
      std::ofstream out(path);
      out << text;
      if (!out) return NewError("cannot write " + path);
    }
    chmod(key.c_str(), 0600);
    argv.insert(argv.end(), {"--tls-listening-port=5349", "--cert=" + cert, "--pkey=" + key});
  }
  auto pid = Spawn("srv", argv, log_path);
  if (!pid) return pid.error();
  if (Error err = WaitForUDPPort("srv", 3478)) return err;
  // Both waits look at UDP sockets, so on 5349 it is the DTLS listener that is awaited.
  return server.cert_pem.empty() ? Error() : WaitForUDPPort("srv", 5349);
}

}  // namespace brindlex::testing::netns
