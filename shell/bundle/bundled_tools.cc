// Linked only into the executable of an application bundle
// (cmake/BrindlexBundle.cmake): the tool stand-ins are then the bundle's own,
// in Contents/Helpers (core/base/tool_path.h).
#include "core/base/tool_path.h"

namespace brindlex::internal {

bool ToolsInBundle() { return true; }

}  // namespace brindlex::internal
