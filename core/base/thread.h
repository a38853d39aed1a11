// Named threads. Linux keeps at most 15 bytes of a thread's name, so each
// thread gets a short OS name and its full name is kept in a process-wide
// registry (never destroyed) for diagnostics.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace brindlex {

// The OS name for a full name: the full name when it fits in 15 bytes, else
// its first 15 bytes cut back to the last whole UTF-8 character, so the
// leading, most general part of a dotted name stays readable.
std::string ShortThreadName(std::string_view full_name);

// Starts body on a new thread named full_name (OS name as ShortThreadName).
// The registry holds the name from before body starts until body returns.
std::thread StartNamedThread(std::string full_name, std::function<void()> body);

// The full name of the calling thread, or empty when it was not started by
// StartNamedThread.
std::string CurrentThreadName();

// The running named threads as (OS thread id, full name), by thread id.
std::vector<std::pair<pid_t, std::string>> NamedThreads();

}  // namespace brindlex
