// Seals an application bundle for the codesign and spctl stand-ins:
//   sign-bundle --identifier ID --team TEAM --key KEY.pem --cert LEAF.pem
//               [--chain CHAIN.pem] BUNDLE
// writes Contents/_CodeSignature/CodeResources and its detached CMS
// signature by the leaf's key, the chain certificates embedded.
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "libexec/code_signature.h"

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  std::string bundle;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--") && i + 1 < argc) {
      options[std::string(arg.substr(2))] = argv[++i];
    } else if (bundle.empty()) {
      bundle = arg;
    } else {
      bundle.clear();
      break;
    }
  }
  for (const char* required : {"identifier", "team", "key", "cert"}) {
    if (!options.contains(required)) bundle.clear();
  }
  if (bundle.empty() || options.size() > 5 || (options.size() == 5 && !options.contains("chain"))) {
    std::fprintf(stderr, "usage: sign-bundle --identifier ID --team TEAM --key KEY.pem --cert LEAF.pem "
                         "[--chain CHAIN.pem] BUNDLE\n");
    return 1;
  }
  if (brindlex::Error err = brindlex::codesign::SignBundle(bundle, options["identifier"], options["team"],
                                                           options["key"], options["cert"], options["chain"])) {
    std::fprintf(stderr, "sign-bundle: %s\n", err.text().c_str());
    return 1;
  }
  return 0;
}
