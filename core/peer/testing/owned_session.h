// One owned peer as the page drives it, answered by a peer connection of the
// stack in the same process, for the tests of owned peers.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/peer/native_peer.h"
#include "core/peer/peer_owner.h"
#include "core/webrtc/peer_connection.h"
#include "core/webrtc/testing/peer_pair.h"
#include "core/webrtc/testing/waiter.h"

namespace brindlex::peer::peer_testing {

using webrtc::testing::Waiter;

// One owned peer as the page drives it, answered by a peer connection of
// the stack: a poller that forwards the peer's candidates and keeps its
// other events, and the answerer's candidates applied once the peer has the
// answer.
class Session {
 public:
  Session(const std::shared_ptr<PeerOwner>& owner, PeerConfig config = {}) : owner_(owner) {
    Result<std::string> made = owner->Create(config);
    EXPECT_TRUE(made) << made.error().text();
    if (!made) return;
    id = *made;
    peer = owner->Get(id).value();
    answerer = webrtc::PeerConnection::Create({}).value();
    to_answerer = std::make_shared<webrtc::testing::Trickle>(answerer);
    answerer->OnIceCandidate([this](const std::optional<webrtc::IceCandidateInit>& c) {
      if (!c) return;
      std::lock_guard lock(mu_);
      if (!answered_) {
        held_.push_back(*c);
        return;
      }
      Apply(*c);
    });
    poller_ = std::thread([this] {
      for (;;) {
        auto [event, err] = peer->Poll();
        if (err) continue;
        if (event.kind == "candidate") {
          to_answerer->Offer(webrtc::IceCandidateInit{event.candidate->candidate, event.candidate->sdpMid,
                                                      event.candidate->sdpMLineIndex, std::nullopt});
          continue;
        }
        events.Add(event.kind);
        if (event.kind == "state") states.Add(event.state);
        if (event.kind == "message") messages.Add(event.binary ? event.data : event.text);
        if (event.kind == "buffer") buffers.Add(event.buffer ? event.buffer->bytes : 0);
        if (event.kind == "closed") closed_summary.Add(event.error_summary);
        if (event.kind == "closed") return;
      }
    });
  }
  ~Session() {
    Close();
    if (poller_.joinable()) poller_.join();
    if (answerer) answerer->Close();
  }

  // The channel and our offer applied on both sides; the answer is made but
  // not yet applied here.
  // munge, when given, changes the offer as the answerer receives it.
  void Offer(const std::function<void(std::string& sdp)>& munge = nullptr) {
    ASSERT_FALSE(peer->CreateChannel("brindlex"));
    auto [offer, err] = peer->Offer(std::nullopt);
    ASSERT_FALSE(err) << err.text();
    ASSERT_FALSE(peer->Description(offer.type, offer.sdp, true));
    std::string sdp = offer.sdp;
    if (munge) munge(sdp);
    ASSERT_FALSE(answerer->SetRemoteDescription({webrtc::SdpType::kOffer, sdp}));
    to_answerer->Ready();
    Result<webrtc::SessionDescription> answer = answerer->CreateAnswer();
    ASSERT_TRUE(answer) << answer.error().text();
    ASSERT_FALSE(answerer->SetLocalDescription(*answer));
    answer_sdp = answer->sdp;
  }
  // The answer applied here, then the answerer's candidates.
  void Answer() {
    ASSERT_FALSE(peer->Description("answer", answer_sdp, false));
    std::lock_guard lock(mu_);
    answered_ = true;
    for (const auto& c : held_) Apply(c);
    held_.clear();
  }
  void Close() {
    if (!id.empty()) (void)owner_->RemoveObserved(id);
  }

  std::string id;
  std::shared_ptr<Peer> peer;
  std::shared_ptr<webrtc::PeerConnection> answerer;
  std::shared_ptr<webrtc::testing::Trickle> to_answerer;
  std::string answer_sdp;
  Waiter<std::string> events;  // polled kinds but candidates
  // The peer connection states polled. The peer reports a state to its
  // observers before it queues the event, on the stack's event thread, which
  // the channel's open does not wait for: a close after "open" can drop a
  // state change still queued there.
  Waiter<std::string> states;
  Waiter<std::string> messages;        // each message's text or bytes
  Waiter<uint64_t> buffers;            // each "buffer" event's buffered bytes
  Waiter<std::string> closed_summary;  // the "closed" event's error summary
  size_t applied_candidates = 0;

 private:
  void Apply(const webrtc::IceCandidateInit& c) {  // under mu_
    if (!peer->Candidate(c.candidate, c.sdp_mid, c.sdp_mline_index, std::nullopt)) ++applied_candidates;
  }

  std::shared_ptr<PeerOwner> owner_;
  std::mutex mu_;
  bool answered_ = false;                           // guarded by mu_
  std::vector<webrtc::IceCandidateInit> held_;      // guarded by mu_
  std::thread poller_;
};

}  // namespace brindlex::peer::peer_testing
