/*
 * Measures nodes in parallel, one thread per node, and passes their results through a queue that
 * the calling thread drains. Each thread turns its node's URLs into at most three endpoints,
 * samples one at a time, moves on while nothing has answered, and summarizes what succeeded. The
 * caller counts final results to know when to stop, so each thread must send exactly one, even
 * when no sample succeeded. A sample times the opening of a connection, plus a STUN exchange for
 * UDP.
 */
#include "core/nativep2p/turn_probe.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/base/thread.h"
#include "core/net/std_net.h"
#include "core/net/tls_client.h"
#include "core/stun/message.h"
#include "core/stun/uri.h"

namespace brindlex::nativep2p {

namespace {

// One read must hold the whole response, since the part of a datagram that does not fit is lost.
constexpr size_t kSTUNReadBytes = 2048;

// Results of a round's nodes; room for two per node, so a sender never waits.
class turnResultQueue {
 public:
  void Send(turnProbeResult result) {
    std::lock_guard<std::mutex> lock(mu_);
    results_.push_back(std::move(result));
    ready_.notify_one();
  }
  // Blocks with no limit of its own; it relies on each node sending a final result.
  turnProbeResult Receive() {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate covers both a wakeup without a result and a result sent before the wait began.
    ready_.wait(lock, [this] { return !results_.empty(); });
    turnProbeResult result = std::move(results_.front());
    results_.pop_front();
    return result;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<turnProbeResult> results_;  // guarded by mu_
};

// The next slot after from that has a host, or from when there is none.
size_t nextTURNSlot(const std::array<turnEndpoint, 3>& slots, size_t from) {
  // The search only goes forward. With udp and tls filled, 0 leads to 2, and 2 then stays 2.
  for (size_t i = from + 1; i < slots.size(); ++i) {
    if (!slots[i].host.empty()) return i;
  }
  return from;
}

void probeTURNNode(const Context& round, const std::string& key, const std::vector<std::string>& urls,
                   const turnSample& sample, Duration gap, turnResultQueue& queue) {
  auto [ctx, cancel] = Context::WithTimeout(round, kTURNNodeLimit);
  const std::array<turnEndpoint, 3> slots = turnEndpoints(urls);
  // With no host in any slot this stays 0; the samples then fail without calling the sampler, and
  // the node still reports.
  size_t current = slots[0].host.empty() ? nextTURNSlot(slots, 0) : 0;
  std::vector<turnProbeResult> successes;
  for (int attempt = 0; attempt < kTURNSamplesPerNode; ++attempt) {
    turnProbeResult result = sampleTURNEndpoint(ctx, sample, slots[current], key);
    const bool failed = result.rtt <= 0;
    if (!failed) successes.push_back(std::move(result));
    // Sent after the second attempt whether or not it succeeded. If ctx ends before that attempt,
    // the node gives only its final result.
    if (attempt == 1) queue.Send(summarizeTURNResults(key, successes, true));
    // The first endpoint gets two attempts, each later one one, until one
    // attempt succeeds; the node then stays where it is.
    if (failed && attempt != 0 && successes.empty()) current = nextTURNSlot(slots, current);
    // No gap follows the last attempt, which would only delay the final result.
    if (attempt + 1 < kTURNSamplesPerNode && !waitTURNProbe(ctx, gap)) break;
  }
  // Reached after a break too, which keeps the caller's count complete.
  queue.Send(summarizeTURNResults(key, std::move(successes), false));
  cancel(Error());
}

// An IPv6 literal needs brackets to set its colons apart from the port's: "::1" and 9 give
// "[::1]:9".
std::string turnAddress(const std::string& host, int port) {
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return shown + ":" + std::to_string(port);
}

net::StdNet& probeNet() {
  // Initialization of a local static is thread-safe, which matters as node threads may arrive here
  // together. The object is never deleted, so it outlasts all users.
  static net::StdNet* const network = new net::StdNet();
  return *network;
}

// Opens the endpoint's connection: TCP, a connected UDP socket, or TCP with
// a TLS handshake for host (TLS 1.2 at least).
Result<std::shared_ptr<net::Conn>> dialTURNProbe(const Context& ctx, const std::string& host,
                                                const std::string& transport, const std::string& address,
                                                const std::string& root_ca_pem) {
  auto dialer = probeNet().CreateDialer({});
  if (transport == "tcp" || transport == "udp") return dialer->DialContext(ctx, transport, address);
  Result<std::shared_ptr<net::Conn>> stream = dialer->DialContext(ctx, "tcp", address);
  if (!stream) return stream;
  net::TLSConfig config;
  // The certificate is checked against the URL's host, not against the address it resolved to.
  config.server_name = host;
  config.root_ca_pem = root_ca_pem;
  Result<std::shared_ptr<net::TLSConn>> tls = net::TLSClient(ctx, std::move(*stream), config);
  if (!tls) return Fail(tls.error());
  return std::shared_ptr<net::Conn>(std::move(*tls));
}

Result<Duration> measureWith(const Context& ctx, const turnEndpoint& endpoint, const std::string& root_ca_pem) {
  // Started before dialing, so name resolution, connect and handshake all count.
  const auto start = std::chrono::steady_clock::now();
  Result<std::shared_ptr<net::Conn>> conn =
      dialTURNProbe(ctx, endpoint.host, endpoint.transport, turnAddress(endpoint.host, endpoint.port), root_ca_pem);
  if (!conn) return Fail(conn.error());
  // Connecting a UDP socket sends nothing, so without this exchange the time would say nothing
  // about the peer.
  if (endpoint.transport == "udp") {
    if (Error err = roundTripSTUN(ctx, **conn)) {
      (void)(*conn)->Close();
      return Fail(err);
    }
  }
  // Read before closing, so the close is not part of the time.
  const Duration elapsed = std::chrono::steady_clock::now() - start;
  // A failed close fails the sample although the time was measured.
  if (Error err = (*conn)->Close()) return Fail(err);
  return elapsed;
}

}  // namespace

std::vector<turnProbeResult> probeTURNNodes(const Context& ctx,
                                            const std::vector<protocol::P2PTurnNodeAddresses>& nodes,
                                            const turnSample& sample, Duration gap, const turnEarlyFunc& early) {
  turnResultQueue queue;
  std::vector<std::thread> tasks;
  tasks.reserve(nodes.size());
  for (const protocol::P2PTurnNodeAddresses& node : nodes) {
    // The captured references stay valid because all threads are joined before this function
    // returns. sample is called from several threads at once and must allow that.
    tasks.push_back(StartNamedThread("brindlex-turn-probe", [&ctx, &node, &sample, gap, &queue] {
      probeTURNNode(ctx, node.server_key, node.urls, sample, gap, queue);
    }));
  }
  std::vector<turnProbeResult> finals;
  while (finals.size() < nodes.size()) {
    turnProbeResult result = queue.Receive();
    if (result.early) {
      // Runs on the calling thread with no lock held; a slow callback delays the collecting, not
      // the probing.
      if (early) early(result);
    } else {
      finals.push_back(std::move(result));
    }
  }
  // A thread may still be finishing after its final result was received, and the queue must
  // outlive it.
  for (std::thread& task : tasks) task.join();
  return finals;
}

std::array<turnEndpoint, 3> turnEndpoints(const std::vector<std::string>& urls) {
  std::array<turnEndpoint, 3> slots;
  static constexpr const char* kTransports[] = {"udp", "tcp", "tls"};
  for (const std::string& text : urls) {
    Result<stun::URI> uri = stun::ParseURI(text);
    if (!uri) continue;
    // Security is looked at before transport, so a secure URI takes slot 2 in either case. The
    // index also picks the name from kTransports.
    const size_t slot = uri->secure() ? 2 : uri->transport == stun::Transport::kTCP ? 1 : 0;
    if (!slots[slot].host.empty()) continue;
    slots[slot] = turnEndpoint{uri->host, uri->port, kTransports[slot]};
  }
  return slots;
}

turnProbeResult sampleTURNEndpoint(const Context& ctx, const turnSample& sample, const turnEndpoint& endpoint,
                                   const std::string& key) {
  turnProbeResult result{.key = key, .rtt = 0, .transport = {}, .early = false};
  if (endpoint.host.empty() || ctx.Done()) return result;
  auto [limited, cancel] = Context::WithTimeout(ctx, kTURNSampleLimit);
  Result<Duration> elapsed = sample(limited, endpoint);
  // Must be read before cancel, which would itself end the context.
  const bool in_time = !limited.Done();
  cancel(Error());
  // Two separate limits: in_time rejects an answer that came late, whatever it claims, and the
  // range check rejects a claimed time beyond the limit. The check precedes rounding, so 220.4 ms
  // fails although it would round to 220.
  if (!elapsed || !in_time || *elapsed < Duration::zero() || *elapsed > kTURNSampleLimit) return result;
  // Whole milliseconds, halves away from zero, at least 1.
  result.rtt = std::max<int64_t>(1, (elapsed->count() + 500000) / 1000000);
  result.transport = endpoint.transport;
  return result;
}

bool waitTURNProbe(const Context& ctx, Duration d) {
  if (d <= Duration::zero()) return !ctx.Done();
  // WaitFor answers true when the context ended, hence the negation.
  return !ctx.WaitFor(d);
}

turnProbeResult summarizeTURNResults(const std::string& key, std::vector<turnProbeResult> successes, bool early) {
  if (successes.empty()) return turnProbeResult{.key = key, .rtt = 0, .transport = {}, .early = early};
  // Stable, so among equal times the earlier attempt decides the transport.
  std::stable_sort(successes.begin(), successes.end(),
                   [](const turnProbeResult& a, const turnProbeResult& b) { return a.rtt < b.rtt; });
  // Four successes of 9, 11, 12 and 30 give index (4 - 1) / 2 = 1, so 11; ten give index 4.
  const turnProbeResult& chosen = early ? successes.front() : successes[(successes.size() - 1) / 2];
  return turnProbeResult{.key = key, .rtt = chosen.rtt, .transport = chosen.transport, .early = early};
}

Result<Duration> measureTURNEndpoint(const Context& ctx, const turnEndpoint& endpoint) {
  return measureWith(ctx, endpoint, "");
}

turnSample turnEndpointSampler(std::string root_ca_pem) {
  // The function owns its copy of the roots, so it may outlive the caller's string.
  return [roots = std::move(root_ca_pem)](const Context& ctx, const turnEndpoint& endpoint) {
    return measureWith(ctx, endpoint, roots);
  };
}

Error roundTripSTUN(const Context& ctx, net::Conn& conn) {
  const std::optional<Context::Clock::time_point> deadline = ctx.Deadline();
  if (!deadline) return NewError("STUN probe deadline is required");
  // Write and Read take no context, so the deadline has to be put on the connection; a lost
  // datagram would otherwise leave Read waiting.
  if (Error err = conn.SetDeadline(*deadline)) return err;
  Result<stun::TransactionId> id = stun::NewTransactionId();
  if (!id) return id.error();
  const stun::Message request({stun::Method::kBinding, stun::Class::kRequest}, *id);
  if (Result<size_t> written = conn.Write(request.bytes()); !written) return written.error();
  std::vector<uint8_t> buffer(kSTUNReadBytes);
  Result<size_t> n = conn.Read(buffer);
  if (!n) return n.error();
  Result<stun::Message> response = stun::Message::Decode(std::span<const uint8_t>(buffer.data(), *n));
  if (!response) return response.error();
  // The type alone would accept the answer to another request, and the id alone an error response,
  // so both must match.
  if (response->type() != stun::MessageType{stun::Method::kBinding, stun::Class::kSuccessResponse} ||
      response->transaction_id() != *id) {
    return NewError("STUN Binding response did not match the transaction");
  }
  return {};
}

}  // namespace brindlex::nativep2p
