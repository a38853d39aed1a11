// The main window's state file as read back from disk. A usable record
// written in the file's exact form reads back the same. The file is read up
// to 1 MiB (window_state_file.cc), which is what the parser may be given.
// max_len: 1048576
#include "fuzz/fuzz_input.h"
#include "shell/window_state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlex::shell;
  auto record = parse_window_state(brindlex::fuzz::Text(data, size));
  if (!record) return 0;
  const std::string text = format_window_state(*record);
  (void)window_mode_name(record->mode);
  if (!window_state_usable(*record)) return 0;
  auto again = parse_window_state(text);
  brindlex::fuzz::Require(again && *again == *record && format_window_state(*again) == text);
  return 0;
}
