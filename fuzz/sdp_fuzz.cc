// Session descriptions from the page or the peer: the parser, the reading of
// the data channel section, and the checks built on it. A description that
// parses comes back line for line through ToString; parameters that read
// come back unchanged through the writer of our descriptions.
// max_len: 65537
#include "core/webrtc/sdp.h"
#include "fuzz/fuzz_input.h"

namespace {

bool SameLines(const brindlex::webrtc::Sdp& a, const brindlex::webrtc::Sdp& b) {
  if (a.session != b.session || a.media.size() != b.media.size()) return false;
  for (size_t i = 0; i < a.media.size(); ++i) {
    if (a.media[i].m != b.media[i].m || a.media[i].lines != b.media[i].lines) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlex::webrtc;
  using brindlex::fuzz::Require;
  auto sdp = ParseSdp(brindlex::fuzz::Text(data, size));
  if (!sdp) return 0;
  auto again = ParseSdp(sdp->ToString());
  Require(again && SameLines(*sdp, *again));

  auto params = ReadDataChannelParams(*sdp);
  if (!params) return 0;
  Require(!CheckLocalDescription(*params, *params));
  for (bool offer : {true, false}) (void)RoleFromRemoteSetup(params->setup, offer);
  auto written = ParseSdp(WriteDataChannelDescription(*params, 1, 2));
  Require(written.has_value());
  auto reread = ReadDataChannelParams(*written);
  Require(reread && *reread == *params);
  return 0;
}
