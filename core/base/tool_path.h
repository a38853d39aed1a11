// Where the stand-ins of system tools are run from.
//
// Each tool has a path fixed by the build (the build tree's libexec/). An
// executable linked for an application bundle carries its own copies in the
// bundle's Contents/Helpers/ and runs those, so that an installed bundle needs
// nothing of the build tree and an update brings its tools along. Such an
// executable links the unit core/base/bundled_tools.cc, which switches the
// lookup over; everything else (the core library, the tests) keeps the build's
// paths.
#pragma once

#include <string>
#include <string_view>

namespace brindlex {

// The path to run the tool whose build path is built: built itself, or, in a
// bundle executable, the file of the same name in Contents/Helpers of the
// bundle the running executable lies in (Contents/MacOS/<name>), or empty when
// it lies in none. The bundle
// is the one the executable lay in when first asked, so the path keeps naming
// the installed location after an update swapped the bundle there.
std::string ToolPath(std::string_view built);

namespace internal {

// The Contents/Helpers folder for the executable at executable_path
// (".../X.app/Contents/MacOS/name" gives ".../X.app/Contents/Helpers"); empty
// when the path does not lie in a Contents/MacOS folder.
std::string HelpersFolderOf(std::string_view executable_path);

// Whether the running executable was linked with bundled_tools.cc.
bool ToolsInBundle();

}  // namespace internal

}  // namespace brindlex
