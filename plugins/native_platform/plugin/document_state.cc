/*
 * Keeps the state of the current page document under one lock and lets other threads wait for it
 * to change. Beginning a document raises the epoch and hands a task to the blocking pool; that
 * task calls the core without the lock, then takes it again and stores the answer only if its
 * epoch is still current. Epoch queries and the exit drain sleep on the shared condition variable
 * and judge the state afresh at each wake-up. Retiring is final: it leaves the epoch as it is but
 * makes later begins do nothing.
 */
#include "plugins/native_platform/plugin/document_state.h"

#include <thread>
#include <utility>

#include "core/base/json.h"
#include "plugins/native_platform/plugin/error_object.h"

namespace brindlex::native_platform {

namespace {

using Guard = internal::PoisonableMutex::Guard;

std::string begin_command(uint64_t epoch) {
  json::Writer w;
  w.BeginObject().Key("document_epoch").Uint(epoch).Key("operation").String("begin_document").EndObject();
  return w.Take();
}

}  // namespace

Documents::Documents(BridgeClient& bridge, DocumentOptions options) : bridge_(bridge), options_(std::move(options)) {}

// The first document gets epoch 1, since the state starts at 0. After retirement this returns
// success without starting anything, so an empty error does not prove that a task was spawned.
Error Documents::begin_document() {
  uint64_t epoch = 0;
  {
    Guard guard(mu_);
    if (guard.broken()) return NewError("Desktop document lock");
    if (state_.retired) return {};
    // Waiters are not woken: they wait on for the new document.
    epoch = ++state_.epoch;
    // Everything that belonged to the previous document is cleared together with the epoch change,
    // under one hold of the lock. Otherwise an old seal or error could be taken for the new
    // document's.
    state_.ready = false;
    state_.pending.reset();
    state_.logs_attached = false;
    state_.logs_sealed = false;
    state_.log_seal.reset();
  }
  if (options_.retire_speech_sessions) options_.retire_speech_sessions(epoch);
  // The task captures `this` and nobody joins it, so the object must outlive the tasks that the
  // pool still holds.
  options_.spawn_blocking([this, epoch] { run_begin_task(epoch); });
  return {};
}

void Documents::run_begin_task(uint64_t epoch) {
  const std::string command = begin_command(epoch);
  for (int attempt = 1;; ++attempt) {
    BridgeOutcome outcome = bridge_.call(command);
    {
      Guard guard(mu_);
      // Nobody waits for this task: with the lock broken its answer is lost.
      if (guard.broken()) return;
      // Retired, or a later document began: this answer is stale.
      if (state_.retired || state_.epoch != epoch) return;
      // With three attempts, failures one and two fall through to the pause and the third is
      // stored. The pause lies outside the guard's scope, so other operations go on meanwhile.
      if (outcome || attempt >= options_.begin_attempts) {
        if (outcome) {
          state_.pending.reset();
        } else {
          state_.pending = std::move(outcome.error());
        }
        // Set after a final failure too; waiters then wake and receive the stored error instead of
        // waiting on.
        state_.ready = true;
        changed_.notify_all();
        return;
      }
    }
    // The core keeps its old epoch when closing the old document's owners
    // failed, so the same epoch sent again closes them again and goes on.
    std::this_thread::sleep_for(options_.begin_retry_pause * attempt);
  }
}

std::optional<std::string> Documents::retire_document() {
  {
    Guard guard(mu_);
    if (guard.broken()) return poisoned_lock_error();
    state_.ready = true;
    state_.retired = true;
    state_.pending = host_stopped_error();
    changed_.notify_all();
  }
  // The highest possible epoch makes the hook retire the sessions of all lower ones. It runs again
  // on a repeated call.
  if (options_.retire_speech_sessions) options_.retire_speech_sessions(UINT64_MAX);
  return std::nullopt;
}

// The answer holds only for the moment the lock was held; a new document may begin before the
// caller acts on it.
std::expected<bool, std::string> Documents::current_document(uint64_t epoch) {
  Guard guard(mu_);
  if (guard.broken()) return std::unexpected(poisoned_lock_error());
  return state_.epoch == epoch && !state_.retired;
}

std::optional<std::string> Documents::require_document(uint64_t epoch) {
  std::expected<bool, std::string> current = current_document(epoch);
  if (!current) return std::move(current.error());
  if (!*current) return superseded_error();
  return std::nullopt;
}

std::expected<uint64_t, std::string> Documents::wait_document_epoch() {
  Guard guard(mu_);
  if (guard.broken()) return std::unexpected(poisoned_lock_error());
  // A wake-up may be spurious or come after the lock was broken, so both conditions are tested
  // again. The epoch is read after the wait, so a query that began under document 1 may answer 2.
  while (!state_.ready) {
    changed_.wait(guard.lock());
    if (guard.broken()) return std::unexpected(poisoned_lock_error());
  }
  if (state_.pending) return std::unexpected(*state_.pending);
  return state_.epoch;
}

std::optional<std::string> Documents::attach_logs(uint64_t epoch) {
  Guard guard(mu_);
  if (guard.broken()) return poisoned_lock_error();
  if (state_.epoch != epoch || state_.retired) return error_object("Desktop log document superseded");
  state_.logs_attached = true;
  return std::nullopt;
}

std::optional<std::string> Documents::seal_logs(uint64_t epoch, std::optional<std::string> seal_error) {
  Guard guard(mu_);
  if (guard.broken()) return poisoned_lock_error();
  // A seal of an older document must not end the drain of the current one;
  // whether the host is closing does not matter here.
  if (state_.epoch != epoch) return std::nullopt;
  state_.logs_sealed = true;
  state_.log_seal = std::move(seal_error);
  changed_.notify_all();
  return std::nullopt;
}

std::optional<std::string> Documents::drain_source_logs(const std::function<Error()>& send_stop,
                                                         std::chrono::steady_clock::duration budget) {
  // Fixed before the stop event is sent, so time spent sending counts against the budget.
  const auto deadline = std::chrono::steady_clock::now() + budget;
  uint64_t epoch = 0;
  {
    Guard guard(mu_);
    if (guard.broken()) return poisoned_lock_error();
    if (!state_.logs_attached) return std::nullopt;
    epoch = state_.epoch;
  }
  if (Error err = send_stop()) return error_object(err.text());

  Guard guard(mu_);
  if (guard.broken()) return poisoned_lock_error();
  for (;;) {
    // Tested before the deadline, so a queue that is already sealed succeeds even with a budget of
    // zero.
    if (state_.logs_sealed) return state_.log_seal;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return error_object("Desktop source log drain was not acknowledged before its deadline");
    }
    changed_.wait_for(guard.lock(), deadline - now);
    if (guard.broken()) return poisoned_lock_error();
    // A new document is reported before a passed deadline.
    if (state_.epoch != epoch) return error_object("Desktop log document changed during exit");
  }
}

std::optional<std::string> Documents::require_log_seal() {
  Guard guard(mu_);
  if (guard.broken()) return poisoned_lock_error();
  // A seal error can be stored without an attached queue, and it is reported here even though the
  // drain would skip that document.
  if (!state_.logs_attached || state_.logs_sealed) return state_.log_seal;
  return error_object("Desktop native exit reached an unsealed source log queue");
}

// `fn` must not call back into this object, because the lock is not recursive.
void Documents::run_locked_for_testing(const std::function<void()>& fn) {
  Guard guard(mu_);
  fn();
}

}  // namespace brindlex::native_platform
