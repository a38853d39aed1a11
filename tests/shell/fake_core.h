// A scripted stand-in for the core library, for timing the shell's exit: it
// exports the three C functions, answers start-up as a healthy core of this
// build would, and lets a test script each operation's reply, a pause before
// it, or a hang. Every call and emergency record is written to standard
// error as "fake core call: <command>" / "fake core emergency: <text>", with
// CLOCK_MONOTONIC in milliseconds in front ("[12345] ").
#pragma once

#include <chrono>
#include <string>

// The library is built with hidden visibility; these are its test controls.
#define BRINDLEX_FAKE_CORE_API __attribute__((visibility("default")))

namespace brindlex::fake_core {

// The whole reply to send for operation (a JSON object text).
BRINDLEX_FAKE_CORE_API void SetReply(const std::string& operation, const std::string& reply_json);
// Waits this long before answering operation.
BRINDLEX_FAKE_CORE_API void SetPause(const std::string& operation, std::chrono::milliseconds pause);
// Never answers operation (sleeps for a minute, longer than any exit).
BRINDLEX_FAKE_CORE_API void Hang(const std::string& operation);

}  // namespace brindlex::fake_core
