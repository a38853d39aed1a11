// spctl for this platform, the one form the updater uses:
//   spctl --assess --type execute BUNDLE
// verifies the bundle's seal as codesign --deep --strict does, then the local
// policy: the leaf certificate is a release signer's, not expired and not on
// the denied-serial list of the trust folder. Exit 0, or 1 with the reason.
#include <cstdio>
#include <string>
#include <string_view>

#include "libexec/code_signature.h"

int main(int argc, char** argv) {
  if (argc != 5 || std::string_view(argv[1]) != "--assess" || std::string_view(argv[2]) != "--type" ||
      std::string_view(argv[3]) != "execute") {
    std::fprintf(stderr, "usage: spctl --assess --type execute BUNDLE\n");
    return 1;
  }
  const std::string bundle = argv[4];
  brindlex::Result<brindlex::codesign::Seal> seal = brindlex::codesign::VerifySeal(bundle, true);
  brindlex::Error err = seal ? brindlex::codesign::CheckPolicy(*seal) : seal.error();
  if (err) {
    std::fprintf(stderr, "%s: %s\n", bundle.c_str(), err.text().c_str());
    return 1;
  }
  return 0;
}
