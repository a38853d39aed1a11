#include "core/bridge/desktop_bridge.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/bridge/dispatch.h"
#include "core/bridge/log_operations.h"
#include "core/bridge/reply.h"
#include "core/ids/registry.h"
#include "core/protocol/contracts.h"
#include "core/redaction/redact.h"

namespace brindlex::bridge {

namespace {

// The library's one-time start-up: the contract documents, the event
// registry and the redaction patterns. The loader runs it while the library
// loads; a call that gets here first runs it itself, and every other caller
// waits until it has finished. A failure ends the process with its message
// on standard error.
void WaitUntilLoaded() {
  static const bool loaded = [] {
    (void)protocol::P2PICEPhaseSchema();
    observability::CheckRegistryAtLoad();
    redaction::CheckPatternsAtLoad();
    return true;
  }();
  (void)loaded;
}

[[maybe_unused]] const bool kLoadedWithLibrary = (WaitUntilLoaded(), true);

// A copy of the pieces, joined, in the C allocator's memory, which
// DesktopFree releases.
char* CopyOut(const ReplyPieces& pieces) {
  const size_t size = pieces.size();
  char* out = static_cast<char*>(std::malloc(size + 1));
  if (out == nullptr) {
    // The interface promises a string, and there is no memory for one.
    static constexpr std::string_view kMessage = "Desktop native host cannot allocate its reply\n";
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, kMessage.data(), kMessage.size());
    std::abort();
  }
  pieces.WriteTo(out);
  out[size] = '\0';
  return out;
}

char* CopyOut(std::string_view text) { ReplyPieces pieces;
  pieces.result = text;
  return CopyOut(pieces); }

// The reply when the call itself ran out of resources (memory, mostly).
constexpr std::string_view kCallFailedReply =
    R"({"error_code":"desktop_native_failed","error_summary":"Desktop native operation failed"})";

char* CallOnce(const char* command) {
  // The text is the caller's: copy it before anything else runs.
  const std::string text = command != nullptr ? std::string(command) : std::string();
  Outcome outcome = dispatch(text);
  char* reply = CopyOut(ComposeReply(outcome));
  if (outcome.release_bytes != nullptr) outcome.release_bytes(std::move(outcome.base64_bytes));
  return reply;
}

}  // namespace

}  // namespace brindlex::bridge

extern "C" {

__attribute__((visibility("default"))) char* DesktopCall(const char* command) {
  using namespace brindlex::bridge;
  WaitUntilLoaded();
  try {
    return CallOnce(command);
  } catch (...) {
    // Nothing may unwind into the caller: the failure becomes a reply.
    return CopyOut(kCallFailedReply);
  }
}

__attribute__((visibility("default"))) void DesktopFree(char* text) { std::free(text); }

__attribute__((visibility("default"))) char* DesktopEmergencyRecord(const char* text) {
  using namespace brindlex::bridge;
  WaitUntilLoaded();
  try {
    return CopyOut(NativeEmergencyRecord(text != nullptr ? std::string_view(text) : std::string_view()));
  } catch (...) {
    // The record is lost; the caller still gets its empty answer.
    return CopyOut(std::string_view());
  }
}

}  // extern "C"
