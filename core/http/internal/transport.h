// The owner's HTTP client on libcurl: one exchange at a time per call,
// streaming the response into a sink, following no redirect, keeping no
// cookies and setting no overall time-out. Connections are reused between
// the exchanges of one client.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/http/internal/headers.h"
#include "core/http/internal/proxy.h"

namespace brindlex::http::internal {

// Tests only: the PEM file of the certificate authorities that clients made
// afterwards trust in place of the system's store (an empty path restores
// the system's store). Verification itself always stays on.
void SetTestTrustAnchorFile(std::string pem_path);
// The file set by SetTestTrustAnchorFile, empty for the system's store. Every
// libcurl user of the core reads its anchors here, so one setting serves all.
std::string CurrentTestTrustAnchor();
// Initialises libcurl once for the whole process (curl_global_init may not
// race); false when it failed. Every libcurl user of the core calls it first.
bool CurlReady();

struct OutgoingRequest {
  std::string method;  // a token; "HEAD" reads no body
  std::string url;     // absolute, already validated and serialised
  std::string scheme;  // of url
  std::string hostname;  // of url, for the proxy choice
  std::string port;      // of url, empty for the default
  HeaderList headers;    // final fields; framing and Host come from the transport
  std::string body;      // sent with its length; empty sends none, but for POST, PUT and PATCH
};

// Receives one exchange's response on the calling thread. A failure returned
// here ends the exchange and comes back unchanged.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // The final response's status and header lines (names as they came,
  // values trimmed); informational responses are skipped.
  virtual Error OnResponse(int status, HeaderList lines) = 0;
  // A piece of the body, in order, at most 32768 bytes; the sink keeps the
  // string.
  virtual Error OnBody(std::string bytes) = 0;
  // The exchange is about to wait for the network: what the sink holds back
  // for a moment, so that pieces that come together go out together, goes
  // out now.
  virtual void BeforeWait() {}
};

struct ExchangeResult {
  Error error;             // empty when the body ended normally
  bool responded = false;  // the sink saw the response
  bool from_sink = false;  // error is the sink's own failure
};

// Exchanges run on any number of threads at once.
class Client {
 public:
  explicit Client(const ProxyEnvironment& proxies);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and streams the response into sink until the body ends,
  // the exchange fails, or ctx ends (which stops it promptly, also while
  // waiting on the network). Transport failures before the response read
  // `<Method> "<url>": <cause>`, later ones just the cause; an ended ctx
  // gives its error as the cause.
  ExchangeResult Exchange(const Context& ctx, const OutgoingRequest& request, ResponseSink& sink);

  // Closes the connections no exchange is using, now and from now on.
  void CloseIdleConnections();

 private:
  struct Handles;
  std::unique_ptr<Handles> Acquire();
  void Release(std::unique_ptr<Handles> handles);

  const ProxySelector proxies_;
  const std::string trust_anchor_file_;
  // mu_ guards closed_ and idle_.
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::unique_ptr<Handles>> idle_;
};

}  // namespace brindlex::http::internal
