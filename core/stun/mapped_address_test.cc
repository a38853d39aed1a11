#include "core/stun/mapped_address.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/net/udp_socket.h"
#include "core/stun/attributes.h"
#include "core/stun/integrity.h"
#include "core/stun/testing/coturn.h"

namespace brindlex::stun {
namespace {

using namespace std::chrono_literals;

const net::IPAddr kLoopback = net::IPAddr::V4(127, 0, 0, 1);

TEST(GetXORMappedAddrTest, CoturnReturnsTheMappedAddress) {
  if (Error err = testing::IsolateNetwork()) GTEST_SKIP() << err.text();
  testing::Coturn coturn;
  ASSERT_FALSE(coturn.Start());
  auto sock = *net::ListenUDP("udp4", net::Addr::UDP(kLoopback, 0));
  auto mapped = GetXORMappedAddr(*sock, net::Addr::UDP(kLoopback, 3478), 2s);
  ASSERT_TRUE(mapped) << mapped.error().text();
  EXPECT_EQ(*mapped, sock->LocalAddr());
}

TEST(GetXORMappedAddrTest, BlackHoleGivesUpWithinItsBudget) {
  auto hole = *net::ListenUDP("udp4", net::Addr::UDP(kLoopback, 0));
  auto sock = *net::ListenUDP("udp4", net::Addr::UDP(kLoopback, 0));
  const auto start = std::chrono::steady_clock::now();
  auto mapped = GetXORMappedAddr(*sock, hole->LocalAddr(), 700ms);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(mapped);
  EXPECT_TRUE(Is(mapped.error(), ErrTimeout())) << mapped.error().text();
  EXPECT_GE(elapsed, 700ms);
  EXPECT_LT(elapsed, 5s);
  // Retransmitted within the budget (200 and 400 ms after the first; a
  // stalled thread may miss the last one, never add one), and the socket's
  // deadline is cleared afterwards.
  std::vector<uint8_t> buf(1500);
  (void)hole->SetReadDeadline(net::DeadlineIn(100ms));
  int requests = 0;
  while (requests < 10 && hole->ReadFrom(buf)) ++requests;
  // A lookup held up past its budget may have sent only the first.
  if (elapsed < 800ms) EXPECT_GE(requests, 2);
  EXPECT_GE(requests, 1);
  EXPECT_LE(requests, 3);
  (void)hole->WriteTo(std::vector<uint8_t>{1}, sock->LocalAddr());
  EXPECT_TRUE(sock->ReadFrom(buf)) << "read deadline left on the socket";
}

// The server drops the first request; to the retransmission it answers with
// a response to another transaction, a datagram that is not STUN, one longer
// than any answer, a copy of the answer whose FINGERPRINT does not match, then
// the real response. The lookup skips the strays and returns the address.
TEST(GetXORMappedAddrTest, SkipsStraysAndSurvivesALostRequest) {
  auto server = *net::ListenUDP("udp4", net::Addr::UDP(kLoopback, 0));
  auto sock = *net::ListenUDP("udp4", net::Addr::UDP(kLoopback, 0));
  const AddressValue answer{{192, 0, 2, 9}, 4242};
  std::vector<TransactionId> seen;
  std::thread fake([&] {
    std::vector<uint8_t> buf(1500);
    (void)server->SetReadDeadline(net::DeadlineIn(5s));
    for (int i = 0; i < 2; ++i) {
      auto got = server->ReadFrom(buf);
      if (!got) return;
      auto request = Message::Decode(std::span(buf.data(), got->size));
      if (!request) return;
      seen.push_back(request->transaction_id());
      if (i == 0) continue;
      TransactionId other = request->transaction_id();
      other[0] ^= 0xff;
      Message stray({Method::kBinding, Class::kSuccessResponse}, other);
      AddXorAddress(stray, kAttrXorMappedAddress, {{10, 9, 9, 9}, 1});
      (void)server->WriteTo(stray.bytes(), got->from);
      (void)server->WriteTo(std::vector<uint8_t>{0x80, 1, 2, 3}, got->from);
      // Longer than any answer; and the answer's copy with a FINGERPRINT
      // that does not match, carrying another address.
      (void)server->WriteTo(std::vector<uint8_t>(9000, 0x01), got->from);
      Message forged({Method::kBinding, Class::kSuccessResponse}, request->transaction_id());
      AddXorAddress(forged, kAttrXorMappedAddress, {{10, 8, 8, 8}, 2});
      AddFingerprint(forged);
      std::vector<uint8_t> forged_bytes = forged.bytes();
      forged_bytes.back() ^= 1;
      (void)server->WriteTo(forged_bytes, got->from);
      Message response({Method::kBinding, Class::kSuccessResponse}, request->transaction_id());
      AddXorAddress(response, kAttrXorMappedAddress, answer);
      AddFingerprint(response);
      (void)server->WriteTo(response.bytes(), got->from);
    }
  });
  auto mapped = GetXORMappedAddr(*sock, server->LocalAddr(), 3s);
  fake.join();
  ASSERT_TRUE(mapped) << mapped.error().text();
  EXPECT_EQ(*mapped, ToNetAddr(answer));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], seen[1]) << "the retransmission keeps its transaction id";
}

TEST(GetXORMappedAddrTest, ResponseWithoutAddressFails) {
  auto server = *net::ListenUDP("udp4", net::Addr::UDP(kLoopback, 0));
  auto sock = *net::ListenUDP("udp4", net::Addr::UDP(kLoopback, 0));
  std::thread fake([&] {
    std::vector<uint8_t> buf(1500);
    (void)server->SetReadDeadline(net::DeadlineIn(5s));
    auto got = server->ReadFrom(buf);
    if (!got) return;
    auto request = Message::Decode(std::span(buf.data(), got->size));
    Message response({Method::kBinding, Class::kSuccessResponse}, request->transaction_id());
    (void)server->WriteTo(response.bytes(), got->from);
  });
  auto mapped = GetXORMappedAddr(*sock, server->LocalAddr(), 3s);
  fake.join();
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error().text(), "failed to get XOR-MAPPED-ADDRESS response: attribute not found");
  EXPECT_TRUE(Is(mapped.error(), ErrAttributeNotFound()));
}

}  // namespace
}  // namespace brindlex::stun
