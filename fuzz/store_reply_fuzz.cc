// What the network-services store tool prints, as the snapshot reader reads
// it: replies framed from the tool's output (lines of at most 4,096 bytes,
// blocks up to the "}" that starts a line) answer the reader's keys in turn,
// the global service order first, then each listed service on an interface
// the target makes up. A service that reads as usable runs on that interface
// and uses one of its addresses.
// max_len: 65536
#include <sys/mman.h>
#include <unistd.h>

#include "core/base/context.h"
#include "core/nativep2p/snapshot_reader.h"
#include "core/nativep2p/store_session.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlex;
  using namespace brindlex::nativep2p;
  static const int fd = ::memfd_create("store-output", MFD_CLOEXEC);
  fuzz::Require(fd >= 0);
  fuzz::Require(::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0);
  fuzz::Require(size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size));
  fuzz::Require(::lseek(fd, 0, SEEK_SET) == 0);

  StoreReader reader(fd);
  int reads = 0;
  const StoreReadFunc read = [&](const Context&, std::string_view) -> Result<StoreReply> {
    ++reads;
    return readStoreFrame(reader);
  };
  net::Interface en0;
  en0.index = 7;
  en0.name = "en0";
  en0.flags = net::kFlagUp;
  en0.addrs = {{*net::IPAddr::Parse("192.0.2.10"), 24}, {*net::IPAddr::Parse("fe80::1"), 64}};

  const Context& ctx = Context::Background();
  Result<StoreReply> global = read(ctx, "Setup:/Network/Global/IPv4");
  if (!global) return 0;
  auto order = global->find("ServiceOrder");
  if (order == global->end()) return 0;
  for (const std::string& id : order->second) {
    if (!validServiceID(id)) continue;
    auto service = readPhysicalService(ctx, id, read, &en0);
    if (!service) break;
    const auto& [found, usable] = *service;
    if (!usable) continue;
    fuzz::Require(found.name == "en0" && found.index == 7 && found.ip == *net::IPAddr::Parse("192.0.2.10"));
    for (const net::IPAddr& dns : found.dns) fuzz::Require(dns.Is4() && !dns.IsUnspecified() && !dns.IsMulticast());
  }
  // Four keys at most per service: its interface, IPv4 state and DNS twice.
  fuzz::Require(reads <= 1 + 4 * static_cast<int>(order->second.size()));
  return 0;
}
