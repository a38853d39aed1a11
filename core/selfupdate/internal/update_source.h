// Reaching a feed or archive location: the source rule, one GET with its
// redirect check and retries, and the rules that decide which failures are
// retried and which move on to the next origin.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/time.h"
#include "core/base/url.h"
#include "core/selfupdate/update_records.h"

namespace brindlex::selfupdate::internal {

// The timing of fetches, replaceable in tests.
struct FetchHooks {
  // Waits for the duration or until ctx ends; ctx's failure when it ended.
  std::function<Error(const Context& ctx, Duration wait)> wait;
  std::function<std::chrono::system_clock::time_point()> now;
  // One request's whole exchange: connecting, redirects and the body.
  Duration request_timeout = std::chrono::seconds(30);
};
FetchHooks DefaultFetchHooks();

// A response other than 200: "Desktop update source returned HTTP <status>".
class sourceHTTPFailure : public ErrorNode {
 public:
  explicit sourceHTTPFailure(int status) : status_(status) {}
  std::string Text() const override;
  int status() const { return status_; }

 private:
  int status_;
};

// A request that failed without a usable response, as the HTTP client
// reports it: `Get "<location>": <detail>`; it holds the context's failure
// when the caller's context ended the request.
class transportFailure : public ErrorNode {
 public:
  transportFailure(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  std::vector<Error> Causes() const override { return cause_ ? std::vector<Error>{cause_} : std::vector<Error>{}; }

 private:
  std::string text_;
  Error cause_;
};

// Receives the body of a source that answered: begin once before the first
// byte, then the bytes in order. A write may answer StopReading() to end the
// body early without failing.
struct BodySink {
  std::function<Error()> begin;
  std::function<Error(std::string_view bytes)> write;
};
const Error& StopReading();

// The location parsed when it passes the source rule: https with a host, no
// user information, query or fragment; with a test root also file URLs and
// loopback http.
Result<url::URL> sourceURL(std::string_view location, const Policy& policy);

// Fetches the location (or reads a fixture file) into sink, with the
// redirect check, the retries and the waits of one request.
Error openSource(const Context& ctx, std::string_view location, const Policy& policy, const BodySink& sink,
                 const FetchHooks& hooks);

// The wait before retrying after a 429, from its Retry-After value (seconds
// or an HTTP date), 1 s doubled per attempt without one, within 0 to 120 s.
Duration edgeRetryDelay(std::optional<std::string_view> retry_after, int attempt,
                        std::chrono::system_clock::time_point now);
bool isTransientTransportError(const Error& err);
bool shouldFailoverOrigin(const Error& err);

}  // namespace brindlex::selfupdate::internal
