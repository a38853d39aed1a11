#pragma once

// The main of the desktop test programs: the tests run inside a private
// desktop session (tests/xvfb-session.sh).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace brindlex::shell {

// Runs the tests, first re-running this program inside a private desktop
// session on a screen where the default 1200 x 800 window fits whole.
inline int RunTestsInDesktopSession(int argc, char** argv, const char* xvfb_script) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing |= std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
  if (!listing && std::getenv("BRINDLEX_XVFB_SESSION") == nullptr) {
    std::vector<char*> args;
    args.push_back(const_cast<char*>(xvfb_script));
    args.push_back(const_cast<char*>("--screen"));
    args.push_back(const_cast<char*>("1440x900x24"));
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(xvfb_script, args.data());
    std::perror(xvfb_script);
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}

}  // namespace brindlex::shell
