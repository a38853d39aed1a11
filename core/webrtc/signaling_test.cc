/*
 * Checks type parsing and the signaling state machine with tables of cases. The transition test
 * plays each sequence from stable, feeding every accepted result into the next call, so a later
 * step depends on the earlier ones. Closed and the exact error text are checked separately at the
 * end.
 */
#include "core/webrtc/signaling.h"

#include <gtest/gtest.h>

#include <optional>

namespace brindlex::webrtc {
namespace {

TEST(SignalingTest, DescriptionTypesParseInAnyCase) {
  struct Case {
    const char* text;
    // Empty when parsing must fail.
    std::optional<SdpType> want;
  };
  // "offer " and "answers" fail on length alone. "0ffer" has the right length but fails on its
  // first character, since '0' (0x30) already has bit 0x20 set and stays '0'.
  const Case cases[] = {
      {"offer", SdpType::kOffer},       {"ANSWER", SdpType::kAnswer}, {"PrAnswer", SdpType::kPranswer},
      {"Rollback", SdpType::kRollback}, {"", std::nullopt},           {"offer ", std::nullopt},
      {"answers", std::nullopt},        {"0ffer", std::nullopt},
  };
  for (const Case& c : cases) {
    auto type = ParseSdpType(c.text);
    EXPECT_EQ(type.has_value() ? std::optional(*type) : std::nullopt, c.want) << c.text;
  }
}

// Sequences of steps, each "L"/"R" with a type, and the state after each or
// a refusal (which leaves the state unchanged).
TEST(SignalingTest, Transitions) {
  struct Step {
    bool local;
    SdpType type;
    // Empty when the step must be refused.
    std::optional<SignalingState> want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  using S = SignalingState;
  using T = SdpType;
  // In the last case the local offer is still pending when a remote offer, a local answer and a
  // remote rollback are refused; the remote pranswer after them succeeds only if the state is
  // still have-local-offer.
  const Case cases[] = {
      {"offer then answer", {{true, T::kOffer, S::kHaveLocalOffer}, {false, T::kAnswer, S::kStable}}},
      {"remote pranswers first",
       {{true, T::kOffer, S::kHaveLocalOffer},
        {false, T::kPranswer, S::kHaveRemotePranswer},
        {false, T::kPranswer, S::kHaveRemotePranswer},
        {false, T::kAnswer, S::kStable}}},
      {"local rollback", {{true, T::kOffer, S::kHaveLocalOffer}, {true, T::kRollback, S::kStable}}},
      {"remote rollback", {{false, T::kOffer, S::kHaveRemoteOffer}, {false, T::kRollback, S::kStable}}},
      {"answerer with pranswer",
       {{false, T::kOffer, S::kHaveRemoteOffer},
        {true, T::kPranswer, S::kHaveLocalPranswer},
        {true, T::kAnswer, S::kStable}}},
      {"renewed local offer", {{true, T::kOffer, S::kHaveLocalOffer}, {true, T::kOffer, S::kHaveLocalOffer}}},
      {"refusals keep the state",
       {{false, T::kAnswer, std::nullopt},
        {true, T::kRollback, std::nullopt},
        {true, T::kOffer, S::kHaveLocalOffer},
        {false, T::kOffer, std::nullopt},
        {true, T::kAnswer, std::nullopt},
        {false, T::kRollback, std::nullopt},
        {false, T::kPranswer, S::kHaveRemotePranswer},
        {true, T::kRollback, std::nullopt},
        {false, T::kAnswer, S::kStable}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalingState state = SignalingState::kStable;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      auto next = NextSignalingState(state, s.local, s.type);
      // Stops the test on a mismatch, as the following steps would start from the wrong state.
      ASSERT_EQ(next.has_value(), s.want.has_value()) << "step " << i;
      // A refusal carries no state, so the previous one stays for the next step.
      if (next) state = *next;
      if (s.want) {
        EXPECT_EQ(state, *s.want) << "step " << i;
      }
    }
  }
  // No step sequence can reach closed, so it is passed in directly.
  EXPECT_FALSE(NextSignalingState(SignalingState::kClosed, true, SdpType::kOffer).has_value());
  EXPECT_EQ(NextSignalingState(SignalingState::kStable, false, SdpType::kAnswer).error().text(),
            "signaling: cannot apply a remote answer in state stable");
}

}  // namespace
}  // namespace brindlex::webrtc
