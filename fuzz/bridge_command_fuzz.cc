// Command texts as the page hands them to DesktopCall.
// max_len: 131072
#include "core/bridge/command.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brindlex::bridge::Command command;
  (void)brindlex::bridge::DecodeCommand(brindlex::fuzz::Text(data, size), command);
  return 0;
}
