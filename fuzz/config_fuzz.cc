// The configuration file: TOML text decoded over the defaults, then
// validated and written as the "initialize" reply writes it. The longest
// text the decoder is given is kMaxConfigFileBytes (load_config.h): a larger
// file is refused before it is read.
// max_len: 262144
#include "core/base/json.h"
#include "core/config/config.h"
#include "core/config/internal/toml_decode.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brindlex::config::Config config;
  if (brindlex::config::internal::DecodeToml(brindlex::fuzz::Text(data, size), config)) return 0;
  if (config.Validate()) return 0;
  (void)config.IsProdRealm();
  brindlex::json::Writer w;
  brindlex::config::WriteConfigJson(w, config);
  return 0;
}
