#include "core/webrtc/sctp_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/webrtc/dtls_transport.h"
#include "core/webrtc/mux.h"
#include "core/webrtc/testing/udp_pair.h"
#include "core/webrtc/testing/waiter.h"

namespace brindlex::webrtc {
namespace {

using testing::PollUntil;
using testing::Waiter;

// Passes everything to lower and records how the layer above handed its
// datagrams down: one by one, or in batches of how many.
class RecordingTransport final : public PacketTransport {
 public:
  explicit RecordingTransport(std::shared_ptr<PacketTransport> lower) : lower_(std::move(lower)) {}

  Error Send(std::span<const uint8_t> datagram) override {
    {
      std::lock_guard lock(mu_);
      ++singles_;
    }
    return lower_->Send(datagram);
  }
  Error SendBatch(std::span<const std::span<const uint8_t>> datagrams) override {
    {
      std::lock_guard lock(mu_);
      batches_.push_back(datagrams.size());
    }
    return lower_->SendBatch(datagrams);
  }
  void OnReceive(ReceiveCallback callback) override { lower_->OnReceive(std::move(callback)); }
  void OnStateChange(StateCallback callback) override { lower_->OnStateChange(std::move(callback)); }
  TransportState State() const override { return lower_->State(); }
  void Close() override { lower_->Close(); }

  size_t LargestBatch() {
    std::lock_guard lock(mu_);
    return batches_.empty() ? 0 : *std::max_element(batches_.begin(), batches_.end());
  }

 private:
  const std::shared_ptr<PacketTransport> lower_;
  std::mutex mu_;
  size_t singles_ = 0;           // guarded by mu_
  std::vector<size_t> batches_;  // guarded by mu_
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

// The packets one send makes (a 16 KiB message is about 14 of them) go down
// as batches, and every message still arrives whole and in order, the
// largest one the association takes included.
TEST(SctpTransportTest, PacketsOfOneSendGoDownInBatchesAndArriveWholeInOrder) {
  Waiter<std::string> received;  // outlives the ends, whose threads add to it
  End a, b;
  auto certs = std::pair{Certificate::Generate().value(), Certificate::Generate().value()};
  auto [ua, ub] = testing::MakeUdpPair();
  a.Build(ua, certs.first, certs.second->fingerprint(), DtlsRole::kClient);
  b.Build(ub, certs.second, certs.first->fingerprint(), DtlsRole::kServer);
  SctpCallbacks callbacks;
  callbacks.on_message = [&received](SctpMessage&& m) {
    received.Add(std::string(m.data.begin(), m.data.end()));
  };
  b.sctp->SetCallbacks(callbacks);
  for (End* e : {&a, &b}) {
    e->udp->Start();
    ASSERT_FALSE(e->sctp->Start());
  }
  ASSERT_FALSE(b.dtls->Start());
  ASSERT_FALSE(a.dtls->Start());
  ASSERT_TRUE(PollUntil([&] {
    return a.sctp->State() == TransportState::kConnected && b.sctp->State() == TransportState::kConnected;
  }));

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

}  // namespace
}  // namespace brindlex::webrtc
