// Our offer against a libwebrtc answerer (@roamhq/wrtc under Node): DTLS,
// SCTP and the data channel over loopback UDP. ICE on our side is a minimal
// lite responder written here, until the stack rides the ICE agent. The npm
// package goes into a cache folder of the build on first use; without node
// or the registry the test is skipped.
#include <fcntl.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/net/errors.h"
#include "core/net/udp_socket.h"
#include "core/stun/attributes.h"
#include "core/stun/integrity.h"
#include "core/stun/message.h"
#include "core/webrtc/data_channel.h"
#include "core/webrtc/mux.h"
#include "core/webrtc/sdp.h"
#include "core/webrtc/testing/node_peer.h"
#include "core/webrtc/testing/waiter.h"

namespace brindlex::webrtc {
namespace {

using testing::NodePeer;
using testing::PollUntil;
using testing::Waiter;
using testing::WrtcFolder;

// Characters come out evenly spread: kChars holds 64 of them and the 256 byte values divide by 64
// without a remainder, so c % 64 favours none.
std::string RandomIceText(size_t length) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
  std::vector<unsigned char> raw(length);
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  std::string out;
  for (unsigned char c : raw) out += kChars[c % 64];
  return out;
}

// A lite ICE end on one loopback socket: answers the remote's checks and
// takes the address of the first authenticated one as its path; everything
// else from that address goes up.
class LiteTransport final : public PacketTransport {
 public:
  LiteTransport(std::string ufrag, std::string pwd)
      : socket_(net::ListenUDP("udp4", net::Addr::UDP(net::IPAddr::V4(127, 0, 0, 1), 0)).value()),
        ufrag_(std::move(ufrag)), key_(stun::ShortTermKey(pwd)) {
    reader_ = std::thread([this] { ReadLoop(); });
  }
  ~LiteTransport() override { Stop(); }
  // Closes the socket and waits for the reader. The reader may run the
  // stack's callbacks that drop the last reference to this transport, so the
  // test stops it while it still holds one.
  void Stop() {
    Close();
    // The first Stop joins; the destructor's later call finds nothing joinable and passes. A
    // thread cannot join itself, hence the id check for a call that comes from the reader's own
    // callbacks.
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  }
  uint16_t port() const { return socket_->LocalAddr().port; }

  Error Send(std::span<const uint8_t> datagram) override {
    std::optional<net::Addr> to;
    {
      std::lock_guard lock(mu_);
      to = remote_;
    }
    if (!to) return NewError("no path yet");
    auto n = socket_->WriteTo(datagram, *to);
    return n ? Error() : n.error();
  }
  void OnReceive(ReceiveCallback callback) override {
    std::lock_guard lock(mu_);
    on_receive_ = std::move(callback);
  }
  void OnStateChange(StateCallback callback) override {
    std::lock_guard lock(mu_);
    on_state_ = std::move(callback);
  }
  TransportState State() const override {
    std::lock_guard lock(mu_);
    return remote_ ? TransportState::kConnected : TransportState::kConnecting;
  }
  // Does not wait: closing the socket makes ReadFrom fail with ErrClosedConn, which is the one way
  // out of ReadLoop.
  void Close() override { (void)socket_->Close(); }

 private:
  void ReadLoop() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto got = socket_->ReadFrom(buf);
      if (!got) {
        if (Is(got.error(), net::ErrClosedConn())) return;
        continue;
      }
      const std::span<const uint8_t> datagram(buf.data(), got->size);
      // STUN is taken out before the address test below, because the first check arrives while
      // there is no path yet and later ones may come from other addresses.
      if (stun::IsMessage(datagram)) {
        Answer(datagram, got->from);
        continue;
      }
      ReceiveCallback receive;
      {
        std::lock_guard lock(mu_);
        if (!remote_ || !(*remote_ == got->from)) continue;
        receive = on_receive_;
      }
      // Called without mu_: the stack may reply from inside the callback through Send, which locks
      // the same non-recursive mutex.
      if (receive) receive(datagram);
    }
  }
  void Answer(std::span<const uint8_t> datagram, const net::Addr& from) {
    auto request = stun::Message::Decode(datagram);
    if (!request || !(request->type() == stun::MessageType{stun::Method::kBinding, stun::Class::kRequest})) return;
    auto username = stun::GetText(*request, stun::kAttrUsername);
    // A check names its receiver first, as in "ours:theirs". Including the colon keeps a longer
    // name that merely begins with our ufrag from matching.
    if (!username || !username->starts_with(ufrag_ + ":")) return;
    // Both checks return an Error that is true on failure. The request is signed with our
    // password, which the answerer knows from the offer.
    if (stun::CheckMessageIntegrity(*request, key_) || stun::CheckFingerprint(*request)) return;
    stun::Message response({stun::Method::kBinding, stun::Class::kSuccessResponse}, request->transaction_id());
    stun::AddXorAddress(response, stun::kAttrXorMappedAddress, stun::FromNetAddr(from));
    // Order matters: the fingerprint is computed over all that precedes it, the integrity
    // attribute included, so it goes last.
    stun::AddMessageIntegrity(response, key_);
    stun::AddFingerprint(response);
    (void)socket_->WriteTo(response.bytes(), from);
    StateCallback notify;
    {
      std::lock_guard lock(mu_);
      // Later checks are still answered above but leave the path and the state alone, so
      // kConnected is announced once.
      if (remote_) return;
      remote_ = from;
      notify = on_state_;
    }
    if (notify) notify(TransportState::kConnected);
  }

  const std::shared_ptr<net::UDPSocket> socket_;
  const std::string ufrag_;
  const std::vector<uint8_t> key_;
  mutable std::mutex mu_;
  std::optional<net::Addr> remote_;  // guarded by mu_
  ReceiveCallback on_receive_;       // guarded by mu_
  StateCallback on_state_;           // guarded by mu_
  std::thread reader_;
};

struct Message {
  bool text;
  std::string data;
  friend bool operator==(const Message&, const Message&) = default;
};

// Our offer (lite, actpass, one host candidate), the answerer's answer, and
// our side of DTLS, SCTP and the channel built from it.
class WrtcInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    wrtc_ = WrtcFolder();
    if (wrtc_.empty()) GTEST_SKIP() << "node, npm or the registry is unavailable";
    ASSERT_TRUE(node_.Start(wrtc_));
  }

  DataChannelParams Offer() {
    DataChannelParams offer;
    offer.mid = "0";
    offer.ice_ufrag = RandomIceText(8);
    offer.ice_pwd = RandomIceText(24);
    offer.ice_lite = true;
    offer.fingerprints = {certificate_->fingerprint()};
    // Leaves the DTLS role to the answerer. The echo test expects "active" back, which makes the
    // answerer the client and us the server.
    offer.setup = "actpass";
    // Port 0 is a placeholder: OfferText replaces the candidate once the socket is bound.
    offer.candidates = {"candidate:1 1 udp 2130706431 127.0.0.1 0 typ host"};
    offer.end_of_candidates = true;
    return offer;
  }

  // Sends offer text and answers the answer's parameters.
  std::optional<DataChannelParams> Negotiate(const std::string& offer_text) {
    node_.Send({{"type", "offer"}, {"sdp", offer_text}});
    auto answer = node_.WaitFor("type", "answer");
    if (!answer) return std::nullopt;
    auto sdp = ParseSdp(answer->at("sdp").get<std::string>());
    EXPECT_TRUE(sdp.has_value());
    if (!sdp) return std::nullopt;
    auto params = ReadDataChannelParams(*sdp);
    EXPECT_TRUE(params.has_value()) << params.error().text();
    if (!params) return std::nullopt;
    return *params;
  }

  // Builds our side over a lite transport and starts it.
  void Connect(const DataChannelParams& answer, std::vector<Fingerprint> expected) {
    auto role = RoleFromRemoteSetup(answer.setup, false);
    ASSERT_TRUE(role.has_value());
    DtlsConfig dtls;
    dtls.certificate = certificate_;
    dtls.role = *role;
    // Passed apart from answer so that a test can expect a fingerprint other than the one the peer
    // presents.
    dtls.remote_fingerprints = std::move(expected);
    dtls_ = DtlsTransport::Create(mux_->NewEndpoint(PacketKind::kDtls), std::move(dtls)).value();
    sctp_ = SctpTransport::Create(dtls_, {}).value();
    channels_ = DataChannels::Create(sctp_, *role, answer.max_message_size);
    channel_ = channels_->CreateDataChannel("brindlex", {}).value();
    // Handlers are set before either transport starts, so an early open or echo is not missed.
    channel_->OnOpen([this] { opened_.Add(true); });
    channel_->OnMessage([this](bool text, std::span<const uint8_t> d) {
      echoed_bytes_ += d.size();
      echoes_.Add({text, std::string(d.begin(), d.end())});
    });
    ASSERT_TRUE(sctp_->Start().ok());
    ASSERT_TRUE(dtls_->Start().ok());
  }

  // Runs after a skipped or failed set-up too, when these may still be null. The order is top
  // down: channels and DTLS close while the socket is open, then Stop joins the reader so that no
  // further datagram reaches the stack.
  void TearDown() override {
    if (channels_) channels_->Close();
    if (dtls_) dtls_->Close();
    if (lite_) lite_->Stop();
  }

  std::filesystem::path wrtc_;
  NodePeer node_;
  std::shared_ptr<const Certificate> certificate_ = Certificate::Generate().value();
  std::shared_ptr<LiteTransport> lite_;
  std::shared_ptr<Mux> mux_;
  std::shared_ptr<DtlsTransport> dtls_;
  std::shared_ptr<SctpTransport> sctp_;
  std::shared_ptr<DataChannels> channels_;
  std::shared_ptr<DataChannel> channel_;
  Waiter<bool> opened_;
  Waiter<Message> echoes_;
  std::atomic<size_t> echoed_bytes_{0};

  // Binds the socket and builds the mux before the offer is written, since the text needs the real
  // port and the answerer may send checks as soon as it has read it. Updates the candidate of
  // offer in place.
  std::string OfferText(DataChannelParams& offer) {
    lite_ = std::make_shared<LiteTransport>(offer.ice_ufrag, offer.ice_pwd);
    mux_ = Mux::Create(lite_, nullptr);
    offer.candidates = {"candidate:1 1 udp 2130706431 127.0.0.1 " + std::to_string(lite_->port()) + " typ host"};
    return WriteDataChannelDescription(offer, 1, 1);
  }
};

TEST_F(WrtcInterop, ThousandMixedMessagesEchoIntactAndInOrder) {
  DataChannelParams offer = Offer();
  auto answer = Negotiate(OfferText(offer));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->setup, "active");
  EXPECT_EQ(answer->sctp_port, 5000);
  Connect(*answer, answer->fingerprints);
  ASSERT_TRUE(opened_.WaitForValue(true, std::chrono::seconds(20)));
  auto channel_event = node_.WaitFor("event", "channel");
  ASSERT_TRUE(channel_event);
  EXPECT_EQ(channel_event->at("label"), "brindlex");
  EXPECT_EQ(channel_event->at("id"), *channel_->id());

  const size_t sizes[] = {0, 1, 16384, 65536};
  std::vector<Message> sent;
  // Counts what was handed to the channel. A message is added after the check in the loop has
  // passed, so with 65536 bytes as the largest size the unechoed total stays below 1 MiB + 64 KiB.
  size_t sent_bytes = 0;
  for (size_t i = 0; i < 1000; ++i) {
    // The index runs through eight cases: i % 4 picks the size and i / 4 the kind, so 0 to 3 are
    // text at the four sizes and 4 to 7 binary at the same. Message 0 is an empty text and message
    // 4 an empty binary.
    const bool text = (i / 4) % 2 == 0;
    std::string data(sizes[i % 4], text ? 'a' : '\0');
    // Marks every 997th byte with a value that depends on message and position, so that swapped or
    // shifted pieces show up. In message 2 (text) offset 0 gets 'a' + 2 = 'c' and offset 997 gets
    // 'a' + 999 % 26 = 'l'. Text stays within a to z and so is valid UTF-8.
    for (size_t k = 0; k < data.size(); k += 997) data[k] = static_cast<char>(text ? 'a' + (i + k) % 26 : (i + k) % 256);
    // Keeps what is in flight modest so neither side's buffers overflow.
    ASSERT_TRUE(PollUntil([&] { return sent_bytes - echoed_bytes_.load() < 1024 * 1024; }, std::chrono::seconds(20)));
    Error err = text ? channel_->SendText(data)
                     : channel_->SendBinary({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    ASSERT_TRUE(err.ok()) << err.text();
    sent_bytes += data.size();
    sent.push_back({text, std::move(data)});
  }
  auto got = echoes_.WaitForCount(sent.size(), std::chrono::seconds(60));
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(got[i], sent[i]) << "message " << i;
  }
  channel_->Close();
  EXPECT_TRUE(node_.WaitFor("event", "closed"));
}

TEST_F(WrtcInterop, MungedAnswerFingerprintFailsTheTransport) {
  DataChannelParams offer = Offer();
  auto answer = Negotiate(OfferText(offer));
  ASSERT_TRUE(answer);
  std::vector<Fingerprint> munged = answer->fingerprints;
  ASSERT_FALSE(munged.empty());
  // Swaps the first digit for another hex digit ('3' becomes 'A', 'A' becomes 'B'), so the value
  // stays well formed and fails by mismatch, not by parsing.
  munged[0].value[0] = munged[0].value[0] == 'A' ? 'B' : 'A';
  Connect(*answer, munged);
  ASSERT_TRUE(PollUntil([&] { return dtls_->State() == TransportState::kFailed; }, std::chrono::seconds(20)));
  EXPECT_EQ(dtls_->failure().text(), kFingerprintMismatch);
  EXPECT_FALSE(opened_.WaitForValue(true, std::chrono::milliseconds(200)));
  EXPECT_NE(channel_->ReadyState(), DataChannelState::kOpen);
}

}  // namespace
}  // namespace brindlex::webrtc
