// The companion service's index document as downloaded. An index that passes
// its checks names an https package of a bounded size, and written again it
// decodes and passes the same checks to the same record.
// max_len: 1048576
#include "core/base/json.h"
#include "core/selfupdate/update_origins.h"
#include "core/servicebootstrap/feeds.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlex;
  using namespace brindlex::servicebootstrap;
  static const std::string location =
      "https://" + std::string(selfupdate::kGlobalDownloadHost) + "/service/arm64/latest.json";
  // The first byte picks whether the index must name an architecture.
  if (size == 0) return 0;
  const std::string_view arch = data[0] & 1 ? "arm64" : "";
  Result<ServiceIndex> index = decodeServiceIndex(fuzz::Text(data + 1, size - 1), location, arch);
  if (!index) return 0;
  fuzz::Require(index->size > 0 && index->size <= kMaxPackageBytes);
  fuzz::Require(validateFeedURL(index->url).has_value());
  json::Writer w;
  WriteJson(w, *index);
  fuzz::Require(!w.error());
  Result<ServiceIndex> again = decodeServiceIndex(w.text(), location, arch);
  fuzz::Require(again.has_value());
  fuzz::Require(again->url == index->url && again->sha256 == index->sha256 && again->size == index->size &&
                again->version == index->version && again->arch == index->arch);
  return 0;
}
