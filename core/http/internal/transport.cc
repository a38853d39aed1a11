#include "core/http/internal/transport.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "core/base/strings.h"
#include "core/http/internal/chunk_buffers.h"

namespace brindlex::http::internal {

namespace {

constexpr size_t kMaxBodyPiece = 32768;
// Idle transfer handles kept per client, each with its own small pool of
// open connections.
constexpr size_t kMaxIdleHandles = 4;
// The common transport's limits: 30 s to connect (name, TCP and TLS), TCP
// keep-alive probes every 30 s, idle connections dropped after 90 s.
constexpr long kConnectTimeoutMs = 30'000;
constexpr long kKeepAliveSeconds = 30;
constexpr long kMaxIdleConnectionSeconds = 90;
// How long one wait for network activity may last before the loop looks
// again; cancellation wakes it at once.
constexpr int kPollTimeoutMs = 1000;
// OpenSSL's read buffer for a direct connection. While a response is read
// over HTTP/1.1, OpenSSL reads ahead into it: one system call brings several
// TLS records instead of two calls (header, then the rest) for each record.
constexpr size_t kReadAheadBuffer = 64 * 1024;

std::string_view TrimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The operation name of a transport failure: the method with only its first
// letter in upper case ("Get", "Post").
std::string Operation(std::string_view method) {
  std::string op = AsciiLower(method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

}  // namespace

// The state of one exchange, shared with libcurl's callbacks.
struct Exchange::Transfer {
  CURL* easy = nullptr;
  ResponseSink* sink = nullptr;
  HeaderList lines;
  bool responded = false;
  Error sink_error;
  // Body bytes not yet handed to the sink. libcurl hands over one TLS record
  // (16 KiB at most) at a time; gathering what one round of reading brought
  // into pieces of up to kMaxBodyPiece halves the pieces the sink handles.
  std::string pending;
  // The exchange is driven with yielding on: the sink's Room() counts.
  bool yielding = false;
  // libcurl holds bytes of the body back for the sink, which had no room:
  // the transfer is paused until it is given again.
  bool paused = false;
  curl_slist* header_lines = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};
  // The connection is direct (no proxy): its TLS may read ahead.
  bool may_read_ahead = false;
  // The driving thread's count of TLS records read when libcurl was last made
  // to read what OpenSSL holds, within this call of Drive.
  std::optional<uint64_t> drained_at;
  // Wakes the wait for the network when ctx ends.
  AfterDoneHandle wake;

  // Hands the pending bytes to the sink; false when it failed. With may_hold
  // and no room in the sink they stay pending.
  bool Flush(bool may_hold) {
    if (pending.empty() || sink_error) return !sink_error;
    if (may_hold && yielding && sink->Room() < 1) return true;
    sink_error = sink->OnBody(std::exchange(pending, TakeChunkBuffer(kMaxBodyPiece)));
    return !sink_error;
  }
};

namespace {

using Transfer = Exchange::Transfer;

// The OpenSSL connection of the transfer, or null.
SSL* ConnectionTLS(CURL* easy) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL) {
    return nullptr;
  }
  return static_cast<SSL*>(info->internals);
}

// Lets the exchange's TLS connection read ahead from its response's body on,
// when it is direct and speaks HTTP/1.1. An HTTP/2 connection reads record
// by record as before: libcurl's HTTP/2 layer keeps buffers and wait
// conditions of its own, which the check in Exchange::Drive does not cover.
void StartReadAhead(Transfer& t) {
  SSL* ssl = t.may_read_ahead ? ConnectionTLS(t.easy) : nullptr;
  if (ssl == nullptr) return;
  const unsigned char* alpn = nullptr;
  unsigned int alpn_length = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_length);
  if (alpn_length != 0 && std::string_view(reinterpret_cast<const char*>(alpn), alpn_length) != "http/1.1") return;
  SSL_set_read_ahead(ssl, 1);
}

// The exchange's TLS connection when it reads ahead (a connection kept
// alive does from the start of the next exchange on), else null. What it
// read ahead sits in OpenSSL's buffer, where libcurl's check of the socket
// does not see it (see Exchange::Drive).
SSL* ReadingAhead(Transfer& t) {
  SSL* ssl = t.may_read_ahead ? ConnectionTLS(t.easy) : nullptr;
  return ssl != nullptr && SSL_get_read_ahead(ssl) == 1 ? ssl : nullptr;
}

// The TLS records that OpenSSL took in on this thread, from the socket or
// from what it read ahead. A connection is driven by one thread at a time.
thread_local uint64_t records_read = 0;

void CountRecord(int write_p, int, int content_type, const void*, size_t, SSL*, void*) {
  if (write_p == 0 && content_type == SSL3_RT_HEADER) ++records_read;
}

// A new TLS connection's read buffer holds kReadAheadBuffer bytes and stays
// with the connection (libcurl has OpenSSL free it whenever it runs empty,
// which for a buffer this size costs fresh pages at nearly every read), and
// its records are counted.
CURLcode SetUpTLS(CURL*, void* ssl_ctx, void*) {
  SSL_CTX* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_default_read_buffer_len(ctx, kReadAheadBuffer);
  SSL_CTX_clear_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_msg_callback(ctx, CountRecord);
  return CURLE_OK;
}

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  // Trailers after the body are not part of the response's header.
  if (t->responded) return length;
  const std::string_view line = TrimLineEnd(std::string_view(data, length));
  if (line.starts_with("HTTP/")) {
    t->lines.clear();
    return length;
  }
  if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // Informational responses come before the real one; the page never sees
    // them.
    if (status >= 100 && status < 200 && status != 101) {
      t->lines.clear();
      return length;
    }
    t->responded = true;
    StartReadAhead(*t);
    if (Error err = t->sink->OnResponse(static_cast<int>(status), std::move(t->lines))) {
      t->sink_error = err;
      return 0;
    }
    return length;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded line continues the previous value.
    if (!t->lines.empty()) {
      std::string& value = t->lines.back().second;
      value += ' ';
      value += TrimBlanks(line);
    }
    return length;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  const std::string_view name = line.substr(0, colon);
  // A name that is not a token (a space before the colon, say) is malformed;
  // dropping it keeps such a line from passing as another field.
  if (!IsToken(name)) return length;
  t->lines.emplace_back(std::string(name), std::string(TrimBlanks(line.substr(colon + 1))));
  return length;
}

size_t OnBodyBytes(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (!t->responded) {
    t->sink_error = NewError("response body arrived before its header");
    return 0;
  }
  // One call brings at most two chunks for the sink: the pending bytes
  // filled up, and the rest.
  if (t->yielding && t->sink->Room() < 2) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  std::string_view rest(data, length);
  while (!rest.empty()) {
    if (t->pending.empty() && rest.size() >= kMaxBodyPiece) {
      std::string piece = TakeChunkBuffer(kMaxBodyPiece);
      AppendToChunk(piece, rest.substr(0, kMaxBodyPiece));
      if (Error err = t->sink->OnBody(std::move(piece))) {
        t->sink_error = err;
        return 0;
      }
      rest.remove_prefix(kMaxBodyPiece);
      continue;
    }
    const size_t take = std::min(kMaxBodyPiece - t->pending.size(), rest.size());
    AppendToChunk(t->pending, rest.substr(0, take));
    rest.remove_prefix(take);
    if (t->pending.size() == kMaxBodyPiece && !t->Flush(false)) return 0;
  }
  return length;
}

bool SendsEmptyBody(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

bool HasField(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
}

// The header lines for libcurl, or null when ctx ended first. The list is
// grown at its tail: appending to the head walks the whole list each time.
curl_slist* HeaderLines(const Context& ctx, const OutgoingRequest& request, bool& ended) {
  curl_slist* head = nullptr;
  curl_slist* tail = nullptr;
  auto add = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(tail, line.c_str());
    if (grown == nullptr) return;
    if (head == nullptr) {
      head = tail = grown;
    } else {
      tail = tail->next;
    }
  };
  ended = false;
  for (const auto& [name, value] : request.headers) {
    if (ctx.Done()) {
      ended = true;
      break;
    }
    // "Name;" is libcurl's way to send a field with an empty value; "Name:"
    // would remove the field instead.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl adds these of its own accord; the request carries only what the
  // caller asked for.
  for (const char* own : {"Accept", "Expect", "Content-Type"}) {
    if (!HasField(request.headers, own)) add(std::string(own) + ":");
  }
  if (ended) {
    curl_slist_free_all(head);
    return nullptr;
  }
  return head;
}

}  // namespace

namespace {

struct TrustAnchor {
  std::mutex mu;
  std::string path;  // guarded by mu
};

// A test build names an environment variable (BRINDLEX_TEST_TLS_TRUST_VARIABLE)
// whose value, when set, is the first trust anchor file: a test that starts
// the application itself serves it over loopback HTTPS with a root made at
// run time. A release build names none.
TrustAnchor& TestTrustAnchor() {
  static TrustAnchor* anchor = [] {
    auto* made = new TrustAnchor();
    const std::string_view variable = BRINDLEX_TEST_TLS_TRUST_VARIABLE;
    if (!variable.empty()) {
      if (const char* value = std::getenv(std::string(variable).c_str()); value != nullptr) made->path = value;
    }
    return made;
  }();
  return *anchor;
}

}  // namespace

std::string CurrentTestTrustAnchor() {
  TrustAnchor& anchor = TestTrustAnchor();
  std::lock_guard lock(anchor.mu);
  return anchor.path;
}

bool CurlReady() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

void SetTestTrustAnchorFile(std::string pem_path) {
  TrustAnchor& anchor = TestTrustAnchor();
  std::lock_guard lock(anchor.mu);
  anchor.path = std::move(pem_path);
}

struct Client::Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Handles() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

Client::Client(const ProxyEnvironment& proxies)
    : proxies_(proxies), trust_anchor_file_(CurrentTestTrustAnchor()) {}

Client::~Client() = default;

std::unique_ptr<Client::Handles> Client::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<Handles> handles = std::move(idle_.back());
      idle_.pop_back();
      return handles;
    }
  }
  if (!CurlReady()) return nullptr;
  auto handles = std::make_unique<Handles>();
  handles->multi = curl_multi_init();
  handles->easy = curl_easy_init();
  if (handles->multi == nullptr || handles->easy == nullptr) return nullptr;
  return handles;
}

void Client::Release(std::unique_ptr<Handles> handles) {
  std::lock_guard lock(mu_);
  if (closed_ || idle_.size() >= kMaxIdleHandles) return;
  idle_.push_back(std::move(handles));
}

void Client::CloseIdleConnections() {
  std::vector<std::unique_ptr<Handles>> closing;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    closing.swap(idle_);
  }
}

Exchange::Exchange(Client& client, const Context& ctx, const OutgoingRequest& request, ResponseSink& sink)
    : client_(client),
      ctx_(ctx),
      sink_(sink),
      described_(Operation(request.method) + " " + GoQuote(request.url)),
      transfer_(std::make_unique<Transfer>()) {
  handles_ = client.Acquire();
  if (!handles_) {
    ended_ = true;
    result_.error = NewError(described_ + ": cannot set up the HTTP transfer");
    return;
  }
  CURL* easy = handles_->easy;
  CURLM* multi = handles_->multi;
  Transfer& transfer = *transfer_;
  transfer.easy = easy;
  transfer.sink = &sink;
  transfer.pending = TakeChunkBuffer(kMaxBodyPiece);
  bool ended = false;
  transfer.header_lines = HeaderLines(ctx, request, ended);
  if (ended || ctx.Done()) {
    curl_slist_free_all(std::exchange(transfer.header_lines, nullptr));
    client.Release(std::move(handles_));
    ended_ = true;
    Error cause = ctx.Err();
    result_.error = WithCause(described_ + ": " + cause.text(), cause);
    return;
  }
  const std::string proxy = client.proxies_.ProxyFor(request.scheme, request.hostname, request.port);

  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error_text);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kMaxIdleConnectionSeconds);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!client.trust_anchor_file_.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, client.trust_anchor_file_.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, client.trust_anchor_file_.c_str());
  }
  // An empty proxy also keeps libcurl from reading the environment itself,
  // whose rules differ (no loopback exception, ALL_PROXY).
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  transfer.may_read_ahead = proxy.empty();
  if (transfer.may_read_ahead) curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, SetUpTLS);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(kMaxBodyPiece));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeaderLine);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBodyBytes);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.header_lines);
  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty() || SendsEmptyBody(request.method)) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
  }
  transfer.wake = ctx.AfterDone([multi] { curl_multi_wakeup(multi); });
  curl_multi_add_handle(multi, easy);
}

Exchange::~Exchange() {
  if (!ended_) End(CURLE_OK, false, Error());
}

bool Exchange::Drive(bool yielding) {
  if (ended_) return true;
  CURLM* multi = handles_->multi;
  Transfer& transfer = *transfer_;
  transfer.yielding = yielding;
  // The count is the calling thread's.
  transfer.drained_at.reset();
  if (transfer.paused) {
    // The held-back bytes come to the sink again from in here.
    transfer.paused = false;
    curl_easy_pause(transfer.easy, CURLPAUSE_CONT);
  }
  Error loop_error;
  for (;;) {
    if (transfer.sink_error) break;
    if (!finished_) {
      int running = 0;
      if (CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK) {
        loop_error = NewError(curl_multi_strerror(code));
        break;
      }
    }
    // What this round brought goes out before any wait for more, unless the
    // sink has no room: it then goes with the next call.
    if (!transfer.Flush(true)) break;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        curl_result_ = message->data.result;
        finished_ = true;
      }
    }
    if (finished_) {
      if (transfer.pending.empty()) break;
      // The body's last bytes wait for room in the sink.
      return false;
    }
    if (ctx_.Done()) break;
    // libcurl reads only from a socket that polls readable, but records that
    // OpenSSL read ahead are off the socket already: the response's last ones
    // would wait there for good. Pausing and resuming the transfer makes
    // libcurl read once without asking the socket. A round that took in no
    // record found only part of one there, whose rest the socket brings.
    // This goes before yielding: the rest of a response that came in one
    // read is at hand, and ends the exchange here.
    if (SSL* ssl = transfer.paused || transfer.drained_at == records_read ? nullptr : ReadingAhead(transfer);
        ssl != nullptr && SSL_has_pending(ssl) == 1) {
      transfer.drained_at = records_read;
      curl_easy_pause(transfer.easy, CURLPAUSE_RECV);
      curl_easy_pause(transfer.easy, CURLPAUSE_CONT);
      continue;
    }
    // A paused transfer reads nothing until it is driven again.
    if (yielding && (transfer.paused || sink_.Yield())) return false;
    sink_.BeforeWait();
    if (CURLMcode code = curl_multi_poll(multi, nullptr, 0, kPollTimeoutMs, nullptr); code != CURLM_OK) {
      loop_error = NewError(curl_multi_strerror(code));
      break;
    }
  }
  End(curl_result_, finished_, std::move(loop_error));
  return true;
}

void Exchange::End(int curl_result, bool finished, Error loop_error) {
  ended_ = true;
  Transfer& transfer = *transfer_;
  CURL* easy = handles_->easy;
  // Removing an unfinished transfer closes its connection; a finished one
  // goes back to the pool for reuse.
  curl_multi_remove_handle(handles_->multi, easy);
  transfer.wake.Stop();
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(std::exchange(transfer.header_lines, nullptr));
  client_.Release(std::move(handles_));
  ReturnChunkBuffer(std::move(transfer.pending));

  result_.responded = transfer.responded;
  if (transfer.sink_error) {
    result_.error = transfer.sink_error;
    result_.from_sink = true;
    return;
  }
  if (finished && curl_result == CURLE_OK) return;
  Error cause;
  if (Error ended = ctx_.Err()) {
    cause = ended;
  } else if (loop_error) {
    cause = loop_error;
  } else if (!finished) {
    cause = NewError("exchange abandoned before its end");
  } else {
    cause = NewError(transfer.error_text[0] != '\0'
                         ? std::string(transfer.error_text)
                         : std::string(curl_easy_strerror(static_cast<CURLcode>(curl_result))));
  }
  result_.error = transfer.responded ? cause : WithCause(described_ + ": " + cause.text(), cause);
}

}  // namespace brindlex::http::internal
