// Data channels, ours against libwebrtc in the same run: our peer connection
// in network namespace "a" against a libwebrtc peer (@roamhq/wrtc under Node)
// in "b", next to two libwebrtc peers on the same two namespaces. Throughput
// one way and both ways (64 MiB per direction in 16 KiB binary messages,
// counted by the receiving side), and the time from offer to an open channel
// on the host path. Needs root (namespaces), node and npm; says so and
// measures nothing without them.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "bench/bench_table.h"
#include "core/webrtc/peer_connection.h"
#include "core/webrtc/testing/node_peer.h"
#include "tests/netns/netns.h"

namespace {

using namespace brindlex;
using namespace brindlex::webrtc;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;
using Json = nlohmann::json;

constexpr size_t kMessageBytes = 16384;
constexpr size_t kDirectionBytes = 64 * 1024 * 1024;
constexpr double kMiB = 1024.0 * 1024.0;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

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

// The bytes in node's latest "received" report, and how many reports it made.
std::pair<size_t, size_t> LatestReport(webrtc::testing::NodePeer& node) {
  size_t bytes = 0, reports = 0;
  for (const auto& line : node.lines.Values()) {
    auto j = Json::parse(line, nullptr, false);
    if (!j.is_object() || j.value("event", "") != "received") continue;
    bytes = j.value("bytes", size_t{0});
    ++reports;
  }
  return {bytes, reports};
}

// Asks node for its received byte count until it reaches bytes; false once
// the count has not grown for 30 s.
bool WaitReceived(webrtc::testing::NodePeer& node, size_t bytes) {
  size_t last = 0;
  auto progress = Clock::now();
  for (;;) {
    const size_t reports = LatestReport(node).second;
    node.Send({{"cmd", "report"}});
    for (int i = 0; i < 5000 && LatestReport(node).second <= reports; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const size_t got = LatestReport(node).first;
    if (got >= bytes) return true;
    if (got != last) {
      last = got;
      progress = Clock::now();
    } else if (SecondsSince(progress) > 30) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

struct Figures {
  double one_way_mib_s = 0;
  double both_ways_mib_s = 0;
  double offer_to_open_ms = 0;
  std::string error;
};

// Our connection in "a" offering to a node answerer in "b".
Figures MeasureOurs(brindlex::testing::netns::Topology& topology, const std::filesystem::path& wrtc) {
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
  (void)topology.RunIn("a", [&] { pc = PeerConnection::Create({}, settings).value(); });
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
  node.Send({{"cmd", "count"}});
  auto t0 = Clock::now();
  if (!send_all() || !WaitReceived(node, kDirectionBytes)) {
    f.error = "one-way transfer stalled";
    pc->Close();
    return f;
  }
  f.one_way_mib_s = kDirectionBytes / kMiB / SecondsSince(t0);

  node.Send({{"cmd", "reset"}});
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

// Two node peers: the offerer in "a", the answerer in "b".
Figures MeasurePair(brindlex::testing::netns::Topology& topology, const std::filesystem::path& wrtc) {
  Figures f;
  webrtc::testing::NodePeer a, b;
  if (!a.Start(wrtc, BRINDLEX_WRTC_PEER, {"ip", "netns", "exec", topology.Namespace("a")}) ||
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

  b.Send({{"cmd", "count"}});
  auto t0 = Clock::now();
  a.Send({{"cmd", "send"}, {"bytes", kDirectionBytes}, {"size", kMessageBytes}});
  if (!WaitReceived(b, kDirectionBytes)) {
    f.error = "one-way transfer stalled";
    return f;
  }
  f.one_way_mib_s = kDirectionBytes / kMiB / SecondsSince(t0);

  a.Send({{"cmd", "count"}});
  b.Send({{"cmd", "reset"}});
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

}  // namespace

int main() {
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
  const Figures ours = MeasureOurs(**topology, wrtc);
  const Figures pair = MeasurePair(**topology, wrtc);
  for (const auto* f : {&ours, &pair}) {
    if (!f->error.empty()) {
      std::printf("webrtc bench: %s: %s\n", f == &ours ? "ours to libwebrtc" : "libwebrtc pair", f->error.c_str());
      return 1;
    }
  }
  std::printf("ours to libwebrtc: %.1f MiB/s one way, %.1f MiB/s both ways, %.0f ms offer to open\n",
              ours.one_way_mib_s, ours.both_ways_mib_s, ours.offer_to_open_ms);
  std::printf("libwebrtc pair:    %.1f MiB/s one way, %.1f MiB/s both ways, %.0f ms offer to open\n",
              pair.one_way_mib_s, pair.both_ways_mib_s, pair.offer_to_open_ms);
  bench::TableRow("data channel, 64 MiB one way, ours to libwebrtc", fmt::format("{:.1f} MiB/s", ours.one_way_mib_s),
                  fmt::format("libwebrtc pair {:.1f} MiB/s", pair.one_way_mib_s),
                  fmt::format("{:.2f}x", pair.one_way_mib_s / ours.one_way_mib_s));
  bench::TableRow("data channel, 64 MiB each way at once", fmt::format("{:.1f} MiB/s", ours.both_ways_mib_s),
                  fmt::format("libwebrtc pair {:.1f} MiB/s", pair.both_ways_mib_s),
                  fmt::format("{:.2f}x", pair.both_ways_mib_s / ours.both_ways_mib_s));
  bench::TableRow("offer to open channel, host path", fmt::format("{:.0f} ms", ours.offer_to_open_ms),
                  fmt::format("libwebrtc pair {:.0f} ms", pair.offer_to_open_ms),
                  fmt::format("{:.2f}x", ours.offer_to_open_ms / pair.offer_to_open_ms));
  bench::TableRow("offer to open channel, relay path", "not measured: this benchmark starts no TURN server",
                  "-", "-");
  return 0;
}
