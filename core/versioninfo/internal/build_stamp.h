// The three stamped values, defined in a source file that the build writes
// afresh at every build (see build_stamp.cmake).
#pragma once

namespace brindlex::versioninfo::internal {

extern const char kBuildTag[];
extern const char kBuildCommit[];
extern const char kBuildTime[];

}  // namespace brindlex::versioninfo::internal
