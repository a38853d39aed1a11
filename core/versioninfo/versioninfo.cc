/*
 * Gives access to the build values stamped into the program, either raw through Stamped or cleaned
 * up for comparison or display through Normalized.
 */
#include "core/versioninfo/versioninfo.h"

#include "core/base/strings.h"
#include "core/versioninfo/internal/build_stamp.h"

namespace brindlex::versioninfo {

namespace {

std::string NormalizedField(std::string_view value) {
  std::string_view trimmed = TrimSpace(value);
  return trimmed.empty() ? std::string("---") : std::string(trimmed);
}

}  // namespace

Info Info::Normalized() const {
  return Info{NormalizedField(tag), NormalizedField(commit), NormalizedField(build_time)};
}

// The object is built once, at the first call, and all callers share it by reference.
const Info& Stamped() {
  // Never destroyed: threads that outlive static destruction may still ask.
  static const Info* const info = new Info{internal::kBuildTag, internal::kBuildCommit, internal::kBuildTime};
  return *info;
}

}  // namespace brindlex::versioninfo
