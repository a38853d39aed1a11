// The TURN client's state machine against a server that is a script: every
// request the client writes is answered by the script's next datagram,
// shaped as its flags ask (stun_script.h); a datagram whose flags byte has
// the top bit set comes unasked before that answer (Data indications,
// ChannelData, stray responses). The client allocates, writes to a peer
// (a permission, a Send indication, a channel binding), reads what the
// relay delivered, and closes. No outcome may crash, hang or leak.
// max_len: 16384
#include <chrono>
#include <string>

#include "core/net/logger.h"
#include "core/stun/integrity.h"
#include "core/stun/relay_conn.h"
#include "core/stun/turn_client.h"
#include "fuzz/stun_script.h"

namespace {

using namespace brindlex;
using namespace std::chrono_literals;

constexpr uint8_t kUnasked = 0x80;

const net::Addr& Server() {
  static const net::Addr addr = net::Addr::UDP(*net::IPAddr::Parse("192.0.2.1"), 3478);
  return addr;
}
const net::Addr& Peer() {
  static const net::Addr addr = net::Addr::UDP(*net::IPAddr::Parse("198.51.100.7"), 5000);
  return addr;
}

std::shared_ptr<net::LoggerFactory> QuietTrace() {
  // Every line is formatted at trace level, then dropped.
  static const auto factory = std::make_shared<net::DefaultLoggerFactory>(
      net::LogLevel::kTrace, [](std::string_view, net::LogLevel, std::string_view) {});
  return factory;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto socket = std::make_shared<fuzz::ScriptedSocket>(net::Addr::UDP(*net::IPAddr::Parse("10.0.0.2"), 50000));
  fuzz::Script script(data, size);
  std::mutex script_mu;
  bool ended = false;
  socket->OnWrite([&](std::span<const uint8_t> bytes, const net::Addr&) {
    auto request = stun::Message::Decode(bytes);
    if (!request || request->type().cls != stun::Class::kRequest) return;
    std::lock_guard lock(script_mu);
    if (ended) return;
    auto realm = request->Get(stun::kAttrRealm);
    const std::string realm_text = realm ? std::string(realm->begin(), realm->end()) : std::string();
    const std::vector<uint8_t> key = stun::LongTermKey("user", realm_text, "secret");
    for (;;) {
      auto step = script.Next();
      if (!step) {
        // Nothing more to say: the reads end and every transaction fails.
        ended = true;
        socket->Close();
        return;
      }
      socket->Deliver(fuzz::Shape(*step, &*request, key), Server());
      if (!step->Has(kUnasked)) return;
    }
  });

  stun::TURNClientConfig config;
  config.conn = socket;
  config.server_addr = Server();
  config.username = "user";
  config.password = "secret";
  // Answers are queued before the client waits; an unanswered request
  // costs 15 ms.
  config.rto = 5ms;
  config.max_attempts = 2;
  config.logger_factory = QuietTrace();
  auto client = stun::TURNClient::New(std::move(config));
  fuzz::Require(client.has_value());
  fuzz::Require(!(*client)->Listen());
  auto relay = (*client)->Allocate();
  if (relay) {
    (void)(*relay)->WriteTo(std::span<const uint8_t>(data, std::min<size_t>(size, 64)), Peer());
    // What the relay took in, until nothing more is queued.
    std::vector<uint8_t> buf(2048);
    for (int i = 0; i < 64; ++i) {
      (void)(*relay)->SetReadDeadline(net::DeadlineIn(1ms));
      auto got = (*relay)->ReadFrom(buf);
      if (!got && !Is(got.error(), net::ErrShortBuffer())) break;
    }
    (void)(*relay)->Close();
  }
  (void)(*client)->Close();
  socket->OnWrite(nullptr);
  return 0;
}
