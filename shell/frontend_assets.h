// The embedded front-end: every file of the front-end build output,
// compressed with brotli when the executable is built, in a read-only table
// of static data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/perfect_hash.h"

namespace brindlex::shell {

// A content-security-policy hash source of 53 characters:
// 'sha256-<standard base64 of the SHA-256 of the uncompressed bytes>'.
struct PolicyHash {
  enum class Kind { kScript, kStyle };
  Kind kind = Kind::kScript;
  std::string_view text;
};

struct AssetEntry {
  // "/" + the file's path below the front-end folder, "/" between folders.
  std::string_view path;
  std::string_view brotli;
};

struct DocumentHashes {
  std::string_view path;
  // The hashes of the document's inline scripts.
  std::span<const PolicyHash> hashes;
};

// A perfect-hash map over static entries; an empty map has no displacements.
template <typename Entry>
struct PerfectHashMap {
  std::span<const Displacement> displacements;
  std::span<const Entry> entries;
};

// The table itself. Lookups read static data only and allocate their own
// results, so any thread may use it at any time without locking.
struct FrontendAssetTable {
  // Shared by both maps.
  uint64_t hash_key = 0;
  PerfectHashMap<AssetEntry> entries;
  // One script hash per ".js" file, added to the policy of every document.
  std::span<const PolicyHash> script_hashes;
  PerfectHashMap<DocumentHashes> document_hashes;

  // The file's uncompressed bytes, or none when the path (compared byte for
  // byte) names no file or its stored bytes do not decompress.
  std::optional<std::string> Get(std::string_view path) const;

  // script_hashes followed by the document's own hashes (none when the
  // document has no entry).
  std::vector<PolicyHash> PolicyHashes(std::string_view path) const;
};

// The front-end embedded in this executable.
const FrontendAssetTable& EmbeddedFrontendAssets();

}  // namespace brindlex::shell
