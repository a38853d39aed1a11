// Session descriptions for a data-channel-only connection: a parser that
// keeps every line (unknown attributes and session-level extensions
// included) and writes them back unchanged, the reading of the transport
// parameters of the data channel section, and the writer of our offers (and
// of answers, which only tests and the test answerer make).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/webrtc/dtls_transport.h"
#include "core/webrtc/fingerprint.h"

namespace brindlex::webrtc {

inline constexpr size_t kMaxDescriptionBytes = 65536;
inline constexpr uint64_t kDefaultMaxMessageSize = 65536;

// One "x=value" line.
struct SdpLine {
  char type = 0;
  std::string value;
  friend bool operator==(const SdpLine&, const SdpLine&) = default;
};

struct SdpMedia {
  SdpLine m;                   // the m= line
  std::vector<SdpLine> lines;  // the lines after it, in order
};

struct Sdp {
  std::vector<SdpLine> session;  // v= to the first m=, in order
  std::vector<SdpMedia> media;

  // The values of every "a=name" or "a=name:value" line at session level or
  // in media (value empty for a flag).
  static std::vector<std::string> Attributes(const std::vector<SdpLine>& lines, std::string_view name);
  // The whole text, lines ending in CRLF.
  std::string ToString() const;
};

// Parses a description: at most kMaxDescriptionBytes, lines ending in CRLF or
// LF, each "x=" with x a lower-case letter, "v=0" first. Nothing is dropped.
Result<Sdp> ParseSdp(std::string_view text);

// The transport parameters of the data channel section
// ("m=application <port> UDP/DTLS/SCTP webrtc-datachannel").
struct DataChannelParams {
  std::string mid;
  std::string ice_ufrag;
  std::string ice_pwd;
  std::vector<std::string> ice_options;  // "trickle", "ice2", ...
  bool ice_lite = false;
  std::vector<Fingerprint> fingerprints;
  std::string setup;  // "actpass", "active" or "passive"
  uint16_t sctp_port = 5000;
  uint64_t max_message_size = kDefaultMaxMessageSize;  // 0: no limit
  std::vector<std::string> candidates;  // "candidate:..." values, as given
  bool end_of_candidates = false;
  friend bool operator==(const DataChannelParams&, const DataChannelParams&) = default;
};

// Reads the first data channel section; media-level ICE and fingerprint
// attributes take precedence over session-level ones. Refuses a description
// without such a section, without credentials or a fingerprint, or with
// values out of form.
Result<DataChannelParams> ReadDataChannelParams(const Sdp& sdp);

// Writes a complete description with one data channel section in a BUNDLE
// group. session_id and version go into the o= line.
std::string WriteDataChannelDescription(const DataChannelParams& params, uint64_t session_id, uint64_t version);

// This side's DTLS role from the remote description's a=setup: an offer's
// "actpass" lets the answerer be the client; an answer must choose.
Result<DtlsRole> RoleFromRemoteSetup(std::string_view remote_setup, bool remote_is_offer);

// The check of a local description the page hands back: it may add or drop
// other lines, but not change the credentials, fingerprint, setup or SCTP port
// of the description this side made.
Error CheckLocalDescription(const DataChannelParams& made, const DataChannelParams& handed_back);

}  // namespace brindlex::webrtc
