// STUN connectivity-check messages built, encoded, decoded and verified per
// second; and datagrams through a TURN relay (coturn on loopback, in a
// network namespace of this process) next to a direct UDP socket, measured
// the same way in the same run: one 1200-byte datagram sent and received per
// iteration. The relay figures need root (for the namespace) and coturn.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/net/udp_socket.h"
#include "core/stun/attributes.h"
#include "core/stun/integrity.h"
#include "core/stun/message.h"
#include "core/stun/relay_conn.h"
#include "core/stun/testing/coturn.h"
#include "core/stun/turn_client.h"

namespace {

using namespace brindlex;
using namespace brindlex::stun;
using namespace std::chrono_literals;

// A Binding request as the agent sends it, then its decoding and checks.
void BM_StunEncodeDecode(benchmark::State& state) {
  const auto key = ShortTermKey("abcdefghijklmnopqrstuvwxyz012345");
  TransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  for (auto _ : state) {
    Message m({Method::kBinding, Class::kRequest}, id);
    AddText(m, kAttrUsername, "remoteufrag0000:localufrag00000");
    PriorityAttr{0x6e0001ff}.AddTo(m);
    AttrControl{Role::kControlling, 0x932ff9b151263b36}.AddTo(m);
    UseCandidateAttr{}.AddTo(m);
    AddMessageIntegrity(m, key);
    AddFingerprint(m);
    auto decoded = Message::Decode(m.bytes());
    if (!decoded || CheckMessageIntegrity(*decoded, key) || CheckFingerprint(*decoded) ||
        AssertUsername(*decoded, "remoteufrag0000:localufrag00000")) {
      state.SkipWithError("round trip failed");
      break;
    }
    benchmark::DoNotOptimize(decoded);
    ++id[0];
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StunEncodeDecode);

const net::IPAddr kLoopback = net::IPAddr::V4(127, 0, 0, 1);

// One process-wide setup: the namespace, coturn and one allocation.
struct Relay {
  Error err;
  testing::Coturn coturn;
  std::shared_ptr<TURNClient> client;
  std::shared_ptr<RelayConn> conn;
  std::shared_ptr<net::UDPSocket> sender;  // for the direct figure
  std::shared_ptr<net::UDPSocket> sink;

  Relay() {
    err = testing::IsolateNetwork();
    if (!err) err = coturn.Start();
    if (err) return;
    sender = *net::ListenUDP("udp4", net::Addr::UDP(kLoopback, 0));
    sink = *net::ListenUDP("udp4", net::Addr::UDP(kLoopback, 0));
    TURNClientConfig config;
    config.conn = *net::ListenUDP("udp4", std::nullopt);
    config.server_addr = net::Addr::UDP(kLoopback, 3478);
    config.username = "u";
    config.password = "p";
    auto made = TURNClient::New(std::move(config));
    if (!made) {
      err = made.error();
      return;
    }
    client = *made;
    if ((err = client->Listen())) return;
    auto allocated = client->Allocate();
    if (!allocated) {
      err = allocated.error();
      return;
    }
    conn = *allocated;
  }
  ~Relay() {
    if (conn) (void)conn->Close();
    if (client) (void)client->Close();
  }
};

// The relay stays for the whole process, and its coturn goes with it: a
// turnserver left behind would outlive the benchmark.
Relay& SharedRelay() {
  static Relay* relay = [] {
    Relay* made = new Relay();
    std::atexit([] { SharedRelay().coturn.Stop(); });
    return made;
  }();
  return *relay;
}

template <typename Send>
void Pump(benchmark::State& state, net::PacketConn& receiver, Send send) {
  std::vector<uint8_t> payload(1200, 0x5a);
  std::vector<uint8_t> buf(2048);
  int lost = 0;
  for (auto _ : state) {
    if (Error err = send(payload)) {
      state.SkipWithError(err.text().c_str());
      break;
    }
    (void)receiver.SetReadDeadline(net::DeadlineIn(200ms));
    if (!receiver.ReadFrom(buf)) ++lost;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payload.size()));
  state.counters["lost"] = lost;
}

void BM_DirectUDP(benchmark::State& state) {
  Relay& r = SharedRelay();
  if (r.err) {
    state.SkipWithError(r.err.text().c_str());
    return;
  }
  Pump(state, *r.sink, [&](const std::vector<uint8_t>& p) {
    auto n = r.sender->WriteTo(p, r.sink->LocalAddr());
    return n ? Error() : n.error();
  });
}
BENCHMARK(BM_DirectUDP)->UseRealTime();

void BM_TURNRelayUDP(benchmark::State& state) {
  Relay& r = SharedRelay();
  if (r.err) {
    state.SkipWithError(r.err.text().c_str());
    return;
  }
  // The first datagram installs the permission and starts the channel.
  std::vector<uint8_t> warm(8);
  (void)r.conn->WriteTo(warm, r.sink->LocalAddr());
  std::this_thread::sleep_for(100ms);
  std::vector<uint8_t> drain(64);
  (void)r.sink->SetReadDeadline(net::DeadlineIn(10ms));
  while (r.sink->ReadFrom(drain)) {
  }
  Pump(state, *r.sink, [&](const std::vector<uint8_t>& p) {
    auto n = r.conn->WriteTo(p, r.sink->LocalAddr());
    return n ? Error() : n.error();
  });
}
BENCHMARK(BM_TURNRelayUDP)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
