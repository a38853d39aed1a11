/*
 * Answers the desktop bridge's C calls with JSON chosen by the test, or with defaults that let
 * start-up and shutdown succeed. DesktopCall logs the command, takes the reply and pause for its
 * operation from one process-wide script, waits, and returns a heap copy that goes back through
 * DesktopFree. SetReply, SetPause and Hang change that script for later calls; a call already
 * waiting keeps what it looked up. The log on standard error is how tests see which calls came and
 * when.
 */
#include "tests/shell/fake_core.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/base/json.h"
#include "core/bridge/desktop_bridge.h"
#include "core/versioninfo/versioninfo.h"

namespace brindlex::fake_core {

namespace {

using namespace std::chrono_literals;

// Both maps are keyed by operation name. An entry is not used up by a call: it applies until it is
// overwritten.
struct Script {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> replies;  // guarded by mu
  std::map<std::string, std::chrono::milliseconds, std::less<>> pauses;  // guarded by mu
};

Script& TheScript() {
  static auto* script = new Script;  // never destroyed: calls may outlive main
  return *script;
}

// Allocates with malloc because DesktopFree releases with free. Returns null when memory runs out.
char* Copy(std::string_view text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

std::string BuildInformation() {
  const versioninfo::Info& build = versioninfo::Stamped();
  json::Writer w;
  w.BeginObject().Key("result").BeginObject();
  w.Key("build_time").String(build.build_time).Key("commit").String(build.commit).Key("tag").String(build.tag);
  w.EndObject().EndObject();
  return w.Take();
}

// What a healthy core answers when the test scripted nothing.
std::string DefaultReply(std::string_view operation) {
  if (operation == "build_information") return BuildInformation();
  if (operation == "initialize") {
    return R"({"result":{"cloud":{"base_url":"https://cloud.example.test"},"diagnostics":{},"log":{},"source":"file","update":{},"window":{}}})";
  }
  if (operation == "native_log") return R"({"result":{"admission":"accepted"}})";
  if (operation == "shutdown") {
    return R"({"result":{"active_http_requests":0,"core_resources_stopped":true,"native_host_stopped":true,"peer_handles":0}})";
  }
  if (operation == "emergency_flush") return R"({"result":{"accepted":0,"closed":true,"written":0}})";
  // No self-update here, as on an installation without a signed bundle.
  if (operation == "update_initialize") {
    return R"({"result":{"available":false,"error_summary":"Desktop self-update is unavailable for this installation"}})";
  }
  if (operation.starts_with("service_bootstrap_")) return R"({"result":{}})";
  // These replies carry neither a result nor an error member.
  if (operation == "start_logging" || operation == "begin_document" || operation == "frontend_log_status") return "{}";
  // An operation without a default gets an error, and so does a command whose name could not be
  // read, since its operation stays empty.
  return R"({"error_code":"desktop_native_failed","error_summary":"fake core: unexpected operation"})";
}

long long MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The stamp opens the line and the kind precedes the colon because test helpers parse "[%lld]" and
// count "fake core emergency: ". The precision argument is needed as a string_view may lack a
// terminating zero.
void Log(std::string_view kind, const char* text) {
  std::fprintf(stderr, "[%lld] fake core %.*s: %s\n", MonotonicMs(), static_cast<int>(kind.size()), kind.data(), text);
  std::fflush(stderr);
}

}  // namespace

void SetReply(const std::string& operation, const std::string& reply_json) {
  std::lock_guard lock(TheScript().mu);
  TheScript().replies[operation] = reply_json;
}

void SetPause(const std::string& operation, std::chrono::milliseconds pause) {
  std::lock_guard lock(TheScript().mu);
  TheScript().pauses[operation] = pause;
}

// The call does return after 60 s, so a test must reach its verdict sooner.
void Hang(const std::string& operation) { SetPause(operation, std::chrono::milliseconds(60s)); }

}  // namespace brindlex::fake_core

extern "C" {

__attribute__((visibility("default"))) char* DesktopCall(const char* command) {
  using namespace brindlex;
  std::string operation;
  if (Result<json::Document> doc = json::Document::Parse(command); doc && doc->root().kind() == json::Kind::kObject) {
    if (const json::Value* op = doc->root().Find("operation"); op && op->kind() == json::Kind::kString) {
      operation = op->string_value();
    }
  }
  // Logged before the pause, so a hanging call still shows up, stamped with its start.
  fake_core::Log("call", command);
  std::string reply;
  std::chrono::milliseconds pause{0};
  {
    fake_core::Script& script = fake_core::TheScript();
    // The lock covers just the lookup. Held through the sleep, it would let one paused call block
    // the others and the setters.
    std::lock_guard lock(script.mu);
    auto r = script.replies.find(operation);
    reply = r != script.replies.end() ? r->second : fake_core::DefaultReply(operation);
    if (auto p = script.pauses.find(operation); p != script.pauses.end()) pause = p->second;
  }
  std::this_thread::sleep_for(pause);
  return fake_core::Copy(reply);
}

__attribute__((visibility("default"))) void DesktopFree(char* text) { std::free(text); }

// Bypasses the script, so these records can be neither paused nor given another reply. The empty
// string is allocated too and needs DesktopFree.
__attribute__((visibility("default"))) char* DesktopEmergencyRecord(const char* text) {
  brindlex::fake_core::Log("emergency", text);
  return brindlex::fake_core::Copy("");
}

}  // extern "C"
