// Two in-process ends of the whole stack above ICE, over loopback UDP:
// demultiplexer, DTLS (a is the client), SCTP and data channels.
#pragma once

#include <memory>

#include "core/webrtc/data_channel.h"
#include "core/webrtc/mux.h"
#include "core/webrtc/testing/udp_pair.h"
#include "core/webrtc/testing/waiter.h"

namespace brindlex::webrtc::testing {

struct LinkEnd {
  std::shared_ptr<UdpTransport> udp;
  std::shared_ptr<Mux> mux;
  std::shared_ptr<DtlsTransport> dtls;
  std::shared_ptr<SctpTransport> sctp;
  std::shared_ptr<DataChannels> channels;

  ~LinkEnd() {
    if (channels) channels->Close();
    if (dtls) dtls->Close();
    if (udp) udp->Close();
  }
};

struct LinkOptions {
  size_t a_max_message_bytes = 65536;  // what a receives whole
  size_t b_max_message_bytes = 65536;
  size_t a_remote_max = 65536;  // what a may send (b's description)
  size_t b_remote_max = 65536;
};

class ChannelLink {
 public:
  explicit ChannelLink(const LinkOptions& options = {}) {
    auto certs = std::pair{Certificate::Generate().value(), Certificate::Generate().value()};
    auto [ua, ub] = MakeUdpPair();
    Build(a, ua, certs.first, certs.second->fingerprint(), DtlsRole::kClient, options.a_max_message_bytes,
          options.a_remote_max);
    Build(b, ub, certs.second, certs.first->fingerprint(), DtlsRole::kServer, options.b_max_message_bytes,
          options.b_remote_max);
  }
  // Starts every layer of both ends; the channels open once SCTP is up.
  void Start() {
    for (LinkEnd* e : {&a, &b}) {
      e->udp->Start();
      (void)e->sctp->Start();
    }
    (void)b.dtls->Start();
    (void)a.dtls->Start();
  }
  bool WaitConnected() {
    return PollUntil([&] {
      return a.sctp->State() == TransportState::kConnected && b.sctp->State() == TransportState::kConnected;
    });
  }

  LinkEnd a;
  LinkEnd b;

 private:
  static void Build(LinkEnd& e, std::shared_ptr<UdpTransport> udp, std::shared_ptr<const Certificate> cert,
                    Fingerprint remote, DtlsRole role, size_t max_message_bytes, size_t remote_max) {
    e.udp = std::move(udp);
    e.mux = Mux::Create(e.udp, nullptr);
    DtlsConfig dtls;
    dtls.certificate = std::move(cert);
    dtls.role = role;
    dtls.remote_fingerprints = {std::move(remote)};
    e.dtls = DtlsTransport::Create(e.mux->NewEndpoint(PacketKind::kDtls), std::move(dtls)).value();
    SctpConfig sctp;
    sctp.max_message_bytes = max_message_bytes;
    e.sctp = SctpTransport::Create(e.dtls, sctp).value();
    e.channels = DataChannels::Create(e.sctp, role, remote_max);
  }
};

}  // namespace brindlex::webrtc::testing
