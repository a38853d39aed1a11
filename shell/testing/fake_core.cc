/*
 * Stands in for the core's C functions with a recorder. DesktopCall stores and logs a command
 * under one mutex, then runs the current handler outside it; emergency texts are stored under the
 * same mutex, and tests read copies of both lists. The state belongs to the whole process and is
 * not cleared here, so what one test records stays visible to a later test in the same process.
 */
#include "shell/testing/fake_core.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "core/base/json.h"
#include "core/bridge/desktop_bridge.h"

namespace brindlex::shell::testing {

namespace {

// Never destroyed: threads that outlive a test may still call in at exit.
struct FakeCoreState {
  std::mutex mu;
  FakeHandler handler;                       // guarded by mu
  std::vector<std::string> commands;         // guarded by mu
  std::vector<std::string> emergency_texts;  // guarded by mu
  int log_fd = -1;                           // guarded by mu
};

// Created on first use; C++ makes that initialisation safe when several threads arrive at once.
FakeCoreState& State() {
  static FakeCoreState* state = new FakeCoreState();
  return *state;
}

// Uses malloc because DesktopFree releases the text with free; the caller owns the copy.
char* Copy(std::string_view text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

// Called with mu held.
void LogLine(std::string_view kind, std::string_view text) {
  if (State().log_fd < 0) return;
  // The line is put together first so that a single write carries the text and its newline.
  std::string line = std::string(kind) + " " + std::string(text) + "\n";
  (void)!write(State().log_fd, line.data(), line.size());
}

}  // namespace

void set_fake_core_log_fd(int fd) {
  std::lock_guard lock(State().mu);
  State().log_fd = fd;
}

void set_fake_core(FakeHandler handler) {
  std::lock_guard lock(State().mu);
  State().handler = std::move(handler);
}

FakeHandler scripted(std::vector<ScriptedReply> table) {
  return [table = std::move(table)](const std::string& command) {
    const std::string operation = operation_of(command);
    // The first matching entry wins, so a second entry for the same operation has no effect.
    for (const ScriptedReply& entry : table) {
      if (entry.operation != operation) continue;
      if (entry.delay.count() > 0) std::this_thread::sleep_for(entry.delay);
      return entry.reply;
    }
    return std::string(R"({"result":null})");
  };
}

std::string operation_of(std::string_view command) {
  Result<json::Document> doc = json::Document::Parse(command);
  // Text that does not parse and a root that is not an object count as having no operation.
  if (!doc || doc->root().kind() != json::Kind::kObject) return "";
  const json::Value* op = doc->root().Find("operation");
  return op != nullptr && op->kind() == json::Kind::kString ? op->string_value() : "";
}

std::vector<std::string> fake_core_commands() {
  std::lock_guard lock(State().mu);
  return State().commands;
}

std::vector<std::string> fake_core_commands_for(std::string_view operation) {
  std::vector<std::string> out;
  // The list is already a copy, so moving strings out of it leaves the record intact.
  for (std::string& c : fake_core_commands()) {
    if (operation_of(c) == operation) out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::string> fake_emergency_records() {
  std::lock_guard lock(State().mu);
  return State().emergency_texts;
}

bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // The predicate is tested before the clock, so it runs at least once even with a zero timeout.
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace brindlex::shell::testing

using brindlex::shell::testing::Copy;
using brindlex::shell::testing::LogLine;
using brindlex::shell::testing::State;

extern "C" {

char* DesktopCall(const char* command) {
  brindlex::shell::testing::FakeHandler handler;
  {
    std::lock_guard lock(State().mu);
    // Recorded before the handler runs, so a test can see a command whose answer is still blocked.
    State().commands.emplace_back(command);
    LogLine("call", command);
    // Copied so it can run unlocked; a later set_fake_core does not disturb a call in progress.
    handler = State().handler;
  }
  return Copy(handler ? handler(command) : std::string(R"({"result":null})"));
}

void DesktopFree(char* text) { std::free(text); }

char* DesktopEmergencyRecord(const char* text) {
  std::lock_guard lock(State().mu);
  State().emergency_texts.emplace_back(text);
  LogLine("emergency", text);
  return Copy("");
}

}  // extern "C"
