// The service bootstrap's state file as read back from disk, where anything
// may have been written: the file is read as the bootstrap reads it (anything
// damaged is the zero state), and a record that decodes is written again to
// text that decodes to the same record.
// max_len: 65536
#include "core/base/json.h"
#include "core/servicebootstrap/detection.h"
#include "fuzz/run_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlex;
  using namespace brindlex::servicebootstrap;
  static const fuzz::RunFolderOwner run("brindlex-servicestatefuzz");
  const ResolvedPaths paths{.system_apps_dir = (run.path() / "apps").string(),
                            .user_apps_dir = (run.path() / "user-apps").string(),
                            .state_dir = run.path().string(),
                            .service_data_root = run.path().string()};
  fuzz::WriteInput(run.path() / kStateFileName, data, size);
  (void)loadPersistedState(paths);

  Result<json::Document> doc = json::Document::Parse(fuzz::Text(data, size));
  if (!doc) return 0;
  persistedState state;
  if (json::Decode(doc->root(), state)) return 0;
  json::Writer w;
  WriteJson(w, state);
  fuzz::Require(!w.error());
  Result<json::Document> again_doc = json::Document::Parse(w.text());
  fuzz::Require(again_doc.has_value());
  persistedState again;
  fuzz::Require(!json::Decode(again_doc->root(), again));
  fuzz::Require(again.dismissed == state.dismissed && again.completed == state.completed &&
                again.updated_at == state.updated_at);
  return 0;
}
