// Unpacking the service package: the one "Brindlex Service.app" bundle out
// of a ZIP archive into the run's staging directory. Nothing is created or
// written outside the bundle directory, symbolic links already extracted
// included.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/error.h"

namespace brindlex::servicebootstrap {

inline constexpr size_t kMaxServiceArchiveEntries = 4096;
inline constexpr uint64_t kMaxServiceExpandedBytes = uint64_t{1} << 30;

// Extracts the archive into staging (which must exist) and answers the path
// of the complete bundle. Stops at the first failing entry and leaves what
// was extracted for the caller to remove with the staging directory. Files
// keep their owner, group and other permission bits less group and other
// write (0644 when none are set); set-id and sticky bits are never set.
Result<std::string> extractServiceZip(const std::string& package_path, const std::string& staging);

// A valid service bundle that also holds "Contents/MacOS/brindlex-desktop-hostd".
bool isValidExtractedBundle(const std::string& bundle_path);

namespace internal {
// extractServiceZip with another bound on the bytes of all regular files.
Result<std::string> extractServiceZipWithin(const std::string& package_path, const std::string& staging,
                                            uint64_t max_expanded_bytes);
}  // namespace internal

}  // namespace brindlex::servicebootstrap
