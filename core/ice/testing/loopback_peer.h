// An agent for tests with host candidates on loopback sockets of its own,
// its path events and log lines kept, and the helpers to connect two.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "core/ice/agent.h"
#include "core/ice/agent_options.h"
#include "core/ice/testing/hooked_net.h"
#include "core/ice/transport.h"
#include "core/net/logger.h"

namespace brindlex::ice::testing {

struct Peer {
  std::shared_ptr<HookedNet> net = std::make_shared<HookedNet>();
  std::shared_ptr<net::CapturingLoggerFactory> logs = std::make_shared<net::CapturingLoggerFactory>();
  std::shared_ptr<Agent> agent;
  std::shared_ptr<Candidate> local;  // the first local candidate
  std::vector<std::shared_ptr<Candidate>> locals;

  explicit Peer(const char* ip = "127.0.0.1", std::vector<AgentOption> options = {}) {
    options.push_back(WithNet(net));
    options.push_back(WithLoggerFactory(logs));
    auto made = NewAgentWithOptions(options);
    EXPECT_TRUE(made.has_value());
    agent = *made;
    local = AddLocal(ip);
  }
  ~Peer() { (void)agent->GracefulClose(); }

  // One more host candidate on a new loopback socket.
  std::shared_ptr<Candidate> AddLocal(const char* ip) {
    auto parsed = *net::IPAddr::Parse(ip);
    auto sock = net->ListenUDP(parsed.Is4() ? "udp4" : "udp6", net::Addr::UDP(parsed, 0));
    EXPECT_TRUE(sock.has_value()) << sock.error().text();
    CandidateHostConfig config;
    config.Network = "udp";
    config.Address = ip;
    config.Port = (*sock)->LocalAddr().port;
    config.Component = 1;
    std::shared_ptr<Candidate> c = *NewCandidateHost(config);
    EXPECT_TRUE(agent->addCandidate(Context::Background(), c, *sock).ok());
    locals.push_back(c);
    return c;
  }

  // What signalling would carry: the candidate lines and the credentials.
  void Learn(const Peer& other) {
    for (const auto& c : other.locals) {
      auto remote = UnmarshalCandidate(c->Marshal());
      ASSERT_TRUE(remote.has_value());
      ASSERT_TRUE(agent->AddRemoteCandidate(*remote).ok());
    }
  }
  std::pair<std::string, std::string> Credentials() { return *agent->GetLocalUserCredentials(); }
  bool Logged(std::string_view prefix) const {
    for (const auto& line : logs->Lines()) {
      if (line.text.starts_with(prefix)) return true;
    }
    return false;
  }
};

// Dial (controlling) or Accept towards other on a thread of its own.
inline std::future<Result<std::shared_ptr<Conn>>> Start(Peer& self, Peer& other, bool controlling) {
  auto [ufrag, pwd] = other.Credentials();
  return std::async(std::launch::async, [&self, ufrag, pwd, controlling] {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
    auto conn = controlling ? self.agent->Dial(ctx, ufrag, pwd) : self.agent->Accept(ctx, ufrag, pwd);
    cancel(Error());
    return conn;
  });
}

inline std::string ReadOne(Conn& conn) {
  conn.SetReadDeadline(net::DeadlineIn(std::chrono::seconds(10)));
  std::vector<uint8_t> buf(2048);
  auto n = conn.Read(buf);
  if (!n) return "error: " + n.error().text();
  return std::string(buf.begin(), buf.begin() + static_cast<long>(*n));
}

}  // namespace brindlex::ice::testing
