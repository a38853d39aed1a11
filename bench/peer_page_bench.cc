// Native peers as the page drives them, set against a libwebrtc pair on the
// same namespaces in the same run. Ours: "p2p_send" and "p2p_poll" through
// DesktopCall in namespace "a" (one poller thread per peer, as the host
// runs them); theirs: a libwebrtc connection (@roamhq/wrtc under Node) in "a".
// The remote ends are libwebrtc connections in namespace "b"
// (bench/wrtc_hub.js), one Node process for ours and another for theirs, so
// that each fixture's CPU is its own; they count what arrives, echo it, or
// send. Rounds alternate which side goes first (bench/rounds.h). Figures:
// throughput of one channel each way (64 MiB in 16 KiB messages), whole-
// process CPU of the measured side per MiB beside wall time, the fixture's
// own CPU per MiB beside it (with a warning when the fixture is not at least
// twice as cheap as the side it measures) and how busy its busiest thread
// was (near 100%, the fixture sets the pace), the round trip of a 100-byte
// message (median and p99), threads, descriptors and resident memory per
// connected peer with one and with 16 peers, and the throughput of 16
// channels at once. The load average goes with the figures. Needs root
// (namespaces), node and npm; says so and measures nothing without them.
//
// The page side here is lean on purpose: send commands are made once, and a
// poll's reply is searched, not parsed, for a message's size, so that the
// driver costs little beside what it measures. Its poller threads (one per
// peer) are counted apart from the core's threads. The fixtures are lean
// too (see the hub's "lean" command), and nothing polls them during a
// transfer: their one "counted" line wakes the waiter.
#include <dirent.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "bench/bench_table.h"
#include "bench/rounds.h"
#include "core/base/encoding.h"
#include "core/webrtc/testing/thread_names.h"
#include "tests/peer/peer_session.h"

namespace {

using namespace brindlex;
using namespace brindlex::peer_testing;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr size_t kFrame = 16384;
constexpr size_t kTotal = 64u << 20;
constexpr size_t kPingBytes = 100;
constexpr int kPings = 300;
constexpr int kMany = 16;
constexpr double kMiB = 1024.0 * 1024.0;
// How much cheaper than the measured side a fixture must be for the ratios
// to be evidence.
constexpr double kFixtureMargin = 2.0;
const std::string kRoundsOwn = "median of the rounds' own";

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// User and system CPU seconds in a /proc stat line (fields 14 and 15).
double StatCpu(const std::string& path) {
  std::ifstream in(path);
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // Fields after the command's closing parenthesis: state is field 3.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// What /proc says about a process: CPU seconds (user and system, every
// thread, ended ones included), the CPU of its first thread alone (Node's
// event loop, where the hub's JavaScript runs), threads, open descriptors
// and resident kilobytes.
struct Usage {
  double cpu = 0;
  double main_cpu = 0;
  long threads = 0;
  long fds = 0;
  long rss_kb = 0;
};

Usage UsageOf(pid_t pid) {
  Usage u;
  const std::string dir = "/proc/" + std::to_string(pid);
  u.cpu = StatCpu(dir + "/stat");
  u.main_cpu = StatCpu(dir + "/task/" + std::to_string(pid) + "/stat");
  {
    std::ifstream in(dir + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("Threads:")) u.threads = std::stol(line.substr(8));
      if (line.starts_with("VmRSS:")) u.rss_kb = std::stol(line.substr(6));
    }
  }
  if (DIR* d = opendir((dir + "/fd").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++u.fds;
    }
    closedir(d);
  }
  return u;
}

// CPU seconds of each thread of a process, by thread id.
std::map<std::string, double> ThreadCpu(pid_t pid) {
  std::map<std::string, double> cpu;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(tasks.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') cpu[e->d_name] = StatCpu(tasks + "/" + e->d_name + "/stat");
    }
    closedir(d);
  }
  return cpu;
}

// The largest share of the wall time one thread was busy between two reads.
double BusiestShare(const std::map<std::string, double>& before, const std::map<std::string, double>& after,
                    double seconds) {
  double busiest = 0;
  for (const auto& [tid, cpu] : after) {
    auto it = before.find(tid);
    busiest = std::max(busiest, cpu - (it == before.end() ? 0 : it->second));
  }
  return seconds > 0 ? busiest / seconds : 0;
}

std::string LoadAverage() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) != 3) return "unknown";
  return fmt::format("{:.2f} {:.2f} {:.2f}", load[0], load[1], load[2]);
}

std::string Raw(const std::string& command) {
  char* raw = DesktopCall(command.c_str());
  std::string reply(raw);
  DesktopFree(raw);
  return reply;
}

// A Node process with many libwebrtc connections: the measured libwebrtc
// side, or a lean fixture.
class Hub {
 public:
  bool Start(PeerHost& host, const std::string& ns, bool lean) {
    if (!node_.Start(host.wrtc(), BRINDLEX_WRTC_HUB, {"ip", "netns", "exec", host.topology().Namespace(ns)})) {
      return false;
    }
    auto ready = node_.WaitFor("event", "ready", seconds(60));
    if (!ready) return false;
    pid_ = ready->value("pid", 0);
    if (lean) node_.Send({{"cmd", "lean"}});
    return pid_ > 0;
  }
  void Send(const Json& message) { node_.Send(message); }
  // The first line from connection id with key equal to value, after skip
  // lines; waits on the arrival of lines, never polls.
  std::optional<Json> WaitFor(const std::string& id, const std::string& key, const std::string& value,
                              std::chrono::milliseconds timeout = seconds(60), size_t skip = 0) {
    std::optional<Json> found;
    size_t next = skip;
    const auto deadline = Clock::now() + timeout;
    while (!found && Clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      const std::vector<std::string> lines = node_.lines.WaitForCount(next + 1, left);
      for (; next < lines.size() && !found; ++next) {
        if (lines[next].find(value) == std::string::npos) continue;
        Json j = Json::parse(lines[next], nullptr, false);
        if (j.is_object() && j.value("id", "") == id && j.value(key, "") == value) found = j;
      }
    }
    return found;
  }
  size_t LineCount() { return node_.lines.Values().size(); }
  // Starts counting from zero; once the hub confirmed it, runs start and
  // the clock, and waits until bytes arrived. The transfer's figures, with
  // negative seconds when it did not finish within the timeout.
  template <typename Figures>
  Figures CountUntil(size_t bytes, const std::function<Figures(const std::function<bool()>&)>& measure,
                     const std::function<void()>& start, std::chrono::seconds timeout = seconds(180)) {
    const size_t skip = LineCount();
    node_.Send({{"cmd", "count"}, {"bytes", bytes}});
    // The count is on before anything is sent: the answer to a report
    // proves the hub handled the command.
    node_.Send({{"cmd", "report"}});
    if (!WaitFor("", "event", "received", seconds(30), skip)) return Figures{};
    const size_t after = LineCount();
    return measure([&] {
      start();
      auto counted = WaitFor("", "event", "counted", timeout, after);
      return counted && counted->value("bytes", size_t{0}) >= bytes;
    });
  }
  void Echo() { node_.Send({{"cmd", "echo"}}); }
  pid_t pid() const { return pid_; }
  webrtc::testing::NodePeer& node() { return node_; }

 private:
  webrtc::testing::NodePeer node_;
  pid_t pid_ = 0;
};

// Forwards a hub's candidates for connection ids to a handler, on a thread.
class CandidatePump {
 public:
  CandidatePump(Hub& hub, std::function<void(const std::string& id, const Json& candidate)> to)
      : hub_(hub), to_(std::move(to)) {
    thread_ = std::thread([this] {
      size_t next = 0;
      while (!stop_) {
        auto lines = hub_.node().lines.WaitForCount(next + 1, std::chrono::milliseconds(100));
        for (; next < lines.size(); ++next) {
          if (lines[next].find("\"candidate\"") == std::string::npos) continue;
          Json j = Json::parse(lines[next], nullptr, false);
          if (!j.is_object() || j.value("type", "") != "candidate" || j.value("candidate", "").empty()) continue;
          to_(j.value("id", ""), j);
        }
      }
    });
  }
  ~CandidatePump() {
    stop_ = true;
    thread_.join();
  }

 private:
  Hub& hub_;
  std::function<void(const std::string&, const Json&)> to_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void ForwardCandidate(Hub& to, const std::string& id, const Json& c) {
  to.Send({{"type", "candidate"}, {"id", id}, {"candidate", c["candidate"]}, {"sdpMid", c["sdpMid"]},
           {"sdpMLineIndex", c["sdpMLineIndex"]}});
}

// One native peer as a lean page drives it.
class PagePeer {
 public:
  PagePeer(Hub& remote, std::string name) : remote_(remote), name_(std::move(name)) {}
  ~PagePeer() { Close(); }

  bool Connect() {
    Json created = Op("p2p_create", {{"peer_config", Json::object()}});
    if (created.contains("error_code")) return Failed("p2p_create", created.dump());
    id_ = created.value("result", "");
    send_prefix_ = Json({{"operation", "p2p_send"}, {"document_epoch", 1}, {"peer_id", id_}}).dump();
    send_prefix_.pop_back();  // the closing brace; the frame's members follow
    poller_ = std::thread([this] { PollLoop(); });
    if (Json r = Do("p2p_channel", {{"label", "brindlex"}}); r.contains("error_code")) {
      return Failed("p2p_channel", r.dump());
    }
    Json offer = Do("p2p_offer");
    if (offer.contains("error_code")) return Failed("p2p_offer", offer.dump());
    if (Json r = Do("p2p_local", {{"description", offer["result"]}}); r.contains("error_code")) {
      return Failed("p2p_local", r.dump());
    }
    remote_.Send({{"type", "offer"}, {"id", name_}, {"sdp", offer["result"]["sdp"]}});
    {
      std::lock_guard lock(mu_);
      forwarding_ = true;
      for (const Json& c : held_) ForwardCandidate(remote_, name_, c);
      held_.clear();
    }
    auto answer = remote_.WaitFor(name_, "type", "answer");
    if (!answer) return Failed("the hub's answer", "none came");
    if (Json r = Do("p2p_remote", {{"description", {{"type", "answer"}, {"sdp", (*answer)["sdp"]}}}});
        r.contains("error_code")) {
      return Failed("p2p_remote", r.dump());
    }
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, seconds(60), [&] { return open_ || !ended_.empty(); })) {
        return Failed("the open event", "none in 60 s");
      }
      if (!open_) return Failed("the open event", ended_);
    }
    if (!remote_.WaitFor(name_, "event", "open")) return Failed("the hub's open event", "none came");
    return true;
  }
  // Why Connect failed, for the "not measured" line.
  std::string Failure() const { return failure_; }
  void Candidate(const Json& j) {
    (void)Do("p2p_candidate", {{"candidate", {{"candidate", j["candidate"]}, {"sdpMid", j.value("sdpMid", "0")},
                                              {"sdpMLineIndex", j.value("sdpMLineIndex", 0)}}}});
  }

  // Sends total bytes in frames of size, waiting on "buffer" events while
  // the send budget is exhausted; false on another refusal.
  bool SendBulk(size_t total, size_t size) {
    const std::string command = FrameCommand(size);
    for (size_t sent = 0; sent < total;) {
      const uint64_t buffers = buffer_events_.load();
      const std::string reply = Raw(command);
      if (reply.find("\"error_code\"") == std::string::npos) {
        sent += size;
        continue;
      }
      if (reply.find("buffer budget exhausted") == std::string::npos) return false;
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, seconds(30), [&] { return buffer_events_.load() > buffers; })) return false;
    }
    return true;
  }
  // Round trips of size-byte frames through the hub's echo, in microseconds.
  std::vector<double> Ping(int count, size_t size) {
    const std::string command = FrameCommand(size);
    std::vector<double> us;
    for (int i = 0; i < count; ++i) {
      const uint64_t before = messages_.load();
      wake_at_message_ = before + 1;
      const auto t0 = Clock::now();
      if (std::string reply = Raw(command); reply.find("\"error_code\"") != std::string::npos) {
        ping_failure_ = "the send failed: " + reply;
        break;
      }
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, seconds(10), [&] { return messages_.load() > before; })) {
        ping_failure_ = "no echo within 10 s";
        break;
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    wake_at_message_ = UINT64_MAX;
    return us;
  }
  // Why the last Ping ended early.
  const std::string& PingFailure() const { return ping_failure_; }
  uint64_t ReceivedBytes() const { return received_bytes_.load(); }
  // Waits (woken by the poller, no polling) until bytes in all arrived.
  bool WaitReceived(uint64_t bytes, std::chrono::seconds timeout) {
    wake_at_bytes_ = bytes;
    std::unique_lock lock(mu_);
    const bool received = cv_.wait_for(lock, timeout, [&] { return received_bytes_.load() >= bytes; });
    wake_at_bytes_ = UINT64_MAX;
    return received;
  }

  void Close() {
    if (id_.empty() || closed_) return;
    closed_ = true;
    (void)Do("p2p_close");
    if (poller_.joinable()) poller_.join();
    remote_.Send({{"cmd", "close"}, {"id", name_}});
  }

 private:
  bool Failed(const std::string& step, const std::string& why) {
    failure_ = name_ + ": " + step + ": " + why;
    return false;
  }
  Json Do(const std::string& operation, Json fields = Json::object()) {
    fields["peer_id"] = id_;
    return Op(operation, std::move(fields));
  }
  std::string FrameCommand(size_t size) const {
    return send_prefix_ + ",\"binary\":true,\"data\":\"" + encoding::Base64Encode(std::string(size, '\x5a')) + "\"}";
  }
  void PollLoop() {
    const std::string command =
        Json({{"operation", "p2p_poll"}, {"document_epoch", 1}, {"peer_id", id_}}).dump();
    for (;;) {
      const std::string reply = Raw(command);
      if (reply.find("\"kind\":\"message\"") != std::string::npos) {
        const size_t at = reply.find("\"data\":\"");
        size_t bytes = 0;
        if (at != std::string::npos) {
          const size_t from = at + 8;
          const size_t to = reply.find('"', from);
          bytes = (to - from) / 4 * 3;
          if (to >= 2 && reply[to - 1] == '=') bytes -= reply[to - 2] == '=' ? 2 : 1;
        }
        // A page takes its messages on the thread that polls: the waiter
        // is woken only when what it waits for has come, not per message.
        const uint64_t received = received_bytes_ += bytes;
        const uint64_t messages = messages_ += 1;
        if (received >= wake_at_bytes_.load() || messages >= wake_at_message_.load()) {
          std::lock_guard lock(mu_);
          cv_.notify_all();
        }
        continue;
      }
      if (reply.find("\"error_code\"") != std::string::npos) {
        if (closed_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      const Json event = Json::parse(reply, nullptr, false)["result"];
      const std::string kind = event.value("kind", "");
      std::lock_guard lock(mu_);
      if (kind == "candidate") {
        if (forwarding_) {
          ForwardCandidate(remote_, name_, event["candidate"]);
        } else {
          held_.push_back(event["candidate"]);
        }
      } else if (kind == "buffer") {
        buffer_events_ += 1;
      } else if (kind == "open") {
        open_ = true;
      } else if (kind == "closed") {
        ended_ = event.dump();
        cv_.notify_all();
        return;
      }
      cv_.notify_all();
    }
  }

  Hub& remote_;
  const std::string name_;
  std::string id_;
  std::string send_prefix_;
  std::thread poller_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> buffer_events_{0};
  std::atomic<uint64_t> messages_{0};
  std::string ping_failure_;  // the Ping caller's own
  std::atomic<uint64_t> received_bytes_{0};
  std::atomic<uint64_t> wake_at_message_{UINT64_MAX};  // what the waiter waits for
  std::atomic<uint64_t> wake_at_bytes_{UINT64_MAX};
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;        // guarded by mu_
  std::string ended_;        // guarded by mu_: the "closed" event
  std::string failure_;      // written by Connect
  bool forwarding_ = false;  // guarded by mu_
  std::vector<Json> held_;   // guarded by mu_
};

// A libwebrtc pair: connection name offers from hub a, hub b answers.
bool ConnectPair(Hub& a, Hub& b, const std::string& name) {
  a.Send({{"cmd", "offer"}, {"id", name}});
  auto offer = a.WaitFor(name, "type", "offer");
  if (!offer) return false;
  b.Send({{"type", "offer"}, {"id", name}, {"sdp", (*offer)["sdp"]}});
  auto answer = b.WaitFor(name, "type", "answer");
  if (!answer) return false;
  a.Send({{"type", "answer"}, {"id", name}, {"sdp", (*answer)["sdp"]}});
  return a.WaitFor(name, "event", "open").has_value() && b.WaitFor(name, "event", "open").has_value();
}

// One transfer's figures: wall seconds, the measured side's CPU seconds and
// the fixture's (whole process, and its event loop thread alone); negative
// seconds when it did not finish.
struct Transfer {
  double seconds = -1;
  double measured_cpu = 0;
  double fixture_cpu = 0;
  double fixture_loop_cpu = 0;
  double fixture_busiest = 0;  // the fixture's busiest thread: busy share of the wall time
};

// Runs run, which returns once the transfer is done; the wall time and the
// CPU of both processes around it.
Transfer Measure(pid_t measured, pid_t fixture, const std::function<bool()>& run) {
  Transfer t;
  const Usage m0 = UsageOf(measured), f0 = UsageOf(fixture);
  const std::map<std::string, double> threads0 = ThreadCpu(fixture);
  const auto t0 = Clock::now();
  if (!run()) return t;
  t.seconds = SecondsSince(t0);
  const Usage m1 = UsageOf(measured), f1 = UsageOf(fixture);
  t.fixture_busiest = BusiestShare(threads0, ThreadCpu(fixture), t.seconds);
  t.measured_cpu = m1.cpu - m0.cpu;
  t.fixture_cpu = f1.cpu - f0.cpu;
  t.fixture_loop_cpu = f1.main_cpu - f0.main_cpu;
  return t;
}

// The measure of a transfer counted by a fixture hub.
std::function<Transfer(const std::function<bool()>&)> Measuring(pid_t measured, pid_t fixture) {
  return [=](const std::function<bool()>& run) { return Measure(measured, fixture, run); };
}

// The process's threads by name, with how many carry each.
std::string ThreadNames() {
  std::map<std::string, int> names;
  for (const std::string& name : webrtc::testing::ThreadNames()) names[name] += 1;
  std::string out;
  for (const auto& [name, count] : names) out += fmt::format("{}{}x{}", out.empty() ? "" : " ", count, name);
  return out;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  return values[at];
}

// One direction's figures over the rounds: ours against the libwebrtc
// connection, each measured against its own fixture.
struct Direction {
  explicit Direction(std::string end) : measured(std::move(end)) {}

  std::string measured;  // "sender" or "receiver": which end ours and libwebrtc are
  bench::RoundFigures mib_per_s;
  bench::RoundFigures cpu_ms_per_mib;          // the measured side's process
  bench::RoundFigures fixture_ms_per_mib;      // the fixture's process, beside ours / beside libwebrtc
  bench::RoundFigures fixture_loop_ms_per_mib; // the fixture's event loop thread alone
  bench::RoundFigures fixture_busiest;         // the fixture's busiest thread, busy share of the wall time

  void Add(const Transfer& ours, const Transfer& theirs, size_t total) {
    const double mib = static_cast<double>(total) / kMiB;
    mib_per_s.Add(mib / ours.seconds, mib / theirs.seconds);
    cpu_ms_per_mib.Add(ours.measured_cpu * 1000 / mib, theirs.measured_cpu * 1000 / mib);
    fixture_ms_per_mib.Add(ours.fixture_cpu * 1000 / mib, theirs.fixture_cpu * 1000 / mib);
    fixture_loop_ms_per_mib.Add(ours.fixture_loop_cpu * 1000 / mib, theirs.fixture_loop_cpu * 1000 / mib);
    fixture_busiest.Add(ours.fixture_busiest, theirs.fixture_busiest);
  }

  void Print(const std::string& what) const {
    const std::string fixture_end = measured == "sender" ? "receiving" : "sending";
    std::printf("%s\n", what.c_str());
    std::printf("  %s\n", bench::RoundsLine("MiB/s", mib_per_s, "libwebrtc", "{:.1f}", true).c_str());
    std::printf("    (cost ratio = libwebrtc MiB/s / ours MiB/s)\n");
    std::printf("  %s\n", bench::RoundsLine(measured + " process CPU ms/MiB", cpu_ms_per_mib, "libwebrtc", "{:.2f}",
                                            false).c_str());
    std::printf("    (cost ratio = our %s process CPU per MiB / libwebrtc %s process CPU per MiB)\n",
                measured.c_str(), measured.c_str());
    std::printf("  fixture (%s libwebrtc hub) process CPU ms/MiB: beside ours %.2f (%s), beside libwebrtc %.2f (%s); "
                "its event loop thread alone: beside ours %.2f, beside libwebrtc %.2f\n",
                fixture_end.c_str(), bench::Median(fixture_ms_per_mib.ours),
                bench::Listed(fixture_ms_per_mib.ours, "{:.2f}").c_str(), bench::Median(fixture_ms_per_mib.peer),
                bench::Listed(fixture_ms_per_mib.peer, "{:.2f}").c_str(), bench::Median(fixture_loop_ms_per_mib.ours),
                bench::Median(fixture_loop_ms_per_mib.peer));
    // A fixture thread busy all the time would set the pace of the transfer.
    std::printf("  fixture's busiest thread, share of the wall time busy: beside ours %.0f%% (%s), beside libwebrtc "
                "%.0f%% (%s)\n",
                100 * bench::Median(fixture_busiest.ours), bench::Listed(fixture_busiest.ours, "{:.2f}").c_str(),
                100 * bench::Median(fixture_busiest.peer), bench::Listed(fixture_busiest.peer, "{:.2f}").c_str());
    const double ours_margin = Margin(cpu_ms_per_mib.ours, fixture_ms_per_mib.ours);
    const double theirs_margin = Margin(cpu_ms_per_mib.peer, fixture_ms_per_mib.peer);
    std::printf("  fixture margin: our %s CPU per MiB / its fixture's CPU per MiB = %.2fx; libwebrtc %s CPU per MiB "
                "/ its fixture's CPU per MiB = %.2fx (%s)\n",
                measured.c_str(), ours_margin, measured.c_str(), theirs_margin, kRoundsOwn.c_str());
    for (const auto& [side, margin] : {std::pair{"ours", ours_margin}, std::pair{"libwebrtc", theirs_margin}}) {
      if (margin < kFixtureMargin) {
        std::printf("  WARNING: %s: the fixture is not at least %.0fx cheaper than the %s %s it measures "
                    "(%.2fx): its figures are not evidence of the %s's own cost\n",
                    what.c_str(), kFixtureMargin, side, measured.c_str(), margin, measured.c_str());
      }
    }
    bench::TableRow(what + ", MiB/s", fmt::format("{:.1f}", bench::Median(mib_per_s.ours)),
                    fmt::format("libwebrtc {:.1f}", bench::Median(mib_per_s.peer)),
                    {bench::Ratio{bench::Median(mib_per_s.CostRatios(true)), "libwebrtc MiB/s", "our MiB/s",
                                  kRoundsOwn}});
    bench::TableRow(
        what + ", " + measured + " process CPU ms per MiB", fmt::format("{:.2f}", bench::Median(cpu_ms_per_mib.ours)),
        fmt::format("libwebrtc {:.2f}", bench::Median(cpu_ms_per_mib.peer)),
        {bench::Ratio{bench::Median(cpu_ms_per_mib.CostRatios(false)), "our " + measured + " CPU per MiB",
                      "libwebrtc " + measured + " CPU per MiB", kRoundsOwn},
         bench::Ratio{ours_margin, "our " + measured + " CPU per MiB", "its fixture's CPU per MiB", kRoundsOwn},
         bench::Ratio{theirs_margin, "libwebrtc " + measured + " CPU per MiB", "its fixture's CPU per MiB",
                      kRoundsOwn}});
  }

  // The median over the rounds of measured / fixture.
  static double Margin(const std::vector<double>& measured_side, const std::vector<double>& fixture) {
    std::vector<double> ratios;
    for (size_t i = 0; i < measured_side.size() && i < fixture.size(); ++i) {
      if (fixture[i] > 0) ratios.push_back(measured_side[i] / fixture[i]);
    }
    return bench::Median(ratios);
  }
};

void CostRows(const std::string& what, const Usage& ours0, const Usage& ours1, long page_threads, const Usage& theirs0,
              const Usage& theirs1, int peers) {
  const double n = peers;
  const double threads = (ours1.threads - ours0.threads - page_threads) / n;
  const double fds = (ours1.fds - ours0.fds) / n;
  const double rss = (ours1.rss_kb - ours0.rss_kb) / n / 1024.0;
  const double w_threads = (theirs1.threads - theirs0.threads) / n;
  const double w_fds = (theirs1.fds - theirs0.fds) / n;
  const double w_rss = (theirs1.rss_kb - theirs0.rss_kb) / n / 1024.0;
  std::printf("%s: ours %.2f threads (the page's pollers not counted), %.2f descriptors, %.3f MiB resident; "
              "libwebrtc %.2f threads, %.2f descriptors, %.3f MiB resident\n",
              what.c_str(), threads, fds, rss, w_threads, w_fds, w_rss);
  const auto ratio = [](double ours, double theirs, const std::string& unit) {
    if (theirs <= 0) return std::vector<bench::Ratio>{};
    return std::vector<bench::Ratio>{
        bench::Ratio{ours / theirs, "our " + unit + " per peer", "libwebrtc " + unit + " per peer", "one count each"}};
  };
  bench::TableRow(what + ", threads", fmt::format("{:.2f}", threads), fmt::format("libwebrtc {:.2f}", w_threads),
                  ratio(threads, w_threads, "threads"));
  bench::TableRow(what + ", descriptors", fmt::format("{:.2f}", fds), fmt::format("libwebrtc {:.2f}", w_fds),
                  ratio(fds, w_fds, "descriptors"));
  bench::TableRow(what + ", resident MiB", fmt::format("{:.3f}", rss), fmt::format("libwebrtc {:.3f}", w_rss),
                  ratio(rss, w_rss, "resident MiB"));
}

}  // namespace

// --rounds=N sets the number of rounds (5 by default).
int main(int argc, char** argv) {
  const int rounds = bench::RoundsArgument(argc, argv, 5);
  // A hub that ended shows as a write error and a "not measured" line, not
  // as this process ending without a word.
  std::signal(SIGPIPE, SIG_IGN);
  PeerHost host;
  if (const std::string skip = host.Start(); !skip.empty()) {
    std::printf("peer_page_bench: not measured: %s\n", skip.c_str());
    return 0;
  }
  // theirs: the measured libwebrtc side in "a"; its fixture and ours, each
  // a lean hub of its own in "b".
  Hub theirs, fixture_theirs, fixture_ours;
  if (!theirs.Start(host, "a", false) || !fixture_theirs.Start(host, "b", true) ||
      !fixture_ours.Start(host, "b", true)) {
    std::printf("peer_page_bench: not measured: the Node hubs did not start\n");
    return 0;
  }
  std::printf("load average at start: %s\n", LoadAverage().c_str());
  const pid_t self = getpid();
  std::mutex peers_mu;
  std::map<std::string, PagePeer*> pages;  // guarded by peers_mu
  CandidatePump from_fixture_ours(fixture_ours, [&](const std::string& id, const Json& c) {
    std::lock_guard lock(peers_mu);
    if (auto it = pages.find(id); it != pages.end()) it->second->Candidate(c);
  });
  CandidatePump from_fixture_theirs(fixture_theirs,
                                    [&](const std::string& id, const Json& c) { ForwardCandidate(theirs, id, c); });
  CandidatePump from_theirs(theirs,
                            [&](const std::string& id, const Json& c) { ForwardCandidate(fixture_theirs, id, c); });
  // Settled before the first figure: the pumps and hubs run, no peer yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Usage ours0 = UsageOf(self), theirs0 = UsageOf(theirs.pid());

  std::vector<std::unique_ptr<PagePeer>> ours;
  const auto add_page = [&](const std::string& name) -> PagePeer* {
    auto page = std::make_unique<PagePeer>(fixture_ours, name);
    PagePeer* raw = page.get();
    {
      std::lock_guard lock(peers_mu);
      pages[name] = raw;
    }
    ours.push_back(std::move(page));
    if (raw->Connect()) return raw;
    std::printf("peer_page_bench: %s\n", raw->Failure().c_str());
    return nullptr;
  };
  PagePeer* page = add_page("n0");
  if (!page || !ConnectPair(theirs, fixture_theirs, "w0")) {
    std::printf("peer_page_bench: not measured: the first peers did not connect\n");
    return 0;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Usage ours1 = UsageOf(self), theirs1 = UsageOf(theirs.pid());

  std::printf("%d rounds of %zu MiB in %zu KiB messages, the page (DesktopCall) and a libwebrtc connection taking "
              "turns, each against its own lean libwebrtc fixture; medians (every round)\n",
              rounds, kTotal >> 20, kFrame >> 10);
  Direction out{"sender"}, in{"receiver"};
  bench::RoundFigures rtt_median, rtt_p99;
  std::string error;
  for (int round = 0; round < rounds && error.empty(); ++round) {
    Transfer ours_out, theirs_out, ours_in, theirs_in;
    std::vector<double> ours_rtt, theirs_rtt;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (round % 2 == 0)) {
        ours_out = fixture_ours.CountUntil<Transfer>(kTotal, Measuring(self, fixture_ours.pid()),
                                                     [&] { (void)page->SendBulk(kTotal, kFrame); });
        const uint64_t before = page->ReceivedBytes();
        ours_in = Measure(self, fixture_ours.pid(), [&] {
          fixture_ours.Send({{"cmd", "send"}, {"id", "n0"}, {"bytes", kTotal}, {"size", kFrame}});
          return page->WaitReceived(before + kTotal, seconds(180));
        });
        fixture_ours.Echo();
        ours_rtt = page->Ping(kPings, kPingBytes);
      } else {
        theirs_out = fixture_theirs.CountUntil<Transfer>(kTotal, Measuring(theirs.pid(), fixture_theirs.pid()), [&] {
          theirs.Send({{"cmd", "send"}, {"id", "w0"}, {"bytes", kTotal}, {"size", kFrame}});
        });
        theirs_in = theirs.CountUntil<Transfer>(kTotal, Measuring(theirs.pid(), fixture_theirs.pid()), [&] {
          fixture_theirs.Send({{"cmd", "send"}, {"id", "w0"}, {"bytes", kTotal}, {"size", kFrame}});
        });
        theirs.Echo();
        fixture_theirs.Echo();
        const size_t skip = theirs.LineCount();
        theirs.Send({{"cmd", "ping"}, {"id", "w0"}, {"count", kPings}, {"size", kPingBytes}});
        if (auto rtt = theirs.WaitFor("w0", "event", "rtt", seconds(60), skip)) {
          for (double us : (*rtt)["us"]) theirs_rtt.push_back(us);
        }
      }
    }
    const auto stalled = [&](const char* side, const Transfer& out) {
      error = fmt::format("round {}: {} stalled {}", round + 1, side, out.seconds < 0 ? "sending" : "receiving");
    };
    if (ours_out.seconds < 0 || ours_in.seconds < 0) stalled("ours", ours_out);
    if (theirs_out.seconds < 0 || theirs_in.seconds < 0) stalled("libwebrtc", theirs_out);
    if (ours_rtt.size() != kPings || theirs_rtt.size() != kPings) {
      error = fmt::format("round {}: pings lost (ours {} of {} came back{}, libwebrtc {} of {})", round + 1,
                          ours_rtt.size(), kPings, ours_rtt.size() == kPings ? "" : ": " + page->PingFailure(),
                          theirs_rtt.size(), kPings);
    }
    if (!error.empty()) break;
    out.Add(ours_out, theirs_out, kTotal);
    in.Add(ours_in, theirs_in, kTotal);
    rtt_median.Add(Percentile(ours_rtt, 0.5), Percentile(theirs_rtt, 0.5));
    rtt_p99.Add(Percentile(ours_rtt, 0.99), Percentile(theirs_rtt, 0.99));
  }
  if (!error.empty()) {
    std::printf("peer_page_bench: not measured: %s\n", error.c_str());
    return 0;
  }
  out.Print("page channel send (ours or libwebrtc sends, its fixture receives)");
  in.Print("page channel receive (its fixture sends, ours or libwebrtc receives)");
  std::printf("100-byte round trip through the fixture's echo\n  %s\n  %s\n"
              "    (cost ratio = our round trip / libwebrtc round trip)\n",
              bench::RoundsLine("median us", rtt_median, "libwebrtc", "{:.0f}", false).c_str(),
              bench::RoundsLine("p99 us", rtt_p99, "libwebrtc", "{:.0f}", false).c_str());
  bench::TableRow("page 100-byte round trip, median us", fmt::format("{:.0f}", bench::Median(rtt_median.ours)),
                  fmt::format("libwebrtc {:.0f}", bench::Median(rtt_median.peer)),
                  {bench::Ratio{bench::Median(rtt_median.CostRatios(false)), "our median round trip",
                                "libwebrtc median round trip", kRoundsOwn}});
  bench::TableRow("page 100-byte round trip, p99 us", fmt::format("{:.0f}", bench::Median(rtt_p99.ours)),
                  fmt::format("libwebrtc {:.0f}", bench::Median(rtt_p99.peer)),
                  {bench::Ratio{bench::Median(rtt_p99.CostRatios(false)), "our p99 round trip",
                                "libwebrtc p99 round trip", kRoundsOwn}});
  CostRows("page cost of 1 connected peer", ours0, ours1, 1, theirs0, theirs1, 1);

  // Sixteen at once: fifteen more on each side, then every channel sends
  // its share together.
  for (int i = 1; i < kMany && error.empty(); ++i) {
    if (!add_page("n" + std::to_string(i))) error = "a page peer did not connect";
    if (error.empty() && !ConnectPair(theirs, fixture_theirs, "w" + std::to_string(i))) {
      error = "a libwebrtc pair did not connect";
    }
  }
  if (!error.empty()) {
    std::printf("peer_page_bench %d peers: not measured: %s\n", kMany, error.c_str());
    return 0;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Usage ours16 = UsageOf(self), theirs16 = UsageOf(theirs.pid());
  CostRows(fmt::format("page cost per peer of {} connected peers", kMany), ours0, ours16, kMany, theirs0, theirs16,
           kMany);
  std::printf("  our threads with %d peers (the page's pollers and Node pipes' readers included): %s\n", kMany,
              ThreadNames().c_str());
  Direction many{"sender"};
  const size_t share = kTotal / kMany;
  for (int round = 0; round < rounds; ++round) {
    Transfer o, t;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (round % 2 == 0)) {
        o = fixture_ours.CountUntil<Transfer>(kTotal, Measuring(self, fixture_ours.pid()), [&] {
          std::vector<std::thread> senders;
          for (auto& p : ours) senders.emplace_back([&, p = p.get()] { (void)p->SendBulk(share, kFrame); });
          for (auto& s : senders) s.join();
        });
      } else {
        t = fixture_theirs.CountUntil<Transfer>(kTotal, Measuring(theirs.pid(), fixture_theirs.pid()), [&] {
          for (int i = 0; i < kMany; ++i) {
            theirs.Send({{"cmd", "send"}, {"id", "w" + std::to_string(i)}, {"bytes", share}, {"size", kFrame}});
          }
        });
      }
    }
    if (o.seconds < 0 || t.seconds < 0) {
      std::printf("peer_page_bench %d peers: not measured: round %d stalled\n", kMany, round + 1);
      return 0;
    }
    many.Add(o, t, kTotal);
  }
  many.Print(fmt::format("{} page channels at once, send", kMany));
  std::printf("load average at end: %s\n", LoadAverage().c_str());
  return 0;
}
