// Data channels, ours against libwebrtc in the same run: our peer connection
// in network namespace "a" against a libwebrtc peer (@roamhq/wrtc under Node)
// in "b", next to two libwebrtc peers on the same two namespaces. Throughput
// one way and both ways (64 MiB per direction in 16 KiB binary messages,
// counted by the receiving side), and the time from offer to an open channel
// on the host path and on the relay path (the offerer restricted to relay
// candidates through coturn in "srv"). Also the sender's CPU time per MiB of
// the one-way transfer (ours, and the libwebrtc sender's), the memory one
// open peer of ours takes, and, between two of our peers over loopback, one
// channel's throughput alone and beside a peer whose reader is stalled.
// Ours and the libwebrtc pair take turns in rounds (bench/rounds.h).
// Needs root (namespaces), node and npm; says so and measures nothing
// without them.
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

#include "bench/bench_table.h"
#include "bench/node_report.h"
#include "bench/rounds.h"
#include "core/webrtc/peer_connection.h"
#include "core/webrtc/testing/node_peer.h"
#include "core/webrtc/testing/peer_pair.h"
#include "tests/netns/netns.h"

namespace {

using namespace brindlex;
using bench::LatestReport;
using bench::WaitReceived;
using namespace brindlex::webrtc;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;
using Json = nlohmann::json;

constexpr size_t kMessageBytes = 16384;
constexpr size_t kDirectionBytes = 64 * 1024 * 1024;
constexpr double kMiB = 1024.0 * 1024.0;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// This process's CPU time, user and system.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Another process's CPU time, user and system, from /proc.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3, utime 14 and stime 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// This process's resident memory.
double ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Hands one node peer's candidates to a receiver, in order, from line `from` on.
class CandidatePump {
 public:
  CandidatePump(webrtc::testing::NodePeer& node, std::function<void(const Json&)> to) : node_(node), to_(std::move(to)) {
    thread_ = std::thread([this] {
      size_t next = 0;
      while (!stop_) {
        auto lines = node_.lines.WaitForCount(next + 1, std::chrono::milliseconds(100));
        for (; next < lines.size(); ++next) {
          auto j = Json::parse(lines[next], nullptr, false);
          if (j.is_object() && j.value("type", "") == "candidate") to_(j);
        }
      }
    });
  }
  ~CandidatePump() {
    stop_ = true;
    thread_.join();
  }

 private:
  webrtc::testing::NodePeer& node_;
  std::function<void(const Json&)> to_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Figures {
  double one_way_mib_s = 0;
  double sender_cpu_ms_per_mib = 0;  // during the one-way transfer
  double both_ways_mib_s = 0;
  double offer_to_open_ms = 0;
  std::string error;
};

// The offerer's relay-only configuration through coturn in "srv".
Configuration RelayConfiguration(brindlex::testing::netns::Topology& topology) {
  Configuration c;
  c.ice_servers = {{{"turn:" + topology.IPv4("srv").String() + ":3478?transport=udp"}, "user", "pass"}};
  c.ice_transport_policy = IceTransportPolicy::kRelay;
  return c;
}

// The same for a node peer, as its PEER_CONFIG.
std::string RelayPeerConfig(brindlex::testing::netns::Topology& topology) {
  return Json{{"iceServers", {{{"urls", "turn:" + topology.IPv4("srv").String() + ":3478?transport=udp"},
                               {"username", "user"},
                               {"credential", "pass"}}}},
              {"iceTransportPolicy", "relay"}}
      .dump();
}

// Our connection in "a" offering to a node answerer in "b"; with open_only,
// the time to open and no transfer.
Figures MeasureOurs(brindlex::testing::netns::Topology& topology, const std::filesystem::path& wrtc,
                    const Configuration& configuration = {}, bool open_only = false) {
  Figures f;
  webrtc::testing::NodePeer node;
  if (!node.Start(wrtc, BRINDLEX_WRTC_PEER, {"ip", "netns", "exec", topology.Namespace("b")}) ||
      !node.WaitFor("event", "ready", seconds(60))) {
    f.error = "node peer did not start";
    return f;
  }
  std::shared_ptr<PeerConnection> pc;
  SettingEngine settings;
  settings.mdns_mode = ice::MulticastDNSMode::kDisabled;
  (void)topology.RunIn("a", [&] { pc = PeerConnection::Create(configuration, settings).value(); });
  std::mutex mu;
  std::condition_variable cv;
  bool opened = false, forwarding = false;
  std::vector<IceCandidateInit> held;
  auto forward = [&](const IceCandidateInit& c) {
    node.Send({{"type", "candidate"}, {"candidate", c.candidate}, {"sdpMid", c.sdp_mid.value_or("0")},
               {"sdpMLineIndex", c.sdp_mline_index.value_or(0)}});
  };
  pc->OnIceCandidate([&](const std::optional<IceCandidateInit>& c) {
    std::lock_guard lock(mu);
    if (!c) return;
    if (forwarding) {
      forward(*c);
    } else {
      held.push_back(*c);
    }
  });
  std::atomic<size_t> received{0};
  const auto start = Clock::now();
  auto channel = pc->CreateDataChannel("bench").value();
  channel->OnOpen([&] {
    std::lock_guard lock(mu);
    opened = true;
    cv.notify_all();
  });
  channel->OnMessage([&](bool, std::span<const uint8_t> d) { received += d.size(); });
  channel->SetBufferedAmountLowThreshold(1024 * 1024);
  channel->OnBufferedAmountLow([&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  auto offer = pc->CreateOffer().value();
  (void)pc->SetLocalDescription(offer);
  node.Send({{"type", "offer"}, {"sdp", offer.sdp}});
  {
    std::lock_guard lock(mu);
    forwarding = true;
    for (const auto& c : held) forward(c);
  }
  auto answer = node.WaitFor("type", "answer", seconds(60));
  if (!answer || pc->SetRemoteDescription({SdpType::kAnswer, answer->at("sdp").get<std::string>()})) {
    f.error = "no answer";
    pc->Close();
    return f;
  }
  CandidatePump pump(node, [&](const Json& j) {
    (void)pc->AddIceCandidate({j.value("candidate", ""), j.value("sdpMid", "0"), 0, std::nullopt});
  });
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, seconds(60), [&] { return opened; })) {
      f.error = "the channel did not open";
      pc->Close();
      return f;
    }
  }
  f.offer_to_open_ms = SecondsSince(start) * 1000;
  node.WaitFor("event", "open", seconds(60));
  if (open_only) {
    pc->Close();
    return f;
  }

  const std::vector<uint8_t> payload(kMessageBytes, 0x5a);
  auto send_all = [&] {
    for (size_t sent = 0; sent < kDirectionBytes; sent += kMessageBytes) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, seconds(30), [&] { return channel->BufferedAmount() <= 4 * 1024 * 1024; });
      lock.unlock();
      if (channel->SendBinary(payload)) return false;
    }
    return true;
  };
  if (!bench::Handled(node, {{"cmd", "count"}})) {
    f.error = "the peer did not start counting";
    pc->Close();
    return f;
  }
  auto t0 = Clock::now();
  const double cpu0 = CpuSeconds();
  if (!send_all() || !WaitReceived(node, kDirectionBytes)) {
    f.error = "one-way transfer stalled";
    pc->Close();
    return f;
  }
  f.one_way_mib_s = kDirectionBytes / kMiB / SecondsSince(t0);
  f.sender_cpu_ms_per_mib = (CpuSeconds() - cpu0) * 1000 / (kDirectionBytes / kMiB);

  if (!bench::Handled(node, {{"cmd", "reset"}})) {
    f.error = "the peer did not reset its count";
    pc->Close();
    return f;
  }
  received = 0;
  t0 = Clock::now();
  node.Send({{"cmd", "send"}, {"bytes", kDirectionBytes}, {"size", kMessageBytes}});
  const bool sent = send_all();
  const bool theirs = WaitReceived(node, kDirectionBytes);
  bool ours = false;
  for (int i = 0; i < 6000 && !(ours = received.load() >= kDirectionBytes); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!sent || !theirs || !ours) {
    f.error = fmt::format("two-way transfer stalled (sent {}, node received {} bytes, we received {} bytes)", sent,
                          LatestReport(node).first, received.load());
    pc->Close();
    return f;
  }
  f.both_ways_mib_s = 2 * kDirectionBytes / kMiB / SecondsSince(t0);
  pc->Close();
  return f;
}

// Two node peers: the offerer in "a" (with offerer_config as its
// PEER_CONFIG when given), the answerer in "b"; with open_only, the time to
// open and no transfer.
Figures MeasurePair(brindlex::testing::netns::Topology& topology, const std::filesystem::path& wrtc,
                    const std::string& offerer_config = {}, bool open_only = false) {
  Figures f;
  webrtc::testing::NodePeer a, b;
  std::vector<std::string> a_prefix = {"ip", "netns", "exec", topology.Namespace("a")};
  if (!offerer_config.empty()) a_prefix.insert(a_prefix.end(), {"env", "PEER_CONFIG=" + offerer_config});
  if (!a.Start(wrtc, BRINDLEX_WRTC_PEER, a_prefix) ||
      !b.Start(wrtc, BRINDLEX_WRTC_PEER, {"ip", "netns", "exec", topology.Namespace("b")}) ||
      !a.WaitFor("event", "ready", seconds(60)) || !b.WaitFor("event", "ready", seconds(60))) {
    f.error = "node peers did not start";
    return f;
  }
  const auto start = Clock::now();
  a.Send({{"cmd", "offer"}, {"label", "bench"}});
  auto offer = a.WaitFor("type", "offer", seconds(60));
  if (!offer) {
    f.error = "no offer";
    return f;
  }
  b.Send({{"type", "offer"}, {"sdp", offer->at("sdp")}});
  CandidatePump a_to_b(a, [&](const Json& j) { b.Send(j); });
  auto answer = b.WaitFor("type", "answer", seconds(60));
  if (!answer) {
    f.error = "no answer";
    return f;
  }
  a.Send({{"type", "answer"}, {"sdp", answer->at("sdp")}});
  CandidatePump b_to_a(b, [&](const Json& j) { a.Send(j); });
  if (!a.WaitFor("event", "open", seconds(60))) {
    f.error = "the channel did not open";
    return f;
  }
  f.offer_to_open_ms = SecondsSince(start) * 1000;
  b.WaitFor("event", "open", seconds(60));
  if (open_only) return f;

  if (!bench::Handled(b, {{"cmd", "count"}})) {
    f.error = "the peer did not start counting";
    return f;
  }
  auto t0 = Clock::now();
  const double cpu0 = ProcessCpuSeconds(a.pid());
  a.Send({{"cmd", "send"}, {"bytes", kDirectionBytes}, {"size", kMessageBytes}});
  if (!WaitReceived(b, kDirectionBytes)) {
    f.error = "one-way transfer stalled";
    return f;
  }
  f.one_way_mib_s = kDirectionBytes / kMiB / SecondsSince(t0);
  f.sender_cpu_ms_per_mib = (ProcessCpuSeconds(a.pid()) - cpu0) * 1000 / (kDirectionBytes / kMiB);

  if (!bench::Handled(a, {{"cmd", "count"}}) || !bench::Handled(b, {{"cmd", "reset"}})) {
    f.error = "the peers did not start counting";
    return f;
  }
  t0 = Clock::now();
  a.Send({{"cmd", "send"}, {"bytes", kDirectionBytes}, {"size", kMessageBytes}});
  b.Send({{"cmd", "send"}, {"bytes", kDirectionBytes}, {"size", kMessageBytes}});
  if (!WaitReceived(b, kDirectionBytes) || !WaitReceived(a, kDirectionBytes)) {
    f.error = fmt::format("two-way transfer stalled (a received {}, b received {})", LatestReport(a).first,
                          LatestReport(b).first);
    return f;
  }
  f.both_ways_mib_s = 2 * kDirectionBytes / kMiB / SecondsSince(t0);
  return f;
}

// An open channel from a to b between two of our connections over loopback;
// b counts what arrives, and with a gate set, its reader waits on the gate
// for every message.
class LoopbackLink {
 public:
  explicit LoopbackLink(std::mutex* gate = nullptr) : gate_(gate) {
    pair_.b.pc->OnDataChannel([this](std::shared_ptr<DataChannel> c) {
      c->OnMessage([this](bool, std::span<const uint8_t> d) {
        if (gate_) std::lock_guard wait(*gate_);
        received_ += d.size();
      });
      std::lock_guard lock(mu_);
      remote_ = std::move(c);
    });
    channel_ = pair_.a.pc->CreateDataChannel("bench").value();
    channel_->OnOpen([this] { opened_.Add(true); });
    channel_->SetBufferedAmountLowThreshold(1024 * 1024);
    channel_->OnBufferedAmountLow([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
  }
  bool Open() { return !pair_.Negotiate() && opened_.WaitForValue(true, seconds(60)); }
  // Sends bytes in 16 KiB messages with at most 4 MiB buffered; false when
  // the buffer stopped draining.
  bool Send(size_t bytes) {
    const std::vector<uint8_t> payload(kMessageBytes, 0x5a);
    for (size_t sent = 0; sent < bytes; sent += kMessageBytes) {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, seconds(30), [&] { return channel_->BufferedAmount() <= 4 * 1024 * 1024; })) {
        return false;
      }
      lock.unlock();
      if (channel_->SendBinary(payload)) return false;
    }
    return true;
  }
  // Waits until b has received bytes in all; false after 60 s.
  bool WaitReceived(size_t bytes) {
    return webrtc::testing::PollUntil([&] { return received_.load() >= bytes; }, seconds(60));
  }
  size_t received() const { return received_.load(); }

 private:
  // What the callbacks reach comes before the connections.
  std::mutex* const gate_;
  std::atomic<size_t> received_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  webrtc::testing::Waiter<bool> opened_;
  webrtc::testing::PeerPair pair_;
  std::shared_ptr<DataChannel> channel_;
  std::shared_ptr<DataChannel> remote_;  // guarded by mu_
};

struct LoopbackFigures {
  double alone_mib_s = 0;
  double beside_stalled_mib_s = 0;
  double peer_memory_kib = 0;
  std::string error;
};

// Between two of our peers over loopback: one channel's 64 MiB alone, then
// again while another link of the same process has its reader stalled with
// data waiting for it; and the memory of ten open links.
LoopbackFigures MeasureLoopback() {
  LoopbackFigures f;
  {
    LoopbackLink moving;
    if (!moving.Open()) {
      f.error = "the loopback channel did not open";
      return f;
    }
    const auto t0 = Clock::now();
    if (!moving.Send(kDirectionBytes) || !moving.WaitReceived(kDirectionBytes)) {
      f.error = "the loopback transfer stalled";
      return f;
    }
    f.alone_mib_s = kDirectionBytes / kMiB / SecondsSince(t0);
  }
  {
    std::mutex gate;
    LoopbackLink stalled(&gate);
    LoopbackLink moving;
    // Released before the links close, on every way out.
    std::unique_lock held(gate);
    if (!stalled.Open() || !moving.Open()) {
      f.error = "the loopback channels did not open";
      return f;
    }
    // The stalled reader holds its first message; the rest waits in the
    // windows and in the sender's buffer.
    (void)stalled.Send(4 * 1024 * 1024);
    const auto t0 = Clock::now();
    const bool moved = moving.Send(kDirectionBytes) && moving.WaitReceived(kDirectionBytes);
    const double seconds_taken = SecondsSince(t0);
    const size_t stalled_received = stalled.received();
    held.unlock();
    if (!moved) {
      f.error = "the loopback transfer beside a stalled reader stalled";
      return f;
    }
    if (stalled_received != 0) {
      f.error = "the stalled reader was not stalled";
      return f;
    }
    f.beside_stalled_mib_s = kDirectionBytes / kMiB / seconds_taken;
  }
  {
    constexpr int kLinks = 10;
    const double before = ResidentBytes();
    std::vector<std::unique_ptr<LoopbackLink>> links;
    for (int i = 0; i < kLinks; ++i) {
      links.push_back(std::make_unique<LoopbackLink>());
      if (!links.back()->Open()) {
        f.error = "a loopback channel did not open";
        return f;
      }
    }
    f.peer_memory_kib = (ResidentBytes() - before) / 1024 / (2 * kLinks);
  }
  return f;
}

}  // namespace

// --rounds=N sets the number of rounds (5 by default); the loopback figures
// are measured once.
int main(int argc, char** argv) {
  const int rounds = bench::RoundsArgument(argc, argv, 5);
  if (!brindlex::testing::netns::Available()) {
    std::printf("webrtc bench: network namespaces need root; nothing measured\n");
    return 0;
  }
  const auto wrtc = webrtc::testing::WrtcFolder();
  if (wrtc.empty()) {
    std::printf("webrtc bench: node, npm or the registry is unavailable; nothing measured\n");
    return 0;
  }
  auto topology = brindlex::testing::netns::Topology::Create();
  if (!topology) {
    std::printf("webrtc bench: %s\n", topology.error().text().c_str());
    return 1;
  }
  const LoopbackFigures loopback = MeasureLoopback();
  if (!loopback.error.empty()) {
    std::printf("webrtc bench: %s\n", loopback.error.c_str());
    return 1;
  }
  if (Error err = (*topology)->StartTURN({}, (*topology)->dir() + "/turnserver.log")) {
    std::printf("webrtc bench: coturn did not start: %s\n", err.text().c_str());
    return 1;
  }
  bench::RoundFigures one_way, both_ways, sender_cpu, open_host, open_relay;
  for (int round = 0; round < rounds; ++round) {
    // Ours and the libwebrtc pair take turns, the first changing each round.
    Figures ours, pair, ours_relay, pair_relay;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (round % 2 == 0)) {
        ours = MeasureOurs(**topology, wrtc);
        ours_relay = MeasureOurs(**topology, wrtc, RelayConfiguration(**topology), true);
      } else {
        pair = MeasurePair(**topology, wrtc);
        pair_relay = MeasurePair(**topology, wrtc, RelayPeerConfig(**topology), true);
      }
    }
    const std::pair<const Figures*, const char*> all[] = {
        {&ours, "ours to libwebrtc"},
        {&pair, "libwebrtc pair"},
        {&ours_relay, "ours to libwebrtc, relay"},
        {&pair_relay, "libwebrtc pair, relay"}};
    for (const auto& [f, name] : all) {
      if (!f->error.empty()) {
        std::printf("webrtc bench: round %d: %s: %s\n", round + 1, name, f->error.c_str());
        return 1;
      }
    }
    one_way.Add(ours.one_way_mib_s, pair.one_way_mib_s);
    both_ways.Add(ours.both_ways_mib_s, pair.both_ways_mib_s);
    sender_cpu.Add(ours.sender_cpu_ms_per_mib, pair.sender_cpu_ms_per_mib);
    open_host.Add(ours.offer_to_open_ms, pair.offer_to_open_ms);
    open_relay.Add(ours_relay.offer_to_open_ms, pair_relay.offer_to_open_ms);
  }
  std::printf("%d rounds, ours and the libwebrtc pair taking turns; medians (every round), cost ratios of each "
              "round\n", rounds);
  const struct {
    const char* what;
    const bench::RoundFigures* figures;
    const char* format;
    bool rate;
  } lines[] = {{"one way, MiB/s", &one_way, "{:.1f}", true},
               {"both ways, MiB/s", &both_ways, "{:.1f}", true},
               {"sender CPU per MiB one way, ms", &sender_cpu, "{:.1f}", false},
               {"offer to open, host path, ms", &open_host, "{:.0f}", false},
               {"offer to open, relay path, ms", &open_relay, "{:.0f}", false}};
  for (const auto& line : lines) {
    std::printf("  %s\n",
                bench::RoundsLine(line.what, *line.figures, "libwebrtc pair", line.format, line.rate).c_str());
  }
  using bench::Median;
  const std::string kRoundsOwn = "median of the rounds' own";
  bench::TableRow("data channel, 64 MiB one way, ours to libwebrtc",
                  fmt::format("{:.1f} MiB/s", Median(one_way.ours)),
                  fmt::format("libwebrtc pair {:.1f} MiB/s", Median(one_way.peer)),
                  {bench::Ratio{Median(one_way.CostRatios(true)), "libwebrtc pair MiB/s", "ours MiB/s", kRoundsOwn}});
  bench::TableRow("data channel, 64 MiB each way at once", fmt::format("{:.1f} MiB/s", Median(both_ways.ours)),
                  fmt::format("libwebrtc pair {:.1f} MiB/s", Median(both_ways.peer)),
                  {bench::Ratio{Median(both_ways.CostRatios(true)), "libwebrtc pair MiB/s", "ours MiB/s", kRoundsOwn}});
  bench::TableRow("sender CPU per MiB, one way", fmt::format("{:.1f} ms", Median(sender_cpu.ours)),
                  fmt::format("libwebrtc sender {:.1f} ms", Median(sender_cpu.peer)),
                  {bench::Ratio{Median(sender_cpu.CostRatios(false)), "our sender CPU per MiB", "libwebrtc sender CPU per MiB",
                                kRoundsOwn}});
  bench::TableRow("memory per open peer (ours, loopback)", fmt::format("{:.0f} KiB", loopback.peer_memory_kib));
  bench::TableRow("ours to ours over loopback, 64 MiB beside a stalled reader",
                  fmt::format("{:.1f} MiB/s", loopback.beside_stalled_mib_s),
                  fmt::format("alone {:.1f} MiB/s", loopback.alone_mib_s),
                  {bench::Ratio{loopback.alone_mib_s / loopback.beside_stalled_mib_s, "MiB/s alone",
                                "MiB/s beside a stalled reader", "one run each"}});
  bench::TableRow("offer to open channel, host path", fmt::format("{:.0f} ms", Median(open_host.ours)),
                  fmt::format("libwebrtc pair {:.0f} ms", Median(open_host.peer)),
                  {bench::Ratio{Median(open_host.CostRatios(false)), "our time", "libwebrtc pair's time", kRoundsOwn}});
  bench::TableRow("offer to open channel, relay path (offerer relay-only)",
                  fmt::format("{:.0f} ms", Median(open_relay.ours)),
                  fmt::format("libwebrtc pair {:.0f} ms", Median(open_relay.peer)),
                  {bench::Ratio{Median(open_relay.CostRatios(false)), "our time", "libwebrtc pair's time", kRoundsOwn}});
  return 0;
}
