/*
 * Starts named threads and turns a failed creation into an error value instead of an exception,
 * with a process-wide hook that can refuse a name beforehand.
 */
#include "shell/shell_thread.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "core/base/thread.h"

namespace brindlex::shell {

namespace {

std::mutex refusal_mu;
std::function<bool(std::string_view)> refusal;  // guarded by refusal_mu

bool Refused(std::string_view name) {
  // The hook runs under the lock, so it must not call set_thread_refusal_for_testing itself: that
  // would deadlock.
  std::lock_guard lock(refusal_mu);
  return refusal && refusal(name);
}

}  // namespace

Result<std::thread> start_shell_thread(std::string name, std::function<void()> body) {
  if (Refused(name)) return Fail(NewError(std::strerror(EAGAIN)));
  try {
    return StartNamedThread(std::move(name), std::move(body));
  } catch (const std::system_error& e) {
    return Fail(NewError(e.code().message()));
  }
}

Error start_detached_shell_thread(std::string name, std::function<void()> body) {
  Result<std::thread> thread = start_shell_thread(std::move(name), std::move(body));
  if (!thread) return thread.error();
  // Destroying a std::thread that is still joinable terminates the process, so it is detached
  // first.
  thread->detach();
  return {};
}

void set_thread_refusal_for_testing(std::function<bool(std::string_view name)> refuse) {
  std::lock_guard lock(refusal_mu);
  refusal = std::move(refuse);
}

}  // namespace brindlex::shell
