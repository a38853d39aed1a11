// Hostile input against a connected native peer, driven as the page drives
// it (every command through DesktopCall, the core in namespace "a", a
// libwebrtc answerer echoing every frame in "b"), from an outsider in "b"
// that knows only what the SDP shows: the address of the native candidate
// and its credentials. After each kind of input the channel still echoes
// and the log holds a bounded number of diagnostic lines. Skipped without
// namespaces (root) or without node and npm.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include "core/net/udp_socket.h"
#include "core/stun/attributes.h"
#include "core/stun/integrity.h"
#include "tests/peer/peer_session.h"

namespace brindlex {
namespace {

using namespace peer_testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The value of the first "a=<name>:" line of an SDP.
std::string SdpValue(const std::string& sdp, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(sdp, m, std::regex("a=" + name + ":([^\\r\\n]+)"))) return {};
  return m[1];
}

class PeerHostileInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string skip = host_.Start();
    if (!skip.empty()) GTEST_SKIP() << skip;
    // The core's own log, as the shell starts it after "initialize".
    Json logging = Call({{"operation", "start_logging"}});
    ASSERT_FALSE(logging.contains("error_code")) << logging;
    session_ = std::make_unique<PeerSession>(host_);
    ASSERT_TRUE(session_->StartNode());
    Json created = session_->Create();
    ASSERT_FALSE(created.contains("error_code")) << created;
    Json remote = session_->Connect();
    ASSERT_FALSE(remote.contains("error_code")) << remote;
    ASSERT_TRUE(session_->WaitForKind("open")) << Json(session_->events.Values()).dump();
    Json stats;
    ASSERT_TRUE(webrtc::testing::PollUntil([&] {
      stats = session_->Do("p2p_stats");
      return !stats.contains("error_code");
    }, 20s)) << stats;
    const Json& local = stats["result"]["native-local"];
    auto ip = net::IPAddr::Parse(local["address"].get<std::string>());
    ASSERT_TRUE(ip.has_value()) << local;
    target_ = net::Addr::UDP(*ip, local["port"].get<uint16_t>());
    local_ufrag_ = SdpValue(session_->offer_sdp, "ice-ufrag");
    local_pwd_ = SdpValue(session_->offer_sdp, "ice-pwd");
    remote_ufrag_ = SdpValue(session_->answer_sdp, "ice-ufrag");
    ASSERT_FALSE(local_ufrag_.empty() || local_pwd_.empty() || remote_ufrag_.empty()) << session_->offer_sdp;
  }

  // The local end of the selected pair ("" while there is none).
  std::string SelectedLocal() {
    Json stats = session_->Do("p2p_stats");
    if (stats.contains("error_code")) return "";
    const Json& local = stats["result"]["native-local"];
    auto ip = net::IPAddr::Parse(local.value("address", ""));
    return ip ? net::Addr::UDP(*ip, local.value("port", uint16_t{0})).String() : "";
  }

  // One more frame echoed: the channel carries messages both ways, still
  // over the candidate under attack (no other pair took over).
  void ExpectEchoes(const std::string& tag) {
    EXPECT_EQ(SelectedLocal(), target_.String()) << tag;
    const size_t before = session_->Messages().size();
    Json sent = session_->Do("p2p_send", {{"text", "after " + tag}});
    ASSERT_FALSE(sent.contains("error_code")) << sent;
    ASSERT_TRUE(session_->WaitForMessages(before + 1, 20s)) << tag;
    EXPECT_EQ(session_->Messages().back(), Json({{"kind", "message"}, {"text", "after " + tag}}));
    EXPECT_EQ(SelectedLocal(), target_.String()) << tag;
  }

  // Diagnostic events the page polled so far.
  size_t DiagnosticEvents() {
    size_t n = 0;
    for (const Json& e : session_->events.Values()) n += e.value("kind", "") == "diagnostic" ? 1 : 0;
    return n;
  }

  // Diagnostic lines the core's log holds so far.
  size_t DiagnosticLines() const {
    size_t n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(host_.home() + "/.brindlex/logs", ec)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        n += line.find("native_transport_diagnostic") != std::string::npos ? 1 : 0;
      }
    }
    return n;
  }

  // Sends what make gives, count times, from a socket in "b" (a new socket
  // for each datagram with fresh_ports).
  void SendFromB(int count, const std::function<std::vector<uint8_t>(int)>& make, bool fresh_ports = false,
                 std::optional<net::Addr> to = std::nullopt) {
    const net::Addr target = to.value_or(target_);
    const std::string network = target.ip.Is4() ? "udp4" : "udp6";
    ASSERT_FALSE(host_.topology().RunIn("b", [&] {
      std::shared_ptr<net::UDPSocket> sock;
      for (int i = 0; i < count; ++i) {
        if (!sock || fresh_ports) {
          if (sock) (void)sock->Close();
          auto made = net::ListenUDP(network, std::nullopt);
          ASSERT_TRUE(made.has_value()) << made.error().text();
          sock = *made;
        }
        (void)sock->WriteTo(make(i), target);
      }
      if (sock) (void)sock->Close();
    }));
  }

  // The addresses of the host candidates the native peer trickled.
  std::vector<net::Addr> HostCandidates() {
    std::vector<net::Addr> hosts;
    const std::regex host(R"(candidate:\S+ \d+ udp \d+ (\S+) (\d+) typ host)");
    for (const std::string& line : session_->LocalCandidates()) {
      std::smatch m;
      if (!std::regex_search(line, m, host)) continue;
      if (auto ip = net::IPAddr::Parse(m[1].str())) hosts.push_back(net::Addr::UDP(*ip, std::stoi(m[2].str())));
    }
    EXPECT_FALSE(hosts.empty());
    return hosts;
  }

  stun::Message Check(const std::string& username) const {
    stun::Message m(stun::MessageType{stun::Method::kBinding, stun::Class::kRequest}, *stun::NewTransactionId());
    stun::AddText(m, stun::kAttrUsername, username);
    stun::PriorityAttr{100}.AddTo(m);
    return m;
  }
  std::string Username() const { return local_ufrag_ + ":" + remote_ufrag_; }
  std::vector<uint8_t> Signed(stun::Message m) const {
    stun::AddMessageIntegrity(m, stun::ShortTermKey(local_pwd_));
    stun::AddFingerprint(m);
    return m.bytes();
  }

  PeerHost host_;
  std::unique_ptr<PeerSession> session_;
  net::Addr target_;
  std::string local_ufrag_, local_pwd_, remote_ufrag_;
};

TEST_F(PeerHostileInputTest, EveryKindOfInputLeavesTheChannelEchoingAndTheLogBounded) {
  ExpectEchoes("connecting");
  struct Case {
    std::string name;
    std::function<void()> attack;
  };
  const std::vector<uint8_t> valid = Signed(Check(Username()));
  const Case cases[] = {
      {"datagrams longer than the receive buffer, to every host candidate",
       [&] {
         for (const net::Addr& host : HostCandidates()) {
           SendFromB(20, [](int i) { return std::vector<uint8_t>(i % 2 ? 9000 : 65000, 0x17); }, false, host);
         }
       }},
      {"truncated checks",
       [&] { SendFromB(2000, [&](int) { return std::vector<uint8_t>(valid.begin(), valid.begin() + 30); }); }},
      {"STUN headers over junk",
       [&] {
         SendFromB(2000, [](int i) {
           std::vector<uint8_t> d(64, static_cast<uint8_t>(i));
           const uint8_t header[8] = {0x00, 0x01, 0x00, 0x2c, 0x21, 0x12, 0xa4, 0x42};
           std::copy(std::begin(header), std::end(header), d.begin());
           return d;
         });
       }},
      {"data from an unknown sender", [&] { SendFromB(2000, [](int) { return std::vector<uint8_t>(100, 0x80); }); }},
      {"checks with a wrong user name",
       [&] { SendFromB(2000, [&](int) { return Signed(Check("nobody:" + remote_ufrag_)); }); }},
      {"checks with a wrong integrity",
       [&] {
         SendFromB(2000, [&](int) {
           stun::Message m = Check(Username());
           stun::AddMessageIntegrity(m, stun::ShortTermKey("not the password"));
           return m.bytes();
         });
       }},
      {"checks with a wrong fingerprint",
       [&] {
         SendFromB(2000, [&](int) {
           std::vector<uint8_t> d = Signed(Check(Username()));
           d.back() ^= 0x01;
           return d;
         });
       }},
      {"stray success responses",
       [&] {
         SendFromB(2000, [&](int) {
           return Signed(stun::Message(stun::MessageType{stun::Method::kBinding, stun::Class::kSuccessResponse},
                                       *stun::NewTransactionId()));
         });
       }},
      {"attribute floods",
       [&] {
         SendFromB(50, [&](int) {
           stun::Message m = Check(Username());
           for (int k = 0; k < 1900; ++k) m.Add(static_cast<uint16_t>(0x8100 + k % 64), std::string_view());
           return Signed(std::move(m));
         });
       }},
      {"role games",
       [&] {
         SendFromB(300, [&](int i) {
           stun::Message m = Check(Username());
           if (i % 3 != 1) stun::AttrControl{stun::Role::kControlling, i % 2 ? UINT64_MAX : 0}.AddTo(m);
           if (i % 3 != 0) stun::AttrControl{stun::Role::kControlled, i % 2 ? 0 : UINT64_MAX}.AddTo(m);
           return Signed(std::move(m));
         });
       }},
      {"checks from many ports", [&] { SendFromB(600, [&](int) { return Signed(Check(Username())); }, true); }},
      {"candidate floods",
       [&] {
         for (int i = 0; i < 2000; ++i) {
           const std::string line = "candidate:" + std::to_string(i) + " 1 udp 2122260223 10.77.2." +
                                     std::to_string(10 + i % 200) + " " + std::to_string(20000 + i) +
                                     " typ host generation 0";
           (void)session_->Do("p2p_candidate",
                              {{"candidate", {{"candidate", line}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}}});
         }
       }},
  };
  const auto battery_started = Clock::now();
  const size_t lines_before = DiagnosticLines();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = DiagnosticEvents();
    const auto started = Clock::now();
    c.attack();
    ASSERT_NO_FATAL_FAILURE(ExpectEchoes(c.name));
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
    // A few diagnostics a second at most (five in each second under way).
    EXPECT_LE(DiagnosticEvents() - before, static_cast<size_t>(5 * (took + 2))) << took << " s";
  }
  ExpectEchoes("the whole battery");
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - battery_started).count();
  EXPECT_LE(DiagnosticLines() - lines_before, static_cast<size_t>(5 * (took + 2 * std::size(cases))))
      << took << " s";
}

}  // namespace
}  // namespace brindlex
