// Where the service index lives and what an index must say: the index
// locations derived from the policy, the location rule for index and package,
// and the checks of one index document. Stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/base/url.h"
#include "core/servicebootstrap/bootstrap.h"

namespace brindlex::servicebootstrap {

// Of an index document at most this much is read.
inline constexpr size_t kMaxIndexBytes = 1 << 20;
// The largest package an index may announce.
inline constexpr int64_t kMaxPackageBytes = int64_t{1} << 29;

struct ServiceIndex {
  std::string version;
  std::string arch;
  std::string commit;
  std::string built_at;
  std::string min_macos;
  std::string url;
  std::string sha256;
  int64_t size = 0;
};

Error DecodeJson(const json::Value& v, ServiceIndex& out);
void WriteJson(json::Writer& w, const ServiceIndex& index);

// The index locations to try in order, possibly none: "feed" and
// "fallback_feed" when "feed" is set, else the service counterparts of the
// application's ordered update feeds.
std::vector<std::string> DeriveServiceFeeds(const Policy& policy);

// An index or package location: https with a host, no user information,
// query or fragment.
Result<url::URL> validateFeedURL(std::string_view location);

// The first "/desktop/" of the location's path turned into "/service/".
std::optional<std::string> mapDesktopFeedToService(std::string_view location);

// Trimmed entries, without empty ones and repeats, in first-seen order.
std::vector<std::string> dedupeNonEmpty(const std::vector<std::string>& entries);

// Decodes and checks the first kMaxIndexBytes of a document read from
// index_location (callers pass no more than that).
Result<ServiceIndex> decodeServiceIndex(std::string_view body, std::string_view index_location,
                                        std::string_view expected_arch);

// The checks of an index, in order; a package on the other regional download
// origin is moved onto the index's origin.
Error validateServiceIndex(ServiceIndex& index, std::string_view index_location, std::string_view expected_arch);

}  // namespace brindlex::servicebootstrap
