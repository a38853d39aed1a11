// Candidates: one transport address at which an ICE agent may be reached, of
// four kinds (host, server-reflexive, peer-reflexive, relay), with their ID,
// foundation, priority, equality, text forms and the candidate line.
//
// A candidate is shared (std::shared_ptr). Its identity fields are set at
// construction (extensions and the component excepted, which belong to the
// owner's thread); the activity instants are atomic and may be touched from
// any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/ice/networktype.h"
#include "core/net/addr.h"
#include "core/net/conn.h"
#include "core/net/input_limiter.h"
#include "core/net/logger.h"

namespace brindlex::ice {

enum class CandidateType : uint8_t { kUnspecified = 0, kHost = 1, kServerReflexive = 2, kPeerReflexive = 3, kRelay = 4 };

// "host", "srflx", "prflx", "relay"; "Unknown candidate type" otherwise.
std::string_view String(CandidateType t);

struct CandidateExtension {
  std::string Key;
  std::string Value;
  friend bool operator==(const CandidateExtension&, const CandidateExtension&) = default;
};

struct CandidateRelatedAddress {
  std::string Address;
  int Port = 0;
  // " related <address>:<port>", with its leading blank.
  std::string String() const;
};

using Instant = std::chrono::system_clock::time_point;

class Agent;
class CandidatePair;
class restartSTUNSender;

class Candidate : public std::enable_shared_from_this<Candidate> {
 public:
  virtual ~Candidate();
  Candidate(const Candidate&) = delete;
  Candidate& operator=(const Candidate&) = delete;

  // Adds or replaces an extension; "tcptype" sets the TCP type instead.
  Error AddExtension(const CandidateExtension& ext);
  // The address as supplied: an IP literal (zone kept) or an mDNS name.
  const std::string& Address() const { return address; }
  uint16_t Component() const { return component; }
  void SetComponent(uint16_t c) { component = c; }
  bool DeepEqual(const Candidate& other) const;
  // The same candidate for the agent's lists: transport address, type and
  // related address.
  bool Equal(const Candidate& other) const;
  // The stored extensions, with "tcptype" first when the TCP type is set.
  std::vector<CandidateExtension> Extensions() const;
  std::string Foundation() const;
  // The stored value of key; for "tcptype" the TCP type's word.
  std::optional<CandidateExtension> GetExtension(std::string_view key) const;
  const std::string& ID() const { return id; }
  // The zero instant when never.
  Instant LastReceived() const;
  Instant LastSent() const;
  // The candidate line without the "candidate:" prefix.
  std::string Marshal() const;
  ice::NetworkType NetworkType() const { return networkType; }
  int Port() const { return port; }
  uint32_t Priority() const;
  const std::optional<CandidateRelatedAddress>& RelatedAddress() const { return relatedAddress; }
  bool RemoveExtension(std::string_view key);
  // "udp4 host 192.0.2.7:5000 related ...(resolved: 192.0.2.7:5000)", for logs.
  std::string String() const;
  ice::TCPType TCPType() const { return tcpType; }
  CandidateType Type() const { return candidateType; }

  uint16_t TypePreference() const;
  uint16_t LocalPreference() const;
  bool isLocationTracked() const { return isLocationTracked_; }

  // The socket address packets go to and come from; none for an unresolved
  // mDNS host candidate.
  const std::optional<net::Addr>& addr() const { return resolvedAddr; }
  bool transportAddressEqual(const Candidate& other) const;
  // Marks activity now: sent when outbound, else received.
  void seen(bool outbound);
  void setLastSent(Instant t);
  void setLastReceived(Instant t);
  // A fresh unstarted candidate read back from Marshal (new ID, no activity).
  virtual Result<std::shared_ptr<Candidate>> copy() const;

  // The local side: a started candidate owns a socket and a receive task.
  //
  // Records the agent and the socket and starts the receive task, which
  // reads nothing before started ends (the agent begins its checks). A
  // candidate that already has a socket is refused with a warning.
  void start(Agent* agent, std::shared_ptr<net::PacketConn> conn, const Context& started);
  // Closes the socket and, when that went well, waits for the receive task.
  // Nothing for a candidate never started or already closed.
  virtual Error close();
  // Ends when the candidate closes. Err() is empty until the receive task has
  // ended, then "run was canceled by done".
  bool contextDone() const;
  Error contextErr() const;
  const Context& context() const { return closeCtx; }
  Agent* agent() const { return currAgent; }
  std::shared_ptr<net::PacketConn> socket() const;
  // Datagrams the receive task dropped for being longer than its buffer.
  uint64_t oversizedDatagrams() const { return oversized.count(); }
  // Sends to dest's address. Only the closed-pipe error is returned; other
  // failures are logged and reported as success with a count of 0.
  Result<size_t> writeTo(std::span<const uint8_t> data, const Candidate& dest);
  // The same, calling observer (if any) with the socket's count and error.
  Result<size_t> writeToObserved(std::span<const uint8_t> data, const Candidate& dest,
                                 const std::function<void(size_t, const Error&)>& observer);
  // Every packet to dest's address in one socket batch; results[i] and the
  // observer's call for packet i are what writeToObserved would give it.
  void writeBatchToObserved(std::span<const std::span<const uint8_t>> packets, const Candidate& dest,
                            std::span<Result<size_t>> results,
                            const std::function<void(size_t index, size_t count, const Error&)>& observer);
  // The socket's write deadline; no socket, no error.
  Error setWriteDeadline(net::Deadline deadline);
  // One received packet: STUN goes to the agent's loop, data to its buffer.
  void handleInboundPacket(std::span<const uint8_t> buf, const net::Addr& src);

  // The remote-candidate cache, keyed by source address (zone ignored).
  // A hit marks the cached candidate as heard from.
  bool validateSTUNTrafficCache(const net::Addr& addr);
  void addRemoteCandidateCache(const std::shared_ptr<Candidate>& candidate, const net::Addr& addr);
  void replaceRemoteCandidateCacheValues(const Candidate* old_candidate, const std::shared_ptr<Candidate>& replacement);

  // A relay path kept across an ICE restart: data is accepted only from the
  // remote end of relayReceivePair.
  std::atomic<bool> retainedRelay{false};
  void setRelayReceivePair(std::shared_ptr<CandidatePair> pair);
  std::shared_ptr<CandidatePair> getRelayReceivePair() const;
  // While set, every STUN message from this candidate is queued to it.
  void setSTUNSender(std::shared_ptr<restartSTUNSender> sender);
  std::shared_ptr<restartSTUNSender> stunSender() const;
  // The ICE server URL this candidate was gathered from (srflx, relay).
  std::string nativeService;

 protected:
  Candidate() = default;
  // Base close: the first failure of setting the deadline and closing.
  Error closeBase();

  // The agent that started the candidate; used only by the receive task,
  // which ends before the agent lets the candidate go.
  Agent* currAgent = nullptr;
  // Taken from the agent at start, so a candidate that outlives its agent
  // can still be read and written.
  uint16_t tcpPriorityOffset = 27;
  std::shared_ptr<net::LeveledLogger> log;
  mutable std::mutex runtimeMu;
  std::shared_ptr<net::PacketConn> conn;        // guarded by runtimeMu
  std::shared_ptr<CandidatePair> relayReceivePair;  // guarded by runtimeMu
  std::shared_ptr<restartSTUNSender> stunSender_;   // guarded by runtimeMu
  Context closeCtx;
  CancelFunc closeFn;
  std::atomic<bool> closed{false};
  std::atomic<bool> receiveEnded{false};
  // The receive task: a thread blocked in ReadFrom, or, for a socket the
  // process's input thread can serve, a watch on it begun once started ends.
  std::thread receiveThread;
  bool watched = false;  // set by start
  AfterDoneHandle startWatch;
  std::map<std::array<uint8_t, 18>, std::shared_ptr<Candidate>> remoteCandidateCaches;  // guarded by runtimeMu
  // Datagrams longer than the receive buffer, dropped.
  net::OversizedDatagrams oversized;

 private:
  void receive(Context started);
  // The watched form of the receive task: begins the watch, and takes the
  // waiting datagrams on the input thread.
  void watch();
  void readReady();
  // A failed read that does not end the reading (an oversized datagram,
  // counted and dropped; a refused port while open): true to read on.
  bool readGoesOn(const Error& err);

 protected:

  std::string id;
  ice::NetworkType networkType = ice::NetworkType::kUnspecified;
  CandidateType candidateType = CandidateType::kUnspecified;
  uint16_t component = 0;
  std::string address;
  int port = 0;
  std::optional<CandidateRelatedAddress> relatedAddress;
  ice::TCPType tcpType = ice::TCPType::kUnspecified;
  std::optional<net::Addr> resolvedAddr;
  std::atomic<int64_t> lastSent{0};      // ns after the package's reference instant; 0 = never
  std::atomic<int64_t> lastReceived{0};  // the same
  std::string foundationOverride;
  uint32_t priorityOverride = 0;
  uint16_t relayLocalPreference = 0;
  bool isLocationTracked_ = false;
  std::vector<CandidateExtension> extensions;  // "tcptype" is never stored here

  friend Result<std::shared_ptr<Candidate>> UnmarshalCandidate(std::string_view raw);
  friend class CandidateFactory;
};

struct CandidateHostConfig {
  std::string CandidateID;
  std::string Network;
  std::string Address;
  int Port = 0;
  uint16_t Component = 0;
  uint32_t Priority = 0;
  std::string Foundation;
  ice::TCPType TCPType = ice::TCPType::kUnspecified;
  bool IsLocationTracked = false;
};

struct CandidateServerReflexiveConfig {
  std::string CandidateID;
  std::string Network;
  std::string Address;
  int Port = 0;
  uint16_t Component = 0;
  uint32_t Priority = 0;
  std::string Foundation;
  std::string RelatedAddress;
  int RelatedPort = 0;
};
using CandidatePeerReflexiveConfig = CandidateServerReflexiveConfig;

struct CandidateRelayConfig {
  std::string CandidateID;
  std::string Network;
  std::string Address;
  int Port = 0;
  uint16_t Component = 0;
  uint32_t Priority = 0;
  std::string Foundation;
  std::string RelatedAddress;
  int RelatedPort = 0;
  std::string RelayProtocol;
  std::function<Error()> OnClose;
};

class CandidateHost final : public Candidate {
 public:
  // Gives an mDNS host candidate its network type and resolved address.
  Error setIPAddr(const net::IPAddr& ip);

 private:
  friend Result<std::shared_ptr<CandidateHost>> NewCandidateHost(const CandidateHostConfig&);
  std::string network;  // the transport text given at construction
};

class CandidateServerReflexive final : public Candidate {
  friend Result<std::shared_ptr<CandidateServerReflexive>> NewCandidateServerReflexive(
      const CandidateServerReflexiveConfig&);
};

class CandidatePeerReflexive final : public Candidate {
  friend Result<std::shared_ptr<CandidatePeerReflexive>> NewCandidatePeerReflexive(
      const CandidatePeerReflexiveConfig&);
};

class CandidateRelay final : public Candidate {
 public:
  const std::string& RelayProtocol() const { return relayProtocol; }
  Result<std::shared_ptr<Candidate>> copy() const override;
  // The base close, then the onClose action once; its result replaces the
  // base close's.
  Error close() override;
  // The socket that reaches the TURN server: its local address and interface.
  std::string nativeControlAddress;
  int nativeControlInterface = 0;

 private:
  friend Result<std::shared_ptr<CandidateRelay>> NewCandidateRelay(const CandidateRelayConfig&);
  std::string relayProtocol;
  std::function<Error()> onClose;
};

// Addresses ending in ".local" or ".invalid" make an unresolved mDNS host
// candidate (udp4, no resolved address); any other address must be an IP.
Result<std::shared_ptr<CandidateHost>> NewCandidateHost(const CandidateHostConfig& config);
// The resolved address is a UDP address whatever the network type.
Result<std::shared_ptr<CandidateServerReflexive>> NewCandidateServerReflexive(
    const CandidateServerReflexiveConfig& config);
Result<std::shared_ptr<CandidatePeerReflexive>> NewCandidatePeerReflexive(const CandidatePeerReflexiveConfig& config);
Result<std::shared_ptr<CandidateRelay>> NewCandidateRelay(const CandidateRelayConfig& config);

// Reads a candidate line, with or without the "candidate:" prefix. Every
// failure wraps one of the kinds below.
Result<std::shared_ptr<Candidate>> UnmarshalCandidate(std::string_view raw);

const Error& ErrParseFoundation();       // "failed to parse foundation"
const Error& ErrParseComponent();        // "failed to parse component"
const Error& ErrParsePriority();         // "failed to parse priority"
const Error& ErrParsePort();             // "failed to parse port"
const Error& ErrParseRelatedAddr();      // "failed to parse related addresses"
const Error& ErrParseExtension();        // "failed to parse extension"
const Error& ErrParseTCPType();          // "failed to parse TCP type"
const Error& ErrUnknownCandidateType();  // "unknown candidate typ"
const Error& ErrAttributeTooShortICECandidate();  // "attribute not long enough to be ICE candidate"
// The IP parser's failure for an address that is no IP literal.
const Error& ErrInvalidIPAddress();      // "invalid IP address"

}  // namespace brindlex::ice
