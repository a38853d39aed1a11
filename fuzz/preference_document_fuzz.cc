// The successful-path preference document as another process of the user
// may have left it: the file is read by a store opened on it, as the
// preparation of a network reads it. A path the store answers is a valid
// one of the scope asked for.
// max_len: 65536
#include <cstdio>
#include <string>

#include "core/nativep2p/preference_store.h"
#include "fuzz/run_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlex;
  using namespace brindlex::nativep2p;
  static const fuzz::RunFolderOwner run("brindlex-preferencefuzz");
  static const bool made = [] {
    std::filesystem::create_directory(run.path() / "desktop-p2p");
    std::filesystem::permissions(run.path() / "desktop-p2p", std::filesystem::perms::owner_all);
    return true;
  }();
  (void)made;
  fuzz::WriteInput(run.path() / "desktop-p2p" / "successful-paths.json", data, size);
  PreferenceStore store(run.path().string(), "desktop");
  // The scopes of the seeds: 64 hexadecimal digits of 1 and 2.
  for (int n = 1; n <= 2; ++n) {
    char scope[65];
    std::snprintf(scope, sizeof scope, "%064x", n);
    PreferenceStore::Lookup found = store.get(scope);
    if (found.path.scope.empty()) continue;
    fuzz::Require(!found.err && found.path.scope == scope && validSuccessfulPath(found.path));
  }
  fuzz::Require(!store.close());
  return 0;
}
