#include "core/webrtc/data_channel.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "core/webrtc/testing/channel_link.h"

namespace brindlex::webrtc {
namespace {

using testing::ChannelLink;
using testing::PollUntil;
using testing::Waiter;

struct Received {
  bool text;
  std::string data;
  friend bool operator==(const Received&, const Received&) = default;
};

DataChannelInit Init(bool ordered, std::optional<uint16_t> life_ms, std::optional<uint16_t> retransmits,
                     std::string protocol = "") {
  DataChannelInit init;
  init.ordered = ordered;
  init.max_packet_life_time_ms = life_ms;
  init.max_retransmits = retransmits;
  init.protocol = std::move(protocol);
  return init;
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void Record(const std::shared_ptr<DataChannel>& channel, Waiter<Received>& into) {
  channel->OnMessage([&into](bool text, std::span<const uint8_t> d) { into.Add({text, std::string(d.begin(), d.end())}); });
}

// The remote side's channel, handed over by OnDataChannel.
struct Accepted {
  Waiter<std::shared_ptr<DataChannel>> channels;
  void Attach(DataChannels& d) {
    d.OnDataChannel([this](std::shared_ptr<DataChannel> c) { channels.Add(std::move(c)); });
  }
  std::shared_ptr<DataChannel> First() {
    auto all = channels.WaitForCount(1);
    return all.empty() ? nullptr : all[0];
  }
};

TEST(DataChannelTest, MixedMessagesCrossBothWaysIntactAndInOrder) {
  // Everything the callbacks reach is declared before the link, which ends first.
  Accepted accepted;
  Waiter<bool> opened;
  Waiter<Received> at_a, at_b;
  ChannelLink link;
  accepted.Attach(*link.b.channels);
  auto a = link.a.channels->CreateDataChannel("brindlex", Init(true, {}, {}, "proto")).value();
  a->OnOpen([&] { opened.Add(true); });
  EXPECT_EQ(a->ReadyState(), DataChannelState::kConnecting);
  EXPECT_EQ(*a->id() % 2, 0);  // the DTLS client's parity
  link.Start();
  ASSERT_TRUE(opened.WaitForValue(true));
  auto b = accepted.First();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->label(), "brindlex");
  EXPECT_EQ(b->protocol(), "proto");
  EXPECT_EQ(b->id(), a->id());
  EXPECT_EQ(b->ReadyState(), DataChannelState::kOpen);

  Record(a, at_a);
  Record(b, at_b);
  std::vector<Received> sent;
  for (size_t size : {size_t{0}, size_t{1}, size_t{16384}, size_t{65536}, size_t{3}}) {
    for (bool text : {true, false}) {
      std::string payload(size, text ? 't' : '\xff');
      if (size > 0) payload[0] = static_cast<char>(sent.size());
      sent.push_back({text, payload});
    }
  }
  for (const Received& m : sent) {
    ASSERT_TRUE((m.text ? a->SendText(m.data) : a->SendBinary(Bytes(m.data))).ok());
    ASSERT_TRUE((m.text ? b->SendText(m.data) : b->SendBinary(Bytes(m.data))).ok());
  }
  EXPECT_EQ(at_b.WaitForCount(sent.size()), sent);
  EXPECT_EQ(at_a.WaitForCount(sent.size()), sent);
}

TEST(DataChannelTest, ChannelOptionsReachTheRemoteSide) {
  struct Case {
    const char* name;
    DataChannelInit init;
  };
  const Case cases[] = {
      {"unordered", Init(false, {}, {})},
      {"retransmits", Init(true, {}, 0)},
      {"lifetime unordered", Init(false, 500, {})},
  };
  Accepted accepted;
  std::array<Waiter<Received>, std::size(cases)> at_b;
  ChannelLink link;
  accepted.Attach(*link.b.channels);
  link.Start();
  ASSERT_TRUE(link.WaitConnected());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto a = link.a.channels->CreateDataChannel(c.name, c.init).value();
    auto all = accepted.channels.WaitForCount(i + 1);
    ASSERT_EQ(all.size(), i + 1);
    auto b = all[i];
    EXPECT_EQ(b->label(), c.name);
    EXPECT_EQ(b->ordered(), c.init.ordered);
    EXPECT_EQ(b->max_retransmits(), c.init.max_retransmits);
    EXPECT_EQ(b->max_packet_life_time_ms(), c.init.max_packet_life_time_ms);
    ASSERT_TRUE(PollUntil([&] { return a->ReadyState() == DataChannelState::kOpen; }));
    Record(b, at_b[i]);
    ASSERT_TRUE(a->SendText("x").ok());
    EXPECT_TRUE(at_b[i].WaitForValue({true, "x"}));
  }
  auto both = link.a.channels->CreateDataChannel("both", Init(true, 1, 1));
  EXPECT_FALSE(both.has_value());
}

// The server side opens on odd ids; without a receiver the other side
// acknowledges the channel and drops what arrives on it.
TEST(DataChannelTest, UnclaimedRemoteChannelIsAcknowledgedAndItsDataDropped) {
  Accepted accepted;
  ChannelLink link;
  link.Start();
  ASSERT_TRUE(link.WaitConnected());
  auto b = link.b.channels->CreateDataChannel("from-b").value();
  EXPECT_EQ(*b->id() % 2, 1);
  ASSERT_TRUE(PollUntil([&] { return b->ReadyState() == DataChannelState::kOpen; }));
  EXPECT_TRUE(b->SendText("nobody listens").ok());
  // The association stays usable afterwards.
  accepted.Attach(*link.b.channels);
  auto a = link.a.channels->CreateDataChannel("from-a").value();
  auto at_b = accepted.First();
  ASSERT_TRUE(at_b);
  EXPECT_EQ(at_b->label(), "from-a");
}

TEST(DataChannelTest, CloseResetsTheStreamOnBothSides) {
  for (bool close_at_opener : {true, false}) {
    SCOPED_TRACE(close_at_opener ? "opener closes" : "acceptor closes");
    Accepted accepted;
    Waiter<bool> a_closed, b_closed;
    ChannelLink link;
    accepted.Attach(*link.b.channels);
    auto a = link.a.channels->CreateDataChannel("brindlex").value();
    link.Start();
    auto b = accepted.First();
    ASSERT_TRUE(b);
    ASSERT_TRUE(PollUntil([&] { return a->ReadyState() == DataChannelState::kOpen; }));
    a->OnClose([&] { a_closed.Add(true); });
    b->OnClose([&] { b_closed.Add(true); });
    (close_at_opener ? a : b)->Close();
    EXPECT_TRUE(a_closed.WaitForValue(true));
    EXPECT_TRUE(b_closed.WaitForValue(true));
    EXPECT_EQ(a->ReadyState(), DataChannelState::kClosed);
    EXPECT_EQ(b->ReadyState(), DataChannelState::kClosed);
    EXPECT_FALSE(a->SendText("late").ok());
    // The association outlives the channel: the freed id is taken again.
    auto again = link.a.channels->CreateDataChannel("again").value();
    EXPECT_TRUE(PollUntil([&] { return again->ReadyState() == DataChannelState::kOpen; }));
  }
}

TEST(DataChannelTest, MessageSizeLimits) {
  testing::LinkOptions options;
  options.a_remote_max = 0;  // a may send anything; b reassembles at most 65536
  Accepted accepted;
  Waiter<Received> at_b;
  ChannelLink link(options);
  accepted.Attach(*link.a.channels);
  auto b = link.b.channels->CreateDataChannel("brindlex").value();
  link.Start();
  auto a = accepted.First();
  ASSERT_TRUE(a);
  ASSERT_TRUE(PollUntil([&] { return b->ReadyState() == DataChannelState::kOpen; }));
  // b may not send past a's advertised 65536.
  EXPECT_FALSE(b->SendBinary(Bytes(std::string(65537, 'b'))).ok());
  EXPECT_TRUE(b->SendBinary(Bytes(std::string(65536, 'b'))).ok());
  // A message past b's bound arrives cut one byte past it; the next is whole.
  Record(b, at_b);
  ASSERT_TRUE(a->SendBinary(Bytes(std::string(200000, 'a'))).ok());
  ASSERT_TRUE(a->SendText("after").ok());
  auto got = at_b.WaitForCount(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data.size(), 65537u);
  EXPECT_EQ(got[1], (Received{true, "after"}));
}

// Holds the delivery thread of `held`'s association in `held`'s message
// callback until `gate` (which the caller holds locked) is let go: `sender`
// sends one message, and the callback waits on the gate. Returns once the
// thread is there; use under ASSERT_NO_FATAL_FAILURE.
void HoldDeliveryThread(DataChannel& held, DataChannel& sender, std::mutex& gate) {
  auto inside = std::make_shared<std::atomic<bool>>(false);
  held.OnMessage([inside, &gate](bool, std::span<const uint8_t>) {
    *inside = true;
    std::lock_guard wait(gate);
  });
  ASSERT_TRUE(sender.SendText("hold").ok());
  ASSERT_TRUE(PollUntil([&] { return inside->load(); }));
}

TEST(DataChannelTest, BufferedAmountFallingBelowThresholdIsReported) {
  Accepted accepted;
  Waiter<bool> low;
  std::mutex gate;
  ChannelLink link;
  accepted.Attach(*link.b.channels);
  auto a = link.a.channels->CreateDataChannel("brindlex").value();
  link.Start();
  auto b = accepted.First();
  ASSERT_TRUE(b);
  ASSERT_TRUE(PollUntil([&] { return a->ReadyState() == DataChannelState::kOpen; }));
  a->SetBufferedAmountLowThreshold(131072);
  a->OnBufferedAmountLow([&] { low.Add(true); });
  // The receiver holds its first message, so what it takes in (SCTP's
  // receive buffer of 1 MiB and what waits for its delivery round), the
  // window and SCTP's own send buffer fill and the rest waits in the
  // channel's buffer. The receiver is held before the fill: while the window
  // is open the buffer may rise and fall below the threshold, which is an
  // event of its own.
  std::unique_lock held(gate);
  ASSERT_NO_FATAL_FAILURE(HoldDeliveryThread(*b, *a, gate));
  const std::string chunk(65536, 'z');
  for (int i = 0; i < 200 && a->BufferedAmount() <= 2 * 1048576; ++i) {
    ASSERT_TRUE(a->SendBinary(Bytes(chunk)).ok());  // sends never block
  }
  ASSERT_GT(a->BufferedAmount(), 2 * 1048576u);
  // Once the buffer stops moving nothing drains until the receiver lets go.
  size_t last = a->BufferedAmount();
  ASSERT_TRUE(PollUntil([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const size_t now = a->BufferedAmount();
    const bool still = now == last;
    last = now;
    return still;
  }));
  const size_t before = low.Values().size();
  ASSERT_TRUE(a->SendBinary(Bytes(chunk)).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(low.Values().size(), before);
  held.unlock();
  EXPECT_EQ(low.WaitForCount(before + 1).size(), before + 1);
  EXPECT_TRUE(PollUntil([&] { return a->BufferedAmount() == 0; }));
  EXPECT_EQ(low.Values().size(), before + 1);
}

// Two channels whose queues empty in the same flush: the first one's low
// callback refills the second past what SCTP takes at once. The second's
// fall was seen before the refill; reporting it then would leave the refill's
// own fall unreported. Its event comes once the refill has gone.
TEST(DataChannelTest, LowEventOfOneChannelSeesSendsFromAnotherChannelsLowCallback) {
  constexpr size_t kChunk = 16384;
  Accepted accepted;
  std::mutex gate;
  std::atomic<size_t> received_first{0}, received_second{0};
  Waiter<size_t> second_lows;  // the second channel's amount at each of its low events
  ChannelLink link;
  accepted.Attach(*link.b.channels);
  auto first = link.a.channels->CreateDataChannel("first").value();
  auto second = link.a.channels->CreateDataChannel("second").value();
  link.Start();
  auto remote = accepted.channels.WaitForCount(2);
  ASSERT_EQ(remote.size(), 2u);
  for (const auto& c : remote) {
    auto* into = c->label() == "first" ? &received_first : &received_second;
    c->OnMessage([into](bool, std::span<const uint8_t> d) { *into += d.size(); });
  }
  ASSERT_TRUE(PollUntil([&] { return second->ReadyState() == DataChannelState::kOpen; }));
  // The sender's delivery thread, which flushes its queue, waits in a
  // message callback until the gate opens.
  std::unique_lock held(gate);
  auto& first_remote = remote[0]->label() == "first" ? remote[0] : remote[1];
  ASSERT_NO_FATAL_FAILURE(HoldDeliveryThread(*first, *first_remote, gate));
  // SCTP takes chunks until its buffer is full; the next one is queued, and
  // so are the second channel's behind it. Acknowledgements wait meanwhile:
  // one could make room that lets the queue go before the second sends.
  const std::string chunk(kChunk, 'q');
  size_t direct = 0;
  {
    auto acknowledgements_wait = link.a.udp->HoldInput();
    for (int i = 0; i < 4096 && first->BufferedAmount() == 0; ++i) {
      ASSERT_TRUE(first->SendBinary(Bytes(chunk)).ok());
      if (first->BufferedAmount() == 0) direct += kChunk;
    }
    ASSERT_EQ(first->BufferedAmount(), kChunk);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(second->SendBinary(Bytes(chunk)).ok());
    ASSERT_EQ(second->BufferedAmount(), 2 * kChunk);
  }
  std::atomic<size_t> refill{0};
  std::atomic<bool> refilled{false};
  first->OnBufferedAmountLow([&] {
    for (int i = 0; i < 32; ++i) {
      if (second->SendBinary(Bytes(chunk)).ok()) refill += kChunk;
    }
    refilled = true;
  });
  second->OnBufferedAmountLow([&] { second_lows.Add(second->BufferedAmount()); });
  // Once what SCTP took has arrived, its buffer has room for both queues.
  // The acknowledgements' own thread may already have handed the queued
  // chunks to SCTP; their amounts are reported by the held delivery thread.
  ASSERT_TRUE(PollUntil([&] { return received_first.load() >= direct; }));
  held.unlock();
  // The refill goes out while the callback still sends: what has arrived
  // matches what was sent so far until the callback has returned.
  ASSERT_TRUE(PollUntil([&] { return refilled.load(); }));
  ASSERT_TRUE(PollUntil([&] {
    return received_second.load() == 2 * kChunk + refill.load() && received_first.load() == direct + kChunk;
  }));
  EXPECT_EQ(refill.load(), 32 * kChunk);
  EXPECT_TRUE(second_lows.WaitFor([](size_t amount) { return amount == 0; }))
      << "low events of the second channel saw " << ::testing::PrintToString(second_lows.Values());
}

// Opens the remote may not make are refused: one on a stream of this side's
// parity (one this side already uses, one it does not) and a second open on
// the remote's own stream. None is announced, and the channels that stand
// keep carrying data.
TEST(DataChannelTest, ForgedOpensAreRefusedAndTheChannelsStand) {
  Accepted at_a, at_b;
  Waiter<Received> got_b;
  ChannelLink link;
  at_a.Attach(*link.a.channels);
  at_b.Attach(*link.b.channels);
  auto mine = link.a.channels->CreateDataChannel("mine").value();
  link.Start();
  ASSERT_TRUE(PollUntil([&] { return mine->ReadyState() == DataChannelState::kOpen; }));
  auto theirs = link.b.channels->CreateDataChannel("theirs").value();
  auto announced = at_a.First();
  ASSERT_NE(announced, nullptr);
  ASSERT_EQ(announced->label(), "theirs");
  ASSERT_EQ(*theirs->id() % 2, 1);
  ASSERT_TRUE(PollUntil([&] { return theirs->ReadyState() == DataChannelState::kOpen; }));
  DcepOpen forged;
  forged.label = "forged";
  for (uint16_t stream : {*mine->id(), static_cast<uint16_t>(*mine->id() + 2), *theirs->id()}) {
    SCOPED_TRACE(stream);
    ASSERT_FALSE(link.b.sctp->Send(stream, kPpidControl, EncodeDcepOpen(forged), {}));
  }
  // Sent after the forged opens on the same association, so read after them.
  Waiter<Received> got_a;
  Record(announced, got_a);
  ASSERT_TRUE(theirs->SendText("after").ok());
  EXPECT_TRUE(got_a.WaitFor([](const Received& r) { return r.data == "after"; }));
  EXPECT_EQ(at_a.channels.Values().size(), 1u) << "a forged open was announced";
  Record(at_b.First(), got_b);
  ASSERT_TRUE(mine->SendText("back").ok());
  EXPECT_TRUE(got_b.WaitFor([](const Received& r) { return r.data == "back"; }));
  EXPECT_EQ(mine->ReadyState(), DataChannelState::kOpen);
  EXPECT_EQ(announced->ReadyState(), DataChannelState::kOpen);
}

// Room that acknowledgements free is used on their own thread: queued
// messages go out while the sender's delivery thread is busy in a callback,
// and the fall of the amount is reported once that thread is free again.
TEST(DataChannelTest, QueuedMessagesLeaveWhileTheDeliveryThreadIsBusy) {
  constexpr size_t kChunk = 16384;
  constexpr size_t kChunks = 128;  // 2 MiB: well past what SCTP takes at once
  Accepted accepted;
  std::mutex gate;
  std::atomic<size_t> received{0};
  Waiter<size_t> lows;
  ChannelLink link;
  accepted.Attach(*link.b.channels);
  auto a = link.a.channels->CreateDataChannel("brindlex").value();
  link.Start();
  auto b = accepted.First();
  ASSERT_NE(b, nullptr);
  b->OnMessage([&](bool, std::span<const uint8_t> d) { received += d.size(); });
  ASSERT_TRUE(PollUntil([&] { return a->ReadyState() == DataChannelState::kOpen; }));
  std::unique_lock held(gate);
  ASSERT_NO_FATAL_FAILURE(HoldDeliveryThread(*a, *b, gate));
  // A first message, acknowledged while the thread is held, leaves SCTP's
  // "sender dry" notice unread: from then on every wake-up of the sender
  // also says there is something to read.
  ASSERT_TRUE(a->SendText("dry").ok());
  ASSERT_TRUE(PollUntil([&] { return received.load() == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // its acknowledgement, delayed or not
  a->OnBufferedAmountLow([&] { lows.Add(a->BufferedAmount()); });
  const std::string chunk(kChunk, 'r');
  for (size_t i = 0; i < kChunks; ++i) ASSERT_TRUE(a->SendBinary(Bytes(chunk)).ok());
  ASSERT_GT(a->BufferedAmount(), 0u) << "nothing was queued";
  EXPECT_TRUE(PollUntil([&] { return received.load() == 3 + kChunks * kChunk; }, std::chrono::seconds(20)))
      << received.load() - 3 << " of " << kChunks * kChunk << " bytes arrived while the delivery thread was busy";
  EXPECT_EQ(a->BufferedAmount(), 0u);
  EXPECT_TRUE(lows.Values().empty()) << "a low event ran on a busy delivery thread";
  held.unlock();
  EXPECT_EQ(lows.WaitForCount(1), std::vector<size_t>{0});
}

// One association whose receiver blocks does not hold back another.
TEST(DataChannelTest, StalledReceiverDoesNotStallAnotherAssociation) {
  Accepted stalled_accepted, moving_accepted;
  std::mutex gate;
  std::atomic<int> stalled_seen{0};
  Waiter<Received> at_mb;
  ChannelLink stalled, moving;
  stalled_accepted.Attach(*stalled.b.channels);
  moving_accepted.Attach(*moving.b.channels);
  auto sa = stalled.a.channels->CreateDataChannel("brindlex").value();
  auto ma = moving.a.channels->CreateDataChannel("brindlex").value();
  stalled.Start();
  moving.Start();
  auto sb = stalled_accepted.First();
  auto mb = moving_accepted.First();
  ASSERT_TRUE(sb && mb);
  ASSERT_TRUE(PollUntil([&] {
    return sa->ReadyState() == DataChannelState::kOpen && ma->ReadyState() == DataChannelState::kOpen;
  }));
  std::unique_lock held(gate);
  sb->OnMessage([&](bool, std::span<const uint8_t>) {
    ++stalled_seen;
    std::lock_guard wait(gate);  // blocks until the test lets go
  });
  Record(mb, at_mb);
  const std::string chunk(16384, 's');
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(sa->SendBinary(Bytes(chunk)).ok());
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(ma->SendBinary(Bytes(chunk)).ok());
  EXPECT_EQ(at_mb.WaitForCount(64).size(), 64u);
  EXPECT_EQ(stalled_seen.load(), 1);
  held.unlock();
  EXPECT_TRUE(PollUntil([&] { return stalled_seen.load() == 64; }));
}

// A receiver that does not take its messages holds a bounded amount: what
// SCTP's window lets in, not the whole transfer. The rest waits at the
// sender until the receiver moves again, and then everything arrives in
// order.
TEST(DataChannelTest, AReceiverThatTakesNothingHoldsABoundedAmount) {
  constexpr size_t kChunk = 16384;
  constexpr size_t kChunks = 512;  // 8 MiB
  Accepted accepted;
  ChannelLink link;
  accepted.Attach(*link.b.channels);
  auto a = link.a.channels->CreateDataChannel("brindlex").value();
  link.Start();
  auto b = accepted.First();
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(PollUntil([&] { return a->ReadyState() == DataChannelState::kOpen; }));
  std::mutex gate;
  std::unique_lock held(gate);
  std::atomic<size_t> seen{0};
  std::atomic<bool> in_order{true};
  b->OnMessage([&](bool, std::span<const uint8_t> d) {
    const size_t index = seen.fetch_add(1);
    if (d.size() != kChunk || d[0] != static_cast<uint8_t>(index)) in_order = false;
    if (index == 0) std::lock_guard wait(gate);  // blocks until the test lets go
  });
  for (size_t i = 0; i < kChunks; ++i) {
    ASSERT_TRUE(a->SendBinary(Bytes(std::string(kChunk, static_cast<char>(static_cast<uint8_t>(i))))).ok());
  }
  // Until the amount waiting at the sender stops falling.
  size_t last = a->BufferedAmount();
  for (int still = 0, polls = 0; still < 5 && polls < 100; ++polls) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t now = a->BufferedAmount();
    still = now == last ? still + 1 : 0;
    last = now;
  }
  EXPECT_EQ(seen.load(), 1u);
  // SCTP's receive buffer (1 MiB), what waits for a delivery round, what the
  // sender's SCTP holds, and slack: far less than the 8 MiB sent.
  EXPECT_GE(last, kChunks * kChunk - 3 * 1024 * 1024) << "the receiver took in " << kChunks * kChunk - last;
  held.unlock();
  EXPECT_TRUE(PollUntil([&] { return seen.load() == kChunks; }, std::chrono::seconds(30))) << seen.load();
  EXPECT_TRUE(in_order.load());
  EXPECT_EQ(a->BufferedAmount(), 0u);
}

}  // namespace
}  // namespace brindlex::webrtc
