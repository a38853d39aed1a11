/*
 * Turns raw service-address text into a list of public addresses for one server URL.
 * P2PServiceHintIPs bounds and parses the text, checks which configuration it belongs to, then
 * walks the services and passes each address of a matching one through PublicP2PServiceIP. A
 * failure returns an error in place of the addresses gathered so far. Nothing is kept between
 * calls, and the caller supplies the current time.
 */
#include "core/protocol/p2p_service_hints.h"

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/protocol/contracts.h"

namespace brindlex::protocol {

namespace {

constexpr size_t kMaxHintBytes = 65536;
constexpr size_t kMaxHintServices = 32;
constexpr size_t kMaxHintAddresses = 16;
// Up to this value a double holds every integer exactly, so a revision survives readers that use
// doubles for JSON numbers.
constexpr int64_t kMaxConfigRevision = 9007199254740991;  // 2^53 - 1
constexpr size_t kMaxIdentityRunes = 256;

}  // namespace

Error DecodeJson(const json::Value& v, P2PServiceAddress& out) {
  json::ObjectReader r(v, "P2PServiceAddress");
  r.Field("url", out.url)
      .Field("ips", out.ips)
      .Field("resolved_at_unix", out.resolved_at_unix)
      .Field("expires_at_unix", out.expires_at_unix);
  return r.Finish();
}

Error DecodeJson(const json::Value& v, P2PServiceAddresses& out) {
  json::ObjectReader r(v, "P2PServiceAddresses");
  r.Field("cloud_instance_id", out.cloud_instance_id)
      .Field("config_revision", out.config_revision)
      .Field("services", out.services);
  return r.Finish();
}

Error RequireP2PIdentity(std::string_view name, std::string_view value) {
  const std::string field(name);
  // White space alone also fails here, because trimming makes it differ from the original.
  if (value.empty() || TrimSpace(value) != value) return NewError("p2p " + field + " is required");
  if (utf8::CountRunes(value) > kMaxIdentityRunes) {
    return NewError("p2p " + field + " exceeds " + std::to_string(kMaxIdentityRunes) + " runes");
  }
  // The explicit length keeps the leading NUL in the set; read as a C string, the literal would
  // end there and match nothing.
  if (value.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return NewError("p2p " + field + " contains control characters");
  }
  return {};
}

bool PublicP2PServiceIP(const net::IPAddr& address) {
  const net::IPAddr ip = address.Unmap();
  if (!ip.valid() || !ip.IsGlobalUnicast() || ip.IsPrivate() || ip.IsLoopback() || ip.IsLinkLocalUnicast()) {
    return false;
  }
  for (const AddressPrefix& prefix : SpecialUsePrefixes()) {
    if (prefix.Contains(ip.bytes())) return false;
  }
  return true;
}

Result<std::vector<net::IPAddr>> P2PServiceHintIPs(std::string_view raw, std::string_view server_url,
                                                   std::string_view expected_instance, int64_t expected_revision,
                                                   int64_t now_unix) {
  std::vector<net::IPAddr> out;
  if (raw.empty()) return out;
  // Checked before parsing, so oversized text costs no parse.
  if (raw.size() > kMaxHintBytes) return Fail(NewError("p2p service address extension exceeds its bound"));
  auto doc = json::Document::Parse(raw);
  if (!doc) return Fail(doc.error());
  P2PServiceAddresses hints;
  if (Error err = json::Decode(doc->root(), hints)) return Fail(err);
  if (Error err = RequireP2PIdentity("service_address_cloud_instance", hints.cloud_instance_id)) return Fail(err);
  if (hints.config_revision < 1 || hints.config_revision > kMaxConfigRevision ||
      hints.services.size() > kMaxHintServices) {
    return Fail(NewError("p2p service address scope is invalid"));
  }
  // An empty expected_instance switches off the revision comparison as well.
  if (!expected_instance.empty() &&
      (hints.cloud_instance_id != expected_instance || hints.config_revision != expected_revision)) {
    return Fail(NewError("p2p service addresses belong to a different configuration"));
  }
  for (const P2PServiceAddress& service : hints.services) {
    // Entries for other URLs are skipped before their lifetime or addresses are looked at, so
    // these cannot fail the call.
    if (service.url != server_url) continue;
    // The window includes its start and excludes its end: with 100 and 200, times 100 to 199 pass
    // while 99 and 200 fail. A resolved_at_unix left at 0 fails too.
    const bool alive = service.resolved_at_unix > 0 && now_unix >= service.resolved_at_unix &&
                       now_unix < service.expires_at_unix;
    if (!alive || service.ips.size() > kMaxHintAddresses) {
      return Fail(NewError("p2p service address lifetime or count is invalid"));
    }
    for (const std::string& text : service.ips) {
      auto ip = net::IPAddr::Parse(text);
      if (!ip || !PublicP2PServiceIP(*ip)) return Fail(NewError("p2p service address is not a public listener"));
      out.push_back(ip->Unmap());
    }
  }
  // Also reached when no service matches, which gives an empty list and not an error.
  return out;
}

}  // namespace brindlex::protocol
