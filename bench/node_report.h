// Counting what a Node peer received: the peer prints a "received" line with
// its byte total whenever it is sent {"cmd":"report"}.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>
#include <utility>

#include "core/webrtc/testing/node_peer.h"

namespace brindlex::bench {

// The bytes in node's latest "received" report, and how many reports it made.
inline std::pair<size_t, size_t> LatestReport(webrtc::testing::NodePeer& node) {
  size_t bytes = 0, reports = 0;
  for (const auto& line : node.lines.Values()) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || j.value("event", "") != "received") continue;
    bytes = j.value("bytes", size_t{0});
    ++reports;
  }
  return {bytes, reports};
}

// Sends command (e.g. {"cmd":"count"} or {"cmd":"reset"}) and waits until
// node has handled it: node handles its input one line after another, so the
// answer to a "report" sent after it proves it done. Node reads its input
// apart from the data channel and may be held up there while frames
// already arrive: data sent before this
// returns may be echoed instead of counted, or counted and then reset, and
// the count never reaches the total. False when no answer came within 30 s.
inline bool Handled(webrtc::testing::NodePeer& node, const nlohmann::json& command) {
  const size_t reports = LatestReport(node).second;
  if (!node.Send(command) || !node.Send({{"cmd", "report"}})) return false;
  return webrtc::testing::PollUntil([&] { return LatestReport(node).second > reports; }, std::chrono::seconds(30));
}

// Asks node for its received byte count until it reaches bytes; false once
// the count has not grown for 30 s.
inline bool WaitReceived(webrtc::testing::NodePeer& node, size_t bytes) {
  using Clock = std::chrono::steady_clock;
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
    } else if (Clock::now() - progress > std::chrono::seconds(30)) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace brindlex::bench
