// codesign for this platform, the one form the updater uses:
//   codesign --verify --deep --strict -R REQUIREMENT BUNDLE
// verifies the bundle's seal against the trusted roots, requires the tree to
// match its manifest exactly and checks every clause of the requirement.
// Exit 0, or 1 with the reason on standard error.
#include <cstdio>
#include <string>
#include <string_view>

#include "libexec/code_signature.h"

int main(int argc, char** argv) {
  if (argc != 7 || std::string_view(argv[1]) != "--verify" || std::string_view(argv[2]) != "--deep" ||
      std::string_view(argv[3]) != "--strict" || std::string_view(argv[4]) != "-R") {
    std::fprintf(stderr, "usage: codesign --verify --deep --strict -R REQUIREMENT BUNDLE\n");
    return 1;
  }
  const std::string bundle = argv[6];
  brindlex::Result<brindlex::codesign::Seal> seal = brindlex::codesign::VerifySeal(bundle, true);
  brindlex::Error err = seal ? brindlex::codesign::CheckRequirement(*seal, argv[5]) : seal.error();
  if (err) {
    std::fprintf(stderr, "%s: %s\n", bundle.c_str(), err.text().c_str());
    return 1;
  }
  return 0;
}
