// What the state-machine targets share: the input as a script of datagrams
// from the other side, each made into a STUN message that fits what was
// asked (the transaction id of the last request written, optionally its
// method, and MESSAGE-INTEGRITY and FINGERPRINT under a key the target
// knows), and a datagram socket that is no socket: writes are kept, reads
// take the datagrams the target queues and fail once it closes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/net/conn.h"
#include "core/net/errors.h"
#include "core/stun/integrity.h"
#include "core/stun/message.h"
#include "fuzz/fuzz_input.h"

namespace brindlex::fuzz {

// One datagram of the script: a flags byte, two length bytes, the bytes.
struct ScriptStep {
  enum : uint8_t {
    kAnswer = 1,       // the transaction id of the last request written
    kSameMethod = 2,   // and its method (the class stays the script's)
    kSign = 4,         // MESSAGE-INTEGRITY under the target's key, then FINGERPRINT
    kFingerprint = 8,  // a FINGERPRINT of its own (after any integrity)
  };
  uint8_t flags = 0;
  std::span<const uint8_t> bytes;
  bool Has(uint8_t flag) const { return (flags & flag) != 0; }
};

class Script {
 public:
  Script(const uint8_t* data, size_t size) : data_(data, size) {}
  std::optional<ScriptStep> Next() {
    if (data_.size() < 3) return std::nullopt;
    ScriptStep step;
    step.flags = data_[0];
    const size_t n = std::min<size_t>(static_cast<size_t>(data_[1]) << 8 | data_[2], data_.size() - 3);
    step.bytes = data_.subspan(3, n);
    data_ = data_.subspan(3 + n);
    return step;
  }

 private:
  std::span<const uint8_t> data_;
};

// The step's bytes as sent: a step that decodes as a STUN message is
// rebuilt as its flags ask (attributes kept in order, any integrity or
// fingerprint of its own dropped when signed again); other bytes go as they
// are.
inline std::vector<uint8_t> Shape(const ScriptStep& step, const stun::Message* request,
                                  std::span<const uint8_t> key) {
  auto parsed = stun::Message::Decode(step.bytes);
  if (!parsed || !(step.flags & (ScriptStep::kAnswer | ScriptStep::kSameMethod | ScriptStep::kSign |
                                 ScriptStep::kFingerprint))) {
    return {step.bytes.begin(), step.bytes.end()};
  }
  stun::MessageType type = parsed->type();
  if (request && step.Has(ScriptStep::kSameMethod)) type.method = request->type().method;
  const stun::TransactionId id =
      request && step.Has(ScriptStep::kAnswer) ? request->transaction_id() : parsed->transaction_id();
  stun::Message out(type, id);
  const bool sign = step.Has(ScriptStep::kSign);
  for (const stun::RawAttribute& a : parsed->attributes()) {
    if ((sign || step.Has(ScriptStep::kFingerprint)) &&
        (a.type == stun::kAttrMessageIntegrity || a.type == stun::kAttrFingerprint)) {
      continue;
    }
    out.Add(a.type, parsed->Value(a));
  }
  if (sign) stun::AddMessageIntegrity(out, key);
  if (sign || step.Has(ScriptStep::kFingerprint)) stun::AddFingerprint(out);
  return out.bytes();
}

// A datagram socket on local whose reads take what Deliver queued (as sent
// by from), and whose writes are kept for the target to answer. Closing it
// ends reads with ErrClosedConn once nothing is queued.
class ScriptedSocket : public net::UDPConn {
 public:
  explicit ScriptedSocket(net::Addr local) : local_(std::move(local)) {}

  void Deliver(std::vector<uint8_t> bytes, const net::Addr& from) {
    std::lock_guard lock(mu_);
    inbound_.push_back({std::move(bytes), from});
    cv_.notify_all();
  }
  // Waits up to limit until every queued datagram was read.
  bool WaitDrained(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return inbound_.empty() || closed_; });
  }
  // The last STUN request written, if any.
  std::optional<stun::Message> LastRequest() {
    std::lock_guard lock(mu_);
    return last_request_;
  }
  // Waits up to limit for a write after the given count; the count now.
  size_t WaitWrites(size_t after, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return writes_ > after || closed_; });
    return writes_;
  }
  size_t writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // Runs for every write, outside the socket's lock: the target may queue
  // an answer.
  void OnWrite(std::function<void(std::span<const uint8_t>, const net::Addr&)> f) {
    std::lock_guard lock(mu_);
    on_write_ = std::move(f);
  }

  Result<net::Datagram> ReadFrom(std::span<uint8_t> buf) override {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!inbound_.empty()) break;
      if (closed_) return Fail(net::ErrClosedConn());
      if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) return Fail(net::ErrDeadline());
      if (deadline_) {
        cv_.wait_until(lock, *deadline_);
      } else {
        cv_.wait(lock);
      }
    }
    auto [bytes, from] = std::move(inbound_.front());
    inbound_.pop_front();
    cv_.notify_all();
    const size_t n = std::min(bytes.size(), buf.size());
    std::copy_n(bytes.begin(), n, buf.begin());
    if (n < bytes.size()) return Fail(net::ErrShortBuffer());
    return net::Datagram{n, from};
  }
  Result<size_t> WriteTo(std::span<const uint8_t> data, const net::Addr& to) override {
    std::function<void(std::span<const uint8_t>, const net::Addr&)> f;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(net::ErrClosedConn());
      ++writes_;
      if (stun::IsMessage(data)) {
        auto m = stun::Message::Decode(data);
        if (m && m->type().cls == stun::Class::kRequest) last_request_ = std::move(*m);
      }
      f = on_write_;
      cv_.notify_all();
    }
    if (f) f(data, to);
    return data.size();
  }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    auto got = ReadFrom(buf);
    if (!got) return Fail(got.error());
    return got->size;
  }
  Result<size_t> Write(std::span<const uint8_t>) override { return Fail(net::ErrClosedConn()); }
  Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetDeadline(net::Deadline d) override { return SetReadDeadline(d); }
  Error SetReadDeadline(net::Deadline d) override {
    std::lock_guard lock(mu_);
    deadline_ = d;
    cv_.notify_all();
    return {};
  }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  Error Control(const std::function<Error(int fd)>&) override { return NewError("no descriptor under a scripted socket"); }

 private:
  const net::Addr local_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::vector<uint8_t>, net::Addr>> inbound_;
  std::optional<stun::Message> last_request_;
  std::function<void(std::span<const uint8_t>, const net::Addr&)> on_write_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  size_t writes_ = 0;
  bool closed_ = false;
};

}  // namespace brindlex::fuzz
