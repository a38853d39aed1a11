/*
 * Works out which service feeds to ask and checks the index that a feed returns.
 * DeriveServiceFeeds uses the feeds set in the policy or maps the desktop feeds to service paths.
 * decodeServiceIndex parses a body and passes it to validateServiceIndex, which checks the fields
 * and ties the archive URL to the feed's origin. That last step may replace index.url, so use the
 * URL from the index after validation, not the one in the body.
 */
#include "core/servicebootstrap/feeds.h"

#include <algorithm>

#include "core/base/strings.h"
#include "core/selfupdate/rollout.h"
#include "core/selfupdate/update_origins.h"
#include "core/servicebootstrap/internal/fields.h"

namespace brindlex::servicebootstrap {

namespace {

using internal::Omit;

// Both DecodeJson and WriteJson go through this list, so a field added here is read and written
// under the same name.
template <typename V, typename I>
void IndexFields(V& v, I& i) {
  v("version", i.version);
  v("arch", i.arch);
  v("commit", i.commit);
  v("built_at", i.built_at);
  v("min_macos", i.min_macos);
  v("url", i.url);
  v("sha256", i.sha256);
  v("size", i.size);
}

// A SHA-256 digest has 32 bytes, hence 64 digits. Uppercase digits are refused.
bool IsLowerHexDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsRegionalHost(std::string_view host) {
  return host == selfupdate::kChinaDownloadHost || host == selfupdate::kGlobalDownloadHost;
}

}  // namespace

Error DecodeJson(const json::Value& v, ServiceIndex& out) {
  return internal::ReadRecord(v, "ServiceIndex", out, BRINDLEX_SERVICE_FIELDS(IndexFields));
}
void WriteJson(json::Writer& w, const ServiceIndex& index) {
  internal::WriteRecord(w, index, BRINDLEX_SERVICE_FIELDS(IndexFields));
}

Result<url::URL> validateFeedURL(std::string_view location) {
  Result<url::URL> u = url::Parse(TrimSpace(location));
  if (!u) return Fail(WithCause("parse Service feed URL: " + u.error().text(), u.error()));
  if (u->host.empty() || u->has_user || !u->raw_query.empty() || u->force_query || !u->fragment.empty()) {
    return Fail(NewError("Service feed URL contains unsupported components"));
  }
  if (u->scheme != "https") return Fail(NewError("Service feed URL must use https"));
  return u;
}

std::optional<std::string> mapDesktopFeedToService(std::string_view location) {
  Result<url::URL> u = url::Parse(TrimSpace(location));
  if (!u || u->host.empty()) return std::nullopt;
  constexpr std::string_view kDesktop = "/desktop/";
  const size_t at = u->path.find(kDesktop);
  if (at == std::string::npos) return std::nullopt;
  u->path.replace(at, kDesktop.size(), "/service/");
  // A written form of the old path no longer escapes the new one.
  u->raw_path.clear();
  return u->String();
}

// Keeps the order of first appearance and compares after trimming: {" a ", "", "a", "b"} gives
// {"a", "b"}.
std::vector<std::string> dedupeNonEmpty(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const std::string& entry : entries) {
    std::string trimmed(TrimSpace(entry));
    if (trimmed.empty() || std::find(out.begin(), out.end(), trimmed) != out.end()) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

std::vector<std::string> DeriveServiceFeeds(const Policy& policy) {
  // An explicit service feed wins: it and the fallback are taken as written, and the desktop feed
  // and cloud base URL are not consulted. Below, the fallback is treated as a desktop feed and
  // mapped too.
  if (!TrimSpace(policy.feed).empty()) return dedupeNonEmpty({policy.feed, policy.fallback_feed});
  selfupdate::Policy update;
  update.feed = policy.desktop_feed;
  update.fallback_feed = policy.fallback_feed;
  update.cloud_base_url = policy.cloud_base_url;
  update.arch = policy.arch;
  std::vector<std::string> mapped;
  for (const std::string& feed : selfupdate::OrderedFeeds(update)) {
    // Feeds that cannot be mapped are left out, so the result may be empty.
    if (std::optional<std::string> service = mapDesktopFeedToService(feed)) mapped.push_back(std::move(*service));
  }
  return dedupeNonEmpty(mapped);
}

Result<ServiceIndex> decodeServiceIndex(std::string_view body, std::string_view index_location,
                                        std::string_view expected_arch) {
  // A longer body is cut, not refused for its length; if the cut falls inside the object, parsing
  // fails.
  body = body.substr(0, kMaxIndexBytes);
  ServiceIndex index;
  Result<json::Document> doc = json::Document::Parse(body);
  Error decoded = doc ? json::Decode(doc->root(), index) : doc.error();
  // A failed parse has already set decoded, so root() is not reached without a document.
  if (!decoded && doc->root().kind() != json::Kind::kObject) decoded = NewError("index is not an object");
  if (decoded) return Fail(WithCause("decode Service index: " + decoded.text(), decoded));
  if (Error err = validateServiceIndex(index, index_location, expected_arch)) return Fail(err);
  return index;
}

// Takes the index by non-const reference because the archive URL may be rewritten; on an error
// index.url is unchanged. An empty expected_arch skips the architecture check. Size may run from 1
// to kMaxPackageBytes inclusive.
Error validateServiceIndex(ServiceIndex& index, std::string_view index_location, std::string_view expected_arch) {
  if (TrimSpace(index.version).empty()) return NewError("Service index version is empty");
  if (!expected_arch.empty() && index.arch != expected_arch) {
    return NewError("Service index arch " + GoQuote(index.arch) + " does not match " + GoQuote(expected_arch));
  }
  if (!IsLowerHexDigest(index.sha256)) return NewError("Service index sha256 is invalid");
  if (index.size < 1 || index.size > kMaxPackageBytes) return NewError("Service index archive size is out of bounds");
  Result<url::URL> package = validateFeedURL(index.url);
  if (!package) {
    return WithCause("validate Service archive URL: " + package.error().text(), package.error());
  }
  Result<url::URL> feed = url::Parse(TrimSpace(index_location));
  // An index_location that does not parse is not reported as such: both origin tests fail and the
  // mismatch error at the end is returned.
  if (feed && package->scheme == feed->scheme && package->host == feed->host) return {};
  // The two regional hosts may stand in for each other, so an index fetched from one may name an
  // archive on the other. The URL is then rewritten using the feed location. Any other difference
  // in host is refused.
  if (feed && IsRegionalHost(feed->host) && IsRegionalHost(package->host)) {
    // The rewrite starts from the location just checked: the trimmed one.
    Result<std::string> moved = selfupdate::RewriteArchiveOrigin(TrimSpace(index.url), TrimSpace(index_location));
    if (!moved) return WithCause("rewrite Service archive origin: " + moved.error().text(), moved.error());
    index.url = *moved;
    return {};
  }
  return NewError("Service archive URL origin does not match feed");
}

}  // namespace brindlex::servicebootstrap
