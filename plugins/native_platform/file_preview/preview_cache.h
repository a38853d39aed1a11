// The private preview cache: the directory tree in which a workspace file is
// staged before the system viewer opens it.
//
//   <root>/by-digest/<sha256>/<name>   reusable copies, pruned after each write
//   <root>/by-digest/<sha256>/.staging-<pid>-<n>   a copy being written
//   <root>/<pid>-<n>/<name>            one-off copies, kept until the root is cleared
//
// Nothing here locks: callers hold PREVIEW_LOCK for every operation. Paths
// are absolute; names and digests are checked inside each operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/native_platform/file_preview/preview_error.h"

namespace brindlex::file_preview {

// A staged or reused file holds 1 to this many bytes (50 MiB).
inline constexpr size_t kMaxPreviewBytes = 52'428'800;
// The longest accepted file name, in bytes of UTF-8.
inline constexpr size_t kMaxNameBytes = 196;
// The digest area is pruned down to these limits after every write.
inline constexpr uint64_t kMaxDigestCacheBytes = 209'715'200;
inline constexpr size_t kMaxDigestCacheEntries = 12;
inline constexpr char kDigestAreaName[] = "by-digest";

// The name unchanged when it is 1 to 196 bytes of UTF-8, does not start with
// ".", holds no "..", no control character, "/" or "\", and ends in one of
// the document and image extensions (any ASCII case); else the invalid-input
// error.
PreviewResult<std::string> check_preview_name(std::string_view name);

// Whether digest is 64 lower-case hexadecimal digits.
bool valid_digest(std::string_view digest);

// SHA-256 of bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Creates path as a directory with mode 0700 (its parent must exist). An
// existing path is accepted only when it is itself a directory (not a link to
// one) without group or other permission bits; anything else fails with
// "entity already exists" (EEXIST).
PreviewResult<void> ensure_private_dir(const std::string& path);

// The cached file <root>/by-digest/<digest>/<name> when it can be trusted: a
// regular file (a symbolic link is never followed), private to its owner,
// 1 to 50 MiB, whose content hashes to digest. Anything about an existing
// entry that cannot be trusted removes the whole entry directory and is a
// miss (nullopt); only a failure to reach the file is an error. Reads the
// file once, 64 KiB at a time.
PreviewResult<std::optional<std::string>> verify_cached_digest_file(const std::string& root, std::string_view name,
                                                                    std::string_view digest);

// Stages bytes as <root>/<pid>-<n>/<name> in a fresh private directory and
// returns that path. A failure after the directory was made removes it.
PreviewResult<std::string> save_file(const std::string& root, std::string_view name, std::string_view bytes);

// Stages bytes, which must hash to digest, as <root>/by-digest/<digest>/<name>
// (written to a staging name and renamed into place, replacing a file of that
// name), then prunes the digest area keeping this entry. Returns the path.
// When pruning fails the new file stays in place but the save fails.
PreviewResult<std::string> save_digest_file(const std::string& root, std::string_view name, std::string_view digest,
                                            std::string_view bytes);

// Removes the oldest entry directories of the digest area (oldest by the
// newest modification time of the regular files directly in them) until it
// holds at most 200 MiB in at most 12 entries; the entry named keep is never
// removed. Only a failure to list the area is reported.
PreviewResult<void> prune_digest_cache(const std::string& digest_area, std::string_view keep);

// Removes the directory in which staging failed and returns the failure that
// ended it; when the removal fails too, a failure of the same kind without an
// OS error number whose message names both kinds.
PreviewError cleanup_after_failure(const std::string& staging_dir, const PreviewError& failure);

// Removes the whole cache. A missing root is fine; a root that is not a
// directory (a file, a symbolic link) is left alone and is invalid input.
PreviewResult<void> clear_root(const std::string& root);

// Creates path and every missing ancestor with mode 0777 (less the umask);
// existing directories are fine.
PreviewResult<void> create_dir_all(const std::string& path);

// The directory that holds path ("/" for "/x", "" for a bare relative name),
// or nullopt for "/" and the empty path.
std::optional<std::string> parent_dir(std::string_view path);

}  // namespace brindlex::file_preview
