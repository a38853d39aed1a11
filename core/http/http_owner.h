// The native HTTP channel of one document: requests to the cloud API origin,
// streamed back to the page as polled events.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/config/config.h"
#include "core/credential/credentials.h"

namespace brindlex::http {

struct FormPart {
  std::string name;
  std::optional<std::string> value;  // absent or null: a file part
  std::string filename;
  std::string content_type;
  std::string data_base64;
};

struct HTTPBody {
  std::string kind;  // "none", "text", "bytes" or "form"
  std::string text;
  std::string data_base64;
  std::string content_type;
  std::vector<FormPart> parts;
};

struct HTTPRequest {
  std::string request_id;
  uint64_t generation = 0;
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  HTTPBody body;
  std::string environment;
  std::string trace_id;
};

Error DecodeJson(const json::Value& v, HTTPRequest& out);

// One polled event. `cause` is the failure behind a terminal event that did
// not complete; it stays inside the core.
struct StreamEvent {
  int32_t os_status = 0;
  std::string kind;  // "headers", "chunk" or "terminal"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // A chunk's body bytes; the page gets them in base64 as `data_base64`.
  std::string data;
  std::string outcome;
  std::string error_code;
  std::string error_summary;
  Error cause;
};

// Takes back an event the caller polled and is done with, so that its chunk
// buffer carries a later chunk instead of going back to the system; dropping
// an event is just as correct. Thread-safe.
void RecycleEvent(StreamEvent&& event);

// Writes the event as the page sees it: zero and empty keys left out (but
// `kind`), in the record's key order.
void WriteJson(json::Writer& w, const StreamEvent& event);
// The same, but a chunk's `data_base64` is written empty and *base64_at set to
// the offset in w's text between its quotes, where the caller puts the
// base64 of the event's data itself.
void WriteJson(json::Writer& w, const StreamEvent& event, size_t* base64_at);

// Takes back a chunk's bytes, as RecycleEvent does. Thread-safe.
void RecycleChunk(std::string&& bytes);

// The outcome of ClearCredential: "cleared" or "superseded".
struct ClearOutcome {
  std::string outcome;
};

// One per document. Every method is thread-safe. Poll blocks until the next
// event; the others return promptly (Close cancels, WaitClosed waits up to its
// deadline).
class HTTPOwner {
 public:
  // credentials may be null when the host has no credential store; the
  // authentication paths then fail instead of attaching or capturing.
  static Result<std::shared_ptr<HTTPOwner>> NewHTTPOwner(
      std::shared_ptr<credential::Credentials> credentials, const config::Config& config);

  virtual ~HTTPOwner() = default;
  virtual Error Request(const HTTPRequest& request) = 0;
  // The event is present also beside a failure when the request produced one.
  virtual std::pair<std::optional<StreamEvent>, Error> Poll(std::string_view request_id) = 0;
  virtual void Cancel(std::string_view request_id) = 0;
  virtual void Close() = 0;
  virtual size_t PendingRequests() = 0;
  virtual Error WaitClosed(std::chrono::steady_clock::time_point deadline) = 0;
  virtual std::pair<std::optional<ClearOutcome>, Error> ClearCredential(std::string_view environment,
                                                                        uint64_t generation) = 0;
};

}  // namespace brindlex::http
