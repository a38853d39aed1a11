// The companion service's package as downloaded: the bytes are written to a
// file and the bundle is extracted into a fresh staging folder, which is then
// removed. Nothing is ever made beside the staging folder, and a bundle that
// extraction answers lies inside it. A real package is far larger than any
// input a run can explore; 1 MiB, as for the update archive, leaves room for
// archives of many entries and for the central directory's far offsets.
// max_len: 1048576
#include <filesystem>
#include <string>

#include "core/servicebootstrap/extract.h"
#include "fuzz/run_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlex;
  static const fuzz::RunFolderOwner run("brindlex-servicezipfuzz");
  const std::filesystem::path package = run.path() / "package.zip";
  const std::filesystem::path work = run.path() / "work";
  const std::filesystem::path staging = work / "staging";
  std::filesystem::create_directories(staging);
  fuzz::WriteInput(package, data, size);
  Result<std::string> bundle = servicebootstrap::internal::extractServiceZipWithin(package.string(), staging.string(),
                                                                                   uint64_t{1} << 24);
  if (bundle) {
    fuzz::Require(bundle->starts_with(staging.string() + "/"));
    (void)servicebootstrap::isValidExtractedBundle(*bundle);
  }
  for (const auto& entry : std::filesystem::directory_iterator(work)) fuzz::Require(entry.path() == staging);
  std::error_code ignored;
  std::filesystem::remove_all(work, ignored);
  return 0;
}
