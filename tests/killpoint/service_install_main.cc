// Tests only: one installation of the companion service in a process of its
// own, as the application's bootstrap runs it, so that a test can kill it at
// any point. Arguments: the policy (JSON), the HTTPS test root the downloads
// trust, and the codesign, spctl and open tools. Prints the final status as
// JSON.
#include <cstdio>
#include <string>

#include "core/base/json.h"
#include "core/servicebootstrap/internal/https_get.h"
#include "core/servicebootstrap/manager.h"

namespace sb = brindlex::servicebootstrap;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s POLICY_JSON TEST_ROOT CODESIGN SPCTL OPEN\n", argv[0]);
    return 2;
  }
  sb::Policy policy;
  brindlex::Result<brindlex::json::Document> doc = brindlex::json::Document::Parse(argv[1]);
  if (!doc || brindlex::json::Decode(doc->root(), policy)) {
    std::fprintf(stderr, "cannot read the policy\n");
    return 2;
  }
  sb::internal::SetTestTrustAnchorFile(argv[2]);
  sb::Tools tools = sb::DefaultTools();
  tools.codesign = argv[3];
  tools.spctl = argv[4];
  tools.open = argv[5];
  brindlex::Result<std::shared_ptr<sb::Manager>> manager = sb::NewManagerWith(nullptr, policy, tools);
  if (!manager) {
    std::fprintf(stderr, "%s\n", manager.error().text().c_str());
    return 1;
  }
  const sb::Status status = (*manager)->Start(brindlex::Context::Background(), /*retry=*/true);
  brindlex::json::Writer w;
  sb::WriteJson(w, status);
  std::printf("%s\n", w.text().c_str());
  return 0;
}
