// The probe round of the TURN latency measurer: every node of a round is
// measured in parallel with up to ten short samples (a STUN Binding round trip
// over UDP, a TCP connect, or a TLS handshake), giving one provisional result
// after the second sample and one final result per node.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/time.h"
#include "core/net/conn.h"
#include "core/protocol/p2p_records.h"

namespace brindlex::nativep2p {

inline constexpr Duration kTURNNodeLimit = std::chrono::seconds(3);
inline constexpr Duration kTURNSampleLimit = std::chrono::milliseconds(220);
inline constexpr int kTURNSamplesPerNode = 10;

// Where one sample goes; transport is "udp", "tcp" or "tls". An empty host
// is an empty slot.
struct turnEndpoint {
  std::string host;
  int port = 0;
  std::string transport;

  friend bool operator==(const turnEndpoint&, const turnEndpoint&) = default;
};

// One node's result: rtt in whole milliseconds (0: no successful sample) and
// the transport it was measured over (empty with rtt 0).
struct turnProbeResult {
  std::string key;
  int64_t rtt = 0;
  std::string transport;
  bool early = false;

  friend bool operator==(const turnProbeResult&, const turnProbeResult&) = default;
};

// Measures one endpoint within ctx: the elapsed time, or why it failed.
using turnSample = std::function<Result<Duration>(const Context& ctx, const turnEndpoint& endpoint)>;
// Receives a node's provisional result, on the round's thread.
using turnEarlyFunc = std::function<void(const turnProbeResult& result)>;

// Probes every node at once (each within kTURNNodeLimit and ctx) and answers
// their final results in the order the nodes finished. Early results reach
// early as they come. Blocks until every node has finished.
std::vector<turnProbeResult> probeTURNNodes(const Context& ctx,
                                            const std::vector<protocol::P2PTurnNodeAddresses>& nodes,
                                            const turnSample& sample, Duration gap, const turnEarlyFunc& early);

// The endpoint slots udp, tcp, tls, each from the first URL that fits it;
// URLs that are no STUN or TURN URI are skipped.
std::array<turnEndpoint, 3> turnEndpoints(const std::vector<std::string>& urls);

// One sample within kTURNSampleLimit: rtt at least 1 ms when the sampler
// answered within the limit, else 0.
turnProbeResult sampleTURNEndpoint(const Context& ctx, const turnSample& sample, const turnEndpoint& endpoint,
                                   const std::string& key);

// True when d passed, false when ctx ended first.
bool waitTURNProbe(const Context& ctx, Duration d);

// The smallest rtt (early) or the lower median (final) of successes, or rtt
// 0 when there are none.
turnProbeResult summarizeTURNResults(const std::string& key, std::vector<turnProbeResult> successes, bool early);

// The measurer's default sampler: opens the endpoint's connection (name
// resolution included), runs a STUN Binding round trip over UDP, and answers
// the time taken. TLS is verified against the system's roots.
Result<Duration> measureTURNEndpoint(const Context& ctx, const turnEndpoint& endpoint);
// The same sampler with TLS verified against the given PEM roots instead.
turnSample turnEndpointSampler(std::string root_ca_pem);

// One STUN Binding request on a connected datagram socket and its matching
// success response, within ctx's deadline (which it requires).
Error roundTripSTUN(const Context& ctx, net::Conn& conn);

}  // namespace brindlex::nativep2p
