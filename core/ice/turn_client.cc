/*
 * Adapts the platform client of core/stun to the interface relay gathering uses: defaultTurnClient
 * resolves the server, copies the settings across and wraps the new client, and the wrapper
 * forwards its calls.
 */
#include "core/ice/turn_client.h"

#include "core/stun/relay_conn.h"
#include "core/stun/turn_client.h"

namespace brindlex::ice {
namespace {

class platformTurnClient final : public turnClient, public turnServerAddrSource {
 public:
  explicit platformTurnClient(std::shared_ptr<stun::TURNClient> client) : client_(std::move(client)) {}
  Result<std::shared_ptr<net::PacketConn>> Allocate() override {
    auto relayed = client_->Allocate();
    if (!relayed) return Fail(relayed.error());
    return std::shared_ptr<net::PacketConn>(*relayed);
  }
  Error Close() override { return client_->Close(); }
  Error Listen() override { return client_->Listen(); }
  net::Addr TURNServerAddr() const override { return client_->TURNServerAddr(); }

 private:
  const std::shared_ptr<stun::TURNClient> client_;
};

}  // namespace

Result<std::shared_ptr<turnClient>> defaultTurnClient(const turnClientConfig& config) {
  if (!config.Net) return Fail(NewError("TURN client needs a network"));
  // Resolved as "udp4" even when Reliable is set. A failure returns before config.Conn has been
  // handed to a client.
  auto server = config.Net->ResolveUDPAddr("udp4", config.TURNServerAddr);
  if (!server) return Fail(server.error());
  stun::TURNClientConfig c;
  c.conn = config.Conn;
  c.server_addr = *server;
  c.username = config.Username;
  c.password = config.Password;
  c.reliable = config.Reliable;
  // Waits of 200, 400, 800, 1600, 3200 and 6400 ms add up to the 12.6 s stated in the header, so
  // change these two values and that text together.
  c.rto = std::chrono::milliseconds(200);
  c.max_attempts = 6;
  c.logger_factory = config.LoggerFactory;
  auto client = stun::TURNClient::New(std::move(c));
  if (!client) return Fail(client.error());
  return std::shared_ptr<turnClient>(std::make_shared<platformTurnClient>(*client));
}

}  // namespace brindlex::ice
