/*
 * Performs an HTTPS GET by stepping a libcurl multi handle by hand, so that the caller pulls the
 * body and the context is checked between steps. Open steps a transfer until a response header is
 * complete and starts a fresh transfer for each redirect it permits. Read hands out the bytes the
 * body callback has buffered and steps the transfer only when they are used up. The callbacks hold
 * the address of the shared httpsResponse, so that object must not move while a transfer exists.
 */
#include "core/servicebootstrap/internal/https_get.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/base/strings.h"
#include "core/base/url.h"

namespace brindlex::servicebootstrap::internal {

namespace {

constexpr int kMaxRedirects = 10;
// The longest single wait for the socket, and so roughly how long a cancellation can go unnoticed
// during it.
constexpr int kPollSliceMs = 100;

std::mutex g_anchor_mu;
std::string g_anchor;  // guarded by g_anchor_mu

// Returns a copy, so the lock is not held while a transfer is set up.
std::string TrustAnchor() {
  std::lock_guard lock(g_anchor_mu);
  return g_anchor;
}

bool CurlReady() {
  // The static initializer runs once even with several threads, and a failure is remembered, not
  // retried.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

struct httpsResponse {
  Context ctx;
  CancelFunc cancel;
  std::string location;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  long status = 0;
  bool headers_done = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::optional<std::string> redirect_to;
  std::string pending;  // body bytes received and not yet read
  // Offset of the first unread byte in pending. Reading advances it instead of erasing from the
  // front.
  size_t pending_from = 0;
  char error_text[CURL_ERROR_SIZE] = {0};

  ~httpsResponse() {
    Reset();
    if (cancel) cancel(Error());
  }

  // The easy handle leaves the multi handle before either is freed, as libcurl requires. Nulling
  // both lets Start and the destructor call this at any stage, also after a partial set-up.
  void Reset() {
    if (easy != nullptr) {
      if (multi != nullptr) curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      easy = nullptr;
    }
    if (multi != nullptr) {
      curl_multi_cleanup(multi);
      multi = nullptr;
    }
  }

  // Called by libcurl for each header line. Returning anything but the full length would abort the
  // transfer.
  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<httpsResponse*>(user);
    const size_t length = size * count;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A status line opens a new header block, so a Location from an earlier block is forgotten.
    if (line.starts_with("HTTP/")) {
      r->redirect_to.reset();
      return length;
    }
    if (!line.empty()) {
      constexpr std::string_view kLocation = "location:";
      if (line.size() >= kLocation.size() && AsciiLower(line.substr(0, kLocation.size())) == kLocation) {
        r->redirect_to = std::string(TrimSpace(line.substr(kLocation.size())));
      }
      return length;
    }
    // An empty line ends a block. After a 1xx block the final response is still to come, so
    // headers_done stays false.
    curl_easy_getinfo(r->easy, CURLINFO_RESPONSE_CODE, &r->status);
    if (r->status >= 100 && r->status < 200) return length;
    r->headers_done = true;
    return length;
  }

  // Returning 0 for received data makes libcurl end with CURLE_WRITE_ERROR, which Failure does not
  // report when the status is not 200. Read then sees an empty body, not an error.
  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<httpsResponse*>(user);
    // The body of a redirect or a failure status is never read.
    if (r->status != 200) return 0;
    r->pending.append(data, size * count);
    return size * count;
  }

  // A nonzero result makes libcurl abort, so the context can end a transfer inside
  // curl_multi_perform too.
  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<httpsResponse*>(user)->ctx.Done() ? 1 : 0;
  }

  Error Start(const std::string& target, Context::Clock::time_point deadline) {
    Reset();
    status = 0;
    headers_done = finished = false;
    result = CURLE_OK;
    error_text[0] = '\0';
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (multi == nullptr || easy == nullptr) return NewError("HTTP client unavailable");
    // Measured against the deadline shared by all requests, so a redirect does not win fresh time.
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Context::Clock::now()).count();
    const std::string anchor = TrustAnchor();
    curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    // Open follows redirects itself, because it has to compare each target with the first origin.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Zero would mean no time-out to libcurl, so a deadline already passed becomes 1 ms.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(remaining)));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!anchor.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, anchor.c_str());
    // libcurl writes here for as long as the handle lives, so the buffer is a member and not a
    // local.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    // Progress callbacks are off by default; without this OnProgress would not run.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return NewError("HTTP client unavailable");
    return {};
  }

  // One round of the transfer: progress, then a short wait for the socket.
  void Step() {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        finished = true;
        result = msg->data.result;
      }
    }
    if (!finished && running > 0) curl_multi_poll(multi, nullptr, 0, kPollSliceMs, nullptr);
    // Ends the callers' loops when nothing is running although no completion message came.
    if (running == 0 && !finished) finished = true;
  }

  // The failure of a transfer that ended, or nothing.
  Error Failure() const {
    // Asked first, since an abort through OnProgress would otherwise show up as a plain libcurl
    // error.
    if (ctx.Done()) return ctx.Cause() ? ctx.Cause() : ctx.Err();
    if (result == CURLE_OK) return {};
    if (result == CURLE_WRITE_ERROR && status != 200) return {};
    return NewError(error_text[0] != '\0' ? error_text : curl_easy_strerror(result));
  }
};

httpsGet::httpsGet(std::unique_ptr<httpsResponse> state) : state_(std::move(state)) {}
httpsGet::~httpsGet() = default;

int httpsGet::status() const { return static_cast<int>(state_->status); }

Result<std::unique_ptr<httpsGet>> httpsGet::Open(const Context& ctx, const std::string& location,
                                                 Duration timeout) {
  const std::string operation = "Get \"" + location + "\": ";
  // The first argument gives the text, the second the failure the returned error holds on to; an
  // empty Error holds none.
  auto fail = [&](const Error& cause, const Error& kept) {
    return Fail(WithCause(operation + cause.text(), kept));
  };
  if (!CurlReady()) return fail(NewError("HTTP client unavailable"), Error());
  Result<url::URL> first = url::Parse(location);
  if (!first) return fail(first.error(), first.error());
  auto state = std::make_unique<httpsResponse>();
  // The time-out covers the whole exchange, the body's reading included.
  auto [bounded, cancel] = Context::WithTimeout(ctx, timeout);
  state->ctx = bounded;
  state->cancel = cancel;
  const auto deadline = Context::Clock::now() + timeout;
  url::URL current = *first;
  for (int redirects = 0;; ++redirects) {
    if (Error err = state->Start(current.String(), deadline)) return fail(err, Error());
    while (!state->headers_done && !state->finished) {
      if (state->ctx.Done()) break;
      state->Step();
    }
    if (state->ctx.Done()) {
      // The caller's own context is looked at first; if it has not ended, only the time-out set
      // here can have.
      const Error ended = ctx.Done() ? ctx.Err() : ErrTimeout();
      return fail(ended, ended);
    }
    if (!state->headers_done) {
      const Error err = state->Failure();
      return fail(err ? err : NewError("no response"), Error());
    }
    if (!IsRedirect(state->status) || !state->redirect_to) break;
    Result<url::URL> ref = url::Parse(*state->redirect_to);
    const url::URL next = ref ? url::ResolveReference(current, *ref) : url::URL{};
    if (!ref || next.scheme != "https" || next.scheme != first->scheme || next.host != first->host) {
      return fail(NewError("redirect leaves the feed's origin"), Error());
    }
    // The count starts at 0, so nine redirects are followed and the tenth fails.
    if (redirects + 1 >= kMaxRedirects) return fail(NewError("stopped after 10 redirects"), Error());
    current = next;
  }
  // The constructor is private, which rules out make_unique. Only the pointer moves, so the
  // address given to libcurl stays valid.
  return std::unique_ptr<httpsGet>(new httpsGet(std::move(state)));
}

Result<size_t> httpsGet::Read(char* buffer, size_t n) {
  httpsResponse& s = *state_;
  // Steps until a byte arrives, the transfer ends or the context does. Clearing the used-up buffer
  // first keeps it from growing with the whole body.
  while (s.pending_from >= s.pending.size() && !s.finished && !s.ctx.Done()) {
    s.pending.clear();
    s.pending_from = 0;
    s.Step();
  }
  // Buffered bytes go out before any failure is reported. With 10 bytes pending and n = 4, three
  // calls return 4, 4 and 2.
  if (s.pending_from < s.pending.size()) {
    const size_t take = std::min(n, s.pending.size() - s.pending_from);
    std::memcpy(buffer, s.pending.data() + s.pending_from, take);
    s.pending_from += take;
    return take;
  }
  if (Error err = s.Failure()) return Fail(err);
  if (s.ctx.Done()) return Fail(s.ctx.Err());
  return 0;
}

// The value is read when a request starts, so a running transfer keeps its anchor.
void SetTestTrustAnchorFile(std::string pem_path) {
  std::lock_guard lock(g_anchor_mu);
  g_anchor = std::move(pem_path);
}

}  // namespace brindlex::servicebootstrap::internal
