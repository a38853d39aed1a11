/*
 * Tests the probe round with scripted durations that need no network, the STUN exchange against a
 * one-shot UDP server on loopback, and real measurements against a coturn server in an isolated
 * network. The round tests go through Probe, which runs a single node without gaps and collects
 * both kinds of result. Their samplers also record the transport of each call, so the order of
 * endpoints tried is checked along with the outcome. Those records are written on the node's
 * thread and read on the test's, so a mutex guards them.
 */
#include "core/nativep2p/turn_probe.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/net/udp_socket.h"
#include "core/stun/message.h"
#include "core/stun/testing/coturn.h"

namespace brindlex::nativep2p {
namespace {

using namespace std::chrono_literals;

// Parentheses matter here: braces would build a string of two characters instead of 32 times 'a'.
const std::string kKey(32, 'a');

// A sampler that answers a script of durations (an absent one fails) and
// records the transport of every endpoint it was asked for.
class ScriptedSampler {
 public:
  // Entry i answers call i. Calls beyond the end fail just as an absent entry does, so {5ms} means
  // one success followed by failures.
  explicit ScriptedSampler(std::vector<std::optional<Duration>> script) : script_(std::move(script)) {}

  // The returned function keeps a pointer to this object, which must therefore outlive the round.
  turnSample Sampler() {
    return [this](const Context&, const turnEndpoint& endpoint) -> Result<Duration> {
      std::lock_guard<std::mutex> lock(mu_);
      // The number of transports recorded so far is the index of this call, so it has to be read
      // before the push.
      const size_t i = transports_.size();
      transports_.push_back(endpoint.transport);
      if (i < script_.size() && script_[i]) return *script_[i];
      return Fail(NewError("no answer"));
    };
  }
  // Answers a copy made under the lock, so the caller can compare it freely.
  std::vector<std::string> Transports() {
    std::lock_guard<std::mutex> lock(mu_);
    return transports_;
  }

 private:
  std::mutex mu_;
  const std::vector<std::optional<Duration>> script_;
  std::vector<std::string> transports_;  // guarded by mu_
};

struct Probed {
  std::vector<turnProbeResult> early;
  std::vector<turnProbeResult> finals;
};

// Runs one node under a context that does not end, leaving the node's own limit as the only bound
// on the round. The zero gap lets the attempts follow each other directly. The early callback runs
// on this thread, so it fills probed.early without a lock.
Probed Probe(const std::vector<std::string>& urls, const turnSample& sample) {
  Probed probed;
  probed.finals = probeTURNNodes(Context::Background(), {{kKey, urls}}, sample, Duration::zero(),
                                 [&](const turnProbeResult& r) { probed.early.push_back(r); });
  return probed;
}

TEST(TurnProbeTest, EarlyIsTheBestOfTwoAndFinalTheLowerMedian) {
  // The early result is the smaller of 12 and 9. The six calls after the script fail and add
  // nothing, so the final one is taken from 9, 11, 12 and 30, where index (4 - 1) / 2 = 1 gives
  // 11.
  ScriptedSampler sampler({12ms, 9ms, 30ms, 11ms});
  const Probed probed = Probe({"turn:127.0.0.1:3478"}, sampler.Sampler());
  EXPECT_EQ(probed.early, (std::vector<turnProbeResult>{{kKey, 9, "udp", true}}));
  EXPECT_EQ(probed.finals, (std::vector<turnProbeResult>{{kKey, 11, "udp", false}}));
  // Failures after a success do not end the round; all ten attempts are used.
  EXPECT_EQ(sampler.Transports().size(), 10u);
}

TEST(TurnProbeTest, EndpointMovesOnlyUntilAnAttemptSucceeds) {
  const std::vector<std::string> all = {"turn:127.0.0.1:3478", "turn:127.0.0.1:3478?transport=tcp",
                                        "turns:127.0.0.1:5349"};
  struct Case {
    const char* name;
    std::vector<std::string> urls;
    std::vector<std::optional<Duration>> script;
    // One transport per call of the sampler, in order; empty when the sampler must not be called.
    std::vector<std::string> want;
    turnProbeResult want_final;
  };
  // With no answers udp is tried twice, tcp once, and tls for the remaining seven, as no slot
  // follows it. In the third case the failure after 7 ms does not move the node on, because a
  // success already exists; the final result is the lower of 7 and 8.
  const std::vector<Case> cases = {
      {"nothing answers", all, {},
       {"udp", "udp", "tcp", "tls", "tls", "tls", "tls", "tls", "tls", "tls"}, {kKey, 0, "", false}},
      {"second udp attempt answers", all, {std::nullopt, 5ms},
       {"udp", "udp", "udp", "udp", "udp", "udp", "udp", "udp", "udp", "udp"}, {kKey, 5, "udp", false}},
      {"tcp answers after two udp failures", all, {std::nullopt, std::nullopt, 7ms, std::nullopt, 8ms},
       {"udp", "udp", "tcp", "tcp", "tcp", "tcp", "tcp", "tcp", "tcp", "tcp"}, {kKey, 7, "tcp", false}},
      {"only a turns URI", {"turns:127.0.0.1"}, {3ms},
       std::vector<std::string>(10, "tls"), {kKey, 3, "tls", false}},
      {"tcp and turns start on tcp", {"turns:127.0.0.1", "turn:127.0.0.1?transport=tcp"}, {},
       {"tcp", "tcp", "tls", "tls", "tls", "tls", "tls", "tls", "tls", "tls"}, {kKey, 0, "", false}},
      {"no usable URL", {"http://127.0.0.1", "turn:"}, {}, {}, {kKey, 0, "", false}},
  };
  for (const Case& c : cases) {
    ScriptedSampler sampler(c.script);
    const Probed probed = Probe(c.urls, sampler.Sampler());
    // Comparing the whole list also checks the number of attempts: ten, or none without a usable
    // URL.
    EXPECT_EQ(sampler.Transports(), c.want) << c.name;
    EXPECT_EQ(probed.finals, std::vector<turnProbeResult>{c.want_final}) << c.name;
    // Holds for the failing cases as well, since the early result goes out with rtt 0 when neither
    // of the two attempts succeeded.
    EXPECT_EQ(probed.early.size(), 1u) << c.name;
  }
}

TEST(TurnProbeTest, EndpointSlots) {
  const std::array<turnEndpoint, 3> empty{};
  struct Case {
    const char* name;
    std::vector<std::string> urls;
    std::array<turnEndpoint, 3> want;
  };
  // URLs without a port get 3478, or 5349 when secure. In the last case the slots fill
  // independently of the order of the URLs, and stuns:d.test is dropped because turns:c.test
  // already holds the tls slot.
  const std::vector<Case> cases = {
      {"none", {}, empty},
      {"first fitting URL wins", {"turn:a.test", "turn:b.test:1"}, {{{"a.test", 3478, "udp"}, {}, {}}}},
      {"unparsable URL skipped", {"turn:bad host", "stun:[::1]:9"}, {{{"::1", 9, "udp"}, {}, {}}}},
      {"each slot", {"turns:c.test", "turn:b.test?transport=tcp", "stuns:d.test:1", "turn:a.test"},
       {{{"a.test", 3478, "udp"}, {"b.test", 3478, "tcp"}, {"c.test", 5349, "tls"}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(turnEndpoints(c.urls), c.want) << c.name;
}

TEST(TurnProbeTest, OneSample) {
  const turnEndpoint endpoint{"127.0.0.1", 3478, "tcp"};
  auto answering = [](Result<Duration> answer) {
    return [answer](const Context&, const turnEndpoint&) { return answer; };
  };
  struct Case {
    const char* name;
    Result<Duration> answer;
    int64_t want_rtt;
  };
  // Values on both sides of each rule: 0.4 ms rounds to 0 and is raised to 1, so that a success
  // differs from a failure; 1.5 ms is a half and goes up to 2; 220 ms is still allowed, while
  // 220.4 ms fails because the limit is applied before rounding.
  const std::vector<Case> cases = {
      {"0.4 ms is 1 ms", Duration(400us), 1},
      {"1.5 ms rounds up", Duration(1500us), 2},
      {"exactly the limit", Duration(220ms), 220},
      {"220.4 ms fails", Duration(220400us), 0},
      {"negative fails", Duration(-1ms), 0},
      {"a failure", Fail(NewError("refused")), 0},
  };
  for (const Case& c : cases) {
    const turnProbeResult got = sampleTURNEndpoint(Context::Background(), answering(c.answer), endpoint, kKey);
    EXPECT_EQ(got.rtt, c.want_rtt) << c.name;
    // A failed sample must not name a transport, even though the endpoint had one.
    EXPECT_EQ(got.transport, c.want_rtt > 0 ? "tcp" : "") << c.name;
  }

  bool called = false;
  // Sets a flag when called, to show that neither an empty slot nor an ended context gets as far
  // as the sampler.
  auto spy = [&](const Context&, const turnEndpoint&) -> Result<Duration> {
    called = true;
    return 1ms;
  };
  EXPECT_EQ(sampleTURNEndpoint(Context::Background(), spy, turnEndpoint{}, kKey).rtt, 0);
  auto [ended, cancel] = Context::WithCancel(Context::Background());
  cancel(Error());
  EXPECT_EQ(sampleTURNEndpoint(ended, spy, endpoint, kKey).rtt, 0);
  EXPECT_FALSE(called);
  // An answer given after the sample's own limit ended does not count.
  auto late = [](const Context& ctx, const turnEndpoint&) -> Result<Duration> {
    // The wait ends with the sample's context after 220 ms, so the 10 s never pass. The 1 ms
    // claimed afterwards is in range, which leaves the check of the context as the only reason to
    // reject it.
    ctx.WaitFor(10s);
    return 1ms;
  };
  EXPECT_EQ(sampleTURNEndpoint(Context::Background(), late, endpoint, kKey).rtt, 0);

  // Returns at once, as the context has already ended; the hour would be noticed if it were waited
  // for.
  EXPECT_FALSE(waitTURNProbe(ended, 1h));
  // A zero wait still has to report an ended context, or a round without gaps would not stop
  // early.
  EXPECT_FALSE(waitTURNProbe(ended, Duration::zero()));
  EXPECT_TRUE(waitTURNProbe(Context::Background(), Duration::zero()));
}

TEST(TurnProbeTest, Summaries) {
  auto r = [](int64_t rtt, const char* transport) { return turnProbeResult{kKey, rtt, transport, false}; };
  EXPECT_EQ(summarizeTURNResults(kKey, {}, true), (turnProbeResult{kKey, 0, "", true}));
  // Equal times keep their order, so the first attempt's transport wins.
  EXPECT_EQ(summarizeTURNResults(kKey, {r(5, "udp"), r(5, "tcp")}, true), (turnProbeResult{kKey, 5, "udp", true}));
  // Sorted, these are 3, 5 and 9, and index 1 gives 5 over tls; the order of the attempts does not
  // matter.
  EXPECT_EQ(summarizeTURNResults(kKey, {r(9, "udp"), r(3, "tcp"), r(5, "tls")}, false), r(5, "tls"));
  // With an even count the lower middle value is chosen and not an average, so the result is a
  // time that was really measured over the transport it names.
  EXPECT_EQ(summarizeTURNResults(kKey, {r(9, "udp"), r(3, "tcp")}, false), r(3, "tcp"));
}

// A UDP server on loopback that answers the first datagram with reply(request).
class OneReplyServer {
 public:
  explicit OneReplyServer(std::function<std::vector<uint8_t>(const stun::Message&)> reply) {
    // Port 0 lets the system choose a free port. The socket is bound before the thread starts, so
    // a request sent right after construction waits in the socket until it is read.
    socket_ = *net::ListenUDP("udp4", net::Addr::UDP(net::IPAddr::V4(127, 0, 0, 1), 0));
    thread_ = std::thread([this, reply = std::move(reply)] {
      std::vector<uint8_t> buffer(2048);
      (void)socket_->SetReadDeadline(net::DeadlineIn(10s));
      // The read deadline set above lets the thread end even if no request arrives, so the
      // destructor's join cannot hang on it.
      Result<net::Datagram> got = socket_->ReadFrom(buffer);
      if (!got) return;
      auto request = stun::Message::Decode(std::span<const uint8_t>(buffer.data(), got->size));
      if (!request) return;
      const std::vector<uint8_t> answer = reply(*request);
      // An empty reply stands for silence: nothing is sent and the client has to run into its
      // deadline.
      if (!answer.empty()) (void)socket_->WriteTo(answer, got->from);
    });
  }
  ~OneReplyServer() {
    (void)socket_->Close();
    // The thread uses socket_ through this, so it must end before the members are destroyed.
    thread_.join();
  }
  net::Addr addr() const { return socket_->LocalAddr(); }

 private:
  std::shared_ptr<net::UDPSocket> socket_;
  std::thread thread_;
};

TEST(TurnProbeTest, STUNRoundTrip) {
  auto response = [](stun::Class cls, bool same_id) {
    return [cls, same_id](const stun::Message& request) {
      stun::TransactionId id = request.transaction_id();
      // Changing one bit leaves a well-formed message of another transaction, so the failure comes
      // from comparing the ids and not from decoding.
      if (!same_id) id[0] ^= 1;
      return stun::Message({stun::Method::kBinding, cls}, id).bytes();
    };
  };
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>(const stun::Message&)> reply;
    std::string want;  // error text prefix; empty for success
  };
  const std::vector<Case> cases = {
      {"success", response(stun::Class::kSuccessResponse, true), ""},
      {"another transaction", response(stun::Class::kSuccessResponse, false),
       "STUN Binding response did not match the transaction"},
      {"error response", response(stun::Class::kErrorResponse, true),
       "STUN Binding response did not match the transaction"},
      {"not STUN", [](const stun::Message&) { return std::vector<uint8_t>{1, 2, 3}; }, "?"},
      {"no answer", [](const stun::Message&) { return std::vector<uint8_t>{}; }, "?"},
  };
  for (const Case& c : cases) {
    OneReplyServer server(c.reply);
    auto conn = *net::DialUDP("udp4", std::nullopt, server.addr());
    // The silent case uses up its whole deadline, so that is kept at 200 ms; the others are
    // answered quickly and get 10 s for slow machines. The std::string makes this a comparison of
    // text and not of pointers.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), c.name == std::string("no answer") ? 200ms : 10s);
    const Error err = roundTripSTUN(ctx, *conn);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
    } else if (c.want == "?") {
      EXPECT_TRUE(err) << c.name;
      // Rules out the mismatch error, so the failure must come from an earlier step: decoding for
      // the reply that is not STUN, reading for the missing one.
      EXPECT_NE(err.text(), "STUN Binding response did not match the transaction") << c.name;
    } else {
      EXPECT_EQ(err.text(), c.want) << c.name;
    }
    (void)conn->Close();
  }
  // Needs no server, because a context without a deadline is refused before anything is written.
  auto conn = *net::DialUDP("udp4", std::nullopt, net::Addr::UDP(net::IPAddr::V4(127, 0, 0, 1), 9));
  EXPECT_EQ(roundTripSTUN(Context::Background(), *conn).text(), "STUN probe deadline is required");
  (void)conn->Close();
}

// Records every endpoint asked for before measuring it for real.
turnSample Recording(turnSample real, std::vector<std::string>& transports, std::mutex& mu) {
  // transports and mu are held by reference and must outlive the returned sampler.
  return [real = std::move(real), &transports, &mu](const Context& ctx, const turnEndpoint& endpoint) {
    {
      std::lock_guard<std::mutex> lock(mu);
      transports.push_back(endpoint.transport);
    }
    // Called after the lock is released, so it is not held for the length of a measurement.
    return real(ctx, endpoint);
  };
}

TEST(TurnProbeCoturnTest, MeasuresOverUDPTCPAndTLS) {
  if (Error err = stun::testing::IsolateNetwork()) GTEST_SKIP() << err.text();
  stun::testing::Coturn coturn;
  ASSERT_FALSE(coturn.Start({.tls = true, .extra = {}})) << coturn.Log();
  // Accepts the certificates of the test server's own authority in place of the system's roots.
  const turnSample real = turnEndpointSampler(coturn.ca_pem());

  struct Case {
    const char* name;
    std::vector<std::string> urls;
    // Only a prefix is compared, since how many attempts follow depends on how long the real ones
    // take.
    std::vector<std::string> want_first;  // the first transports sampled
    std::string want_transport;
  };
  const std::vector<Case> cases = {
      {"only a TURNS URI goes over TLS", {"turns:127.0.0.1:5349"}, {"tls", "tls", "tls"}, "tls"},
      {"a dead UDP port moves to TCP after two failures",
       {"turn:127.0.0.1:3999", "turn:127.0.0.1:3478?transport=tcp"}, {"udp", "udp", "tcp", "tcp"}, "tcp"},
      {"a STUN Binding over UDP", {"stun:127.0.0.1:3478"}, {"udp", "udp"}, "udp"},
  };
  for (const Case& c : cases) {
    std::mutex mu;
    std::vector<std::string> transports;
    const Probed probed = Probe(c.urls, Recording(real, transports, mu));
    ASSERT_EQ(probed.finals.size(), 1u);
    EXPECT_GT(probed.finals[0].rtt, 0) << c.name;
    EXPECT_EQ(probed.finals[0].transport, c.want_transport) << c.name;
    std::lock_guard<std::mutex> lock(mu);
    // Checked before the resize, which would otherwise pad a short list with empty strings.
    ASSERT_GE(transports.size(), c.want_first.size()) << c.name;
    transports.resize(c.want_first.size());
    EXPECT_EQ(transports, c.want_first) << c.name;
  }

  // A certificate from another authority never completes a sample.
  const Probed untrusted = Probe({"turns:127.0.0.1:5349"}, measureTURNEndpoint);
  // The same server and port as in the first case, but measured with the system's roots: each
  // handshake fails, and the node ends with rtt 0 and no transport.
  EXPECT_EQ(untrusted.finals, (std::vector<turnProbeResult>{{kKey, 0, "", false}}));
}

}  // namespace
}  // namespace brindlex::nativep2p
