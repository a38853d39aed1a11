// Test helpers: a private network namespace for the calling thread with
// loopback up, and coturn started and stopped by the test. Test-only.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/error.h"
#include "core/net/testing/test_pki.h"
#include "core/net/udp_socket.h"
#include "core/stun/mapped_address.h"
#include "tests/support/fixture_guard.h"

namespace brindlex::stun::testing {

// Moves the calling thread (and the threads and processes it starts later)
// into a new network namespace with only loopback, so fixed ports never
// collide with other tests. Needs root.
inline Error IsolateNetwork() {
  if (geteuid() != 0) return NewError("network isolation needs root");
  if (unshare(CLONE_NEWNET) != 0) return ErrnoFailure("unshare", errno);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq req{};
  std::snprintf(req.ifr_name, IFNAMSIZ, "lo");
  Error err;
  if (ioctl(fd, SIOCGIFFLAGS, &req) != 0) err = ErrnoFailure("SIOCGIFFLAGS", errno);
  req.ifr_flags |= IFF_UP;
  if (!err && ioctl(fd, SIOCSIFFLAGS, &req) != 0) err = ErrnoFailure("SIOCSIFFLAGS", errno);
  close(fd);
  return err;
}

struct CoturnOptions {
  bool tls = false;  // TLS on TCP 5349 and DTLS on UDP 5349
  std::vector<std::string> extra;
};

// turnserver on 127.0.0.1:3478 with the long-term user u:p in realm "test".
class Coturn {
 public:
  ~Coturn() { Stop(); }

  Error Start(const CoturnOptions& options = {}) {
    dir_ = brindlex::test_support::FixtureGuard::Get().ScratchDir("coturn", &dir_cleanup_);
    if (dir_.empty()) return ErrnoFailure("mkdtemp", errno);
    std::vector<std::string> args = {"turnserver", "-n", "-c", "/dev/null", "--log-file=stdout", "--simple-log",
                                     "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1", "--listening-port=3478",
                                     "--min-port=49160", "--max-port=49200", "--lt-cred-mech", "--user=u:p",
                                     "--realm=test", "--no-cli", "--allow-loopback-peers", "--fingerprint",
                                     "--pidfile=" + dir_ + "/turn.pid", "--userdb=" + dir_ + "/turndb"};
    if (options.tls) {
      pki_ = net::testing::MakeTestPKI({"turn.test"}, {"127.0.0.1"});
      std::ofstream(dir_ + "/cert.pem") << pki_.server.cert_pem;
      std::ofstream(dir_ + "/key.pem") << pki_.server.key_pem;
      args.insert(args.end(), {"--tls-listening-port=5349", "--cert=" + dir_ + "/cert.pem",
                               "--pkey=" + dir_ + "/key.pem"});
    } else {
      args.insert(args.end(), {"--no-tls", "--no-dtls"});
    }
    args.insert(args.end(), options.extra.begin(), options.extra.end());
    // Everything the child needs is made before the fork: until its exec it
    // makes only async-signal-safe calls (no allocation), as the child of a
    // process with threads must.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log_path = dir_ + "/turn.log";
    pid_ = fork();
    if (pid_ < 0) return ErrnoFailure("fork", errno);
    if (pid_ == 0) {
      brindlex::test_support::FixtureGuard::EnterOwnGroup();
      const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(log, 1);
      dup2(log, 2);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    brindlex::test_support::FixtureGuard::Get().Adopt(pid_);
    return WaitReady();
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      brindlex::test_support::FixtureGuard::Get().Forget(pid_);
      pid_ = -1;
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
      brindlex::test_support::FixtureGuard::Get().Cancel(dir_cleanup_);
    }
  }

  const std::string& ca_pem() const { return pki_.ca.cert_pem; }
  std::string Log() const {
    std::ifstream in(dir_ + "/turn.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  // Ready once a Binding request is answered (at most 5 s).
  Error WaitReady() {
    auto sock = net::ListenUDP("udp4", std::nullopt);
    if (!sock) return sock.error();
    const auto server = net::Addr::UDP(net::IPAddr::V4(127, 0, 0, 1), 3478);
    for (int i = 0; i < 50; ++i) {
      if (GetXORMappedAddr(**sock, server, std::chrono::milliseconds(100))) {
        (void)(*sock)->Close();
        return {};
      }
    }
    (void)(*sock)->Close();
    return NewError("turnserver did not answer:\n" + Log());
  }

  pid_t pid_ = -1;
  std::string dir_;
  int dir_cleanup_ = 0;
  net::testing::TestPKI pki_;
};

}  // namespace brindlex::stun::testing
