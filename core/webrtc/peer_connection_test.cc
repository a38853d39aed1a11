/*
 * Tests two peer connections of our own against each other in one process, a offering and b
 * answering. The end-to-end tests build a PeerPair, then an EchoLink that creates a's channel and
 * makes b echo it, then negotiate, and RoundTrip pushes messages through and compares what
 * returns. Callbacks run on the connections' threads and leave their results in Waiters and
 * atomics, which the test thread waits on or polls. The other tests need no traffic: they check
 * negotiation errors, the state aggregation, closing and the wait for gathering.
 */
#include "core/webrtc/peer_connection.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/webrtc/testing/peer_pair.h"

namespace brindlex::webrtc {
namespace {

using std::chrono::seconds;
using testing::PeerPair;
using testing::PollUntil;
using testing::Waiter;

// The defaulted equality compares the kind as well as the bytes, so a text message that came back
// as binary counts as damaged.
struct Message {
  bool text;
  std::string data;
  friend bool operator==(const Message&, const Message&) = default;
};

// Gives a view and not a copy, so the string has to outlive every use of the span.
std::span<const uint8_t> PeerBytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The message of index i: sizes 0, 1, 16 KiB and 64 KiB, text and binary.
Message MixedMessage(size_t i) {
  // The size follows i % 4 and the kind changes every four messages: 0 to 3 are text, 4 to 7
  // binary. Eight consecutive indexes thus cover each size in both kinds; index 6 is 16384 binary
  // bytes.
  static constexpr size_t kSizes[] = {0, 1, 16384, 65536};
  const bool text = (i / 4) % 2 == 0;
  std::string data(kSizes[i % 4], text ? 'a' : '\0');
  // Stamps every 997th byte from the message index and the position, so that neighbouring messages
  // of one size differ and shifted data shows. Text index 2 has 'c' at 0 and, as 999 % 26 is 11,
  // 'l' at 997. Text stays within a to z and is therefore valid UTF-8. An empty message skips the
  // loop.
  for (size_t k = 0; k < data.size(); k += 997) data[k] = static_cast<char>(text ? 'a' + (i + k) % 26 : (i + k) % 256);
  return {text, std::move(data)};
}

// b echoes every message of the channels a opens; a's channel collects the echoes.
struct EchoLink {
  // Each test that uses a link builds it before negotiating, so b's handler is in place before a's
  // channel can arrive, and a's channel exists when the offer is created.
  explicit EchoLink(PeerPair& pair) : pair(pair) {
    pair.b.pc->OnDataChannel([this](std::shared_ptr<DataChannel> channel) {
      remote.Add(channel->label());
      // The channel holds the handler set below. A shared_ptr captured in it would make the
      // channel own itself and never be freed, so the handler locks a weak one for each message.
      std::weak_ptr<DataChannel> weak = channel;
      channel->OnMessage([weak](bool text, std::span<const uint8_t> data) {
        auto c = weak.lock();
        if (!c) return;
        // The echo keeps the kind of the message. The result of the send is dropped here; a lost
        // echo shows in RoundTrip, which waits for the full count.
        const std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
        (void)(text ? c->SendText(s) : c->SendBinary(data));
      });
      // Keeping the channel here lets the weak reference in its handler be locked for as long as
      // the link lives. The move comes last because the lines above still use the pointer.
      std::lock_guard lock(mu);
      remote_channels.push_back(std::move(channel));
    });
    channel = pair.a.pc->CreateDataChannel("brindlex").value();
    channel->OnOpen([this] { opened.Add(true); });
    channel->OnClose([this] { closed.Add(true); });
    channel->OnMessage([this](bool text, std::span<const uint8_t> d) {
      // Added on a callback thread while RoundTrip polls it, hence the atomic.
      echoed_bytes += d.size();
      echoes.Add({text, std::string(d.begin(), d.end())});
    });
  }

  // Sends count mixed messages, keeping what is in flight under 1 MiB, and
  // checks that the echoes come back intact and in order.
  void RoundTrip(size_t first, size_t count) {
    std::vector<Message> sent;
    // Starts at what earlier calls got back, so that the difference polled below covers this
    // call's messages only.
    size_t sent_bytes = echoed_bytes.load();
    // Echoes pile up over the life of the link, so this call's begin at this offset. After
    // RoundTrip(0, 8), a call of RoundTrip(8, 8) has before at 8 and compares its first message,
    // index 8, with got[8].
    const size_t before = echoes.Values().size();
    for (size_t i = first; i < first + count; ++i) {
      Message m = MixedMessage(i);
      // The limit is tested before the send, so one message of up to 65536 bytes can still go on
      // top of it. sent_bytes grows before the next poll, on this same thread, so with intact
      // echoes the unsigned difference does not wrap below zero.
      ASSERT_TRUE(PollUntil([&] { return sent_bytes - echoed_bytes.load() < 1024 * 1024; }, seconds(60)));
      Error err = m.text ? channel->SendText(m.data) : channel->SendBinary(PeerBytes(m.data));
      ASSERT_TRUE(err.ok()) << err.text();
      sent_bytes += m.data.size();
      sent.push_back(std::move(m));
    }
    auto got = echoes.WaitForCount(before + sent.size(), std::chrono::seconds(120));
    // The count comes first, because the loop below indexes got without a bounds check.
    ASSERT_EQ(got.size(), before + sent.size());
    for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(got[before + i], sent[i]) << "message " << first + i;
  }

  // Closing both ends first stops every thread that could still call in.
  ~EchoLink() {
    // The callbacks capture this, and a destructor body runs before the members are destroyed, so
    // the Waiters still exist while the two connections shut down.
    pair.a.pc->Close();
    pair.b.pc->Close();
  }

  // The tests declare the pair before the link, so it is destroyed after the link and is still
  // there for the destructor to close.
  PeerPair& pair;
  std::mutex mu;
  std::vector<std::shared_ptr<DataChannel>> remote_channels;  // guarded by mu
  std::shared_ptr<DataChannel> channel;
  Waiter<std::string> remote;
  Waiter<bool> opened;
  Waiter<bool> closed;
  Waiter<Message> echoes;
  std::atomic<size_t> echoed_bytes{0};
};

TEST(PeerConnectionTest, TwoOfOursConnectOverLoopbackAndEchoThousandMixedMessages) {
  PeerPair pair;
  EchoLink link(pair);
  EXPECT_FALSE(link.channel->id().has_value());  // no DTLS role before negotiation
  ASSERT_TRUE(pair.Negotiate().ok());
  ASSERT_TRUE(link.opened.WaitForValue(true, seconds(60)));
  ASSERT_TRUE(link.remote.WaitForValue("brindlex", seconds(60)));
  ASSERT_TRUE(link.channel->id().has_value());
  // In the data channel protocol the DTLS client uses even stream ids and the server odd ones, so
  // a's id has to be odd.
  EXPECT_EQ(*link.channel->id() % 2, 1);  // the offerer answered "active" to: it is the DTLS server
  ASSERT_TRUE(pair.a.WaitState(PeerConnectionState::kConnected));
  ASSERT_TRUE(pair.b.WaitState(PeerConnectionState::kConnected));
  // The initial state is not reported as a change; the first one recorded is already connecting.
  EXPECT_EQ(pair.a.states.Values().front(), PeerConnectionState::kConnecting);
  EXPECT_EQ(pair.a.pc->dtls_transport()->role(), DtlsRole::kServer);
  EXPECT_EQ(pair.b.pc->dtls_transport()->role(), DtlsRole::kClient);
  EXPECT_EQ(pair.a.pc->signaling_state(), SignalingState::kStable);
  // Compares the whole history, so an extra or repeated transition fails too.
  EXPECT_EQ(pair.a.signaling.Values(), (std::vector{SignalingState::kHaveLocalOffer, SignalingState::kStable}));
  EXPECT_EQ(pair.b.signaling.Values(), (std::vector{SignalingState::kHaveRemoteOffer, SignalingState::kStable}));

  link.RoundTrip(0, 1000);

  // Gathering ends with the end-of-candidates event and "complete"; the local
  // description then carries the candidates and the end mark.
  for (auto* side : {&pair.a, &pair.b}) {
    ASSERT_TRUE(side->end_of_candidates.WaitForValue(true, seconds(60)));
    ASSERT_TRUE(side->gathering.WaitForValue(ice::GatheringState::kComplete, seconds(60)));
    EXPECT_EQ(side->gathering.Values().front(), ice::GatheringState::kGathering);
    auto local = side->pc->LocalDescription();
    ASSERT_TRUE(local);
    auto params = ReadDataChannelParams(*ParseSdp(local->sdp));
    ASSERT_TRUE(params.has_value());
    EXPECT_TRUE(params->end_of_candidates);
    EXPECT_FALSE(params->candidates.empty());
  }

  // Statistics: the selected pair joins two loopback host candidates.
  StatsReport stats = pair.a.pc->GetStats();
  EXPECT_EQ(stats.ice_state, "connected");
  EXPECT_EQ(stats.dtls_state, "connected");
  ASSERT_FALSE(stats.selected_candidate_pair_id.empty());
  // The 1,000 messages hold 250 of each size, 250 * 81921 = 20480250 payload bytes in each
  // direction, well above this bound of 10000000.
  EXPECT_GT(stats.bytes_sent, 1000u * 10000u);
  EXPECT_GT(stats.bytes_received, 1000u * 10000u);
  // Points into stats, which has to stay alive and unchanged while it is used.
  const CandidatePairReport* selected = nullptr;
  for (const auto& p : stats.candidate_pairs) {
    if (p.selected) selected = &p;
  }
  ASSERT_NE(selected, nullptr);
  EXPECT_EQ(selected->id, stats.selected_candidate_pair_id);
  EXPECT_EQ(selected->stats.State, ice::CandidatePairState::kSucceeded);
  EXPECT_TRUE(selected->stats.Nominated);
  EXPECT_GT(selected->stats.RequestsSent + selected->stats.RequestsReceived, 0u);
  // Without this flag the loop would pass without checking anything if no candidate had the pair's
  // id.
  bool local_found = false;
  for (const auto& c : stats.local_candidates) {
    if (c.ID != selected->stats.LocalCandidateID) continue;
    local_found = true;
    EXPECT_EQ(c.CandidateType, ice::CandidateType::kHost);
    EXPECT_TRUE(*net::IPAddr::Parse(c.IP) == net::IPAddr::V4(127, 0, 0, 1) || c.IP == "::1") << c.IP;
  }
  EXPECT_TRUE(local_found);
  auto selected_pair = pair.a.pc->ice_transport()->SelectedPair();
  ASSERT_TRUE(selected_pair);
  EXPECT_EQ(selected_pair->local.type, ice::CandidateType::kHost);
  EXPECT_EQ(selected_pair->local.id, selected->stats.LocalCandidateID);

  // Closing one side closes the channel on the other.
  pair.b.pc->Close();
  EXPECT_EQ(pair.b.pc->ConnectionState(), PeerConnectionState::kClosed);
  EXPECT_EQ(pair.b.pc->signaling_state(), SignalingState::kClosed);
  // This is recorded by a's channel, although b is the side that closed.
  ASSERT_TRUE(link.closed.WaitForValue(true, seconds(60)));
}

// A restart replaces the ICE credentials on both sides, while the DTLS transport and the open
// channel carry on across the second negotiation.
TEST(PeerConnectionTest, IceRestartKeepsTheChannelAndMovesToNewCredentials) {
  PeerPair pair;
  EchoLink link(pair);
  ASSERT_TRUE(pair.Negotiate().ok());
  ASSERT_TRUE(link.opened.WaitForValue(true, seconds(60)));
  // Eight messages are enough for each size in both kinds.
  link.RoundTrip(0, 8);
  // Both fragments are read before the restart, since the second negotiation replaces the local
  // descriptions they come from.
  const std::string first_ufrag = ReadDataChannelParams(*ParseSdp(pair.a.pc->LocalDescription()->sdp))->ice_ufrag;
  const std::string first_remote = ReadDataChannelParams(*ParseSdp(pair.b.pc->LocalDescription()->sdp))->ice_ufrag;
  // Lets the first round of gathering finish before the restart begins another.
  ASSERT_TRUE(pair.a.end_of_candidates.WaitForValue(true, seconds(60)));

  pair.a.pc->RestartIce();
  ASSERT_TRUE(pair.Negotiate().ok());
  const auto offer = ReadDataChannelParams(*ParseSdp(pair.a.pc->LocalDescription()->sdp));
  const auto answer = ReadDataChannelParams(*ParseSdp(pair.b.pc->LocalDescription()->sdp));
  EXPECT_NE(offer->ice_ufrag, first_ufrag);
  EXPECT_NE(answer->ice_ufrag, first_remote);
  EXPECT_EQ(offer->setup, "passive");  // the DTLS roles stay
  EXPECT_EQ(answer->setup, "active");
  // The new generation connects again and the same channel carries data.
  ASSERT_TRUE(PollUntil([&] {
    auto p = pair.a.pc->ice_transport()->SelectedPair();
    return p && pair.a.pc->IceConnectionState() == ice::ConnectionState::kConnected;
  }, seconds(60)));
  link.RoundTrip(8, 8);
  EXPECT_EQ(link.channel->ReadyState(), DataChannelState::kOpen);
  EXPECT_EQ(pair.a.pc->dtls_transport()->State(), TransportState::kConnected);
}

// Negotiates by hand because the answer has to change on its way: b applies its own answer intact,
// and only a receives the altered fingerprint, so it is a that rejects b's certificate.
TEST(PeerConnectionTest, MungedAnswerFingerprintFailsTheConnection) {
  PeerPair pair;
  EchoLink link(pair);
  auto offer = pair.a.pc->CreateOffer().value();
  ASSERT_TRUE(pair.a.pc->SetLocalDescription(offer).ok());
  ASSERT_TRUE(pair.b.pc->SetRemoteDescription(offer).ok());
  // Ready is called for a only once b has the offer, and for b only once a has the answer, since a
  // candidate is refused before there is a remote description.
  pair.a.trickle->Ready();
  auto answer = pair.b.pc->CreateAnswer().value();
  ASSERT_TRUE(pair.b.pc->SetLocalDescription(answer).ok());
  const std::string fp = ReadDataChannelParams(*ParseSdp(answer.sdp))->fingerprints[0].value;
  std::string munged_fp = fp;
  // The new character differs from the old one and is still a hex digit, so the answer parses and
  // is accepted below; the mismatch comes out only in the DTLS handshake.
  munged_fp[0] = munged_fp[0] == 'A' ? 'B' : 'A';
  answer.sdp.replace(answer.sdp.find(fp), fp.size(), munged_fp);
  ASSERT_TRUE(pair.a.pc->SetRemoteDescription(answer).ok());
  pair.b.trickle->Ready();
  ASSERT_TRUE(pair.a.WaitState(PeerConnectionState::kFailed));
  EXPECT_EQ(pair.a.pc->dtls_transport()->failure().text(), kFingerprintMismatch);
  // DTLS failed for good, so the channel has nothing it could open over.
  EXPECT_NE(link.channel->ReadyState(), DataChannelState::kOpen);
  EXPECT_NE(pair.a.pc->sctp_transport()->State(), TransportState::kConnected);
  // A zero timeout looks at what has been recorded without waiting for more.
  EXPECT_FALSE(link.opened.WaitForValue(true, std::chrono::milliseconds(0)));
}

// Negotiation errors, each on a fresh pair of connections.
TEST(PeerConnectionTest, DescriptionsAndCandidatesAreCheckedAgainstTheNegotiation) {
  // run returns the error of the step under test, and ok says whether that step should succeed.
  struct Case {
    const char* name;
    std::function<Error(PeerPair&)> run;
    bool ok;
  };
  auto offer_with = [](PeerPair& p, const std::function<void(std::string&)>& edit) {
    auto offer = p.a.pc->CreateOffer().value();
    edit(offer.sdp);
    return p.a.pc->SetLocalDescription(offer);
  };
  // Leaves the description as it is when the text is missing; a case that expects an error then
  // fails, because the unedited offer is accepted.
  auto replace = [](std::string& sdp, const std::string& from, const std::string& to) {
    const size_t at = sdp.find(from);
    if (at != std::string::npos) sdp.replace(at, from.size(), to);
  };
  const Case cases[] = {
      {"local offer with an added session attribute", [&](PeerPair& p) {
         // An additional attribute is tolerated in a local description, unlike the changes to the
         // ufrag and the setup role in the next two cases.
         return offer_with(p, [&](std::string& s) { replace(s, "t=0 0\r\n", "t=0 0\r\na=x-phase:1\r\n"); });
       }, true},
      {"local offer with a changed ufrag", [&](PeerPair& p) {
         return offer_with(p, [&](std::string& s) { replace(s, "a=ice-ufrag:", "a=ice-ufrag:x"); });
       }, false},
      {"local offer with a changed setup", [&](PeerPair& p) {
         return offer_with(p, [&](std::string& s) { replace(s, "a=setup:actpass", "a=setup:active"); });
       }, false},
      {"local offer never created", [](PeerPair& p) {
         // The offer is well formed but was created by a, and b accepts only a local offer it
         // created itself.
         return p.b.pc->SetLocalDescription(p.a.pc->CreateOffer().value());
       }, false},
      {"remote answer while stable", [](PeerPair& p) {
         auto offer = p.a.pc->CreateOffer().value();
         return p.b.pc->SetRemoteDescription({SdpType::kAnswer, offer.sdp});
       }, false},
      {"candidate before a remote description", [](PeerPair& p) {
         return p.a.pc->AddIceCandidate({"candidate:1 1 udp 2130706431 127.0.0.1 9 typ host", "0", 0, {}});
       }, false},
      {"end of candidates", [](PeerPair& p) {
         (void)p.b.pc->SetRemoteDescription(p.a.pc->CreateOffer().value());
         // An empty candidate string is the end-of-candidates mark and no parse error.
         return p.b.pc->AddIceCandidate({"", "0", 0, {}});
       }, true},
      {"candidate for an unknown mid", [](PeerPair& p) {
         (void)p.b.pc->SetRemoteDescription(p.a.pc->CreateOffer().value());
         // The line index is left out, so the mid alone has to identify the media section.
         return p.b.pc->AddIceCandidate({"candidate:1 1 udp 2130706431 127.0.0.1 9 typ host", "7", {}, {}});
       }, false},
      {"candidate of another generation", [](PeerPair& p) {
         (void)p.b.pc->SetRemoteDescription(p.a.pc->CreateOffer().value());
         return p.b.pc->AddIceCandidate({"candidate:1 1 udp 2130706431 127.0.0.1 9 typ host", "0", 0, "zzzz"});
       }, false},
      {"candidate that does not parse", [](PeerPair& p) {
         (void)p.b.pc->SetRemoteDescription(p.a.pc->CreateOffer().value());
         return p.b.pc->AddIceCandidate({"candidate:1 1 udp", "0", 0, {}});
       }, false},
      {"remote offer with another SCTP port", [](PeerPair& p) {
         auto offer = p.a.pc->CreateOffer().value();
         // 16 is the length of "a=sctp-port:5000", so exactly the attribute is replaced.
         offer.sdp.replace(offer.sdp.find("a=sctp-port:5000"), 16, "a=sctp-port:5001");
         return p.b.pc->SetRemoteDescription(offer);
       }, false},
      {"rollback of a local offer", [](PeerPair& p) {
         if (Error err = p.a.pc->SetLocalDescription(p.a.pc->CreateOffer().value())) return err;
         // A rollback needs no SDP; it withdraws the pending offer and returns signaling to
         // stable.
         if (Error err = p.a.pc->SetLocalDescription({SdpType::kRollback, ""})) return err;
         // A wrong state becomes an error, so the one ok flag of the case covers it as well.
         return p.a.pc->signaling_state() == SignalingState::kStable ? Error() : NewError("not stable");
       }, true},
      {"remote pranswer then answer", [](PeerPair& p) {
         auto offer = p.a.pc->CreateOffer().value();
         if (Error err = p.a.pc->SetLocalDescription(offer)) return err;
         if (Error err = p.b.pc->SetRemoteDescription(offer)) return err;
         auto answer = p.b.pc->CreateAnswer().value();
         // The same SDP serves first as provisional and then as final answer, so a passes through
         // have-remote-pranswer, which is checked in between.
         if (Error err = p.a.pc->SetRemoteDescription({SdpType::kPranswer, answer.sdp})) return err;
         if (p.a.pc->signaling_state() != SignalingState::kHaveRemotePranswer) return NewError("no pranswer state");
         return p.a.pc->SetRemoteDescription(answer);
       }, true},
      {"configuration with a server URL that does not parse", [](PeerPair& p) {
         return p.a.pc->SetConfiguration({{{{"stun:"}, "", ""}}, IceTransportPolicy::kAll});
       }, false},
      {"configuration changing the transport policy", [](PeerPair& p) {
         // The transport policy is fixed once the connection exists, whereas the servers may be
         // replaced, as the next case shows.
         return p.a.pc->SetConfiguration({{}, IceTransportPolicy::kRelay});
       }, false},
      {"configuration with new servers", [](PeerPair& p) {
         Configuration c{{{{"stun:127.0.0.1:3478"}, "", ""}}, IceTransportPolicy::kAll};
         if (Error err = p.a.pc->SetConfiguration(c)) return err;
         return p.a.pc->GetConfiguration() == c ? Error() : NewError("configuration not kept");
       }, true},
      {"offer after close", [](PeerPair& p) {
         p.a.pc->Close();
         auto offer = p.a.pc->CreateOffer();
         // Should the offer succeed, the empty error returned here makes the case fail.
         return offer ? Error() : offer.error();
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerPair pair;
    Error err = c.run(pair);
    EXPECT_EQ(err.ok(), c.ok) << err.text();
  }
}

TEST(PeerConnectionTest, ConnectionStateAggregatesIceAndDtls) {
  using I = ice::ConnectionState;
  using D = TransportState;
  using P = PeerConnectionState;
  struct Case {
    bool closed;
    I ice;
    D dtls;
    P want;
  };
  // The first row has both transports connected and is still closed, since the flag outranks them.
  // Two closed transports without the flag count as new, and the last row shows that one idle
  // transport is not enough for new.
  const Case cases[] = {
      {true, I::kConnected, D::kConnected, P::kClosed},   {false, I::kFailed, D::kConnected, P::kFailed},
      {false, I::kConnected, D::kFailed, P::kFailed},     {false, I::kDisconnected, D::kConnected, P::kDisconnected},
      {false, I::kNew, D::kNew, P::kNew},                 {false, I::kClosed, D::kClosed, P::kNew},
      {false, I::kChecking, D::kNew, P::kConnecting},     {false, I::kConnected, D::kConnecting, P::kConnecting},
      {false, I::kConnected, D::kConnected, P::kConnected}, {false, I::kCompleted, D::kConnected, P::kConnected},
      {false, I::kNew, D::kConnecting, P::kConnecting},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AggregateConnectionState(c.closed, c.ice, c.dtls), c.want)
        << IceConnectionStateName(c.ice) << " " << TransportStateName(c.dtls);
  }
}

TEST(PeerConnectionTest, CloseIsImmediateAndFinal) {
  PeerPair pair;
  std::atomic<int> events{0};
  pair.a.pc->OnIceGatheringStateChange([&](ice::GatheringState) { ++events; });
  pair.a.pc->OnIceCandidate([&](const std::optional<IceCandidateInit>&) { ++events; });
  auto channel = pair.a.pc->CreateDataChannel("c").value();
  // Setting the local description starts gathering, so events may be on their way when Close is
  // called.
  ASSERT_TRUE(pair.a.pc->SetLocalDescription(pair.a.pc->CreateOffer().value()).ok());
  pair.a.pc->Close();
  // Close waited for the event thread, so no callback can run any more.
  const int after_close = events.load();
  // A second Close has to be harmless; the count taken before it also catches any event it would
  // cause.
  pair.a.pc->Close();
  EXPECT_EQ(pair.a.pc->ConnectionState(), PeerConnectionState::kClosed);
  EXPECT_EQ(pair.a.pc->IceConnectionState(), ice::ConnectionState::kClosed);
  EXPECT_EQ(channel->ReadyState(), DataChannelState::kClosed);
  EXPECT_FALSE(pair.a.pc->CreateDataChannel("d").has_value());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), seconds(60));
  EXPECT_FALSE(pair.a.pc->WaitForGatheringComplete(ctx).ok());  // returns at once: closed
  cancel(Error());
  EXPECT_EQ(events.load(), after_close);
}

TEST(PeerConnectionTest, WaitForGatheringCompleteEndsWithGatheringOrTheContext) {
  PeerPair pair;
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // Cancelled before the wait, so the call has to return an error and not block.
    cancel(Error());
    EXPECT_FALSE(pair.a.pc->WaitForGatheringComplete(ctx).ok());  // nothing is gathering
  }
  // Applying the offer starts the gathering that the next wait sees through to its end.
  ASSERT_TRUE(pair.a.pc->SetLocalDescription(pair.a.pc->CreateOffer().value()).ok());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), seconds(60));
  EXPECT_TRUE(pair.a.pc->WaitForGatheringComplete(ctx).ok());
  cancel(Error());
  EXPECT_EQ(pair.a.pc->IceGatheringState(), ice::GatheringState::kComplete);
  // Reads a newly created offer, not the stored local description: once gathering is complete, a
  // new offer carries the candidates and the end mark too.
  const auto params = ReadDataChannelParams(*ParseSdp(pair.a.pc->CreateOffer()->sdp));
  EXPECT_TRUE(params->end_of_candidates);
  EXPECT_FALSE(params->candidates.empty());
}

}  // namespace
}  // namespace brindlex::webrtc
