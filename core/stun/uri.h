// STUN and TURN URIs: "stun:", "stuns:", "turn:", "turns:" (RFC 7064, 7065).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace brindlex::stun {

enum class Scheme { kStun, kStuns, kTurn, kTurns };
enum class Transport { kUDP, kTCP };

struct URI {
  Scheme scheme = Scheme::kStun;
  std::string host;  // without brackets for an IPv6 literal
  uint16_t port = 0;
  Transport transport = Transport::kUDP;
  // Credentials come with the server entry, never from the text.
  std::string username;
  std::string password;

  bool secure() const { return scheme == Scheme::kStuns || scheme == Scheme::kTurns; }
  bool is_turn() const { return scheme == Scheme::kTurn || scheme == Scheme::kTurns; }
  // "scheme:host:port", IPv6 hosts in brackets, and for turn and turns
  // "?transport=udp" or "?transport=tcp".
  std::string String() const;
  friend bool operator==(const URI&, const URI&) = default;
};

// Scheme case-insensitive; host a name of letters, digits, "_", "." and "-",
// or an IPv6 literal in brackets; an optional port of 1..65535; for turn and
// turns an optional "?transport=udp" or "?transport=tcp". Defaults: port 3478
// (stun, turn) or 5349 (stuns, turns); transport UDP for stun and turn, TCP
// for stuns and turns. Fails with "invalid STUN/TURN URI: <reason>".
Result<URI> ParseURI(std::string_view text);

}  // namespace brindlex::stun
