// The Mach-O reader and the image checks on arbitrary bytes: no read leaves
// the image, and every accepted command lies inside it.
// max_len: 1048576
#include <string>

#include "core/selfupdate/internal/macho_image.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlex;
  using selfupdate::internal::MachOImage;
  const std::string bytes(fuzz::Text(data, size));
  Result<MachOImage> image = MachOImage::Parse(bytes);
  if (image) {
    size_t total = 0;
    for (const MachOImage::Command& command : image->commands()) {
      fuzz::Require(command.bytes.size() >= 8);
      total += command.bytes.size();
      (void)selfupdate::internal::minimumVersion(*image, command);
    }
    fuzz::Require(total <= size);
  }
  (void)selfupdate::internal::verifyMachOImage(bytes, size % 2 == 0 ? "x86_64" : "arm64",
                                               selfupdate::SystemVersion{15, 0, 0});
  return 0;
}
