#include "core/cloudroute/directory_cache.h"

#include <optional>
#include <set>

#include <re2/re2.h>

#include "core/base/file.h"
#include "core/base/json.h"
#include "core/base/strings.h"
#include "core/cloudroute/origin.h"

namespace brindlex::cloudroute {

// Found by argument-dependent lookup from json::Decode of the pool list.
static Error DecodeJson(const json::Value& v, CachedPool& pool) {
  json::ObjectReader r(v, "pools", {.strict = true});
  r.Field("id", pool.id).Field("control_origin", pool.control_origin);
  return r.Finish();
}

namespace {


// The file's bytes, or nothing when it does not exist. A symbolic link is
// refused rather than followed, and the type and size are checked on the
// opened descriptor, so the file cannot be swapped between check and read.
Result<std::optional<std::string>> ReadCacheFile(const std::string& path) {
  Result<std::string> data =
      ReadFileLimited(path, kMaxDirectoryCacheBytes, /*follow_symlinks=*/false);
  if (data) return std::optional<std::string>(std::move(*data));
  const Error& err = data.error();
  if (Is(err, ErrNotExist())) return std::optional<std::string>();
  if (Is(err, ErrNotRegularFile())) return Fail(NewError("directory cache must be a regular file"));
  if (Is(err, ErrFileTooLarge())) return Fail(NewError("directory cache exceeds maximum size"));
  const ErrnoError* sys = As<ErrnoError>(err);
  if (sys != nullptr && sys->op() == "read") return Fail(Wrap("read directory cache", err));
  return Fail(Wrap("inspect directory cache", err));
}

// A pool identity: a lower-case letter or digit, then letters, digits, "-"
// and "_", 32 characters at most.
bool ValidPoolId(std::string_view id) {
  static const RE2& pattern = *new RE2("[a-z0-9][a-z0-9_-]{0,31}");
  return RE2::FullMatch(id, pattern);
}

// The origin in normal form when it is valid and allowed, else empty.
std::string AllowedOrigin(std::string_view text, const OriginTest& allow) {
  Result<std::string> origin = NormalizeOrigin(text);
  if (!origin || !allow(*origin)) return {};
  return std::move(*origin);
}

}  // namespace

Result<DirectoryCache> LoadDirectoryCache(std::string_view path, const OriginTest& allow) {
  if (TrimSpace(path).empty()) return DirectoryCache{};
  Result<std::optional<std::string>> data = ReadCacheFile(std::string(path));
  if (!data) return Fail(data.error());
  if (!data->has_value()) return DirectoryCache{};
  return DecodeDirectoryCache(**data, allow);
}

Result<DirectoryCache> DecodeDirectoryCache(std::string_view text, const OriginTest& allow) {
  Result<json::Document> doc = json::Document::Parse(text);
  if (!doc) return Fail(Wrap("decode directory cache", doc.error()));
  DirectoryCache raw;
  json::ObjectReader r(doc->root(), "", {.strict = true});
  r.Field("schema_version", raw.schema_version)
      .Field("updated_at", raw.updated_at)
      .Field("active_origin", raw.active_origin)
      .Field("pools", raw.pools);
  if (Error err = r.Finish()) return Fail(Wrap("decode directory cache", err));
  if (raw.schema_version != 1) return Fail(NewError("unsupported directory cache schema version"));

  const OriginTest& test = allow ? allow : OriginTest(IsTrustedProdControlOrigin);
  DirectoryCache cache;
  cache.schema_version = raw.schema_version;
  cache.updated_at = std::move(raw.updated_at);
  cache.active_origin = AllowedOrigin(raw.active_origin, test);
  std::set<std::string> seen;
  for (CachedPool& pool : raw.pools) {
    std::string origin = AllowedOrigin(pool.control_origin, test);
    if (origin.empty() || !seen.insert(origin).second) continue;
    std::string_view id = TrimSpace(pool.id);
    cache.pools.push_back({ValidPoolId(id) ? std::string(id) : std::string(), std::move(origin)});
  }
  return cache;
}

}  // namespace brindlex::cloudroute
