// The ICE layer of a peer connection: our ICE agent as the packet transport
// at the bottom of the chain. It gathers local candidates, takes remote ones
// as candidate lines, connects in either role, carries datagrams over the
// selected pair (the thread that read one hands it up) and restarts with new
// credentials. States and candidates reach the owner through Events, in the
// order the agent reports them, on the agent's notifier threads.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/ice/agent.h"
#include "core/ice/agent_stats.h"
#include "core/ice/transport.h"
#include "core/net/logger.h"
#include "core/net/net.h"
#include "core/stun/uri.h"
#include "core/webrtc/packet_transport.h"

namespace brindlex::webrtc {

struct IceTransportConfig {
  std::vector<stun::URI> urls;  // STUN and TURN servers, credentials included
  bool relay_only = false;      // gather relay candidates only
  std::shared_ptr<net::Net> network;            // null: the standard network
  std::shared_ptr<net::ProxyDialer> proxy_dialer;
  std::shared_ptr<net::LoggerFactory> logger_factory;
  // Host gathering: loopback addresses too, and a filter on local addresses.
  bool include_loopback = false;
  std::function<bool(const net::IPAddr&)> ip_filter;
  std::optional<ice::MulticastDNSMode> mdns_mode;
};

// A side of the selected pair.
struct IceCandidateInfo {
  std::string id;
  ice::CandidateType type = ice::CandidateType::kUnspecified;
  std::string address;
  uint16_t port = 0;
  std::string protocol;  // "udp" or "tcp"
};

struct SelectedCandidatePair {
  IceCandidateInfo local;
  IceCandidateInfo remote;
};

class IceTransport final : public PacketTransport, public std::enable_shared_from_this<IceTransport> {
 public:
  struct Events {
    // A gathered local candidate; none at the end of a gathering.
    std::function<void(const std::shared_ptr<ice::Candidate>&)> on_candidate;
    std::function<void(ice::ConnectionState)> on_connection_state;
    std::function<void(const SelectedCandidatePair&)> on_selected_pair;
  };

  static Result<std::shared_ptr<IceTransport>> Create(IceTransportConfig config, Events events);
  ~IceTransport() override;

  // The credentials this side announces (new ones after Restart).
  Result<std::pair<std::string, std::string>> LocalCredentials();
  // The STUN and TURN servers the next gathering uses.
  Error SetServers(std::vector<stun::URI> urls);
  // Starts gathering the current generation's candidates.
  Error Gather();
  // Starts the checks in the given role. Once only.
  Error Start(bool controlling, std::string remote_ufrag, std::string remote_pwd);
  bool started() const;
  // The remote side's new credentials after a restart.
  Error SetRemoteCredentials(std::string ufrag, std::string pwd);
  // A remote candidate line ("candidate:..." or without the prefix).
  Error AddRemoteCandidate(std::string_view line);
  // A new generation with these local credentials: candidates and pairs are
  // dropped, gathering can run again, checks wait for the remote credentials.
  Error Restart(std::string ufrag, std::string pwd);

  // None while no pair is selected.
  std::optional<SelectedCandidatePair> SelectedPair();
  std::vector<ice::CandidatePairStats> PairStats();
  std::optional<ice::CandidatePairStats> SelectedPairStats();
  std::vector<ice::CandidateStats> CandidateStats(bool local);
  std::pair<uint64_t, uint64_t> BytesSentReceived() const;

  // Never waits for the agent's task loop once a pair is selected; without a
  // usable pair the datagram is dropped.
  Error Send(std::span<const uint8_t> datagram) override;
  // The datagrams over the selected pair in one socket batch.
  Error SendBatch(std::span<const std::span<const uint8_t>> datagrams) override;
  void OnReceive(ReceiveCallback callback) override;
  void OnStateChange(StateCallback callback) override;
  // Connected while a pair is selected and ICE connected or completed;
  // ICE failure reads as connecting (a restart may recover), closed as closed.
  TransportState State() const override;
  // Closes the agent; nothing is handed up afterwards.
  void Close() override;

 private:
  IceTransport() = default;
  void HandleConnectionState(ice::ConnectionState state);
  // A data packet the agent read, on the reading candidate's thread.
  void Deliver(std::span<const uint8_t> packet);

  std::shared_ptr<ice::Agent> agent_;
  Events events_;

  mutable std::mutex mu_;  // guards the fields below
  std::shared_ptr<ice::Conn> conn_;
  TransportState state_ = TransportState::kNew;
  bool closed_ = false;
  std::shared_ptr<const ReceiveCallback> on_receive_;
  std::shared_ptr<const StateCallback> on_state_;
  std::atomic<uint64_t> received_{0};  // data bytes handed up
};

// "new", "checking", "connected", "completed", "disconnected", "failed", "closed".
const char* IceConnectionStateName(ice::ConnectionState state);
// "new", "gathering", "complete".
const char* IceGatheringStateName(ice::GatheringState state);

}  // namespace brindlex::webrtc
