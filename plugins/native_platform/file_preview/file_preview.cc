/*
 * Opens a workspace file in the system viewer from a private cache and clears that cache. An open
 * checks the document on the calling thread, moves to the blocking pool, takes the lock, checks
 * the document again and then either reuses a copy found by digest or stages new bytes. The lock
 * is held until the viewer has exited, so a clear cannot remove a copy while its viewer program is
 * running. Helpers pass PreviewError values up, and the stage name is added where they become the
 * JSON error object.
 */
#include "plugins/native_platform/file_preview/file_preview.h"

#include <utility>

#include "core/base/encoding.h"
#include "core/base/json.h"
#include "plugins/native_platform/file_preview/preview_cache.h"

namespace brindlex::file_preview {

namespace {

constexpr char kErrorCode[] = "native_workspace_file_failed";
constexpr char kCleanupFallback[] = "workspace preview cleanup failed";

std::string open_answer(bool opened, bool cache_hit) {
  json::Writer w;
  w.BeginObject().Key("cache_hit").Bool(cache_hit).Key("opened").Bool(opened).EndObject();
  return w.Take();
}

std::unexpected<std::string> reject(std::string_view stage, const PreviewError& error) {
  return std::unexpected(failure(stage, error));
}

PreviewError lock_failure() { return other_error("preview lock failed"); }

// Drops a string's storage now rather than when its owner goes.
void release(std::string& text) { std::string().swap(text); }

// A miss is a successful answer with both flags false, not an error, and it creates nothing on
// disk. Only a failed check or a refusing viewer rejects.
CommandOutcome open_cached(const PreviewEnv& env, const std::string& root, const std::string& name,
                           const std::string& digest) {
  PreviewResult<std::optional<std::string>> cached = verify_cached_digest_file(root, name, digest);
  if (!cached) return reject(kStageCheck, cached.error());
  if (!*cached) return open_answer(false, false);
  // A refused copy stays cached: it was trusted, the viewer just said no.
  if (auto opened = open_system_file(*env.viewer, **cached); !opened) return reject(kStageOpen, opened.error());
  return open_answer(true, true);
}

CommandOutcome open_bytes(const PreviewEnv& env, const std::string& root, const std::string& name,
                          std::string& data_base64, const std::optional<std::string>& content_sha256) {
  // Comes before any directory is made, so an overlong text leaves the disk untouched.
  if (data_base64.size() > kMaxBase64Chars) return reject(kStageDecode, invalid());
  std::optional<std::string> parent = parent_dir(root);
  if (!parent) return reject(kStageCache, invalid());
  // Makes the application's cache directory if needed; the root below it is left to the save
  // functions.
  if (auto made = create_dir_all(*parent); !made) return reject(kStageCache, made.error());

  Result<std::string> bytes = encoding::Base64DecodeStrict(data_base64);
  // Freed before the result is looked at, so both outcomes drop the text. At the limit it is
  // 69,905,068 characters next to 52,428,800 decoded bytes, and the two should not coexist longer
  // than the decoding takes.
  release(data_base64);
  if (!bytes) return reject(kStageDecode, invalid());
  // With a digest the copy lands where open_cached finds it on a later call that brings no bytes.
  PreviewResult<std::string> staged = content_sha256 ? save_digest_file(root, name, *content_sha256, *bytes)
                                                     : save_file(root, name, *bytes);
  // The bytes are on disk by now or staging has failed; either way they must not stay in memory
  // while the viewer runs.
  release(*bytes);
  if (!staged) return reject(kStageStage, staged.error());

  if (auto opened = open_system_file(*env.viewer, *staged); !opened) {
    // A freshly staged copy the viewer refused goes with its directory.
    std::optional<std::string> dir = parent_dir(*staged);
    if (!dir) return reject(kStageOpen, invalid());
    return reject(kStageOpen, cleanup_after_failure(*dir, opened.error()));
  }
  return open_answer(true, false);
}

}  // namespace

std::string workspace_file_capabilities() { return R"({"digest_reuse":true,"mode":"system"})"; }

std::string failure(std::string_view stage, const PreviewError& error) {
  std::string summary(stage);
  summary += ": ";
  summary += error.kind;
  json::Writer w;
  w.BeginObject().Key("error_code").String(kErrorCode).Key("error_summary").String(summary).Key("os_status");
  if (error.os_error) {
    w.Int(*error.os_error);
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

std::expected<std::string, std::string> preview_cache_root(std::string_view cache_dir) {
  if (cache_dir.empty() || cache_dir.front() != '/') {
    json::Writer w;
    w.BeginObject()
        .Key("error_code")
        .String(kErrorCode)
        .Key("error_summary")
        .String("private app cache unavailable")
        .EndObject();
    return std::unexpected(w.Take());
  }
  while (cache_dir.size() > 1 && cache_dir.back() == '/') cache_dir.remove_suffix(1);
  // "/var/cache//" has become "/var/cache" here and gets one separator. A bare "/" survives the
  // trimming, so it must not get a second one.
  std::string root(cache_dir);
  if (root != "/") root += '/';
  root += kCacheRootName;
  return root;
}

PreviewResult<void> open_system_file(const viewer::SystemViewer& viewer, const std::string& path) {
  Result<viewer::ViewerExit> exit = viewer.Open(path);
  if (!exit) {
    // An ErrnoError keeps its number and so fills os_status; other errors carry only their text
    // and give null there.
    if (const ErrnoError* err = As<ErrnoError>(exit.error())) {
      return std::unexpected(os_failure(err->errno_value(), err->op(), err->path()));
    }
    return std::unexpected(other_error(exit.error().text()));
  }
  if (!exit->accepted()) return std::unexpected(other_error("system rejected preview"));
  return {};
}

CommandOutcome open_workspace_file(const PreviewEnv& env, const std::string& root, const std::string& name,
                                   std::optional<std::string> data_base64, std::optional<std::string> content_sha256,
                                   uint64_t document_epoch) {
  // The guard lives until the function returns, which covers staging, the viewer's run and the
  // removal of a refused copy.
  PreviewLock::Guard guard = env.lock->acquire();
  if (guard.broken()) return reject(kStageOpen, lock_failure());
  // The document may have moved on while this open waited for the lock.
  if (std::optional<std::string> stale = env.require_document(document_epoch)) return std::unexpected(*stale);
  // Bytes win when both are given; the digest then describes the bytes to be saved instead of
  // naming a copy to look up.
  if (data_base64) return open_bytes(env, root, name, *data_base64, content_sha256);
  if (!content_sha256) return reject(kStageOpen, invalid());
  return open_cached(env, root, name, *content_sha256);
}

// Each path ends in one call of done: on the calling thread for a stale document or an unusable
// cache directory, otherwise from the task's completion. The task copies env, but env.lock is a
// plain pointer, so the lock must outlive the task.
void workspace_file_open(const PreviewEnv& env, framework::TaskRuntime& runtime, std::string_view cache_dir,
                         OpenRequest request, std::function<void(CommandOutcome)> done) {
  if (std::optional<std::string> stale = env.require_document(request.document_epoch)) {
    done(std::unexpected(*stale));
    return;
  }
  std::expected<std::string, std::string> root = preview_cache_root(cache_dir);
  if (!root) {
    done(std::unexpected(root.error()));
    return;
  }
  // Shared, so the task functions can be copied without copying the text.
  auto shared = std::make_shared<OpenRequest>(std::move(request));
  runtime.RunBlocking<CommandOutcome>(
      [env, root = *root, shared] {
        // Empties the shared request, so the task body can run only once.
        OpenRequest req = std::move(*shared);
        return open_workspace_file(env, root, req.name, std::move(req.data_base64), std::move(req.content_sha256),
                                   req.document_epoch);
      },
      [done = std::move(done)](framework::TaskOutcome<CommandOutcome> outcome) {
        if (!outcome) {
          done(reject(kStageOpen, other_error("preview task failed")));
          return;
        }
        done(std::move(*outcome));
      });
}

// The lock is tested before the directory, so a broken lock is reported even when the directory is
// unusable too. The root's error is already a complete JSON object and is returned without a
// stage.
std::optional<std::string> clear_preview_cache(const PreviewEnv& env, std::string_view cache_dir) {
  PreviewLock::Guard guard = env.lock->acquire();
  if (guard.broken()) return failure(kStageClear, lock_failure());
  std::expected<std::string, std::string> root = preview_cache_root(cache_dir);
  if (!root) return root.error();
  if (auto cleared = clear_root(*root); !cleared) return failure(kStageClear, cleared.error());
  return std::nullopt;
}

CommandOutcome workspace_file_clear(const PreviewEnv& env, std::string_view cache_dir, uint64_t document_epoch) {
  // Checked once, before the lock; unlike an open, a clear does not look again after waiting.
  if (std::optional<std::string> stale = env.require_document(document_epoch)) return std::unexpected(*stale);
  if (std::optional<std::string> failed = clear_preview_cache(env, cache_dir)) return std::unexpected(*failed);
  return std::string("null");
}

void cleanup_preview_cache(const PreviewEnv& env, std::string_view cache_dir) {
  std::optional<std::string> failed = clear_preview_cache(env, cache_dir);
  if (!failed) return;
  // Stays in use if the error object cannot be parsed or has no string summary. Otherwise the
  // record gets just the summary, such as "clear preview cache: other error".
  std::string text = kCleanupFallback;
  if (Result<json::Document> doc = json::Document::Parse(*failed)) {
    const json::Value* summary = doc->root().Find("error_summary");
    if (summary != nullptr && summary->kind() == json::Kind::kString) text = summary->string_value();
  }
  env.emergency(text);
}

}  // namespace brindlex::file_preview
