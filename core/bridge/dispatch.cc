/*
 * Takes a command text to the one handler that answers it. dispatch decodes the text, then tries
 * the exact names, then the prefixes, and leaves the rest to dispatchOwnerCommand. Only that last
 * path checks the shutdown budget and passes through currentOwner here, so an operation added to
 * either table must do its own epoch and stopped checks if it needs them.
 */
#include "core/bridge/dispatch.h"

#include <array>
#include <cstdint>
#include <utility>

#include "core/bridge/host_state.h"
#include "core/bridge/log_operations.h"
#include "core/bridge/peer_router.h"
#include "core/bridge/service_bootstrap_router.h"
#include "core/bridge/shutdown.h"
#include "core/bridge/update_router.h"
#include "core/versioninfo/versioninfo.h"

namespace brindlex::bridge {

namespace {

constexpr uint64_t kMaxShutdownBudgetMs = 4500;
constexpr int64_t kDefaultShutdownBudgetMs = 4500;

// The build information never changes, so its answer is written once.
Outcome BuildInformation(const Command& /*cmd*/) {
  static const std::string* const text = [] {
    const versioninfo::Info info = versioninfo::Stamped().Normalized();
    json::Writer w;
    w.BeginObject()
        .Key("tag").String(info.tag)
        .Key("commit").String(info.commit)
        .Key("build_time").String(info.build_time)
        .EndObject();
    return new std::string(w.Take());
  }();
  Outcome outcome;
  outcome.result = *text;
  return outcome;
}

using Handler = Outcome (*)(const Command&);

// The count must equal the number of rows. A larger one would add an empty name with a null
// handler, and a command without an operation would match it.
constexpr std::array<std::pair<std::string_view, Handler>, 11> kExactOperations = {{
    {"initialize", Initialize},
    {"native_log", NativeLog},
    {"log_records", LogRecords},
    {"start_logging", StartLogging},
    {"begin_document", BeginDocument},
    {"emergency_flush", FlushNativeEmergency},
    {"build_information", BuildInformation},
    {"native_log_records", NativeLogRecords},
    {"frontend_log_status", FrontendLogStatus},
    {"network_path_changed", [](const Command&) { return NetworkPathChanged(); }},
    {"test_peer_observation", [](const Command&) { return TestPeerObservation(); }},
}};

// No prefix here begins another, so the order of the rows is free. The count must fit exactly: a
// spare row would have an empty prefix, which every name starts with, and a null router.
constexpr std::array<std::pair<std::string_view, Handler>, 3> kPrefixRouters = {{
    {"p2p_", DispatchPeer},
    {"update_", DispatchUpdate},
    {"service_bootstrap_", DispatchServiceBootstrap},
}};

Outcome HTTPPoll(http::HTTPOwner& owner, const Command& cmd) {
  auto [event, err] = owner.Poll(cmd.request_id);
  // No event means only the error is reported; an event with an error goes on, and the reply
  // carries both.
  if (!event) return Failed(err);
  // A chunk's base64 is written once, straight into the reply.
  size_t base64_at = 0;
  Outcome outcome = WithResult([&](json::Writer& w) { http::WriteJson(w, *event, &base64_at); }, err);
  if (!event->data.empty() && outcome.result) {
    outcome.base64_bytes = std::move(event->data);
    outcome.base64_at = base64_at;
    outcome.release_bytes = http::RecycleChunk;
  }
  // The chunk bytes must be moved out before this, because the outcome still needs them until the
  // reply has been copied.
  http::RecycleEvent(std::move(*event));
  return outcome;
}

Outcome ClearRefreshCredential(http::HTTPOwner& owner, const Command& cmd) {
  auto [cleared, err] = owner.ClearCredential(cmd.environment, cmd.generation);
  if (!cleared) return Failed(err);
  return WithResult(
      [&](json::Writer& w) { w.BeginObject().Key("outcome").String(cleared->outcome).EndObject(); }, err);
}

}  // namespace

Outcome dispatch(std::string_view text) {
  Command cmd;
  if (Error err = DecodeCommand(text, cmd)) return Failed(Wrap("decode Desktop native command", err));
  for (const auto& [name, handler] : kExactOperations) {
    if (cmd.operation == name) return handler(cmd);
  }
  for (const auto& [prefix, router] : kPrefixRouters) {
    if (cmd.operation.starts_with(prefix)) return router(cmd);
  }
  return dispatchOwnerCommand(cmd);
}

Outcome dispatchOwnerCommand(const Command& cmd) {
  // Checked for every owner operation, whatever its name; a negative budget
  // reads as a huge unsigned one and fails too.
  if (cmd.shutdown_budget_ms && static_cast<uint64_t>(*cmd.shutdown_budget_ms) > kMaxShutdownBudgetMs) {
    return Failed(NewError("invalid Desktop shutdown time budget"));
  }
  // The budget is checked before the gate because currentOwner stops the host for "shutdown": a
  // shutdown with budget 5000 fails here and leaves the host running.
  const int64_t budget_ms = cmd.shutdown_budget_ms.value_or(kDefaultShutdownBudgetMs);

  Result<std::shared_ptr<http::HTTPOwner>> owner = currentOwner(cmd);
  if (!owner) return Failed(owner.error());
  // The shared pointer in owner keeps this object alive for the whole call, even if another
  // thread's BeginDocument replaces the current owner meanwhile.
  http::HTTPOwner& current = **owner;

  const std::string& name = cmd.operation;
  if (name == "shutdown") return Shutdown(*owner, budget_ms);
  if (name == "http_poll") return HTTPPoll(current, cmd);
  // The reply is an empty success whatever Cancel finds.
  if (name == "http_cancel") {
    current.Cancel(cmd.request_id);
    return {};
  }
  if (name == "http_request") return Failed(current.Request(cmd.request));
  if (name == "clear_refresh_credential") return ClearRefreshCredential(current, cmd);
  return Failed(NewError("Desktop native command is unsupported"));
}

}  // namespace brindlex::bridge
