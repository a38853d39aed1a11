// The page commands that reach the core or the document state:
// http_request, desktop_http_poll, http_cancel, clear_refresh_credential,
// desktop_peer, desktop_document_epoch, desktop_logs, desktop_logs_attached
// and desktop_logs_sealed.
//
// Each runs as a task of the runtime: it decodes its arguments there (a bad
// one rejects with the framework's argument error text), checks the
// document, and makes its core call on the pool for blocking work, so no
// asynchronous worker ever waits for the core.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/json.h"
#include "framework/ipc.h"
#include "framework/task_runtime.h"
#include "plugins/native_platform/plugin/bridge_client.h"
#include "plugins/native_platform/plugin/document_state.h"

namespace brindlex::native_platform {

// How a page call is answered.
struct PageReply {
  enum class Kind {
    kResolve,     // body: the JSON value the call resolves with
    kReject,      // body: the error object (JSON) the call rejects with
    kRejectText,  // body: the framework's argument error, rejected as a string
  };
  Kind kind;
  std::string body;
};
using ReplyFn = std::function<void(PageReply)>;

// What the commands run on. Everything must outlive every call in flight.
struct PageContext {
  BridgeClient* bridge = nullptr;
  Documents* documents = nullptr;
  framework::TaskRuntime* runtime = nullptr;
};

// The argument `envelope` of http_request: an object with `request` (any JSON
// value, the core's to read) and `document_epoch`, or the array
// [request, document_epoch].
struct HttpEnvelope {
  std::string request;  // the value's JSON text
  uint64_t document_epoch = 0;
  static constexpr std::string_view kArgName = "HttpEnvelope";
  static constexpr std::array kArgFields{"request", "document_epoch"};
};
Error DecodeJson(const json::Value& v, HttpEnvelope& out);

// Runs `call` with command on the pool for blocking work and hands the
// outcome to done there; a task that fails gives {"error_summary":<why>}.
void run_bridge_call(const PageContext& context, std::string command, std::function<void(BridgeOutcome)> done);

// Runs the command named by command as a task and returns true, answering
// through reply later; false, answering nothing, for any other name.
bool dispatch_bridge_command(const PageContext& context, std::string_view command, const framework::Args& args,
                             ReplyFn reply);

// At most this many records in one desktop_logs batch.
inline constexpr size_t kMaxLogBatchRecords = 32;

}  // namespace brindlex::native_platform
