// The owner's HTTP client on libcurl: exchanges that stream the response
// into a sink, following no redirect, keeping no cookies and setting no
// overall time-out. Connections are reused between
// the exchanges of one client.
#pragma once

#include <cstdint>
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
  // While an exchange is driven with yielding on: how many more OnBody calls
  // the sink takes now without waiting. Below what one read may bring (two),
  // the transport holds the bytes back, and the transfer with them, until
  // the exchange is driven again.
  virtual size_t Room() { return SIZE_MAX; }
  // While an exchange is driven with yielding on, asked after each round of
  // reading that did not end it: whether the driving thread should stop
  // driving now.
  virtual bool Yield() { return false; }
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

  // Closes the connections no exchange is using, now and from now on.
  void CloseIdleConnections();

  struct Handles;

 private:
  friend class Exchange;
  std::unique_ptr<Handles> Acquire();
  void Release(std::unique_ptr<Handles> handles);

  const ProxySelector proxies_;
  const std::string trust_anchor_file_;
  // mu_ guards closed_ and idle_.
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::unique_ptr<Handles>> idle_;
};

// One exchange of a client, driven by one thread at a time; between calls of
// Drive it may pass to another thread. The client, ctx, request and sink
// outlive it. Transport failures before the response read
// `<Method> "<url>": <cause>`, later ones just the cause; an ended ctx gives
// its error as the cause (ctx stops the exchange promptly, also while it
// waits on the network).
class Exchange {
 public:
  Exchange(Client& client, const Context& ctx, const OutgoingRequest& request, ResponseSink& sink);
  // An exchange left before its end is stopped and its connection closed.
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Drives the exchange until it ends: true, and result() holds the outcome.
  // With yielding, it returns false instead after a round of reading once
  // the sink's Yield() says so or the sink has no room for what came; the
  // next call goes on from there.
  bool Drive(bool yielding);
  const ExchangeResult& result() const { return result_; }

  // What libcurl's callbacks share with the exchange (transport.cc).
  struct Transfer;

 private:
  void End(int curl_result, bool finished, Error loop_error);

  Client& client_;
  const Context& ctx_;
  ResponseSink& sink_;
  std::string described_;
  std::unique_ptr<Client::Handles> handles_;
  std::unique_ptr<Transfer> transfer_;
  // libcurl has reported the transfer's end (curl_result_, a CURLcode).
  bool finished_ = false;
  int curl_result_ = 0;
  bool ended_ = false;
  ExchangeResult result_;
};

}  // namespace brindlex::http::internal
