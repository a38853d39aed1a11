// The page's side of native peers for tests and benchmarks: commands through
// DesktopCall, one poller thread per peer, and a libwebrtc answerer
// (@roamhq/wrtc under Node) per peer in network namespace "b" while the
// calling process works in namespace "a". Header-only.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/bridge/desktop_bridge.h"
#include "core/bridge/host_state.h"
#include "core/webrtc/testing/node_peer.h"
#include "core/webrtc/testing/waiter.h"
#include "tests/netns/netns.h"

namespace brindlex::peer_testing {

using Json = nlohmann::json;
using webrtc::testing::NodePeer;
using webrtc::testing::Waiter;

inline Json Call(const Json& command) {
  char* raw = DesktopCall(command.dump().c_str());
  Json reply = Json::parse(raw, nullptr, false);
  DesktopFree(raw);
  return reply;
}

// A command of the page's document 1.
inline Json Op(const std::string& operation, Json fields = Json::object()) {
  fields["operation"] = operation;
  fields["document_epoch"] = 1;
  return Call(fields);
}

inline std::string Summary(const Json& reply) { return reply.value("error_summary", ""); }

// The core of this process, initialised with a configuration in a scratch
// HOME and at document 1, its threads and sockets in namespace "a" of a new
// topology (the calling thread moves there, and every thread it starts
// later is born there).
class PeerHost {
 public:
  // An empty text when it is ready, else why the caller should skip; with
  // node false no Node answerer is needed; with logging the core writes its
  // logs (under home()).
  std::string Start(bool node = true, bool logging = false) {
    if (!testing::netns::Available()) return "network namespaces need root";
    if (node) {
      wrtc_ = webrtc::testing::WrtcFolder();
      if (wrtc_.empty()) return "node, npm or the registry is unavailable";
    }
    auto topology = testing::netns::Topology::Create();
    if (!topology) return "namespaces: " + topology.error().text();
    topology_ = std::move(*topology);
    root_ns_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int ns = ::open(("/run/netns/" + topology_->Namespace("a")).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return "cannot enter namespace a";
    ::close(ns);

    char dir_template[] = "/tmp/peer-bridge-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) return "mkdtemp failed";
    home_ = dir_template;
    ::setenv("HOME", home_.c_str(), 1);
    const std::string config = home_ + "/desktop.toml";
    std::ofstream(config) << "[cloud]\nbase_url = \"https://cloud.example.test\"\n";
    Json init = Call({{"operation", "initialize"}, {"config_path", config}});
    if (init.contains("error_code")) return "initialize: " + init.dump();
    if (logging) {
      Json started = Call({{"operation", "start_logging"}});
      if (started.contains("error_code")) return "start_logging: " + started.dump();
    }
    Json begin = Call({{"operation", "begin_document"}, {"document_epoch", 1}});
    if (begin.contains("error_code")) return "begin_document: " + begin.dump();
    return {};
  }

  // Shuts the core down and puts its host back as the process started it, so
  // the next case of the same process can initialise it again.
  ~PeerHost() {
    if (!home_.empty()) {
      Call({{"operation", "shutdown"}, {"shutdown_budget_ms", 3000}});
      (void)bridge::ResetHostForTesting();
      std::system(("rm -rf '" + home_ + "'").c_str());
    }
    if (root_ns_ >= 0) {
      (void)::setns(root_ns_, CLONE_NEWNET);
      ::close(root_ns_);
    }
  }

  const std::filesystem::path& wrtc() const { return wrtc_; }
  // The scratch HOME; the core's logs are under .brindlex/logs there.
  const std::string& home() const { return home_; }
  testing::netns::Topology& topology() { return *topology_; }

 private:
  std::filesystem::path wrtc_;
  std::unique_ptr<testing::netns::Topology> topology_;
  int root_ns_ = -1;
  std::string home_;
};

// One peer as the page drives it.
class PeerSession {
 public:
  explicit PeerSession(PeerHost& host) : host_(host) {}
  ~PeerSession() { Stop(); }

  // Starts the answerer; false when node did not start.
  bool StartNode() {
    return node_.Start(host_.wrtc(), BRINDLEX_WRTC_PEER,
                       {"ip", "netns", "exec", host_.topology().Namespace("b")});
  }

  // "p2p_create" with config; the reply.
  Json Create(Json config = Json::object()) {
    Json reply = Op("p2p_create", {{"peer_config", std::move(config)}});
    if (!reply.contains("error_code")) id = reply.value("result", "");
    return reply;
  }

  Json Do(const std::string& operation, Json fields = Json::object()) {
    fields["peer_id"] = id;
    return Op(operation, std::move(fields));
  }

  // The channel, our offer applied locally, the answer applied remotely and
  // candidates trickled both ways; polling runs from here on. answer_edit
  // may change the answer's SDP before it is applied. The reply of
  // "p2p_remote".
  Json Connect(const std::function<void(std::string&)>& answer_edit = nullptr) {
    StartPoller();
    if (Json r = Do("p2p_channel", {{"label", "brindlex"}}); r.contains("error_code")) return r;
    Json offer = Do("p2p_offer");
    if (offer.contains("error_code")) return offer;
    if (Json r = Do("p2p_local", {{"description", offer["result"]}}); r.contains("error_code")) return r;
    offer_sdp = offer["result"]["sdp"];
    node_.Send({{"type", "offer"}, {"sdp", offer["result"]["sdp"]}});
    StartForwarding();
    std::optional<Json> answer = node_.WaitFor("type", "answer");
    if (!answer) return {{"error_summary", "no answer from node"}};
    std::string sdp = (*answer)["sdp"];
    if (answer_edit) answer_edit(sdp);
    answer_sdp = sdp;
    Json remote = Do("p2p_remote", {{"description", {{"type", "answer"}, {"sdp", sdp}}}});
    StartPump();
    return remote;
  }

  // Whether an event of this kind was polled within timeout.
  bool WaitForKind(const std::string& kind, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    return events.WaitFor([&](const Json& e) { return e.value("kind", "") == kind; }, timeout);
  }
  // Whether at least count "message" events were polled within timeout.
  bool WaitForMessages(size_t count, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    return webrtc::testing::PollUntil([&] { return Messages().size() >= count; }, timeout);
  }
  std::vector<Json> Messages() {
    std::vector<Json> out;
    for (const Json& e : events.Values()) {
      if (e.value("kind", "") == "message") out.push_back(e);
    }
    return out;
  }

  // The candidate lines the peer trickled so far.
  std::vector<std::string> LocalCandidates() {
    std::lock_guard lock(mu_);
    return gathered_;
  }

  // The poller stops calling "p2p_poll" once its current poll returns.
  void Pause() { paused_ = true; }
  void Resume() { paused_ = false; }
  bool Polling() const { return in_poll_; }

  void Stop() {
    stop_ = true;
    if (!id.empty() && !closed_) (void)Do("p2p_close");
    if (poller_.joinable()) poller_.join();
    if (pump_.joinable()) pump_.join();
  }
  Json Close() {
    closed_ = true;
    return Do("p2p_close");
  }

  std::string id;
  std::string offer_sdp, answer_sdp;  // as Connect applied them
  Waiter<Json> events;  // every polled event but candidates (messages only when record is set), in order
  std::atomic<bool> record{true};
  std::atomic<uint64_t> message_count{0};
  std::atomic<uint64_t> message_bytes{0};
  std::atomic<uint64_t> buffer_events{0};
  Waiter<std::string> poll_failures;
  NodePeer& node() { return node_; }

 private:
  static size_t DecodedSize(const std::string& base64) {
    size_t n = base64.size() / 4 * 3;
    if (base64.ends_with("==")) return n - 2;
    if (base64.ends_with("=")) return n - 1;
    return n;
  }
  void StartPoller() {
    poller_ = std::thread([this] {
      // The fixture's threads are named, so that counts of the core's
      // threads can leave them out.
      pthread_setname_np(pthread_self(), "test.poller");
      // Ends with the peer's "closed" event, which p2p_close always brings.
      for (;;) {
        // A poll counts as under way until its event is recorded: a test
        // that sees it ended reads the events it brought.
        in_poll_ = false;
        while (paused_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        in_poll_ = true;
        Json reply = Do("p2p_poll");
        if (reply.contains("error_code")) {
          poll_failures.Add(Summary(reply));
          if (stop_) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        Json event = reply["result"];
        if (event.value("kind", "") == "candidate") {
          std::lock_guard lock(mu_);
          gathered_.push_back(event["candidate"].value("candidate", ""));
          outgoing_.push_back(event["candidate"]);
          if (forwarding_) Forward();
          continue;
        }
        const std::string kind = event.value("kind", "");
        if (kind == "message") {
          message_count += 1;
          message_bytes += event.contains("text") ? event["text"].get_ref<const std::string&>().size()
                                                  : DecodedSize(event.value("data", ""));
        } else if (kind == "buffer") {
          buffer_events += 1;
        }
        if (record || kind != "message") events.Add(event);
        if (kind == "closed") return;
      }
    });
  }
  void StartForwarding() {
    std::lock_guard lock(mu_);
    forwarding_ = true;
    Forward();
  }
  void Forward() {  // under mu_
    for (const Json& c : outgoing_) {
      node_.Send({{"type", "candidate"}, {"candidate", c["candidate"]}, {"sdpMid", c["sdpMid"]},
                  {"sdpMLineIndex", c["sdpMLineIndex"]}});
    }
    outgoing_.clear();
  }
  void StartPump() {
    pump_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "test.pump");
      size_t next = 0;
      while (!stop_) {
        auto lines = node_.lines.WaitForCount(next + 1, std::chrono::milliseconds(100));
        for (; next < lines.size(); ++next) {
          Json j = Json::parse(lines[next], nullptr, false);
          if (!j.is_object() || j.value("type", "") != "candidate" || j.value("candidate", "").empty()) continue;
          Json r = Do("p2p_candidate", {{"candidate", {{"candidate", j["candidate"]},
                                                       {"sdpMid", j.value("sdpMid", "0")},
                                                       {"sdpMLineIndex", j.value("sdpMLineIndex", 0)}}}});
          if (r.contains("error_code")) poll_failures.Add("candidate: " + Summary(r));
        }
      }
    });
  }

  PeerHost& host_;
  NodePeer node_;
  std::thread poller_;
  std::thread pump_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> in_poll_{false};
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::vector<Json> outgoing_;  // guarded by mu_
  std::vector<std::string> gathered_;  // guarded by mu_
  bool forwarding_ = false;     // guarded by mu_
};

}  // namespace brindlex::peer_testing
