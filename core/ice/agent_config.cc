/*
 * Turns the agent's enumerations into text, checks configured values and draws the random ones.
 * SecureRandom feeds both the credential letters and the multicast DNS name, and a failure there
 * travels up as an error, so no weaker value is put in its place. Supplied credentials go through
 * the same length check that callers can run alone beforehand.
 */
#include "core/ice/agent_config.h"

#include <openssl/rand.h>

#include <algorithm>

#include "core/base/utf8.h"

namespace brindlex::ice {
namespace {

Result<std::vector<uint8_t>> SecureRandom(size_t n) {
  std::vector<uint8_t> bytes(n);
  if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) return Fail(NewError("crypto/rand: RAND_bytes failed"));
  return bytes;
}

// n letters of the 52-letter alphabet, without modulo bias.
Result<std::string> SecureLetters(size_t n) {
  // Bytes of 208 and above are skipped because 256 is not a multiple of 52: keeping them would
  // make the first 48 letters likelier than the last four. Byte 207 gives index 51, 'Z'. About
  // four in five bytes survive, so 2n bytes nearly always suffice in one round; the limit of 64
  // rounds keeps the loop finite.
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out;
  for (int round = 0; out.size() < n && round < 64; ++round) {
    auto bytes = SecureRandom(n * 2);
    if (!bytes) return Fail(bytes.error());
    for (uint8_t b : *bytes) {
      if (b >= 208) continue;  // 208 = 4 * 52
      out += kLetters[b % 52];
      if (out.size() == n) break;
    }
  }
  if (out.size() < n) return Fail(NewError("crypto/rand: not enough random bytes"));
  return out;
}

}  // namespace

std::string_view String(ConnectionState s) {
  static constexpr std::string_view kNames[] = {"New", "Checking", "Connected", "Completed", "Failed",
                                                "Disconnected", "Closed"};
  // The values start at 1 and the table at 0, hence v - 1: kFailed is 5 and reads entry 4. The
  // range check keeps a stray cast value from indexing outside the table.
  const int v = static_cast<int>(s);
  return v >= 1 && v <= 7 ? kNames[v - 1] : "Invalid";
}

std::string_view String(GatheringState s) {
  switch (s) {
    case GatheringState::kNew: return "new";
    case GatheringState::kGathering: return "gathering";
    case GatheringState::kComplete: return "complete";
    default: return "Unknown";
  }
}

std::string_view String(ContinualGatheringPolicy p) {
  switch (p) {
    case ContinualGatheringPolicy::kGatherOnce: return "gather_once";
    case ContinualGatheringPolicy::kGatherContinually: return "gather_continually";
    default: return "unknown";
  }
}

// One bad entry refuses the whole list. The linear search is cheap, as out can hold four distinct
// values at most: {2, 1, 2} becomes {2, 1}.
Result<std::vector<NetworkType>> sanitizeTransportNetworkTypes(const std::vector<NetworkType>& types) {
  std::vector<NetworkType> out;
  for (NetworkType t : types) {
    const int v = static_cast<int>(t);
    if (v < 1 || v > 4) return Fail(NewError("invalid transport protocol type"));
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

bool validMulticastDNSHostName(std::string_view name) {
  // The suffix already brings the single dot allowed, so "a.b.local" is refused.
  return name.size() > 5 && name.ends_with(".local") && std::count(name.begin(), name.end(), '.') == 1;
}

Result<std::string> generateMulticastDNSName() {
  auto bytes = SecureRandom(16);
  if (!bytes) return Fail(bytes.error());
  std::vector<uint8_t>& b = *bytes;
  // Sets the UUID's version and variant bits and leaves the others random: 0xab in byte 6 becomes
  // 0x4b, and 0xff in byte 8 becomes 0xbf.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (size_t i = 0; i < 16; ++i) {
    // Hyphens before these bytes give the usual 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) name += '-';
    name += kHex[b[i] >> 4];
    name += kHex[b[i] & 0xf];
  }
  return name + ".local";
}

Error checkLocalCredentials(std::string_view ufrag, std::string_view pwd) {
  // Each character counts as 8 bits, whatever its encoded length: 3 characters make 24 and pass, 2
  // make 16 and fail.
  if (!ufrag.empty() && utf8::CountRunes(ufrag) * 8 < 24) return NewError("local username fragment is less than 24 bits long");
  if (!pwd.empty() && utf8::CountRunes(pwd) * 8 < 128) return NewError("local password is less than 128 bits long");
  return {};
}

Result<LocalCredentials> makeLocalCredentials(std::string_view ufrag, std::string_view pwd) {
  LocalCredentials out{std::string(ufrag), std::string(pwd)};
  if (out.ufrag.empty()) {
    auto drawn = SecureLetters(16);
    if (!drawn) return Fail(drawn.error());
    out.ufrag = *drawn;
  }
  if (out.pwd.empty()) {
    auto drawn = SecureLetters(32);
    if (!drawn) return Fail(drawn.error());
    out.pwd = *drawn;
  }
  // Drawn values of 16 and 32 letters pass by construction, so this can only refuse what the
  // caller supplied.
  if (Error err = checkLocalCredentials(out.ufrag, out.pwd)) return Fail(err);
  return out;
}

}  // namespace brindlex::ice
