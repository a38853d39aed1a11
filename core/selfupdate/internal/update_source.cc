/*
 * Streams the bytes of a feed or archive location into a BodySink. openSource checks the location,
 * then either reads a fixture file or enters three nested layers: readUpdateResponse counts
 * attempts and waits, Follow walks redirects within one deadline, and Request performs a single
 * libcurl GET. The libcurl callbacks share one Exchange, where they record the status, two headers
 * and the reason for stopping, and the outer layers decide from those values. The sink is called
 * during the transfer, and after a 200 no further attempt is made, so a retry cannot append a
 * second body to a partial one.
 */
#include "core/selfupdate/internal/update_source.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "core/base/strings.h"
#include "core/http/internal/transport.h"
#include "core/selfupdate/store.h"
#include "core/selfupdate/update_errors.h"

namespace brindlex::selfupdate::internal {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Counts the first try too: transport failures wait 250 ms, then 500 ms, and the third failure is
// final.
constexpr int kAttempts = 3;
constexpr milliseconds kTransportRetryBase{250};
constexpr seconds kRetryAfterBase{1};
constexpr seconds kMaxRetryAfter{120};
// Requests made per location before a further redirect is refused.
constexpr int kMaxRequestsBeforeRedirect = 2;

bool IsLoopbackLiteral(const std::string& host) {
  unsigned char v4[4];
  if (inet_pton(AF_INET, host.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, host.c_str(), v6) != 1) return false;
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(v6, v6 + 16, kLoopback)) return true;
  return std::equal(v6, v6 + 12, kMappedPrefix) && v6[12] == 127;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one request to one URL brought back.
struct Exchange {
  // The three pointers are borrowed for the length of Request, which frees the easy handle on
  // return. Code that receives the Exchange afterwards reads only the plain values below.
  CURL* easy = nullptr;
  const Context* ctx = nullptr;
  const BodySink* sink = nullptr;
  long status = 0;
  bool responded = false;  // the final header arrived
  bool body = false;       // a 200's body goes to the sink
  std::optional<std::string> location;
  std::optional<std::string> retry_after;
  Error stop;  // why a callback ended the transfer: a sink failure, StopReading or the context
};

// The value of a header line of that (lower-case) name, trimmed.
std::optional<std::string> HeaderValue(std::string_view line, std::string_view name) {
  // The length test must come first, because the colon is looked up at index name.size().
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  if (AsciiLower(line.substr(0, name.size())) != name) return std::nullopt;
  return std::string(TrimSpace(line.substr(name.size() + 1)));
}

// libcurl calls this once per header line. Any return value other than the line's length aborts
// the transfer, which is how the code stops before a body it does not want.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line opens a new header block, for instance the final answer after a 100 Continue, so
  // values from the earlier block must not carry over.
  if (line.starts_with("HTTP/")) {
    ex->location.reset();
    ex->retry_after.reset();
    return length;
  }
  if (!line.empty()) {
    if (auto v = HeaderValue(line, "location")) ex->location = std::move(v);
    if (auto v = HeaderValue(line, "retry-after")) ex->retry_after = std::move(v);
    return length;
  }
  // Only the blank line that ends a block gets here, so location and retry_after are complete when
  // the status is judged.
  curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &ex->status);
  if (ex->status >= 100 && ex->status < 200) return length;
  ex->responded = true;
  if (ex->status != 200) return 0;  // the body of any other answer is never read
  // Set before begin runs, so that Request returns a failure of begin as it is instead of wrapping
  // it as a retryable transport failure.
  ex->body = true;
  if (Error err = ex->sink->begin()) {
    ex->stop = err;
    return 0;
  }
  return length;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (!ex->body) return 0;
  if (ex->ctx->Done()) {
    ex->stop = ex->ctx->Cause();
    return 0;
  }
  if (Error err = ex->sink->write(std::string_view(data, size * count))) {
    ex->stop = err;
    return 0;
  }
  return size * count;
}

// Runs even while no bytes arrive, so a cancelled context also ends a stalled connection; a
// non-zero return aborts the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  if (!ex->ctx->Done()) return 0;
  ex->stop = ex->ctx->Cause();
  return 1;
}

std::string Operation(const std::string& location) { return "Get \"" + location + "\": "; }

// One GET of u without following redirects, bounded by the exchange's
// deadline. The result tells apart a failure without a response (transport),
// a response, and a failure while a 200's body was read.
struct RequestResult {
  Exchange ex;
  Error err;
};

RequestResult Request(const Context& ctx, const std::string& location, const BodySink& sink,
                      Context::Clock::time_point deadline) {
  RequestResult r;
  r.ex.ctx = &ctx;
  r.ex.sink = &sink;
  if (!http::internal::CurlReady()) {
    r.err = MakeError<transportFailure>(Operation(location) + "HTTP client unavailable", Error());
    return r;
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (easy == nullptr) {
    r.err = MakeError<transportFailure>(Operation(location) + "HTTP client unavailable", Error());
    return r;
  }
  r.ex.easy = easy.get();
  // The deadline belongs to the whole redirect chain, so a later hop gets only what the earlier
  // ones left. It may already have passed, and libcurl reads a time-out of 0 as no limit, hence
  // the minimum of 1 ms below.
  const auto remaining = std::chrono::duration_cast<milliseconds>(deadline - Context::Clock::now());
  const std::string anchor = http::internal::CurrentTestTrustAnchor();
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, location.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https,http");
  // Redirects stay off so that Follow can compare each target's scheme and host before anything is
  // sent to it.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(remaining.count())));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!anchor.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, anchor.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &r.ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &r.ex);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &r.ex);
  const CURLcode rc = curl_easy_perform(e);

  // Must precede the look at rc: a sink that stops early makes libcurl report a write error, yet
  // the read counts as a success.
  if (r.ex.stop == StopReading()) return r;
  if (r.ex.stop) {
    // The caller's context, or the sink refused the body.
    r.err = r.ex.body ? r.ex.stop : MakeError<transportFailure>(Operation(location) + r.ex.stop.text(), r.ex.stop);
    return r;
  }
  // Returning 0 from OnHeader also leaves rc as an error, so this too is tested before rc.
  if (r.ex.responded && !r.ex.body) return r;  // any status but 200: the answer, its body unread
  if (rc == CURLE_OK) return r;
  // libcurl's own time limit is the request's time-out, a transport failure
  // like any other; only the caller's context ending is not.
  if (rc == CURLE_OPERATION_TIMEDOUT && ctx.Done()) {
    r.err = MakeError<transportFailure>(Operation(location) + ctx.Err().text(), ctx.Err());
    return r;
  }
  // libcurl may leave the buffer empty, in which case the general text for the code is used.
  const std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
  r.err = MakeError<transportFailure>(Operation(location) + detail, Error());
  return r;
}

// One request of the location with its redirects (each keeping the scheme
// and host), within one time-out.
RequestResult Follow(const Context& ctx, const std::string& location, const url::URL& opened, const BodySink& sink,
                     const FetchHooks& hooks) {
  // Taken once per attempt: with the default 30 s, a first hop of 20 s leaves 10 s for the rest.
  const auto deadline = Context::Clock::now() + hooks.request_timeout;
  std::string current = location;
  url::URL current_url = opened;
  for (int requests = 1;; ++requests) {
    RequestResult r = Request(ctx, current, sink, deadline);
    // A redirect status without a Location header is returned as an ordinary answer, which the
    // caller turns into an HTTP failure.
    if (r.err || !r.ex.responded || !IsRedirect(r.ex.status) || !r.ex.location) return r;
    Result<url::URL> ref = url::Parse(*r.ex.location);
    // A relative Location resolves against the URL that sent it, not against the first one.
    const url::URL next = ref ? url::ResolveReference(current_url, *ref) : url::URL{};
    // The comparison is with the URL first opened, so a chain cannot drift away step by step.
    // Requests 1 and 2 may each redirect, while a redirect from request 3 is refused, so at most
    // three requests are sent.
    if (!ref || requests > kMaxRequestsBeforeRedirect || next.scheme != opened.scheme || next.host != opened.host) {
      // A fresh result has responded unset, so the refusal is handled as a transport failure and
      // not as a 3xx answer.
      RequestResult refused;
      refused.err = MakeError<transportFailure>(
          Operation(location) + "Desktop update redirect changed its trusted origin", Error());
      return refused;
    }
    current_url = next;
    current = next.String();
  }
}

Error sensitiveAt(const Error& err, const std::string& location) { return Private(err, {location}); }

// Retries and waits of one location (steps for 200, 429, other statuses and
// failures without a response).
Error readUpdateResponse(const Context& ctx, const std::string& location, const url::URL& u, const BodySink& sink,
                         const FetchHooks& hooks) {
  for (int attempt = 0;; ++attempt) {
    RequestResult r = Follow(ctx, location, u, sink, hooks);
    const bool last = attempt + 1 >= kAttempts;
    if (!r.ex.responded) {
      // After the final attempt, a lasting failure or an ended context, the failure itself is
      // returned without another wait.
      if (last || !isTransientTransportError(r.err) || ctx.Done()) return sensitiveAt(r.err, location);
      if (Error ended = hooks.wait(ctx, kTransportRetryBase * (1 << attempt))) {
        return sensitiveAt(Join({r.err, ended}), location);
      }
      continue;
    }
    // Carries any failure that struck while the body was read. It is not retried, since the sink
    // may already hold part of the body.
    if (r.ex.status == 200) return r.err;
    const Error failure = MakeError<sourceHTTPFailure>(static_cast<int>(r.ex.status));
    // Of the statuses other than 200, only 429 is tried again here; a 503, for example, returns at
    // once, and shouldFailoverOrigin classes it as a reason to change origin.
    if (r.ex.status != 429 || last) return failure;
    const std::optional<std::string_view> retry_after =
        r.ex.retry_after ? std::optional<std::string_view>(*r.ex.retry_after) : std::nullopt;
    if (Error ended = hooks.wait(ctx, edgeRetryDelay(retry_after, attempt, hooks.now()))) {
      return Join({failure, ended});
    }
  }
}

// A fixture file below the test root, opened through a handle confined to it.
Error openFixture(const Context& ctx, const url::URL& u, const Policy& policy, const BodySink& sink) {
  // Trailing slashes are cut so that the prefix test below can add exactly one. With that slash, a
  // root of /tmp/a does not match /tmp/ab/file.
  std::string root = policy.test_root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::string relative;
  if (u.path == root) {
    relative = ".";
  } else if (u.path.starts_with(root + "/") && !root.empty()) {
    relative = u.path.substr(root.size() + 1);
  } else {
    return NewError("Desktop update fixture escaped its owned root");
  }
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return ErrnoFailure("open", errno, root);
  File root_file(root_fd);
  Result<File> file = openBeneath(root_fd, relative, O_RDONLY | O_NOFOLLOW, 0);
  Error closed = root_file.Close();
  if (!file) return Join({file.error(), closed});
  // The fixture is already open here, so it has to be closed on this path as well.
  if (closed) return Join({closed, file->Close()});
  Error err = sink.begin();
  char buffer[65536];
  while (!err) {
    // Checked before each chunk of up to 64 KiB, so a long file can be interrupted between reads.
    if (ctx.Done()) {
      err = ctx.Cause();
      break;
    }
    const ssize_t n = ::read(file->fd(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = ErrnoFailure("read", errno, u.path);
    } else if (n == 0) {
      break;
    } else if (Error wrote = sink.write(std::string_view(buffer, static_cast<size_t>(n)))) {
      if (wrote != StopReading()) err = wrote;
      break;
    }
  }
  return Join({err, file->Close()});
}

// Tries the three HTTP date forms in turn. The C locale keeps day and month names English whatever
// the process locale is, and timegm reads the fields as UTC.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const std::string value(text);
  for (const char* layout : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm {};
    const char* end = strptime_l(value.c_str(), layout, &tm, c_locale);
    // Text left over after a match rejects the layout, and tm starts from zero for the next one,
    // so a partial match leaves nothing behind.
    if (end == nullptr || *end != '\0') continue;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
  }
  return std::nullopt;
}

}  // namespace

FetchHooks DefaultFetchHooks() {
  return FetchHooks{
      .wait = [](const Context& ctx, Duration wait) { return ctx.WaitFor(wait) ? ctx.Err() : Error(); },
      .now = [] { return std::chrono::system_clock::now(); },
  };
}

std::string sourceHTTPFailure::Text() const {
  return "Desktop update source returned HTTP " + std::to_string(status_);
}

// Allocated once and not freed, so the reference stays valid even while static objects are being
// destroyed at exit.
const Error& StopReading() {
  static const Error* const err = new Error(NewError("stop reading"));
  return *err;
}

Result<url::URL> sourceURL(std::string_view location, const Policy& policy) {
  Result<url::URL> u = url::Parse(location);
  if (!u) {
    return Fail(Private(WithCause("parse Desktop update source: " + u.error().text(), u.error()),
                        {std::string(location)}));
  }
  // Comes before the scheme is looked at, so the rule binds file and loopback URLs too.
  if (u->has_user || !u->raw_query.empty() || u->force_query || !u->fragment.empty()) {
    return Fail(NewError("Desktop update source must not contain credentials, queries or fragments"));
  }
  if (u->scheme == "https" && !u->host.empty()) return u;
  // Without a test root only https passes. With one, a file URL must name no host, and http must
  // use a loopback address.
  if (!policy.test_root.empty()) {
    if (u->scheme == "file" && u->host.empty()) return u;
    if (u->scheme == "http" && IsLoopbackLiteral(u->Hostname())) return u;
  }
  return Fail(NewError("Desktop update source requires HTTPS"));
}

Error openSource(const Context& ctx, std::string_view location, const Policy& policy, const BodySink& sink,
                 const FetchHooks& hooks) {
  Result<url::URL> u = sourceURL(location, policy);
  if (!u) return u.error();
  if (u->scheme == "file") return openFixture(ctx, *u, policy, sink);
  return readUpdateResponse(ctx, std::string(location), *u, sink, hooks);
}

// An unusable value falls back to the doubling: attempt 0 waits 1 s, attempt 1 waits 2 s. "7"
// gives 7 s and "600" gives 120 s, while "-5", "12x" or a number too large for 64 bits is not
// accepted as seconds.
Duration edgeRetryDelay(std::optional<std::string_view> retry_after, int attempt,
                        std::chrono::system_clock::time_point now) {
  Duration wait = kRetryAfterBase * (1 << attempt);
  if (retry_after) {
    const std::string_view text = TrimSpace(*retry_after);
    uint64_t secs = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) {
      // Capped while still an unsigned count, so a huge value cannot overflow the duration.
      wait = seconds(std::min<uint64_t>(secs, kMaxRetryAfter.count()));
    } else if (std::optional<std::chrono::system_clock::time_point> date = ParseHTTPDate(text)) {
      // A date already past gives a negative wait, which the clamp raises to zero.
      wait = std::chrono::duration_cast<Duration>(*date - now);
    }
  }
  return std::clamp<Duration>(wait, Duration::zero(), kMaxRetryAfter);
}

bool isTransientTransportError(const Error& err) {
  // Has to come before the transportFailure test, because a transportFailure can hold the
  // context's failure as its cause and must then not be retried. The request's own time-out has no
  // such cause and stays retryable.
  if (!err || Is(err, ErrCancelled()) || Is(err, ErrTimeout())) return false;
  if (Is(err, ErrEOF()) || As<transportFailure>(err) != nullptr) return true;
  if (const ErrnoError* e = As<ErrnoError>(err)) {
    return e->errno_value() == ECONNRESET || e->errno_value() == EPIPE || e->errno_value() == ECONNABORTED;
  }
  return false;
}

bool shouldFailoverOrigin(const Error& err) {
  if (!err) return false;
  // An HTTP answer is decided by its status alone: 429 and 500 upwards move on, 404 does not.
  // Other failures move on unless they were cancelled, so a time-out does.
  if (const sourceHTTPFailure* http = As<sourceHTTPFailure>(err)) return http->status() == 429 || http->status() >= 500;
  return !Is(err, ErrCancelled());
}

}  // namespace brindlex::selfupdate::internal
