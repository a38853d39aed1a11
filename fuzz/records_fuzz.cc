// The JSON records the page and the services send: the first byte picks the
// record, the rest is its text.
// max_len: 131072
#include <functional>
#include <iterator>

#include "core/base/json.h"
#include "core/http/http_owner.h"
#include "core/peer/peer_records.h"
#include "core/protocol/p2p_records.h"
#include "core/selfupdate/update_records.h"
#include "fuzz/fuzz_input.h"

namespace {

using namespace brindlex;

// The unqualified call lets argument-dependent lookup search the record's own namespace for
// DecodeJson. A refused record is an ordinary outcome, so the result is dropped.
template <typename Record>
void Decode(const json::Value& v) {
  Record record;
  (void)DecodeJson(v, record);
}

// Position is what the selector byte means: reordering or adding entries makes saved inputs decode
// as other records.
const std::function<void(const json::Value&)> kDecoders[] = {
    Decode<protocol::P2PNativePath>,  Decode<protocol::P2PPathConfirmation>, Decode<protocol::P2PICEPhaseDescription>,
    Decode<protocol::P2PTurnNodeAddresses>, Decode<protocol::P2PTurnRTTSample>, Decode<selfupdate::Build>,
    Decode<selfupdate::Policy>,       Decode<peer::P2PICEServer>,            Decode<peer::PeerConfig>,
    Decode<peer::TURNProbeInput>,     Decode<peer::PreferenceScope>,         Decode<http::HTTPRequest>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlex;
  // Without a selector byte there is nothing to pick, and size - 1 below would wrap.
  if (size == 0) return 0;
  auto doc = json::Document::Parse(fuzz::Text(data + 1, size - 1));
  if (!doc) return 0;
  // The modulo keeps any byte in range: with twelve entries, 14 picks index 2,
  // P2PICEPhaseDescription.
  kDecoders[data[0] % std::size(kDecoders)](doc->root());
  return 0;
}
