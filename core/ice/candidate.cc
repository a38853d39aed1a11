/*
 * Builds ICE candidates of the host, reflexive and relay kinds and derives their foundation,
 * priority, equality and textual line. The constructors check the address, fix the network type
 * and resolved address, and store any foundation or priority that overrides the computed one.
 * Marshal turns these values into a line, and copy sends that line through UnmarshalCandidate, so
 * what the line omits does not survive a copy unless it is restored afterwards. Activity times are
 * kept apart as atomic offsets from a process-wide reference instant.
 */
#include "core/ice/candidate.h"

#include <fmt/format.h>

#include <cctype>
#include <mutex>
#include <random>

#include "core/ice/net.h"
#include "core/stun/integrity.h"

namespace brindlex::ice {
namespace {

// Activity instants are stored as offsets from one instant taken when the
// package starts, so that 0 can mean never.
struct ReferenceInstant {
  // Both clocks are read together so that an offset measured on the monotonic clock can be added
  // to the wall time to give a calendar instant.
  Instant wall = std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::now();
};
const ReferenceInstant& Reference() {
  static const ReferenceInstant ref;
  return ref;
}

// Nanoseconds since the reference: an instant 2 s after it gives 2000000000, and an earlier one
// gives a negative number.
int64_t OffsetOf(Instant t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t - Reference().wall).count();
}

// Zero maps to the default Instant, which is the epoch, rather than to the reference itself.
Instant InstantOf(int64_t offset_ns) {
  if (offset_ns == 0) return Instant{};
  return Reference().wall + std::chrono::duration_cast<Instant::duration>(std::chrono::nanoseconds(offset_ns));
}

std::string RandomCandidateID() {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
  // The generator is shared by all threads and is not thread-safe by itself, so the mutex covers
  // every draw. The result is the 10-character prefix followed by 32 characters from an alphabet
  // of 64.
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::string id = "candidate:";
  std::lock_guard lock(mu);
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  for (int i = 0; i < 32; ++i) id += kAlphabet[pick(rng)];
  return id;
}

// The length test comes first because the subtraction would wrap around for a text shorter than
// the suffix.
bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, so bytes above 127 must be converted
  // to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The message quotes the rejected address, while the sentinel stays attached as the cause so
// callers can still match on it.
Result<net::IPAddr> ParseIP(const std::string& address) {
  auto ip = net::IPAddr::Parse(address);
  if (!ip) return Fail(WithCause(fmt::format("{} \"{}\"", ErrInvalidIPAddress().text(), address),
                                 ErrInvalidIPAddress()));
  return *ip;
}

// Matching ignores case, but the error quotes the value as it was given. An empty value is an
// error, not an unspecified type.
Result<ice::TCPType> ParseTCPType(std::string_view value) {
  const std::string lower = Lower(value);
  if (lower == "active") return TCPType::kActive;
  if (lower == "passive") return TCPType::kPassive;
  if (lower == "so") return TCPType::kSimultaneousOpen;
  return Fail(WithCause(fmt::format("{}: invalid or unsupported TCPtype {}", ErrParseTCPType().text(), value),
                        ErrParseTCPType()));
}

// Ranks relays by the transport to the server: TLS 0, TCP 1, DTLS 2 and anything else, an empty
// name included, 3. Relays have type preference 0, so this number is what orders them among
// themselves.
uint16_t RelayLocalPreference(std::string_view relay_protocol) {
  if (relay_protocol == "tcp") return 1;
  if (relay_protocol == "tls") return 0;
  if (relay_protocol == "dtls") return 2;
  return 3;
}

}  // namespace

// The steps the reflexive and relay constructors share.
class CandidateFactory {
 public:
  // T is the candidate class and Config any record with the fields read below. The address and
  // network are validated before the object is created, so a failure leaves nothing half built.
  template <typename T, typename Config>
  static Result<std::shared_ptr<T>> Reflexive(const Config& config, CandidateType type, bool udp_resolved) {
    auto ip = ParseIP(config.Address);
    if (!ip) return Fail(ip.error());
    auto network_type = determineNetworkType(config.Network, *ip);
    if (!network_type) return Fail(network_type.error());
    auto c = std::make_shared<T>();
    Candidate& base = *c;
    base.id = config.CandidateID.empty() ? RandomCandidateID() : config.CandidateID;
    base.candidateType = type;
    base.networkType = *network_type;
    base.address = config.Address;
    base.port = config.Port;
    base.component = config.Component;
    base.foundationOverride = config.Foundation;
    base.priorityOverride = config.Priority;
    // Set even when the configured address is empty; Marshal leaves such a related address out of
    // the line.
    base.relatedAddress = CandidateRelatedAddress{config.RelatedAddress, config.RelatedPort};
    const uint16_t port = static_cast<uint16_t>(config.Port);
    // Server-reflexive and relay callers ask for a UDP address outright, while peer-reflexive ones
    // let the network type decide, since they can be TCP.
    base.resolvedAddr = udp_resolved ? net::Addr::UDP(*ip, port) : createAddr(*network_type, *ip, port);
    return c;
  }
};

// Each use defines a function around a local static error, which is built on the first call and
// therefore ready even during static initialisation elsewhere. Error texts in this file are
// composed from these sentinels.
#define BRINDLEX_ICE_SENTINEL(name, text) \
  const Error& name() {                   \
    static const Error err = NewError(text); \
    return err;                           \
  }
BRINDLEX_ICE_SENTINEL(ErrParseFoundation, "failed to parse foundation")
BRINDLEX_ICE_SENTINEL(ErrParseComponent, "failed to parse component")
BRINDLEX_ICE_SENTINEL(ErrParsePriority, "failed to parse priority")
BRINDLEX_ICE_SENTINEL(ErrParsePort, "failed to parse port")
BRINDLEX_ICE_SENTINEL(ErrParseRelatedAddr, "failed to parse related addresses")
BRINDLEX_ICE_SENTINEL(ErrParseExtension, "failed to parse extension")
BRINDLEX_ICE_SENTINEL(ErrParseTCPType, "failed to parse TCP type")
BRINDLEX_ICE_SENTINEL(ErrUnknownCandidateType, "unknown candidate typ")
BRINDLEX_ICE_SENTINEL(ErrAttributeTooShortICECandidate, "attribute not long enough to be ICE candidate")
BRINDLEX_ICE_SENTINEL(ErrInvalidIPAddress, "invalid IP address")
#undef BRINDLEX_ICE_SENTINEL

std::string_view String(CandidateType t) {
  // The short words are also what Marshal writes after typ, so changing one changes the exchanged
  // line.
  switch (t) {
    case CandidateType::kHost: return "host";
    case CandidateType::kServerReflexive: return "srflx";
    case CandidateType::kPeerReflexive: return "prflx";
    case CandidateType::kRelay: return "relay";
    default: return "Unknown candidate type";
  }
}

std::string CandidateRelatedAddress::String() const { return fmt::format(" related {}:{}", Address, Port); }

// Adds or replaces one extension. The tcptype key goes into the tcpType field instead of the list,
// which keeps the priority calculation and the printed line in agreement; an unknown value is
// refused and leaves the field unchanged.
Error Candidate::AddExtension(const CandidateExtension& ext) {
  if (ext.Key == "tcptype") {
    auto t = ParseTCPType(ext.Value);
    if (!t) return t.error();
    tcpType = *t;
    return {};
  }
  if (ext.Key.empty()) {
    return WithCause(ErrParseExtension().text() + ": key is empty", ErrParseExtension());
  }
  // The line reader would take it for the related address.
  if (ext.Key == "raddr") {
    return WithCause(ErrParseExtension().text() + ": key raddr names the related address", ErrParseExtension());
  }
  // A repeated key overwrites its entry in place, so keys stay unique and keep the position of
  // their first insertion.
  for (CandidateExtension& stored : extensions) {
    if (stored.Key == ext.Key) {
      stored = ext;
      return {};
    }
  }
  extensions.push_back(ext);
  return {};
}

// Puts tcptype in front of the stored extensions, which fixes its place in the line and in
// comparisons.
std::vector<CandidateExtension> Candidate::Extensions() const {
  std::vector<CandidateExtension> out;
  if (tcpType != TCPType::kUnspecified) out.push_back({"tcptype", std::string(ice::String(tcpType))});
  out.insert(out.end(), extensions.begin(), extensions.end());
  return out;
}

// Answers tcptype from the field when the list has no such entry, so callers see one uniform set.
// An unspecified TCP type counts as absent.
std::optional<CandidateExtension> Candidate::GetExtension(std::string_view key) const {
  for (const CandidateExtension& ext : extensions) {
    if (ext.Key == key) return ext;
  }
  if (key == "tcptype" && tcpType != TCPType::kUnspecified) {
    return CandidateExtension{"tcptype", std::string(ice::String(tcpType))};
  }
  return std::nullopt;
}

// Removing tcptype resets the field, which also changes the computed priority of a TCP candidate
// that is not a relay.
bool Candidate::RemoveExtension(std::string_view key) {
  if (key == "tcptype" && tcpType != TCPType::kUnspecified) {
    tcpType = TCPType::kUnspecified;
    return true;
  }
  for (auto it = extensions.begin(); it != extensions.end(); ++it) {
    if (it->Key == key) {
      extensions.erase(it);
      return true;
    }
  }
  return false;
}

// Without an override this is the CRC-32 of type, address and network type in decimal. The port is
// not part of it, so two host candidates on one address and network share a foundation whatever
// their ports.
std::string Candidate::Foundation() const {
  if (!foundationOverride.empty()) return foundationOverride;
  const std::string text = std::string(ice::String(candidateType)) + address + std::string(ice::String(networkType));
  return std::to_string(stun::Crc32(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()),
                                                              text.size())));
}

// A higher number is preferred: host, then peer-reflexive, server-reflexive and relay. Relay falls
// under the default.
uint16_t Candidate::TypePreference() const {
  switch (candidateType) {
    case CandidateType::kHost: return 126;
    case CandidateType::kPeerReflexive: return 110;
    case CandidateType::kServerReflexive: return 100;
    default: return 0;
  }
}

// Second term of the priority. Relays use the rank of their transport and UDP takes the 16-bit
// maximum; the TCP branches depend on who opens the connection.
uint16_t Candidate::LocalPreference() const {
  if (candidateType == CandidateType::kRelay) return relayLocalPreference;
  if (!IsTCP(networkType)) return 65535;
  // RFC 6544 direction preferences (6, 4, 2) times 8192, plus 8191.
  const bool host = candidateType == CandidateType::kHost;
  const bool reflexive =
      candidateType == CandidateType::kServerReflexive || candidateType == CandidateType::kPeerReflexive;
  if (host || reflexive) {
    // Host candidates favour active, then passive, then simultaneous open: 6 * 8192 + 8191 =
    // 57343, then 40959 and 24575. Reflexive ones put simultaneous open first, then active, then
    // passive.
    switch (tcpType) {
      case TCPType::kActive: return host ? 57343 : 40959;
      case TCPType::kPassive: return host ? 40959 : 24575;
      case TCPType::kSimultaneousOpen: return host ? 24575 : 57343;
      default: break;
    }
  }
  // A TCP candidate without a direction gets a direction preference of 0, which leaves just the
  // 8191.
  return 8191;
}

// A configured priority wins unless it is 0, which means compute it. A UDP host of component 1
// gives 126 * 2^24 + 65535 * 256 + 255 = 2130706431. A passive TCP host with offset 27 uses 126 -
// 27 = 99 and gives 1671430143.
uint32_t Candidate::Priority() const {
  if (priorityOverride != 0) return priorityOverride;
  // A candidate without an agent takes the default TCP offset of 27.
  const uint32_t tcp_offset = tcpPriorityOffset;
  uint32_t type_preference = TypePreference();
  // Relays are left out because their preference is 0, and subtracting from it would wrap the
  // unsigned value to a huge priority.
  if (type_preference != 0 && IsTCP(networkType)) type_preference -= tcp_offset;
  return (uint32_t{1} << 24) * type_preference + (uint32_t{1} << 8) * LocalPreference() +
         (uint32_t{256} - uint32_t{component});
}

// Two unresolved candidates can still match on their textual address, but a resolved one never
// equals an unresolved one.
bool Candidate::transportAddressEqual(const Candidate& other) const {
  const bool addrs_equal = (!resolvedAddr && !other.resolvedAddr) ||
                           (resolvedAddr && other.resolvedAddr && addrEqual(*resolvedAddr, *other.resolvedAddr));
  return addrs_equal && networkType == other.networkType && address == other.address && port == other.port &&
         tcpType == other.tcpType;
}

// Identity for pairing: transport address, type and related address. ID, component, priority and
// foundation are left to DeepEqual.
bool Candidate::Equal(const Candidate& other) const {
  if (!transportAddressEqual(other) || candidateType != other.candidateType) return false;
  // Reached with at least one related address missing, this is true only if both are.
  if (!relatedAddress || !other.relatedAddress) return !relatedAddress && !other.relatedAddress;
  return relatedAddress->Address == other.relatedAddress->Address && relatedAddress->Port == other.relatedAddress->Port;
}

// Extensions are compared as ordered lists, so the same keys added in a different order make the
// candidates unequal.
bool Candidate::DeepEqual(const Candidate& other) const {
  return Equal(other) && id == other.id && component == other.component && Foundation() == other.Foundation() &&
         Priority() == other.Priority() && Extensions() == other.Extensions();
}

std::string Candidate::String() const {
  // IPv6 addresses get brackets so that their colons cannot be confused with the one before the
  // port.
  std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  return fmt::format("{} {} {}:{}{} (resolved: {})", ice::String(networkType), ice::String(candidateType), host, port,
                     relatedAddress ? relatedAddress->String() : std::string(),
                     resolvedAddr ? resolvedAddr->String() : std::string("<nil>"));
}

// Writes the candidate as one line: foundation, component, network, priority, address, port and
// type, then the optional parts. The ID and activity times are not included.
std::string Candidate::Marshal() const {
  std::string foundation = Foundation();
  // A foundation of a single space stands for an empty one, which an empty override could not
  // express because it means compute. The line then begins with a space.
  if (foundation == " ") foundation.clear();
  std::string_view addr = address;
  // Cuts off an IPv6 zone, which has meaning only on the local machine: fe80::1%eth0 becomes
  // fe80::1. Without a percent sign, find returns npos and the address stays whole.
  addr = addr.substr(0, addr.find('%'));
  std::string line = fmt::format("{} {} {} {} {} {} typ {}", foundation, component, NetworkShort(networkType),
                                 Priority(), addr, port, ice::String(candidateType));
  // Both halves are required, so a related address with port 0 is omitted entirely.
  if (relatedAddress && !relatedAddress->Address.empty() && relatedAddress->Port != 0) {
    line += fmt::format(" raddr {} rport {}", relatedAddress->Address, relatedAddress->Port);
  }
  for (const CandidateExtension& ext : Extensions()) line += " " + ext.Key + " " + ext.Value;
  return line;
}

// Gives the epoch when nothing has been sent yet, so callers comparing times see a very old
// instant.
Instant Candidate::LastSent() const { return InstantOf(lastSent.load()); }
Instant Candidate::LastReceived() const { return InstantOf(lastReceived.load()); }
void Candidate::setLastSent(Instant t) { lastSent.store(OffsetOf(t)); }
void Candidate::setLastReceived(Instant t) { lastReceived.store(OffsetOf(t)); }

// Called for traffic in either direction. An offset of exactly 0 would read as never, so it is
// stored as 1 ns.
void Candidate::seen(bool outbound) {
  // The monotonic clock keeps the offset exact across wall-clock steps.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - Reference().mono).count();
  (outbound ? lastSent : lastReceived).store(now == 0 ? 1 : now);
}

// The copy is a new object parsed from the line, so it starts without this candidate's activity
// times.
Result<std::shared_ptr<Candidate>> Candidate::copy() const { return UnmarshalCandidate(Marshal()); }

Result<std::shared_ptr<Candidate>> CandidateRelay::copy() const {
  auto c = UnmarshalCandidate(Marshal());
  if (!c) return c;
  // The line does not carry the relay protocol, so it is put back by hand; the parser returns a
  // base pointer, hence the cast.
  if (auto* relay = dynamic_cast<CandidateRelay*>(c->get())) relay->relayProtocol = relayProtocol;
  return c;
}

// Also serves candidates created from a name, once that name has been resolved. The network type
// is settled first because createAddr depends on it, and if that fails the candidate stays
// unchanged.
Error CandidateHost::setIPAddr(const net::IPAddr& ip) {
  auto network_type = determineNetworkType(network, ip);
  if (!network_type) return network_type.error();
  networkType = *network_type;
  resolvedAddr = createAddr(networkType, ip, static_cast<uint16_t>(port));
  return {};
}

Result<std::shared_ptr<CandidateHost>> NewCandidateHost(const CandidateHostConfig& config) {
  std::shared_ptr<CandidateHost> c(new CandidateHost());
  c->id = config.CandidateID.empty() ? RandomCandidateID() : config.CandidateID;
  c->candidateType = CandidateType::kHost;
  c->address = config.Address;
  c->port = config.Port;
  c->component = config.Component;
  c->tcpType = config.TCPType;
  c->foundationOverride = config.Foundation;
  c->priorityOverride = config.Priority;
  c->isLocationTracked_ = config.IsLocationTracked;
  c->network = config.Network;
  // Such names are not IP addresses and would fail parsing. The candidate is accepted unresolved,
  // with UDP4 as a provisional type until setIPAddr supplies the real one.
  if (EndsWith(config.Address, ".local") || EndsWith(config.Address, ".invalid")) {
    c->networkType = NetworkType::kUDP4;
    return c;
  }
  auto ip = ParseIP(config.Address);
  if (!ip) return Fail(ip.error());
  if (Error err = c->setIPAddr(*ip)) return Fail(err);
  return c;
}

Result<std::shared_ptr<CandidateServerReflexive>> NewCandidateServerReflexive(
    const CandidateServerReflexiveConfig& config) {
  return CandidateFactory::Reflexive<CandidateServerReflexive>(config, CandidateType::kServerReflexive, true);
}

Result<std::shared_ptr<CandidatePeerReflexive>> NewCandidatePeerReflexive(const CandidatePeerReflexiveConfig& config) {
  return CandidateFactory::Reflexive<CandidatePeerReflexive>(config, CandidateType::kPeerReflexive, false);
}

// Adds what only relays have to the shared steps. The local preference is derived here from the
// relay protocol, so a relay reached over UDP with component 1 has priority 3 * 256 + 255 = 1023
// unless one is configured.
Result<std::shared_ptr<CandidateRelay>> NewCandidateRelay(const CandidateRelayConfig& config) {
  auto c = CandidateFactory::Reflexive<CandidateRelay>(config, CandidateType::kRelay, true);
  if (!c) return c;
  (*c)->relayProtocol = config.RelayProtocol;
  (*c)->relayLocalPreference = RelayLocalPreference(config.RelayProtocol);
  (*c)->onClose = config.OnClose;
  return c;
}

}  // namespace brindlex::ice
