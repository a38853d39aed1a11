/*
 * Routes the page's shell commands to the bodies the shell supplies, using one table that gives
 * each command its decoder and its thread. A main-thread command is decoded and answered before
 * invoke_app_command returns; the others go to a blocking task that decodes, runs the body and
 * answers later. A name outside the table is left unanswered for the caller. A command whose body
 * is empty is rejected with a text that names it.
 */
#include "shell/app_commands.h"

#include <array>
#include <memory>
#include <utility>

#include "framework/task_runtime.h"

namespace brindlex::shell {

namespace {

using Decoder = Result<AppCommandArgs> (*)(const framework::Args&);

Result<AppCommandArgs> DecodePointerDownAck(const framework::Args& args) {
  Result<std::optional<int16_t>> button = args.Get<std::optional<int16_t>>("button");
  if (!button) return Fail(button.error());
  return PointerDownAck{*button};
}

Result<AppCommandArgs> DecodeAttention(const framework::Args& args) {
  // Read first, so when both arguments are bad the page is told about badgeCount.
  Result<int64_t> count = args.Get<int64_t>("badgeCount");
  if (!count) return Fail(count.error());
  Result<bool> pending = args.Get<bool>("hasPendingInteraction");
  if (!pending) return Fail(pending.error());
  return AttentionRequest{*count, *pending};
}

// Two commands share this decoder and its result type, so RunTaskBody needs the command name to
// tell them apart.
Result<AppCommandArgs> DecodeAction(const framework::Args& args) {
  Result<std::string> action = args.Get<std::string>("action");
  if (!action) return Fail(action.error());
  return ActionRequest{std::move(*action)};
}

Result<AppCommandArgs> DecodeUpdateReady(const framework::Args& args) {
  // Any JSON value, null included, but the key must be there.
  if (args.root().Find("build") == nullptr) return Fail(args.Get<std::string>("build").error());
  Result<framework::RawJson> build = args.Get<framework::RawJson>("build");
  if (!build) return Fail(build.error());
  return UpdateReady{std::move(build->text)};
}

struct CommandEntry {
  std::string_view name;
  bool on_main_thread;
  Decoder decode;
};

// The thread flag and the decoder must agree. A row with true has to decode to PointerDownAck or
// AttentionRequest, and a row with false to UpdateReady or ActionRequest, because the std::get
// calls below throw on another type. A new row also needs the array size raised.
constexpr std::array<CommandEntry, 5> kCommands{{
    {"desktop_service_bootstrap", false, DecodeAction},
    {"desktop_pointer_down_ack", true, DecodePointerDownAck},
    {"desktop_attention", true, DecodeAttention},
    {"desktop_update_ready", false, DecodeUpdateReady},
    {"desktop_update", false, DecodeAction},
}};

const CommandEntry* FindCommand(std::string_view name) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

std::string Unavailable(std::string_view command) { return std::string(command) + " is not available in this build"; }

void RunOnMainThread(const AppCommandBodies& bodies, const framework::Invoke& call, AppCommandArgs args) {
  const framework::Responder& responder = call.responder();
  if (auto* ack = std::get_if<PointerDownAck>(&args)) {
    if (!bodies.pointer_down_ack) return responder.RejectText(Unavailable(call.command()));
    bodies.pointer_down_ack(call.window(), ack->button);
    return responder.Resolve("null");
  }
  if (!bodies.attention) return responder.RejectText(Unavailable(call.command()));
  // A returned text is the failure; nullopt means success, which the page sees as null.
  std::optional<std::string> failure = bodies.attention(call.window(), std::get<AttentionRequest>(args));
  if (failure) return responder.RejectText(*failure);
  responder.Resolve("null");
}

// The task's body for one of the three blocking commands; nullopt when the
// shell has none.
std::optional<AppCommandAnswer> RunTaskBody(const AppCommandBodies& bodies, const framework::AppHandle& app,
                                            const AppCommandArgs& args, std::string_view command) {
  if (auto* ready = std::get_if<UpdateReady>(&args)) {
    if (!bodies.update_ready) return std::nullopt;
    return bodies.update_ready(app, *ready);
  }
  // Both commands arrive as ActionRequest, so the name decides: "desktop_update" takes update, and
  // any other name falls to service_bootstrap.
  const auto& body = command == "desktop_update" ? bodies.update : bodies.service_bootstrap;
  if (!body) return std::nullopt;
  return body(app, std::get<ActionRequest>(args));
}

}  // namespace

bool is_app_command(std::string_view command) { return FindCommand(command) != nullptr; }

Result<AppCommandArgs> decode_app_command(const framework::Args& args) {
  const CommandEntry* entry = FindCommand(args.command());
  if (entry == nullptr) return Fail(NewError("not a shell command: " + args.command()));
  return entry->decode(args);
}

bool invoke_app_command(const AppCommandBodies& bodies, framework::Invoke& call) {
  const CommandEntry* entry = FindCommand(call.command());
  // Returns before the responder is touched, so the caller can still answer the call.
  if (entry == nullptr) return false;
  if (entry->on_main_thread) {
    Result<AppCommandArgs> args = entry->decode(call.args());
    if (!args) {
      // Bad arguments still count as handled: the call has been answered, so the result is true.
      call.responder().RejectText(args.error().text());
    } else {
      RunOnMainThread(bodies, call, std::move(*args));
    }
    return true;
  }
  // The task decodes its own arguments, so the main thread only queues it.
  call.app().Runtime().SpawnBlocking(
      [bodies, app = call.app(), args = call.args(), responder = call.responder(), decode = entry->decode] {
        // The task may run after this function has returned, so it works on its own captured
        // copies and never on the call reference.
        Result<AppCommandArgs> decoded = decode(args);
        if (!decoded) return responder.RejectText(decoded.error().text());
        std::optional<AppCommandAnswer> answer = RunTaskBody(bodies, app, *decoded, args.command());
        if (!answer) return responder.RejectText(Unavailable(args.command()));
        // Two layers: the optional was empty when there is no body, and the answer inside holds
        // either the value to resolve with or the body's own error to reject with.
        if (*answer) return responder.Resolve(std::move(**answer));
        responder.Reject(std::move(answer->error()));
      });
  // True means the call was taken over; its answer may still be to come.
  return true;
}

}  // namespace brindlex::shell
