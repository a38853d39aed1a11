// The load benchmark's peer: a library with the core's three C functions and
// nothing behind them but nlohmann's JSON, answering "build_information".
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

namespace {

char* CopyOut(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) char* DesktopCall(const char* command) {
  const nlohmann::json parsed = nlohmann::json::parse(command != nullptr ? command : "null", nullptr, false);
  if (!parsed.is_object() || parsed.value("operation", "") != "build_information") {
    return CopyOut(R"({"error_code":"desktop_native_failed"})");
  }
  const nlohmann::json reply = {{"result", {{"tag", "v0.1.0"}, {"commit", "000000000"}, {"build_time", "x"}}}};
  return CopyOut(reply.dump());
}

__attribute__((visibility("default"))) void DesktopFree(char* text) { std::free(text); }

__attribute__((visibility("default"))) char* DesktopEmergencyRecord(const char*) { return CopyOut(""); }
}
