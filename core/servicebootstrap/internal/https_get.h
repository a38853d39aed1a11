// One HTTPS GET whose body the caller pulls, for the service index and
// package: redirects are followed only on https and on the first request's
// origin (scheme and host), within one time-out for the whole exchange, and
// the caller's context aborts it at any point.
#pragma once

#include <memory>
#include <string>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/time.h"

namespace brindlex::servicebootstrap::internal {

// How a GET ended before its body: a transport failure has no response.
struct httpsResponse;

class httpsGet {
 public:
  // Sends the request and waits for the final response's header. The
  // failure, when there is no response: "Get \"<location>\": <detail>",
  // holding ctx's failure when ctx ended it.
  static Result<std::unique_ptr<httpsGet>> Open(const Context& ctx, const std::string& location, Duration timeout);
  ~httpsGet();

  int status() const;
  // Up to n bytes of the body; 0 at its end. A failure of the transfer or
  // the end of ctx fails the read.
  Result<size_t> Read(char* buffer, size_t n);

 private:
  explicit httpsGet(std::unique_ptr<httpsResponse> state);
  std::unique_ptr<httpsResponse> state_;
};

// The only trust anchors of these requests from now on (a PEM file); empty
// gives back the system's store. For tests.
void SetTestTrustAnchorFile(std::string pem_path);

}  // namespace brindlex::servicebootstrap::internal
