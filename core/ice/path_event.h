// Path events and native path facts: what the agent tells the network object
// it runs on about gathering, checks and the selected pair. Both interfaces
// are found on the network object with dynamic_cast (see network_hooks.h).
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/ice/candidate.h"
#include "core/net/addr.h"
#include "core/stun/message.h"

namespace brindlex::ice {

class CandidatePair;

// One notable step of gathering, checking or selection. A field the emitter
// does not set stays empty.
struct PathEvent {
  std::string Kind;
  std::shared_ptr<Candidate> Local;
  std::shared_ptr<Candidate> Remote;
  std::optional<net::Addr> Source;  // a packet's sender, a resolved or relayed address
  std::any Socket;                  // the socket concerned (a shared_ptr to a packet socket or stream)
  std::any RelayControl;            // the socket that controls a TURN allocation
  std::optional<net::Addr> ControlAddr;
  std::string ServiceURL;
  std::string Transport;  // "udp", "tcp", "tls", "dtls"
  uint64_t PairID = 0;
  bool Nomination = false;
  std::optional<stun::Class> BindingClass;
  brindlex::Context Context;
  brindlex::Error Error;
};

// Receives every path event, synchronously on the emitting thread (the task
// loop, a gathering task, a remote-candidate task or a restart STUN sender).
// It must return promptly, tolerate calls from several threads at once and
// never wait for the agent's task loop.
class PathObserver {
 public:
  virtual ~PathObserver() = default;
  virtual void ObserveICEPath(const PathEvent& event) = 0;
};

// A candidate of the selected pair as the native layer sees it.
struct NativePathCandidate {
  std::string ID;
  CandidateType Type = CandidateType::kUnspecified;
  NetworkType Network = NetworkType::kUnspecified;
  std::string Address;
  int Port = 0;
  friend bool operator==(const NativePathCandidate&, const NativePathCandidate&) = default;
};

// The agent's fact about its selected pair; all zero before the first
// publication.
struct NativePathSnapshot {
  NativePathCandidate Local;
  NativePathCandidate Remote;
  uint64_t Revision = 0;
  uint64_t Generation = 0;
  int Family = 0;  // 4, 6, or 0 for mixed or none
  bool Certain = false;
  std::string LocalSocketAddress;
  int LocalInterface = 0;
  std::string LocalService;
  std::string LocalTransport;  // "direct", or a relay candidate's relay protocol
  friend bool operator==(const NativePathSnapshot&, const NativePathSnapshot&) = default;
};

// Implemented by the agent; handed to a network object that asks for it.
class NativePathSource {
 public:
  virtual ~NativePathSource() = default;
  virtual ice::NativePathSnapshot NativePathSnapshot() const = 0;
};

// Hands event to observer when there is one; nothing otherwise.
void observePath(PathObserver* observer, const PathEvent& event);
// With an observer and a pair: an event with Kind, Local, Remote and PairID of
// the pair; "pair_selected" also carries the local candidate's socket.
void observePair(PathObserver* observer, std::string_view kind, const CandidatePair* pair);

}  // namespace brindlex::ice
