// The directory cache: a small JSON file, written by another program, that
// names the server pools of the production realm and the origin last in use.
// This system only reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace brindlex::cloudroute {

// Whether an origin may be used; given the origin in normal form.
using OriginTest = std::function<bool(std::string_view origin)>;

struct CachedPool {
  std::string id;              // the pool's identity; empty when malformed
  std::string control_origin;  // in normal form
};

struct DirectoryCache {
  int64_t schema_version = 0;
  std::string updated_at;     // kept as written
  std::string active_origin;  // in normal form, or empty
  std::vector<CachedPool> pools;
};

// The largest directory cache file accepted.
inline constexpr size_t kMaxDirectoryCacheBytes = 65536;

// Reads the cache at path. An empty path or a missing file gives an empty
// cache. The file must be a regular file (a symbolic link is refused, not
// followed) of at most kMaxDirectoryCacheBytes holding one JSON object with
// only the known keys and schema_version 1. Origins that fail to normalise or
// that allow (IsTrustedProdControlOrigin when empty) refuses are dropped, as
// are pools repeating an earlier origin.
Result<DirectoryCache> LoadDirectoryCache(std::string_view path, const OriginTest& allow = {});

// The cache from the file's text, by the rules of LoadDirectoryCache.
Result<DirectoryCache> DecodeDirectoryCache(std::string_view text, const OriginTest& allow = {});

}  // namespace brindlex::cloudroute
