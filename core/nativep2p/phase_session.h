// The address-family phase session of one offer: it agrees with the remote
// peer on IPv4 or IPv6, drives the agent's phase control, sends local
// candidates as numbered phase records, applies the remote side's records
// in order, and carries the one permitted switch from IPv4 to IPv6
// ("switch6" answered by "switch6-ack"). Made by Network::BeginICEPhase.
//
// Thread-safe. One lock guards the session; the callbacks and the control's
// operations that wait on the agent run without it. The control reports
// every change of its state to the decision step, which runs concurrently
// with the owner's calls and takes each one-shot action once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/ice/phase_control.h"
#include "core/nativep2p/phase_records.h"
#include "core/protocol/p2p_records.h"

namespace brindlex::nativep2p {

class Network;

// What the session sets in one piece of phase evidence.
struct PhaseFact {
  std::optional<protocol::P2PICEPhaseDescription> Description;
  int Family = 0;
  std::string Reason;
  std::string Result;
};

// The recorder of phase evidence of a captured attempt. Implementations
// take only their own lock and never call back into the session.
class ICEPhaseCapture {
 public:
  virtual ~ICEPhaseCapture() = default;
  virtual void bind(const std::shared_ptr<ice::PhaseControl>& control) = 0;
  virtual void record(std::string_view kind, const PhaseFact& fact) = 0;
};

// A local or remote ICE candidate as the peer connection takes it.
struct CandidateInit {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;

  friend bool operator==(const CandidateInit&, const CandidateInit&) = default;
};

struct PhaseCallbacks {
  std::shared_ptr<ICEPhaseCapture> Capture;             // may be null
  std::function<Error(const std::string&)> Send;        // one phase message, exact text
  std::function<Error(const CandidateInit&)> Apply;     // remote candidates, in sequence order
  std::function<void(const Error&)> Failure;            // never called once closed
  bool DeferredWrites = false;                          // writes confirmed later by SignalWritten
};

// What Snapshot reports; the names are the JSON keys.
struct PhaseSnapshot {
  int Family = 0;
  bool Agreed = false;
  bool LocalSDP = false;
  bool RemoteSDP = false;
  bool Opened = false;
  bool Closed = false;
  uint64_t LocalSequence = 0;
  uint64_t LocalWritten = 0;
  uint64_t RemoteSequence = 0;
  std::optional<uint64_t> RemoteLast;
  ice::PhaseState Native;
};

// The one-shot actions the decision step takes now; family 0: none.
struct phaseActionSet {
  int family = 0;
  uint64_t lastSeq = 0;
  bool sendDone = false;
  bool noLocal4 = false;
  bool exhausted = false;
  bool sendUnavailable = false;
  bool failIPv6 = false;
  std::string completeReason;
  bool opened = false;
  bool applyAck = false;
};

class PhaseSession : public std::enable_shared_from_this<PhaseSession> {
 public:
  // Use Network::BeginICEPhase.
  PhaseSession(std::shared_ptr<Network> network, protocol::P2PICEPhaseDescription offer, bool initiator, bool renewal,
               PhaseCallbacks callbacks);
  PhaseSession(const PhaseSession&) = delete;
  PhaseSession& operator=(const PhaseSession&) = delete;

  // The written description of the sent offer (none when unavailable).
  void ObserveLocalDescriptionWrite(const std::optional<protocol::P2PICEPhaseDescription>& description);
  // The offer was sent: its candidates and user fragment are noted, and
  // candidates held back until now become records.
  Error MarkLocalSDPSent(std::string_view sdp);
  // One local candidate of the peer connection.
  Error LocalCandidate(const CandidateInit& init);
  // The signalling channel wrote message.
  Error SignalWritten(const std::string& message);
  // The answer's phase; agrees on the initial family.
  Error AcceptAnswer(const std::string& direction, const std::string& mode, const std::string& reason,
                     const std::string& result);
  // The remote description is applied; activates the control when due.
  Error MarkRemoteSDP();
  // One received phase message.
  Error Receive(const std::string& message);
  // The data channel opened: no switch any more.
  void Opened();
  void Close();
  // Whether a peer that closed without error may be retried after a time-out.
  bool TimeoutRetryEligible();
  int Family();
  bool Closed();
  // The session's fields, and the control's state with its error beside.
  std::pair<PhaseSnapshot, Error> Snapshot();

  // The control the session made and owns.
  const std::shared_ptr<ice::PhaseControl>& control() const { return control_; }

  // The decision step: the control calls it on every change of its state.
  void advance();
  // Decides under the lock which one-shot actions are due now.
  phaseActionSet phaseActions(const ice::PhaseState& st);

 private:
  friend class Network;

  Result<std::pair<bool, bool>> availableInitialFamilies(bool recheck);
  std::pair<bool, bool> recheckLiveIPv4(bool v4, bool v6);
  Result<std::pair<bool, bool>> availableSwitchFamilies();
  // 0: the candidate is skipped; else its phase family.
  Result<int> localCandidateFamilyLocked(const CandidateInit& init);
  Error flushPendingSignals();
  void observeSignalWrite(const protocol::P2PICEPhaseRecord& record);
  Error send(protocol::P2PICEPhaseRecord record);
  Error sendRaw(const std::string& raw);
  void fail(const Error& err);
  void record(std::string_view kind, PhaseFact fact);

  Error receiveCandidate(const protocol::P2PICEPhaseSignal& signal);
  Error receiveDone(const protocol::P2PICEPhaseRecord& record);
  Error receiveUnavailable(const protocol::P2PICEPhaseRecord& record);
  Error receiveSwitch(const protocol::P2PICEPhaseRecord& record);
  Error receiveSwitchAck(const protocol::P2PICEPhaseRecord& record);
  Error drainRemote();
  Error requestSwitch(const std::string& reason);
  Error completeSwitch(const std::string& reason, bool opened);
  Error applySwitchAck();
  Error releaseSwitch(const std::string& reason);

  struct phaseWrite {
    std::string raw;
    bool confirmed = false;
  };

  const std::shared_ptr<Network> network_;
  std::shared_ptr<ice::PhaseControl> control_;  // set once at creation
  const protocol::P2PICEPhaseDescription offer_;
  const bool initiator_;
  const bool renewal_;
  const PhaseCallbacks callbacks_;

  std::mutex mu_;
  std::optional<protocol::P2PICEPhaseDescription> acceptedAnswer_;  // guarded by mu_
  bool agreed_ = false;                                             // guarded by mu_
  bool localSDPSent_ = false;                                       // guarded by mu_
  bool remoteActivating_ = false;                                   // guarded by mu_
  bool remoteApplied_ = false;                                      // guarded by mu_
  bool draining_ = false;                                           // guarded by mu_
  bool flushing_ = false;                                           // guarded by mu_
  bool opened_ = false;                                             // guarded by mu_
  bool closed_ = false;                                             // guarded by mu_
  int family_ = 0;                                                  // guarded by mu_
  std::array<uint64_t, 7> localSeq_{};                              // guarded by mu_
  std::array<uint64_t, 7> localSent_{};                             // guarded by mu_
  std::array<bool, 7> localDone_{};                                 // guarded by mu_
  std::array<std::map<uint64_t, phaseWrite>, 7> localWrites_;       // guarded by mu_
  std::vector<CandidateInit> localPending_;                         // guarded by mu_
  std::vector<std::string> pendingSignals_;                         // guarded by mu_
  std::set<std::string> embedded_;                                  // guarded by mu_
  std::string ufrag_;                                               // guarded by mu_
  std::array<phaseRemote, 7> remote_;                               // guarded by mu_
  std::string switchReason_, receivedSwitch_, pendingSwitch_, ackResult_;  // guarded by mu_
  bool switchPreparing_ = false;                                    // guarded by mu_
  bool pendingAck_ = false;                                         // guarded by mu_
  bool applyingAck_ = false;                                        // guarded by mu_
  bool unavailableSent_ = false;                                    // guarded by mu_
  bool noLocal4_ = false;                                           // guarded by mu_
  bool v6ExhaustedFailed_ = false;                                  // guarded by mu_
};

}  // namespace brindlex::nativep2p
