#include "core/webrtc/sctp_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/webrtc/dtls_transport.h"
#include "core/webrtc/mux.h"
#include "core/webrtc/testing/thread_names.h"
#include "core/webrtc/testing/udp_pair.h"
#include "core/webrtc/testing/waiter.h"

namespace brindlex::webrtc {
namespace {

using testing::PollUntil;
using testing::Waiter;

// Passes everything to lower and records how the layer above handed its
// datagrams down: one by one, or in batches of how many. Told to, it loses
// datagrams of a given size or more.
class RecordingTransport final : public PacketTransport {
 public:
  explicit RecordingTransport(std::shared_ptr<PacketTransport> lower) : lower_(std::move(lower)) {}

  Error Send(std::span<const uint8_t> datagram) override {
    {
      std::lock_guard lock(mu_);
      ++singles_;
      if (LoseLocked(datagram)) return {};
    }
    return lower_->Send(datagram);
  }
  Error SendBatch(std::span<const std::span<const uint8_t>> datagrams) override {
    std::vector<std::span<const uint8_t>> kept;
    {
      std::lock_guard lock(mu_);
      batches_.push_back(datagrams.size());
      for (const auto& d : datagrams) {
        if (!LoseLocked(d)) kept.push_back(d);
      }
    }
    return lower_->SendBatch(kept);
  }
  void OnReceive(ReceiveCallback callback) override { lower_->OnReceive(std::move(callback)); }
  void OnStateChange(StateCallback callback) override { lower_->OnStateChange(std::move(callback)); }
  TransportState State() const override { return lower_->State(); }
  void Close() override { lower_->Close(); }

  size_t LargestBatch() {
    std::lock_guard lock(mu_);
    return batches_.empty() ? 0 : *std::max_element(batches_.begin(), batches_.end());
  }
  // Loses the next count datagrams of at least min_size bytes.
  void Lose(size_t count, size_t min_size) {
    std::lock_guard lock(mu_);
    to_lose_ = count;
    lose_from_size_ = min_size;
  }
  size_t Lost() {
    std::lock_guard lock(mu_);
    return lost_;
  }

 private:
  bool LoseLocked(std::span<const uint8_t> datagram) {
    if (to_lose_ == 0 || datagram.size() < lose_from_size_) return false;
    --to_lose_;
    ++lost_;
    return true;
  }

  const std::shared_ptr<PacketTransport> lower_;
  std::mutex mu_;
  size_t singles_ = 0;           // guarded by mu_
  std::vector<size_t> batches_;  // guarded by mu_
  size_t to_lose_ = 0;           // guarded by mu_
  size_t lose_from_size_ = 0;    // guarded by mu_
  size_t lost_ = 0;              // guarded by mu_
};

// udp, mux, DTLS, the recorder, SCTP: the recorder sees what SCTP hands to
// DTLS, and DTLS's own batches reach the socket.
struct End {
  std::shared_ptr<testing::UdpTransport> udp;
  std::shared_ptr<Mux> mux;
  std::shared_ptr<DtlsTransport> dtls;
  std::shared_ptr<RecordingTransport> recorder;
  std::shared_ptr<SctpTransport> sctp;

  ~End() {
    if (sctp) sctp->Close();
    if (dtls) dtls->Close();
    if (udp) udp->Close();
  }
  void Build(std::shared_ptr<testing::UdpTransport> u, std::shared_ptr<const Certificate> cert, Fingerprint remote,
             DtlsRole role) {
    udp = std::move(u);
    mux = Mux::Create(udp, nullptr);
    DtlsConfig config;
    config.certificate = std::move(cert);
    config.role = role;
    config.remote_fingerprints = {std::move(remote)};
    dtls = DtlsTransport::Create(mux->NewEndpoint(PacketKind::kDtls), std::move(config)).value();
    recorder = std::make_shared<RecordingTransport>(dtls);
    sctp = SctpTransport::Create(recorder, SctpConfig{}).value();
  }
};

// Two ends over loopback, connected.
struct ConnectedPair {
  End a, b;
  void Connect(SctpCallbacks b_callbacks) {
    auto certs = std::pair{Certificate::Generate().value(), Certificate::Generate().value()};
    auto [ua, ub] = testing::MakeUdpPair();
    a.Build(ua, certs.first, certs.second->fingerprint(), DtlsRole::kClient);
    b.Build(ub, certs.second, certs.first->fingerprint(), DtlsRole::kServer);
    b.sctp->SetCallbacks(std::move(b_callbacks));
    for (End* e : {&a, &b}) {
      e->udp->Start();
      ASSERT_FALSE(e->sctp->Start());
    }
    ASSERT_FALSE(b.dtls->Start());
    ASSERT_FALSE(a.dtls->Start());
    ASSERT_TRUE(PollUntil([&] {
      return a.sctp->State() == TransportState::kConnected && b.sctp->State() == TransportState::kConnected;
    }));
  }
};

SctpCallbacks CollectInto(Waiter<std::string>& received) {
  SctpCallbacks callbacks;
  callbacks.on_message = [&received](SctpMessage&& m) {
    received.Add(std::string(m.data.begin(), m.data.end()));
  };
  return callbacks;
}

// The packets one send makes (a 16 KiB message is about 14 of them) go down
// as batches, and every message still arrives whole and in order, the
// largest one the association takes included.
TEST(SctpTransportTest, PacketsOfOneSendGoDownInBatchesAndArriveWholeInOrder) {
  Waiter<std::string> received;  // outlives the ends, whose threads add to it
  ConnectedPair pair;
  pair.Connect(CollectInto(received));
  ASSERT_FALSE(HasFatalFailure());
  End& a = pair.a;

  // Sizes around the packet size and up to the largest message, each filled
  // with a byte of its own.
  const size_t sizes[] = {16384, 1, 1200, 16384, 65536, 3000, 16384, 40000};
  std::vector<std::string> sent;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    sent.push_back(std::string(sizes[i], static_cast<char>('a' + i)));
    const std::string& m = sent.back();
    ASSERT_FALSE(a.sctp->Send(1, 53, {reinterpret_cast<const uint8_t*>(m.data()), m.size()}, SctpSendOptions{}));
  }
  const std::vector<std::string> got = received.WaitForCount(sent.size(), std::chrono::seconds(20));
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(got[i].size(), sent[i].size()) << i;
    EXPECT_EQ(got[i], sent[i]) << i;
  }
  EXPECT_GT(a.recorder->LargestBatch(), 1u);
}

// The stack runs no threads of its own for receiving or for timers, and its
// timers still run: a message whose only packet is lost arrives, sent again
// when its retransmission timer fires (nothing else would send it again).
TEST(SctpTransportTest, TimersRunWithoutThreadsOfTheStacksOwn) {
  Waiter<std::string> received;
  ConnectedPair pair;
  pair.Connect(CollectInto(received));
  ASSERT_FALSE(HasFatalFailure());
  for (const std::string& name : testing::ThreadNames()) {
    EXPECT_FALSE(name == "SCTP timer" || name.starts_with("SCTP/IP")) << name;
  }

  const std::string message(1000, 'x');
  pair.a.recorder->Lose(1, message.size());
  ASSERT_FALSE(pair.a.sctp->Send(1, 53, {reinterpret_cast<const uint8_t*>(message.data()), message.size()},
                                 SctpSendOptions{}));
  const std::vector<std::string> got = received.WaitForCount(1, std::chrono::seconds(20));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], message);
  EXPECT_EQ(pair.a.recorder->Lost(), 1u);
}

}  // namespace
}  // namespace brindlex::webrtc
