// The signalling state of a connection and the transitions that applying a
// local or remote description makes, pranswer and rollback included.
#pragma once

#include <string_view>

#include "core/base/error.h"

namespace brindlex::webrtc {

enum class SdpType { kOffer, kPranswer, kAnswer, kRollback };
enum class SignalingState { kStable, kHaveLocalOffer, kHaveRemoteOffer, kHaveLocalPranswer, kHaveRemotePranswer, kClosed };

// "offer", "pranswer", "answer", "rollback"; any letter case on input.
Result<SdpType> ParseSdpType(std::string_view text);
const char* SdpTypeName(SdpType type);
// "stable", "have-local-offer", ... "closed".
const char* SignalingStateName(SignalingState state);

// The state after applying a description of type on the local or remote
// side, or an error naming the refused transition. Rollback returns to stable
// from the offer it undoes; nothing leaves closed.
Result<SignalingState> NextSignalingState(SignalingState current, bool local, SdpType type);

}  // namespace brindlex::webrtc
