/*
 * Checks how a bundle's Helpers folder is derived from an executable's path, and that ToolPath
 * leaves a build path unchanged in a program not linked for a bundle.
 */
#include "core/base/tool_path.h"

#include <gtest/gtest.h>

namespace brindlex {
namespace {

TEST(ToolPath, HelpersFolderOfTheExecutablesBundle) {
  const struct {
    const char* executable;
    const char* helpers;
  } cases[] = {
      {"/home/u/Applications/Brindlex Desktop.app/Contents/MacOS/brindlex-client",
       "/home/u/Applications/Brindlex Desktop.app/Contents/Helpers"},
      {"/x/Contents/MacOS/tool", "/x/Contents/Helpers"},
      {"/Contents/MacOS/tool", ""},          // no bundle folder above Contents
      {"/build/shell/brindlex-client", ""},  // not in a bundle
      {"/x/Contents/MacOSX/tool", ""},
      {"/x/MacOS/tool", ""},
      {"brindlex-client", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::HelpersFolderOf(c.executable), c.helpers) << c.executable;
  }
}

TEST(ToolPath, TheBuildsPathOutsideABundleExecutable) {
  // ToolPath branches on this flag; were it true, the next check would compare the build path with
  // a Helpers path or an empty one.
  ASSERT_FALSE(internal::ToolsInBundle());
  EXPECT_EQ(ToolPath("/build/libexec/codesign"), "/build/libexec/codesign");
}

}  // namespace
}  // namespace brindlex
