// Unpacking an update archive: one "Brindlex Desktop.app" bundle out of a
// ZIP file into a new directory, trusting nothing the archive declares.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/context.h"
#include "core/base/error.h"

namespace brindlex::selfupdate {

inline constexpr size_t kMaxArchiveEntries = 4096;
// Per file and for all files together, by declared uncompressed size.
inline constexpr uint64_t kMaxExpandedBytes = 1ULL << 30;

// Extracts the bundle in the archive at archive_path into destination, which
// must not exist (its parent must). The entry count is checked before
// anything is created; every entry must lie below "Brindlex Desktop.app/"
// and Contents, be a directory or a regular file without set-id or sticky
// bits, and every file is created exclusively beneath destination (0755 for
// the executable and owner-executable files, else 0644) with exactly its
// declared size. Stops at the first failure, leaving what was written.
Error extractArchive(const Context& ctx, const std::string& archive_path, const std::string& destination);

}  // namespace brindlex::selfupdate
