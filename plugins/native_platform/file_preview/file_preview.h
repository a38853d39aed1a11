// Workspace file preview: the bodies of the page commands
// workspace_file_open, workspace_file_clear and workspace_file_capabilities,
// and of the cache clean-up that runs at set-up and at exit.
//
// Answers and error objects are JSON texts. Preview failures reject with
//   {"error_code":"native_workspace_file_failed","error_summary":"<stage>: <kind>","os_status":<errno>|null}
// so the page learns the stage and the kind, never the message.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/task_runtime.h"
#include "platform/viewer/system_viewer.h"
#include "plugins/native_platform/file_preview/preview_error.h"
#include "plugins/native_platform/file_preview/preview_lock.h"

namespace brindlex::file_preview {

// The cache root's name inside the application's cache directory.
inline constexpr char kCacheRootName[] = "brindlex-ephemeral-preview";
// The padded base64 length of the largest file (50 MiB); longer texts are
// refused before any decoding.
inline constexpr size_t kMaxBase64Chars = 69'905'068;

// Stage names, the first half of error_summary.
inline constexpr std::string_view kStageOpen = "open preview";
inline constexpr std::string_view kStageCheck = "check preview cache";
inline constexpr std::string_view kStageDecode = "decode preview input";
inline constexpr std::string_view kStageCache = "open preview cache";
inline constexpr std::string_view kStageStage = "stage preview file";
inline constexpr std::string_view kStageClear = "clear preview cache";

// What the preview needs from the rest of the plugin.
struct PreviewEnv {
  // Nothing when epoch is the current document's; otherwise the error object
  // (JSON) to answer with, unchanged. Called with and without the lock held.
  std::function<std::optional<std::string>(uint64_t epoch)> require_document;
  // Hands a text that has no caller to the core's emergency record.
  std::function<void(std::string_view text)> emergency;
  // The viewer every opened file is handed to.
  std::shared_ptr<const viewer::SystemViewer> viewer;
  // The lock every cache operation holds: PREVIEW_LOCK, or a test's own.
  PreviewLock* lock = &PREVIEW_LOCK;
};

// A command's answer: the JSON value it resolves with, or the error object
// (JSON) it rejects with.
using CommandOutcome = std::expected<std::string, std::string>;

// {"digest_reuse":true,"mode":"system"}: no lock, no document check.
std::string workspace_file_capabilities();

// The error object of a preview failure in stage.
std::string failure(std::string_view stage, const PreviewError& error);

// <cache_dir>/brindlex-ephemeral-preview, or the fixed error object
// {"error_code":"native_workspace_file_failed","error_summary":"private app cache unavailable"}
// when there is no usable (absolute) cache directory. Creates nothing.
std::expected<std::string, std::string> preview_cache_root(std::string_view cache_dir);

// Hands path to the viewer and waits for it to exit: a start or wait failure
// is that system error, an unsuccessful exit "other error".
PreviewResult<void> open_system_file(const viewer::SystemViewer& viewer, const std::string& path);

// The blocking work of workspace_file_open: under the lock, checks the
// document again, then reuses the cached copy named by the digest (no bytes)
// or stages the decoded bytes, and opens the file. Answers
// {"cache_hit":bool,"opened":bool} or an error object. The base64 text is
// released as soon as it is decoded. Never call it on the main thread: it
// holds the lock while the viewer runs.
CommandOutcome open_workspace_file(const PreviewEnv& env, const std::string& root, const std::string& name,
                                   std::optional<std::string> data_base64, std::optional<std::string> content_sha256,
                                   uint64_t document_epoch);

// The page's arguments of workspace_file_open.
struct OpenRequest {
  std::string name;
  std::optional<std::string> data_base64;
  std::optional<std::string> content_sha256;
  uint64_t document_epoch = 0;
};

// workspace_file_open: checks the document and resolves the root on the
// calling thread, then runs open_workspace_file on the runtime's blocking
// pool and hands its outcome to done there (a task that throws answers
// "open preview: other error").
void workspace_file_open(const PreviewEnv& env, framework::TaskRuntime& runtime, std::string_view cache_dir,
                         OpenRequest request, std::function<void(CommandOutcome)> done);

// Removes the whole cache under the lock: nothing, or an error object.
// Blocking: waits for an open in progress, its viewer included.
std::optional<std::string> clear_preview_cache(const PreviewEnv& env, std::string_view cache_dir);

// workspace_file_clear: the document check, then clear_preview_cache.
// Answers null or an error object. Blocking, like clear_preview_cache.
CommandOutcome workspace_file_clear(const PreviewEnv& env, std::string_view cache_dir, uint64_t document_epoch);

// The set-up and exit clean-up: clears the cache and hands a failure's
// summary to env.emergency. Never fails.
void cleanup_preview_cache(const PreviewEnv& env, std::string_view cache_dir);

}  // namespace brindlex::file_preview
