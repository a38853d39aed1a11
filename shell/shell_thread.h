// The shell's named background threads, started through one door so a test
// can make a start fail the way a system out of threads would.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "core/base/error.h"

namespace brindlex::shell {

// Starts body on a thread named name. Fails with the system's text when the
// thread cannot be created. Any thread.
Result<std::thread> start_shell_thread(std::string name, std::function<void()> body);

// Starts body on a detached thread named name; the system's text when it
// cannot be created.
Error start_detached_shell_thread(std::string name, std::function<void()> body);

// For tests: names for which refuse answers true fail to start with
// "Resource temporarily unavailable". An empty function restores normal starts.
void set_thread_refusal_for_testing(std::function<bool(std::string_view name)> refuse);

}  // namespace brindlex::shell
