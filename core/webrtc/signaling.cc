/*
 * Turns description type text into enum values and back, and decides which signaling state follows
 * when a description is applied. The decision is a lookup in one constant table, so a combination
 * without a row is refused with an error built from the two name functions. Nothing here stores a
 * connection's state; the caller passes the current one and keeps the result.
 */
#include "core/webrtc/signaling.h"

#include <array>
#include <optional>
#include <string>

namespace brindlex::webrtc {

namespace {

// Indexed by SdpType in both directions, so the order must match the enum. Entries stay lowercase
// because ParseSdpType folds only its input.
constexpr std::array<const char*, 4> kTypeNames{"offer", "pranswer", "answer", "rollback"};

struct Transition {
  SignalingState from;
  bool local;
  SdpType type;
  SignalingState to;
};

using S = SignalingState;
using T = SdpType;
// At most one row per from, local and type. An offer may be repeated by the side that made it, and
// kClosed has no row, so every description is refused there.
constexpr Transition kTransitions[] = {
    {S::kStable, true, T::kOffer, S::kHaveLocalOffer},
    {S::kStable, false, T::kOffer, S::kHaveRemoteOffer},
    {S::kHaveLocalOffer, true, T::kOffer, S::kHaveLocalOffer},
    {S::kHaveLocalOffer, true, T::kRollback, S::kStable},
    {S::kHaveLocalOffer, false, T::kAnswer, S::kStable},
    {S::kHaveLocalOffer, false, T::kPranswer, S::kHaveRemotePranswer},
    {S::kHaveRemotePranswer, false, T::kPranswer, S::kHaveRemotePranswer},
    {S::kHaveRemotePranswer, false, T::kAnswer, S::kStable},
    {S::kHaveRemoteOffer, false, T::kOffer, S::kHaveRemoteOffer},
    {S::kHaveRemoteOffer, false, T::kRollback, S::kStable},
    {S::kHaveRemoteOffer, true, T::kAnswer, S::kStable},
    {S::kHaveRemoteOffer, true, T::kPranswer, S::kHaveLocalPranswer},
    {S::kHaveLocalPranswer, true, T::kPranswer, S::kHaveLocalPranswer},
    {S::kHaveLocalPranswer, true, T::kAnswer, S::kStable},
};

}  // namespace

Result<SdpType> ParseSdpType(std::string_view text) {
  for (size_t i = 0; i < kTypeNames.size(); ++i) {
    const std::string_view name = kTypeNames[i];
    // Equal sizes keep std::equal inside name. Setting bit 0x20 lowercases ASCII letters: 'O' is
    // 0x4F and becomes 0x6F, 'o'.
    if (text.size() == name.size() &&
        std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) { return (a | 0x20) == b; })) {
      return static_cast<SdpType>(i);
    }
  }
  return Fail(NewError("signaling: unknown description type \"" + std::string(text) + "\""));
}

const char* SdpTypeName(SdpType type) { return kTypeNames[static_cast<size_t>(type)]; }

const char* SignalingStateName(SignalingState state) {
  // Same order as SignalingState, whose value is the index.
  static constexpr const char* kNames[] = {"stable",
                                           "have-local-offer",
                                           "have-remote-offer",
                                           "have-local-pranswer",
                                           "have-remote-pranswer",
                                           "closed"};
  return kNames[static_cast<size_t>(state)];
}

Result<SignalingState> NextSignalingState(SignalingState current, bool local, SdpType type) {
  for (const Transition& t : kTransitions) {
    if (t.from == current && t.local == local && t.type == type) return t.to;
  }
  return Fail(NewError(std::string("signaling: cannot apply a ") + (local ? "local " : "remote ") + SdpTypeName(type) +
                       " in state " + SignalingStateName(current)));
}

}  // namespace brindlex::webrtc
