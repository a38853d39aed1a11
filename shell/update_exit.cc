/*
 * Carries the updater through start-up and exit over the core bridge. Initialisation sets two
 * process-wide switches, and the named exit calls do nothing unless UPDATE_AVAILABLE is true. Past
 * that gate their core calls go through spawn_update_close_worker, which makes the call on a
 * detached thread and waits on a shared channel, so a hung core costs the caller no more than the
 * time to its deadline. shutdown_updates combines the cancel, the scheduler's end, the arming and
 * the final shutdown under one deadline.
 */
#include "shell/update_exit.h"

#include <memory>
#include <vector>

#include "core/base/json.h"
#include "shell/completion_channel.h"
#include "shell/core_bridge.h"
#include "shell/shell_thread.h"
#include "shell/update_policy.h"
#include "shell/update_scheduler.h"

namespace brindlex::shell {

namespace {

// A close worker's outcome: nothing, or the error text.
using CloseOutcome = std::optional<std::string>;

// Pairs with the release store in initialize_self_update: a thread that sees true also sees the
// UPDATE_HAS_FEED value stored before it.
bool Available() { return UPDATE_AVAILABLE.load(std::memory_order_acquire); }

// The outcome in the notation of a late report: Ok(()) or Err("text").
std::string DebugNotation(const CloseOutcome& outcome) {
  if (!outcome) return "Ok(())";
  std::string out = "Err(\"";
  // Only quotes and backslashes are escaped; a newline, for example, passes through unchanged.
  for (char c : *outcome) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\")";
}

// A missing key or a value of another type counts as false.
bool IsTrue(const json::Value* v) { return v != nullptr && v->kind() == json::Kind::kBool && v->bool_value(); }

}  // namespace

Error initialize_self_update(std::string_view config_path) {
  Result<std::string> bundle = app_bundle_path();
  if (!bundle) return bundle.error();
  const bool policy_has_feed = !feed_for_arch(update_feed_and_team().feed).empty();
  // Stored before the call so that the policy's feed is known even when the core answers with an
  // error and the function returns early.
  UPDATE_HAS_FEED.store(policy_has_feed, std::memory_order_release);
  CallResult reply = call(update_command("update_initialize", [&](json::Writer& w) {
    w.Key("app_path").String(*bundle).Key("config_path").String(config_path).Key("policy").Raw(update_policy_json());
  }));
  if (!reply) return NewError(compact_json_text(reply.error()));
  Result<json::Document> result = json::Document::Parse(*reply);
  // A result that is not an object leaves root null, which reads as unavailable and not as a
  // start-up error.
  const json::Value* root = result && result->root().kind() == json::Kind::kObject ? &result->root() : nullptr;
  const bool available = root != nullptr && IsTrue(root->Find("available"));
  const bool has_feed = root != nullptr && IsTrue(root->Find("has_feed"));
  // The reply can add a feed but not remove one: with a feed in the policy, a false or absent
  // has_feed still stores true.
  UPDATE_HAS_FEED.store(has_feed || policy_has_feed, std::memory_order_release);
  UPDATE_AVAILABLE.store(available, std::memory_order_release);
  if (!available) emergency("Desktop self-update initialization: " + member_json_text(*reply, "error_summary"));
  return {};
}

std::optional<std::string> cancel_update(ExitDeadline deadline) {
  if (!Available()) return std::nullopt;
  // The scheduler is told to stop before the cancel goes out. It stays registered so that
  // shutdown_updates can still take it and wait for its thread.
  stop_registered_update_scheduler();
  return spawn_update_close_worker(update_command("update_cancel"), deadline);
}

std::optional<std::string> shutdown_updates(ExitDeadline deadline) {
  if (!Available()) return std::nullopt;
  std::vector<std::string> errors;
  // The error is kept and not returned, so a failed cancel does not skip the steps below.
  if (std::optional<std::string> cancel_error = cancel_update(deadline)) errors.push_back(*cancel_error);
  if (std::optional<UpdateSchedulerHandle> scheduler = take_update_scheduler()) {
    stop_update_scheduler(*scheduler->signal);
    // join has no time limit, so it is used only once the channel has answered; after a time-out
    // it could hold the exit past the deadline.
    switch (scheduler->done->wait_until(deadline)) {
      case CompletionChannel<bool>::Wait::kReceived:
        scheduler->thread.join();
        break;
      case CompletionChannel<bool>::Wait::kDisconnected:
        scheduler->thread.join();
        errors.push_back("Desktop update scheduler failed");
        break;
      case CompletionChannel<bool>::Wait::kTimedOut:
        // Left to finish on its own; it reports its late end itself.
        scheduler->thread.detach();
        errors.push_back(std::string("Desktop update scheduler shutdown: ") + kChannelTimeoutText);
        break;
    }
  }
  // Arming hands a preloaded update to the helper; its failure is not the
  // exit's concern.
  (void)spawn_update_close_worker(update_command("update_arm_on_quit"), deadline);
  // If the scheduler used up the deadline, this call is refused at once and adds the expired text
  // after the scheduler's own.
  if (std::optional<std::string> shutdown_error =
          spawn_update_close_worker(update_command("update_shutdown"), deadline)) {
    errors.push_back(*shutdown_error);
  }
  if (errors.empty()) return std::nullopt;
  std::string joined = errors.front();
  for (size_t i = 1; i < errors.size(); ++i) joined += "; " + errors[i];
  return joined;
}

std::optional<std::string> send_update_exit_receipt(bool success, std::string_view error_summary,
                                                    ExitDeadline deadline) {
  if (!Available()) return std::nullopt;
  return spawn_update_close_worker(
      update_command(
          "update_exit_receipt",
          [&](json::Writer& w) { w.Key("error_summary").String(error_summary).Key("success").Bool(success); }),
      deadline);
}

std::optional<std::string> report_update_startup_failure(std::string_view error_summary, ExitDeadline deadline) {
  if (!Available()) return std::nullopt;
  return spawn_update_close_worker(
      update_command("update_startup_failed",
                        [&](json::Writer& w) { w.Key("error_summary").String(error_summary); }),
      deadline);
}

std::optional<std::string> spawn_update_close_worker(std::string request, ExitDeadline deadline) {
  // Checked before the thread is made, so an expired deadline sends nothing to the core.
  if (std::chrono::steady_clock::now() >= deadline) return "Desktop update exit deadline already expired";
  // Shared because the worker can outlive this call after a time-out and still needs the channel
  // to send on.
  auto channel = std::make_shared<CompletionChannel<CloseOutcome>>();
  Error started = start_detached_shell_thread("desktop-update-close", [request = std::move(request), channel] {
    CallResult reply = call(request);
    CloseOutcome outcome = reply ? CloseOutcome() : CloseOutcome(compact_json_text(reply.error()));
    // A refused send means that the waiter has gone, so the outcome is recorded here or it would
    // be lost.
    if (!channel->send(outcome)) {
      emergency("Desktop update work finished after exit deadline: " + DebugNotation(outcome));
    }
  });
  // Without a worker nothing would ever be sent, so the system's text is returned without waiting.
  if (started) return started.text();
  switch (channel->wait_until(deadline)) {
    case CompletionChannel<CloseOutcome>::Wait::kReceived:
      return channel->take();
    case CompletionChannel<CloseOutcome>::Wait::kTimedOut:
      return std::string("Desktop update exit deadline: ") + kChannelTimeoutText;
    case CompletionChannel<CloseOutcome>::Wait::kDisconnected:
      break;
  }
  return std::string("Desktop update exit deadline: ") + kChannelDisconnectedText;
}

}  // namespace brindlex::shell
