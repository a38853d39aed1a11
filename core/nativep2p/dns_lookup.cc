/*
 * Resolves a service's host name, either with the system resolver or with the DNS servers of the
 * service's own interface. lookupService picks the resolver, and for interface DNS it installs
 * dialDNS as the dial function, so that queries leave through that interface. When a capture is
 * given, the lookup is wrapped in an operation that is ended with its error and answer count.
 */
#include "core/nativep2p/dns_lookup.h"

#include <openssl/evp.h>

#include "core/base/encoding.h"

#include "core/net/bind_interface.h"
#include "core/net/udp_socket.h"
#include "core/net/tcp_socket.h"
#include "core/nativep2p/fake_ip.h"
#include "core/nativep2p/service_reference.h"

namespace brindlex::nativep2p {

namespace {

constexpr uint16_t kDNSPort = 53;

std::string FamilyLabel(int family) { return family == 0 ? "any" : "ipv" + std::to_string(family); }

}  // namespace

const Error& ErrInterfaceDNSUnavailable() {
  static const Error err = NewError("interface DNS unavailable");
  return err;
}

bool usesInterfaceDNS(const Service& service) { return service.index != 0 && !service.dns.empty(); }

// Yields 32 hex characters that depend on the text alone, so equal hosts can be matched across
// records; a difference in letter case gives another reference.
std::string privateReference(std::string_view host) {
  // The first 16 bytes of the text's SHA-256.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(host.data(), host.size(), digest, &size, EVP_sha256(), nullptr);
  return encoding::HexLower(std::string_view(reinterpret_cast<const char*>(digest), 16));
}

Result<std::shared_ptr<net::Conn>> dialDNS(const Context& ctx, const Service& service, std::string_view network) {
  // The sentinel goes in first, so the joined error contains it even when every server was skipped
  // and no dial was tried.
  std::vector<Error> failures{ErrInterfaceDNSUnavailable()};
  const net::ControlFunc control = net::BindToInterfaceControl(service.index);
  const bool tcp = network.starts_with("tcp");
  for (const net::IPAddr& server : service.dns) {
    if (inFakeIPRange(server) || server.Unmap().IsLoopback()) continue;
    const std::string family = server.Unmap().Is4() ? "4" : "6";
    Result<std::shared_ptr<net::Conn>> conn = Fail(Error());
    if (tcp) {
      auto c = net::DialTCP(ctx, "tcp" + family, std::nullopt, net::Addr::TCP(server, kDNSPort), control);
      if (c) conn = std::shared_ptr<net::Conn>(*c); else conn = Fail(c.error());
    } else {
      // DialUDP takes no context, so cancellation is tested here; DialTCP is handed ctx itself.
      if (Error err = ctx.Err()) {
        failures.push_back(err);
        break;
      }
      auto c = net::DialUDP("udp" + family, std::nullopt, net::Addr::UDP(server, kDNSPort), control);
      if (c) conn = std::shared_ptr<net::Conn>(*c); else conn = Fail(c.error());
    }
    if (conn) return conn;
    failures.push_back(conn.error());
  }
  return Fail(Join(failures));
}

Result<std::vector<net::IPAddr>> lookupService(const Context& ctx, PathCapture* capture, const Service& service,
                                               const LookupQuery& query,
                                               const net::ResolverOptions& system_resolver) {
  // An address literal needs no query, so it returns before any operation is begun and leaves no
  // trace in the capture.
  if (auto literal = net::IPAddr::Parse(query.host)) return std::vector<net::IPAddr>{literal->Unmap()};
  const bool own = usesInterfaceDNS(service);
  net::ResolverOptions options = system_resolver;
  if (own) {
    // Starts from empty options, so no setting of the system resolver carries over to interface
    // DNS.
    options = net::ResolverOptions{};
    for (const net::IPAddr& server : service.dns) options.servers.push_back(net::Addr::UDP(server, kDNSPort));
    // The address the resolver asks for is ignored: each dial goes through service.dns from the
    // start. service is captured by value, so the function does not depend on the caller's object.
    options.dial = [service](const Context& dial_ctx, std::string_view network, const net::Addr&) {
      return dialDNS(dial_ctx, service, network);
    };
  }
  const std::string network = query.family == 0 ? "ip" : "ip" + std::to_string(query.family);
  std::shared_ptr<CaptureOperation> op;
  if (capture != nullptr) {
    op = capture->BeginOperation(ctx, query.owner, "dns_lookup",
                                 {{"origin", own ? "interface_dns" : "system_dns"},
                                  {"interface", std::to_string(service.index)},
                                  {"family", FamilyLabel(query.family)},
                                  {"reference", privateReference(query.host)},
                                  {"network_data_generation", std::to_string(query.generation)},
                                  {"shared_work_id", std::to_string(query.shared_work_id)}},
                                 {query.host});
  }
  auto answers = net::Resolver(options).LookupIP(operationContext(op, ctx), network, query.host);
  std::vector<net::IPAddr> out;
  Error err;
  if (answers) {
    for (const net::IPAddr& ip : *answers) {
      if (ip.valid()) out.push_back(ip.Unmap());
    }
  } else {
    err = answers.error();
  }
  // Ended on success and failure alike, before either return. A failed lookup reports 0 answers,
  // since out is filled only on success.
  if (op) op->end(err, static_cast<int64_t>(out.size()));
  if (err) return Fail(err);
  return out;
}

}  // namespace brindlex::nativep2p
