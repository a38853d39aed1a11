// Native peers as the page uses them: binary frames sent with "p2p_send" and
// received with "p2p_poll" through DesktopCall (base64 in JSON both ways),
// next to the data channel of the WebRTC stack alone under the same send
// budget (262,144 bytes buffered at most, woken at 131,072). Both run in
// network namespace "a" against a libwebrtc answerer (@roamhq/wrtc under
// Node) in "b", which counts what it receives and sends on request. The two
// take turns in rounds (bench/rounds.h). Needs root (namespaces), node and
// npm; says so and measures nothing without them.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "bench/bench_table.h"
#include "bench/node_report.h"
#include "bench/rounds.h"
#include "core/base/encoding.h"
#include "core/webrtc/peer_connection.h"
#include "tests/peer/peer_session.h"

namespace {

using namespace brindlex;
using bench::LatestReport;
using bench::WaitReceived;
using namespace brindlex::peer_testing;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr size_t kBudget = 262144;
constexpr size_t kLowThreshold = 131072;
constexpr double kMB = 1e6;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Seconds for one transfer each way; negative when it stalled.
struct Transfer {
  double out_seconds = -1;
  double in_seconds = -1;
  std::string error;
};

// The page's path: p2p_send until the budget is refused, then the next
// "buffer" event; inbound frames counted by the poller.
Transfer MeasureBridge(PeerHost& host, size_t size, size_t total) {
  Transfer t;
  PeerSession s(host);
  if (!s.StartNode() || s.Create().contains("error_code") || s.Connect().contains("error_code") ||
      !s.WaitForKind("open", seconds(60))) {
    t.error = "the peer did not connect";
    return t;
  }
  s.node().WaitFor("event", "open", seconds(60));
  s.record = false;
  if (!bench::Handled(s.node(), {{"cmd", "count"}})) {
    t.error = "the peer did not start counting";
    return t;
  }
  const Json frame = {{"data", encoding::Base64Encode(std::string(size, '\x5a'))}, {"binary", true}};
  auto t0 = Clock::now();
  for (size_t sent = 0; sent < total;) {
    const uint64_t buffers = s.buffer_events.load();
    Json reply = s.Do("p2p_send", frame);
    if (!reply.contains("error_code")) {
      sent += size;
      continue;
    }
    if (Summary(reply) != "Desktop native operation: native data channel buffer budget exhausted" ||
        !webrtc::testing::PollUntil([&] { return s.buffer_events.load() > buffers; }, seconds(30))) {
      t.error = "send failed: " + Summary(reply);
      return t;
    }
  }
  if (!WaitReceived(s.node(), total)) {
    t.error = "outbound transfer stalled";
    return t;
  }
  t.out_seconds = SecondsSince(t0);

  t0 = Clock::now();
  s.node().Send({{"cmd", "send"}, {"bytes", total}, {"size", size}});
  if (!webrtc::testing::PollUntil([&] { return s.message_bytes.load() >= total; }, seconds(120))) {
    t.error = "inbound transfer stalled";
    return t;
  }
  t.in_seconds = SecondsSince(t0);
  return t;
}

// The stack's own channel under the same budget, in the same namespace.
Transfer MeasureStack(PeerHost& host, size_t size, size_t total) {
  Transfer t;
  NodePeer node;
  if (!node.Start(host.wrtc(), BRINDLEX_WRTC_PEER, {"ip", "netns", "exec", host.topology().Namespace("b")})) {
    t.error = "node peer did not start";
    return t;
  }
  Result<std::shared_ptr<webrtc::PeerConnection>> made = webrtc::PeerConnection::Create({});
  if (!made) {
    t.error = made.error().text();
    return t;
  }
  std::shared_ptr<webrtc::PeerConnection> pc = *made;
  std::mutex mu;
  std::condition_variable cv;
  bool opened = false, forwarding = false;
  std::vector<webrtc::IceCandidateInit> held;
  auto forward = [&](const webrtc::IceCandidateInit& c) {
    node.Send({{"type", "candidate"}, {"candidate", c.candidate}, {"sdpMid", c.sdp_mid.value_or("0")},
               {"sdpMLineIndex", c.sdp_mline_index.value_or(0)}});
  };
  pc->OnIceCandidate([&](const std::optional<webrtc::IceCandidateInit>& c) {
    std::lock_guard lock(mu);
    if (!c) return;
    if (forwarding) {
      forward(*c);
    } else {
      held.push_back(*c);
    }
  });
  std::atomic<size_t> received{0};
  auto channel = pc->CreateDataChannel("brindlex").value();
  channel->OnOpen([&] {
    std::lock_guard lock(mu);
    opened = true;
    cv.notify_all();
  });
  channel->OnMessage([&](bool, std::span<const uint8_t> d) { received += d.size(); });
  channel->SetBufferedAmountLowThreshold(kLowThreshold);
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
  if (!answer || pc->SetRemoteDescription({webrtc::SdpType::kAnswer, answer->at("sdp").get<std::string>()})) {
    t.error = "no answer";
    pc->Close();
    return t;
  }
  std::atomic<bool> stop{false};
  std::thread pump([&] {
    size_t next = 0;
    while (!stop) {
      auto lines = node.lines.WaitForCount(next + 1, std::chrono::milliseconds(100));
      for (; next < lines.size(); ++next) {
        auto j = Json::parse(lines[next], nullptr, false);
        if (j.is_object() && j.value("type", "") == "candidate" && !j.value("candidate", "").empty()) {
          (void)pc->AddIceCandidate({j.value("candidate", ""), j.value("sdpMid", "0"), 0, std::nullopt});
        }
      }
    }
  });
  const auto finish = [&](std::string error) {
    t.error = std::move(error);
    stop = true;
    pump.join();
    pc->Close();
    return t;
  };
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, seconds(60), [&] { return opened; })) return finish("the channel did not open");
  }
  node.WaitFor("event", "open", seconds(60));
  if (!bench::Handled(node, {{"cmd", "count"}})) return finish("the peer did not start counting");
  const std::vector<uint8_t> payload(size, 0x5a);
  auto t0 = Clock::now();
  for (size_t sent = 0; sent < total; sent += size) {
    // The low-threshold event wakes the sender; the short wait covers a
    // drain that never crossed the threshold.
    const auto deadline = Clock::now() + seconds(30);
    std::unique_lock lock(mu);
    while (channel->BufferedAmount() + size > kBudget) {
      if (Clock::now() > deadline) return finish("send stalled");
      cv.wait_for(lock, std::chrono::milliseconds(1));
    }
    lock.unlock();
    if (Error err = channel->SendBinary(payload)) return finish(err.text());
  }
  if (!WaitReceived(node, total)) return finish("outbound transfer stalled");
  t.out_seconds = SecondsSince(t0);
  t0 = Clock::now();
  node.Send({{"cmd", "send"}, {"bytes", total}, {"size", size}});
  if (!webrtc::testing::PollUntil([&] { return received.load() >= total; }, seconds(120))) {
    return finish("inbound transfer stalled");
  }
  t.in_seconds = SecondsSince(t0);
  return finish("");
}

// One direction's rows: the medians of the rounds and the median of the
// rounds' own ratios of the bridge's time to the stack's.
void Rows(const char* direction, size_t size, size_t total, const bench::RoundFigures& seconds) {
  const double messages = static_cast<double>(total / size);
  const double bridge_seconds = bench::Median(seconds.ours);
  const double stack_seconds = bench::Median(seconds.peer);
  const double ratio = bench::Median(seconds.CostRatios(false));
  const std::string what = fmt::format("peer {} {} KiB frames", direction, size / 1024);
  const bench::Ratio time_ratio{ratio, "time through DesktopCall", "time of the stack alone", "median of the rounds' own"};
  std::printf("%-36s bridge %9.0f msg/s %7.1f MB/s   stack alone %9.0f msg/s %7.1f MB/s\n", what.c_str(),
              messages / bridge_seconds, total / kMB / bridge_seconds, messages / stack_seconds,
              total / kMB / stack_seconds);
  std::printf("  %s\n", bench::RoundsLine("seconds", seconds, "stack alone", "{:.3f}", false).c_str());
  bench::TableRow(what + ", messages/s", fmt::format("{:.0f}", messages / bridge_seconds),
                  fmt::format("stack alone {:.0f}", messages / stack_seconds), {time_ratio});
  bench::TableRow(what + ", MB/s", fmt::format("{:.1f}", total / kMB / bridge_seconds),
                  fmt::format("stack alone {:.1f}", total / kMB / stack_seconds), {time_ratio});
}

}  // namespace

// --rounds=N sets the number of rounds (5 by default).
int main(int argc, char** argv) {
  const int rounds = bench::RoundsArgument(argc, argv, 5);
  PeerHost host;
  if (const std::string skip = host.Start(); !skip.empty()) {
    std::printf("peer_bench: not measured: %s\n", skip.c_str());
    return 0;
  }
  const struct {
    size_t size;
    size_t total;
  } runs[] = {{1024, 8u << 20}, {16384, 32u << 20}};
  std::printf("%d rounds, the bridge and the stack alone taking turns; medians (every round)\n", rounds);
  for (const auto& run : runs) {
    bench::RoundFigures out, in;
    std::string error;
    for (int round = 0; round < rounds && error.empty(); ++round) {
      // The bridge and the stack take turns, the first changing each round.
      Transfer bridge, stack;
      for (int turn = 0; turn < 2; ++turn) {
        if ((turn == 0) == (round % 2 == 0)) {
          bridge = MeasureBridge(host, run.size, run.total);
        } else {
          stack = MeasureStack(host, run.size, run.total);
        }
      }
      if (!bridge.error.empty()) error = fmt::format("round {}: bridge: {}", round + 1, bridge.error);
      if (!stack.error.empty()) error = fmt::format("round {}: stack alone: {}", round + 1, stack.error);
      out.Add(bridge.out_seconds, stack.out_seconds);
      in.Add(bridge.in_seconds, stack.in_seconds);
    }
    if (!error.empty()) {
      std::printf("peer_bench %zu-byte frames: not measured: %s\n", run.size, error.c_str());
      continue;
    }
    Rows("send", run.size, run.total, out);
    Rows("receive", run.size, run.total, in);
  }
  return 0;
}
