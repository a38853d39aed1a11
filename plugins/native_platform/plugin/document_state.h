// The page document the plugin serves (DOCUMENT): its epoch, whether the
// core has finished beginning it, whether the host is closing, and the
// front-end log queue's attachment and seal that the exit drain waits for.
//
// One lock (poisonable: a holder that ends abnormally breaks it for good, and
// every operation then answers the poisoned-lock error object) and one
// condition variable, signalled to all when a document becomes ready, when
// the log queue is sealed and when the host retires. No lock is held while
// the core is called, an event is sent or the dictation hook runs. Lock
// order: the dictation's session lock before this one, never after.
//
// Error objects are compact JSON texts (error_object.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "plugins/native_platform/plugin/bridge_client.h"
#include "plugins/native_platform/plugin/internal/poisonable_mutex.h"

namespace brindlex::native_platform {

struct DocumentOptions {
  // Starts a begin task on the pool for blocking work; nobody waits for it.
  std::function<void(std::function<void()>)> spawn_blocking;
  // The dictation hook: retires sessions of epochs below the one given.
  std::function<void(uint64_t epoch)> retire_speech_sessions;
  // A failed "begin_document" is sent again with the same epoch, up to this
  // many sends in all, while the document is still the current one.
  int begin_attempts = 3;
  // The pause before the n-th resend is n times this.
  std::chrono::milliseconds begin_retry_pause{100};
};

class Documents {
 public:
  Documents(BridgeClient& bridge, DocumentOptions options);
  Documents(const Documents&) = delete;
  Documents& operator=(const Documents&) = delete;

  // Starts the next document (unless the host is closing): raises the epoch,
  // clears readiness and the log flags, retires older dictation, and sends
  // "begin_document" from a begin task without waiting. Fails only with
  // "Desktop document lock" when the lock is broken, changing nothing.
  Error begin_document();

  // Marks the host as closing: every waiting and later epoch query answers
  // host stopped, and every document check fails. Nothing, or the
  // poisoned-lock object.
  std::optional<std::string> retire_document();

  // Whether epoch is the current document's and the host is not closing.
  std::expected<bool, std::string> current_document(uint64_t epoch);
  // Nothing when current_document(epoch) is true; else the superseded object
  // (or the poisoned-lock object).
  std::optional<std::string> require_document(uint64_t epoch);

  // The blocking body of desktop_document_epoch: waits, without limit, until
  // the current document is ready, then answers its epoch or its pending
  // error object (the core's failed begin, or host stopped).
  std::expected<uint64_t, std::string> wait_document_epoch();

  // desktop_logs_attached after its first check: attaches the log queue when
  // epoch is still current and the host is not closing, else
  // {"error_summary":"Desktop log document superseded"}.
  std::optional<std::string> attach_logs(uint64_t epoch);
  // desktop_logs_sealed after its core call: when epoch is still current,
  // stores the seal (seal_error absent for a clean one) and wakes every
  // waiter; otherwise stores nothing. Fails only with the poisoned-lock
  // object.
  std::optional<std::string> seal_logs(uint64_t epoch, std::optional<std::string> seal_error);

  // The exit drain: when the current document attached a log queue, calls
  // send_stop (the "desktop-logs-stop" event) and waits until the queue is
  // sealed, budget has passed, or a new document begins. Answers nothing or
  // an error object (the seal's own error included). Blocks the caller.
  std::optional<std::string> drain_source_logs(const std::function<Error()>& send_stop,
                                               std::chrono::steady_clock::duration budget);
  // The drain's verdict without waiting: an attached, unsealed queue is an
  // error; otherwise the seal's error, if any.
  std::optional<std::string> require_log_seal();

  // Runs fn while holding the document lock, as any operation here does; an
  // exception from fn breaks the lock. For tests.
  void run_locked_for_testing(const std::function<void()>& fn);

 private:
  struct State {
    uint64_t epoch = 0;
    bool ready = false;
    bool retired = false;
    std::optional<std::string> pending;
    bool logs_attached = false;
    bool logs_sealed = false;
    std::optional<std::string> log_seal;
  };

  void run_begin_task(uint64_t epoch);

  BridgeClient& bridge_;
  const DocumentOptions options_;
  internal::PoisonableMutex mu_;
  State state_;  // guarded by mu_
  std::condition_variable changed_;
};

}  // namespace brindlex::native_platform
