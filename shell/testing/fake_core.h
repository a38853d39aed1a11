// A stand-in for the core's three C functions, linked into the driver tests
// in place of libbrindlex_core: every command is recorded and answered by a
// scripted handler, which may also delay or hang the answer.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlex::shell::testing {

// The reply text for a command (a whole reply object, such as
// {"result":...} or {"error_code":...,"error_summary":...}). Runs on the
// calling thread, unlocked, so it may block.
using FakeHandler = std::function<std::string(const std::string& command)>;

// Replaces the handler; the default answers {"result":null}.
void set_fake_core(FakeHandler handler);

// One scripted answer: the reply for commands whose operation is operation,
// after delay.
struct ScriptedReply {
  std::string operation;
  std::string reply;
  std::chrono::milliseconds delay{0};
};
// A handler over a table; operations not in it answer {"result":null}.
FakeHandler scripted(std::vector<ScriptedReply> table);

// The `operation` of a command, or "" when it has none.
std::string operation_of(std::string_view command);

// Every command so far, in arrival order; the ones of one operation; the
// emergency records.
std::vector<std::string> fake_core_commands();
std::vector<std::string> fake_core_commands_for(std::string_view operation);
std::vector<std::string> fake_emergency_records();

// Also writes every command as "call <command>" and every emergency record
// as "emergency <text>", one line each, to fd (-1 stops), so a parent
// process can follow a child that runs the shell.
void set_fake_core_log_fd(int fd);

// Polls predicate every 5 ms until it holds or timeout passes.
bool eventually(const std::function<bool()>& predicate,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

}  // namespace brindlex::shell::testing
