/*
 * Routes three page commands by name and answers them through a reply callback that may run on
 * another thread after the dispatcher has returned. Capabilities are answered in place, clear
 * checks its epoch in place and hands the work to the blocking pool, and open moves even its
 * decoding into a spawned task. What those tasks need is copied into their closures, except the
 * runtime, which open's task holds by reference and which must outlast it. The two hooks run the
 * cache cleanup on their caller's thread.
 */
#include "plugins/native_platform/file_preview/preview_commands.h"

#include <memory>
#include <optional>
#include <utility>

namespace brindlex::file_preview {

namespace {

constexpr std::string_view kOpenCommand = "workspace_file_open";
constexpr std::string_view kClearCommand = "workspace_file_clear";
constexpr std::string_view kCapabilitiesCommand = "workspace_file_capabilities";

// Both outcomes already carry finished text, so the body is moved through unchanged and the kind
// alone tells success from failure.
void answer(const std::function<void(Reply)>& reply, CommandOutcome outcome) {
  if (outcome) {
    reply(Reply{Reply::Kind::kResolve, std::move(*outcome)});
  } else {
    reply(Reply{Reply::Kind::kReject, std::move(outcome.error())});
  }
}

// Decodes the open's arguments in the order the page command lists them.
Result<OpenRequest> decode_open(const framework::Args& args) {
  OpenRequest request;
  // The first argument that fails ends the decoding: a call with both a bad name and a bad
  // document_epoch is told about the name alone. Reordering these reads changes which error the
  // page sees.
  Result<std::string> name = args.Get<std::string>("name");
  if (!name) return Fail(name.error());
  request.name = std::move(*name);
  Result<std::optional<std::string>> data = args.Get<std::optional<std::string>>("data_base64");
  if (!data) return Fail(data.error());
  request.data_base64 = std::move(*data);
  Result<std::optional<std::string>> digest = args.Get<std::optional<std::string>>("content_sha256");
  if (!digest) return Fail(digest.error());
  request.content_sha256 = std::move(*digest);
  Result<uint64_t> epoch = args.Get<uint64_t>("document_epoch");
  if (!epoch) return Fail(epoch.error());
  request.document_epoch = *epoch;
  return request;
}

void dispatch_open(const framework::Args& args, const std::string& cache_dir, framework::TaskRuntime& runtime,
                   const PreviewEnv& env, std::function<void(Reply)> reply) {
  // The arguments share the page call's parsed text; the task drops them once
  // decoded so the call's copy of a large file can go.
  auto held = std::make_shared<std::optional<framework::Args>>(args);
  // The parameters are references that may be gone when the task runs, hence the copies of
  // cache_dir and env. The arguments sit behind a shared pointer so that copies of this closure
  // share one instance, and the reset below empties it for all of them.
  runtime.Spawn([held, cache_dir, &runtime, env, reply = std::move(reply)] {
    Result<OpenRequest> request = decode_open(**held);
    held->reset();
    if (!request) {
      reply(Reply{Reply::Kind::kRejectText, request.error().text()});
      return;
    }
    workspace_file_open(env, runtime, cache_dir, std::move(*request),
                        [reply](CommandOutcome outcome) { answer(reply, std::move(outcome)); });
  });
}

void dispatch_clear(const framework::Args& args, const std::string& cache_dir, framework::TaskRuntime& runtime,
                    const PreviewEnv& env, std::function<void(Reply)> reply) {
  Result<uint64_t> epoch = args.Get<uint64_t>("document_epoch");
  if (!epoch) {
    reply(Reply{Reply::Kind::kRejectText, epoch.error().text()});
    return;
  }
  // An empty optional lets the clear go on; a value is the finished error object. Checking before
  // the pool is used means a refused page queues no work.
  if (std::optional<std::string> stale = env.require_document(*epoch)) {
    reply(Reply{Reply::Kind::kReject, std::move(*stale)});
    return;
  }
  runtime.RunBlocking<std::optional<std::string>>(
      [env, cache_dir] { return clear_preview_cache(env, cache_dir); },
      [reply = std::move(reply)](framework::TaskOutcome<std::optional<std::string>> outcome) {
        // Two layers can fail: an empty outer outcome means the task gave no result, while a
        // string inside it is the clear's own failure. Each is answered, or the page's call would
        // stay pending.
        if (!outcome) {
          reply(Reply{Reply::Kind::kReject, failure(kStageClear, other_error("preview task failed"))});
        } else if (*outcome) {
          reply(Reply{Reply::Kind::kReject, std::move(**outcome)});
        } else {
          reply(Reply{Reply::Kind::kResolve, "null"});
        }
      });
}

}  // namespace

bool dispatch_preview_command(const std::string& command, const framework::Args& args, const std::string& cache_dir,
                              framework::TaskRuntime& runtime, const PreviewEnv& env,
                              std::function<void(Reply)> reply) {
  if (command == kCapabilitiesCommand) {
    reply(Reply{Reply::Kind::kResolve, workspace_file_capabilities()});
  } else if (command == kClearCommand) {
    dispatch_clear(args, cache_dir, runtime, env, std::move(reply));
  } else if (command == kOpenCommand) {
    dispatch_open(args, cache_dir, runtime, env, std::move(reply));
  } else {
    return false;
  }
  // True means the name was recognised, not that the command worked: a clear with a bad epoch is
  // rejected and still returns true.
  return true;
}

bool invoke_preview_command(framework::Invoke& call, const PreviewEnv& env) {
  // The callback keeps its own responder because an open or a clear can answer after this function
  // has returned.
  framework::Responder responder = call.responder();
  return dispatch_preview_command(call.command(), call.args(), call.app().CacheDir(), call.app().Runtime(), env,
                                  [responder](Reply r) {
                                    switch (r.kind) {
                                      case Reply::Kind::kResolve:
                                        responder.Resolve(std::move(r.body));
                                        break;
                                      case Reply::Kind::kReject:
                                        responder.Reject(std::move(r.body));
                                        break;
                                      case Reply::Kind::kRejectText:
                                        responder.RejectText(r.body);
                                        break;
                                    }
                                  });
}

Error preview_setup_hook(const framework::AppHandle& app, const PreviewEnv& env) {
  cleanup_preview_cache(env, app.CacheDir());
  return Error();
}

void preview_run_event_hook(const framework::AppHandle& app, const framework::RunEvent& event, const PreviewEnv& env) {
  if (event.kind != framework::RunEvent::Kind::kExit) return;
  cleanup_preview_cache(env, app.CacheDir());
}

}  // namespace brindlex::file_preview
