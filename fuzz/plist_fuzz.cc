// A downloaded bundle's property list (XML or binary), converted to JSON as
// the plutil stand-in does and read by the bundle identity check. What the
// conversion writes is JSON the reader takes.
// max_len: 262144
#include "core/base/json.h"
#include "core/selfupdate/internal/bundle_checks.h"
#include "fuzz/fuzz_input.h"
#include "libexec/plist_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlex;
  auto json_text = plist_json::PlistToJson(fuzz::Text(data, size));
  if (!json_text) return 0;
  fuzz::Require(json::Document::Parse(*json_text).has_value());
  selfupdate::App app;
  app.build = {.tag = "v1.2.3", .commit = "0123456", .build_time = "2026-01-02 03:04:05"};
  app.arch = "x86_64";
  (void)selfupdate::internal::checkBundleIdentity(*json_text, app, selfupdate::SystemVersion{2, 36, 0});
  return 0;
}
