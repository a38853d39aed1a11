// The ELF image check of a downloaded executable on arbitrary bytes: every
// read stays inside the image, every version-need and dynamic-entry walk ends.
// max_len: 1048576
#include <string>

#include "core/selfupdate/internal/bundle_checks.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlex::selfupdate;
  (void)internal::verifyELFImage(std::string(brindlex::fuzz::Text(data, size)), size % 2 == 0 ? "x86_64" : "arm64",
                                 SystemVersion{2, 36, 0});
  return 0;
}
