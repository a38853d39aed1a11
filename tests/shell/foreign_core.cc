// A stand-in for the core library as another build would stamp it: it answers
// "build_information" with other values and records every call and emergency
// record on standard error, so a test can follow the shell's failure path.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/bridge/desktop_bridge.h"

namespace {

char* Copy(std::string_view text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

bool IsOperation(std::string_view command, std::string_view operation) {
  return command.find("\"operation\":\"" + std::string(operation) + "\"") != std::string_view::npos;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) char* DesktopCall(const char* command) {
  std::string_view cmd(command);
  std::fprintf(stderr, "stand-in core call: %s\n", command);
  if (IsOperation(cmd, "build_information")) {
    return Copy(R"({"result":{"build_time":"2000-01-01 00:00:00","commit":"000000000","tag":"v0.0.0"}})");
  }
  if (IsOperation(cmd, "shutdown")) {
    return Copy(R"({"error_code":"desktop_native_failed","error_summary":"Desktop native host is not initialized"})");
  }
  if (IsOperation(cmd, "emergency_flush")) return Copy(R"({"result":{"accepted":0,"closed":true,"written":0}})");
  return Copy(R"({"error_code":"desktop_native_failed","error_summary":"stand-in core: unexpected operation"})");
}

__attribute__((visibility("default"))) void DesktopFree(char* text) { std::free(text); }

__attribute__((visibility("default"))) char* DesktopEmergencyRecord(const char* text) {
  std::fprintf(stderr, "stand-in core emergency: %s\n", text);
  return Copy("");
}

}  // extern "C"
