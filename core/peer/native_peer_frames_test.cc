// The frame limits of an owned peer against a peer connection of the stack
// in network namespace "a": what the remote side may send (valid UTF-8 text,
// at most 65,536 bytes), the send budget of 262,144 buffered bytes, and the
// "buffer" event once the buffered amount falls from above 131,072 bytes.
// The answerer holds its channel's receiving on demand, so that what this
// peer sends stays buffered by the byte.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/base/encoding.h"
#include "core/peer/native_peer.h"
#include "core/peer/testing/owned_session.h"
#include "core/webrtc/testing/waiter.h"
#include "tests/netns/netns.h"
#include "tests/netns/suite_topology.h"

namespace brindlex::peer {
namespace {

namespace netns = brindlex::testing::netns;
using peer_testing::Session;
using webrtc::testing::PollUntil;
using namespace std::chrono_literals;

class NativePeerFramesTest : public netns::SuiteTopologyTest {
 protected:
  void InA(const std::function<void()>& fn) {
    Error run = topo_->RunIn("a", fn);
    EXPECT_FALSE(run) << run.text();
  }
};

// The answerer's side of the channel, once open; its receiving waits while
// held (each time at most 20 s). Its state is shared with the handlers, which
// the answerer's delivery thread may still be running when this goes.
class AnswererChannel {
 public:
  explicit AnswererChannel(Session& s) {
    s.answerer->OnDataChannel([state = state_](std::shared_ptr<webrtc::DataChannel> channel) {
      channel->OnMessage([state](bool, std::span<const uint8_t>) {
        std::unique_lock lock(state->mu);
        state->cv.wait_for(lock, 20s, [&] { return !state->held; });
      });
      std::lock_guard lock(state->mu);
      if (!state->channel) state->channel = std::move(channel);
    });
  }
  // The channel's handler holds the state: the state lets the channel go.
  ~AnswererChannel() {
    Hold(false);
    std::lock_guard lock(state_->mu);
    state_->channel.reset();
  }

  std::shared_ptr<webrtc::DataChannel> Open() {
    std::shared_ptr<webrtc::DataChannel> channel;
    PollUntil([&] {
      std::lock_guard lock(state_->mu);
      channel = state_->channel;
      return channel && channel->ReadyState() == webrtc::DataChannelState::kOpen;
    }, 20s);
    return channel;
  }
  void Hold(bool held) {
    {
      std::lock_guard lock(state_->mu);
      state_->held = held;
    }
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;                             // guarded by mu
    std::shared_ptr<webrtc::DataChannel> channel;  // guarded by mu
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST_F(NativePeerFramesTest, InboundFramesMustBeValidTextAndAtMostSixtyFourKibibytes) {
  struct Case {
    const char* name;
    bool text;
    std::string bytes;
    const char* failure;  // empty: delivered
  };
  const Case cases[] = {
      {"binary, 65,536 bytes", false, std::string(65536, 'b'), ""},
      {"binary, 65,537 bytes", false, std::string(65537, 'b'), "native inbound frame exceeds budget"},
      {"text, valid UTF-8", true, "h\xc3\xa9llo", ""},
      {"text, invalid UTF-8", true, "h\xc3llo", "native inbound text frame is invalid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InA([&] {
      auto owner = NewPeerOwner({});
      Session session(owner);
      ASSERT_FALSE(session.id.empty());
      AnswererChannel answerer(session);
      // The answerer may send one byte more than this peer's own limit.
      session.Offer([](std::string& sdp) {
        const size_t at = sdp.find("a=max-message-size:65536");
        ASSERT_NE(at, std::string::npos) << sdp;
        sdp.replace(at, std::string_view("a=max-message-size:65536").size(), "a=max-message-size:65537");
      });
      session.Answer();
      ASSERT_TRUE(session.events.WaitForValue("open", 20s));
      std::shared_ptr<webrtc::DataChannel> channel = answerer.Open();
      ASSERT_NE(channel, nullptr);
      const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
      ASSERT_FALSE(c.text ? channel->SendText(c.bytes) : channel->SendBinary(bytes));
      if (*c.failure == '\0') {
        EXPECT_EQ(session.messages.WaitForCount(1, 20s), std::vector<std::string>{c.bytes});
        EXPECT_TRUE(session.closed_summary.Values().empty());
      } else {
        const std::vector<std::string> closed = session.closed_summary.WaitForCount(1, 20s);
        ASSERT_EQ(closed.size(), 1u) << "the frame was taken";
        EXPECT_NE(closed[0].find(c.failure), std::string::npos) << closed[0];
        EXPECT_TRUE(session.messages.Values().empty()) << "the frame was delivered to the page";
      }
      session.Close();
      EXPECT_FALSE(owner->Close());
    });
  }
}

TEST_F(NativePeerFramesTest, SendBudgetAndBufferEventCountEveryByte) {
  InA([&] {
    auto owner = NewPeerOwner({});
    Session session(owner);
    ASSERT_FALSE(session.id.empty());
    AnswererChannel answerer(session);
    session.Offer();
    session.Answer();
    ASSERT_TRUE(session.events.WaitForValue("open", 20s));
    ASSERT_NE(answerer.Open(), nullptr);
    auto peer = std::dynamic_pointer_cast<NativePeer>(session.peer);
    ASSERT_NE(peer, nullptr);
    const std::string frame = encoding::Base64Encode(std::string(65536, 'f'));
    auto send = [&](const std::string& data) { return peer->Send("", data, true); };

    // While the answerer holds, a frame once queued stays queued: the
    // buffered amount moves by whole frames. It reaches 131,072 bytes, never
    // above: no "buffer" event follows its fall.
    answerer.Hold(true);
    uint64_t buffered = 0;
    for (int i = 0; i < 400 && buffered < 131072; ++i) {
      auto [observation, err] = send(frame);
      ASSERT_FALSE(err) << err.text();
      buffered = observation.bytes;
    }
    ASSERT_EQ(buffered, 131072u);
    answerer.Hold(false);
    ASSERT_TRUE(PollUntil([&] { return peer->Buffer().bytes == 0; }, 20s));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(session.buffers.Values().empty()) << "a buffer event at 131,072 bytes";

    // Frames are taken while they fit in 262,144 bytes with what is
    // buffered: the last one accepted makes exactly 262,144, and then a
    // single byte more is refused.
    answerer.Hold(true);
    Error refused;
    for (int round = 0; round < 10; ++round) {
      for (int i = 0; i < 400; ++i) {
        auto [observation, err] = send(frame);
        if (err) {
          refused = err;
          break;
        }
      }
      const uint64_t before = peer->Buffer().bytes;
      std::this_thread::sleep_for(1s);
      buffered = peer->Buffer().bytes;
      if (buffered == before) break;  // nothing more leaves while held
    }
    EXPECT_EQ(refused.text(), "native data channel buffer budget exhausted");
    EXPECT_EQ(buffered, 262144u);
    auto [observation, one_more] = send(encoding::Base64Encode("x"));
    EXPECT_EQ(one_more.text(), "native data channel buffer budget exhausted");
    EXPECT_EQ(peer->Buffer().bytes, 262144u);

    // An event posted while the frames went out reads the amount when it
    // runs, and a send made since the fall may have raised it again: those
    // carry at most the budget. Nothing has left for a second now, so every
    // such event has been polled.
    const std::vector<uint64_t> held = session.buffers.Values();
    for (uint64_t bytes : held) EXPECT_LE(bytes, 262144u);

    // Released, the amount falls from above 131,072 bytes with no send
    // behind it: an event at or under 131,072.
    answerer.Hold(false);
    const std::vector<uint64_t> events = session.buffers.WaitForCount(held.size() + 1, 20s);
    ASSERT_GT(events.size(), held.size()) << "no buffer event after the release";
    for (size_t i = held.size(); i < events.size(); ++i) EXPECT_LE(events[i], 131072u);
    session.Close();
    EXPECT_FALSE(owner->Close());
  });
}

}  // namespace
}  // namespace brindlex::peer
