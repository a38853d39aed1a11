// The application's icons: the bundle icons icon.icns and icon.png in the
// front-end project's icon folder (h5/icons/), and the default window icon,
// icon.png decoded when the executable is built.
#pragma once

#include "framework/app.h"

namespace brindlex::shell {

// 512 x 512 pixels, 8-bit RGBA, row by row (1,048,576 bytes of static data).
const framework::WindowIcon& default_window_icon();

}  // namespace brindlex::shell
