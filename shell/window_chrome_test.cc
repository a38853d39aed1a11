/*
 * Runs the frame choice and the init script together for each platform and title bar setting,
 * comparing the full script text and the frame flags. The macOS button position is checked
 * separately at the end.
 */
#include "shell/window_chrome.h"

#include <gtest/gtest.h>

namespace brindlex::shell {
namespace {

TEST(WindowChrome, FollowsPlatformAndConfiguration) {
  struct Case {
    const char* platform;
    bool system_title_bar;
    const char* script_value;
    bool decorations;
    bool overlay;
  };
  const Case cases[] = {
      {"linux", false, R"({"mode":"custom-controls","platform":"linux"})", false, false},
      {"linux", true, R"({"mode":"system","platform":"linux"})", true, false},
      {"macos", false, R"({"mode":"macos-overlay","platform":"macos"})", true, true},
      {"macos", true, R"({"mode":"system","platform":"macos"})", true, false},
      {"windows", false, R"({"mode":"custom-controls","platform":"windows"})", false, false},
      {"Linux", false, R"({"mode":"custom-controls","platform":"other"})", false, false},
      {"", true, R"({"mode":"system","platform":"other"})", true, false},
  };
  for (const Case& c : cases) {
    WindowChrome chrome = window_chrome_for_platform(c.platform, c.system_title_bar);
    // Compares the whole text, so a changed key order or global name fails too.
    EXPECT_EQ(window_chrome_init_script(chrome),
              std::string("Object.defineProperty(globalThis,'__BRINDLEX_WINDOW_CHROME__',{value:") + c.script_value +
                  "});")
        << c.platform;
    EXPECT_EQ(chrome.decorations, c.decorations) << c.platform;
    // The overlay column stands for three fields that go together: overlay bar, hidden title and
    // button position. With the system title bar, macOS has none of them.
    EXPECT_EQ(chrome.overlay_title_bar, c.overlay) << c.platform;
    EXPECT_EQ(chrome.hidden_title, c.overlay) << c.platform;
    EXPECT_EQ(chrome.traffic_light_position.has_value(), c.overlay) << c.platform;
  }
  WindowChrome mac = window_chrome_for_platform("macos", false);
  // An ASSERT, since the next lines dereference the position.
  ASSERT_TRUE(mac.traffic_light_position.has_value());
  EXPECT_EQ(mac.traffic_light_position->x, 16.0);
  EXPECT_EQ(mac.traffic_light_position->y, 18.0);
}

}  // namespace
}  // namespace brindlex::shell
