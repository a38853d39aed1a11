// DTLS 1.2 over a packet transport, either role, on OpenSSL. The local side
// presents its run-time certificate; the remote side's certificate is
// accepted only when its digest equals one of the remote description's
// fingerprints, so a peer that is not the one the description named fails
// the handshake. Records keep their datagram boundaries (a custom BIO), the
// handshake's retransmissions run on a timer thread, and Close sends
// close_notify. Application data rides in both directions once connected.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/webrtc/certificate.h"
#include "core/webrtc/logger.h"
#include "core/webrtc/packet_transport.h"

namespace brindlex::webrtc {

// The DTLS role: the client sends the first flight. The answer's a=setup
// decides it (see sdp.h).
enum class DtlsRole { kClient, kServer };

struct DtlsConfig {
  std::shared_ptr<const Certificate> certificate;
  DtlsRole role = DtlsRole::kClient;
  // The remote description's fingerprints; the peer must match one.
  std::vector<Fingerprint> remote_fingerprints;
  std::shared_ptr<LeveledLogger> logger;
  // The largest datagram the transport writes.
  size_t mtu = 1200;
  // A handshake that has not finished by then fails the transport.
  std::chrono::milliseconds handshake_timeout{30000};
};

// The failure text when the remote certificate does not match.
inline constexpr char kFingerprintMismatch[] = "dtls: remote certificate does not match the remote fingerprint";

// A PacketTransport itself: Send writes one record, the receive callback gets
// one record's plaintext. State goes new → connecting (Start) → connected, or
// to failed (see failure()) or closed. Thread-safe; the receive callback runs
// on the lower transport's thread, state callbacks on whichever thread made
// the change.
class DtlsTransport final : public PacketTransport, public std::enable_shared_from_this<DtlsTransport> {
 public:
  // Takes over lower's receive and state callbacks.
  static Result<std::shared_ptr<DtlsTransport>> Create(std::shared_ptr<PacketTransport> lower, DtlsConfig config);
  ~DtlsTransport() override;

  // Starts the handshake (as client, sends the first flight). Once only.
  Error Start();
  // Fails unless connected; a record larger than the MTU allows is refused.
  Error Send(std::span<const uint8_t> datagram) override;
  // One record per datagram, in order, handed down as one batch.
  Error SendBatch(std::span<const std::span<const uint8_t>> datagrams) override;
  void OnReceive(ReceiveCallback callback) override;
  void OnStateChange(StateCallback callback) override;
  TransportState State() const override;
  // Sends close_notify when connected and stops the timer; lower stays open.
  void Close() override;

  // Why the transport failed (empty unless State() is kFailed).
  Error failure() const;
  DtlsRole role() const { return config_.role; }

 private:
  struct Impl;
  struct Timer;
  DtlsTransport(std::shared_ptr<PacketTransport> lower, DtlsConfig config);
  Error Setup();
  void HandleDatagram(std::span<const uint8_t> datagram);
  void HandleLowerState(TransportState state);
  // Runs the handshake or the timer; returns how long until the next timer
  // step is due (zero: no timer pending), or nullopt when the timer is done.
  std::optional<std::chrono::milliseconds> TimerStep();
  static void TimerLoop(std::weak_ptr<DtlsTransport> weak, std::shared_ptr<Timer> timer);

  const std::shared_ptr<PacketTransport> lower_;
  const DtlsConfig config_;
  std::unique_ptr<Impl> impl_;  // the SSL object and its queues, guarded by impl's mutex
  std::shared_ptr<Timer> timer_;
  std::thread timer_thread_;
};

}  // namespace brindlex::webrtc
