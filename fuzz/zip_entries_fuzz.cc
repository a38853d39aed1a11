// An update archive as downloaded: the bytes are written to a file and
// extracted into a fresh folder, which is then removed. Extraction never
// writes outside that folder (checked by the folder's parent holding nothing
// else afterwards).
// max_len: 1048576
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/base/context.h"
#include "core/selfupdate/extract.h"
#include "fuzz/fuzz_input.h"

namespace {

// One private folder for the whole run, made on first use and removed at
// exit.
struct RunFolderOwner {
  std::filesystem::path path;
  RunFolderOwner() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brindlex-zipfuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~RunFolderOwner() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

const std::filesystem::path& RunFolder() {
  static const RunFolderOwner folder;
  return folder.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlex;
  const std::filesystem::path& run = RunFolder();
  const std::filesystem::path archive = run / "archive.zip";
  const std::filesystem::path work = run / "work";
  const std::filesystem::path destination = work / "out";
  std::filesystem::create_directory(work);
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    fuzz::Require(out.good());
  }
  (void)selfupdate::extractArchive(Context::Background(), archive.string(), destination.string());
  // Nothing beside the destination in its parent.
  for (const auto& entry : std::filesystem::directory_iterator(work)) fuzz::Require(entry.path() == destination);
  std::filesystem::remove_all(work);
  return 0;
}
