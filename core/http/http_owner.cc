#include "core/http/http_owner.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/base/context.h"
#include "core/base/spin.h"
#include "core/base/thread.h"
#include "core/base/worker_pool.h"
#include "core/http/internal/body.h"
#include "core/http/internal/chunk_buffers.h"
#include "core/http/internal/headers.h"
#include "core/http/internal/owner_state.h"
#include "core/http/internal/refresh_credential.h"
#include "core/http/internal/request_rules.h"
#include "core/http/internal/transport.h"
#include "core/redaction/core_summary.h"

namespace brindlex::http {

namespace {

using internal::HeaderList;

constexpr size_t kMaxRequests = 64;
constexpr size_t kQueueCapacity = 16;
constexpr size_t kMaxAuthenticationBody = 1048576;

// Every request has a worker of its own; a finished worker's thread waits a
// while for the next request, which then starts without a new thread. The
// pool is process-wide, shared by every owner. Its threads run what pollers
// leave of their work (a body longer than the first read) and the work no
// poll takes up (see Starter): nothing that a page awaits closely enough to
// be worth watching for on the CPU.
WorkerPool& Workers() {
  static WorkerPool* const pool = new WorkerPool("http.worker", std::chrono::seconds(30));
  return *pool;
}

struct Job;
struct RequestState;

// Starts the workers that the page's poll may run itself (see Poll): a
// worker that no poll has taken up within kStartGrace starts on the pool.
// The page polls a request right after it made it, so nearly every worker
// runs on its poller's thread, and no pool thread is woken per request.
// The starter looks at its list at most once per grace period and then
// settles every entry that came due: a sequence of requests costs one
// wake-up per period rather than one per request, and a worker that no poll
// takes up starts within two periods of its request.
class Starter {
 public:
  static constexpr std::chrono::microseconds kStartGrace{1000};

  using Start = std::function<void()>;

  static Starter& Get() {
    static Starter* const starter = new Starter();
    return *starter;
  }

  // Calls start on the starter's thread after kStartGrace (up to twice
  // that), unless taken() is true by then; may throw std::system_error when
  // the thread cannot be started.
  void Add(std::function<bool()> taken, Start start) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (!thread_started_) {
        StartNamedThread("http.starter", [this] { Serve(); }).detach();
        thread_started_ = true;
      }
      // The grace is the same for all, so the list stays in order of due.
      wake = pending_.empty();
      pending_.push_back({std::chrono::steady_clock::now() + kStartGrace, std::move(taken), std::move(start)});
    }
    // The starter sleeps without a time limit only when the list was empty.
    if (wake) cv_.notify_one();
  }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point due;
    std::function<bool()> taken;
    Start start;
  };

  void Serve() {
    std::unique_lock lock(mu_);
    std::chrono::steady_clock::time_point next_look;
    std::vector<Entry> due;
    for (;;) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      const auto look_at = std::max(pending_.front().due, next_look);
      if (now < look_at) {
        cv_.wait_until(lock, look_at);
        continue;
      }
      next_look = now + kStartGrace;
      while (!pending_.empty() && pending_.front().due <= now) {
        due.push_back(std::move(pending_.front()));
        pending_.pop_front();
      }
      lock.unlock();
      for (Entry& entry : due) {
        if (!entry.taken()) entry.start();
      }
      due.clear();  // what the entries hold goes outside the lock
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool thread_started_ = false;
  std::deque<Entry> pending_;
};

struct RequestState {
  // Defined after Job, which job's unique_ptr needs whole where it is made
  // and destroyed.
  RequestState(Context c, CancelFunc f);
  ~RequestState();

  const Context ctx;
  const CancelFunc cancel;

  // mu guards events, done, terminal and the two sleeping flags. cv wakes
  // pollers (and WaitClosed) for events and done; room wakes the worker when
  // it waits for room in the queue or for the end of ctx. Only the worker
  // adds events and sets terminal and done, terminal before done.
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable room;
  std::deque<StreamEvent> events;  // at most kQueueCapacity
  bool done = false;
  StreamEvent terminal;
  // A poller sleeps on cv and no wake-up is on its way to it: the worker
  // wakes it only then, so a burst of events costs one wake-up, not one per
  // event.
  bool poller_asleep = false;
  // The worker sleeps on room for the queue to drain.
  bool worker_asleep = false;
  // Whether events is non-empty or done is set, written under mu: a poller
  // watches it without the lock before it sleeps.
  std::atomic<bool> ready{false};
  // The body comes in more than one piece: pollers then sleep until the
  // worker wakes them instead of watching for each piece on the CPU, which
  // on a busy machine takes the CPU the worker and the server need.
  std::atomic<bool> streaming{false};
  size_t chunks = 0;  // the worker's own count of its chunk events

  // The worker's work, which runs on one thread at a time: the pool's
  // thread that claims it first, or a poller that claims it first and would
  // otherwise only wait for it; a poller hands what is left of it to the
  // pool when it returns.
  std::atomic<bool> claimed{false};
  // Whether a poller may run the worker's work (not for the paths that go
  // through the key chain).
  bool poller_may_run = false;
  std::unique_ptr<Job> job;

  // True for the one caller that gets to run the work.
  bool Claim() { return !claimed.exchange(true, std::memory_order_acq_rel); }
};

// How long a poller watches for the next event before it sleeps: about one
// loopback exchange, so that the usual reply finds it awake.
constexpr std::chrono::microseconds kPollSpin{150};

// A registered request as its worker sends it.
struct Prepared {
  std::string request_id;
  uint64_t generation = 0;
  std::string environment;
  url::URL url;
  internal::OutgoingRequest outgoing;
};

// Waking a sleeping poller costs more than the event it fetches when a
// response comes in one piece (its header and whole body in one read), and a
// poller that wakes for every piece of a long body spends more on waking than
// on the piece; so the worker wakes it only once this many events wait,
// before the worker itself waits (for the network, for room, or nothing more:
// its end), or at its end. A poller that finds events in the queue takes them
// at once either way.
constexpr size_t kWakeAtEvents = 6;
// A worker that found the queue full sleeps until the poller has taken this
// many events back out of it, not just one: it then adds a run of events
// instead of waking for each.
constexpr size_t kResumeAtEvents = kQueueCapacity / 2;

// Under state.mu: whether a poller sleeps and no wake-up is on its way to it;
// if so, one now is, and the caller notifies cv. The notification goes out
// after the lock is released where it can: a poller woken while the waker
// still holds the lock wakes only to wait for the lock, a second sleep and a
// second wake-up.
bool TakePollerWake(RequestState& state) {
  if (!state.poller_asleep) return false;
  state.poller_asleep = false;
  return true;
}

// Wakes the request's poller for the events it holds.
void Publish(RequestState& state) {
  bool wake = false;
  {
    std::lock_guard lock(state.mu);
    wake = !state.events.empty() && TakePollerWake(state);
  }
  if (wake) state.cv.notify_all();
}

// Waits for room in the queue; the request's end wins over room.
Error Enqueue(RequestState& state, StreamEvent event) {
  const bool chunk = event.kind == "chunk";
  bool wake = false;
  {
    std::unique_lock lock(state.mu);
    if (state.events.size() >= kQueueCapacity) {
      // The worker's wait releases the lock at once.
      if (TakePollerWake(state)) state.cv.notify_all();
      while (state.events.size() > kResumeAtEvents && !state.ctx.Done()) {
        state.worker_asleep = true;
        state.room.wait(lock);
      }
      state.worker_asleep = false;
    }
    if (Error ended = state.ctx.Err()) return ended;
    state.events.push_back(std::move(event));
    state.ready.store(true, std::memory_order_release);
    if (chunk && ++state.chunks == 2) state.streaming.store(true, std::memory_order_relaxed);
    wake = state.events.size() >= kWakeAtEvents && TakePollerWake(state);
  }
  if (wake) state.cv.notify_all();
  return {};
}

StreamEvent HeadersEvent(int status, HeaderList headers) {
  StreamEvent event;
  event.kind = "headers";
  event.status = status;
  event.headers = std::move(headers);
  return event;
}

// The bytes stay raw until the poll's reply is written, where they go into
// base64 straight in the reply text on the poller's thread while the worker
// reads on.
StreamEvent ChunkEvent(std::string bytes) {
  StreamEvent event;
  event.kind = "chunk";
  event.data = std::move(bytes);
  return event;
}

StreamEvent TerminalEvent(const Error& failure) {
  StreamEvent event;
  event.kind = "terminal";
  if (!failure) {
    event.outcome = "completed";
    return event;
  }
  event.cause = failure;
  event.error_summary = desktopclient::ErrorSummary(failure);
  if (const auto* keychain = As<credential::KeychainError>(failure)) event.os_status = keychain->status();
  if (Is(failure, ErrCancelled())) {
    event.outcome = "cancelled";
    event.error_code = "native_request_cancelled";
  } else {
    event.outcome = "failed";
    event.error_code = "native_http_failed";
  }
  return event;
}

// Turns one response into the request's events. On an authentication path it
// keeps the response instead, for the credential capture that must come
// before the page sees anything.
class EventSink : public internal::ResponseSink {
 public:
  EventSink(internal::OwnerState& owner, RequestState& state, const Prepared& prepared, bool authentication)
      : owner_(owner), state_(state), prepared_(prepared), authentication_(authentication) {}

  Error OnResponse(int status, HeaderList lines) override {
    // Only a redirect status makes Location a redirect; elsewhere it is an
    // ordinary field.
    if (status >= 300 && status < 400) {
      if (const std::string_view location = internal::FirstValue(lines, "Location"); !location.empty()) {
        Result<url::URL> reference = url::Parse(location);
        if (!reference) return Wrap("read native redirect", reference.error());
        const url::URL target = url::ResolveReference(prepared_.url, *reference);
        Result<url::URL> allowed = internal::ValidateRequest(owner_, target.String(), prepared_.request_id,
                                                             prepared_.generation, prepared_.environment);
        if (!allowed) return Wrap("native redirect rejected", allowed.error());
      }
    }
    if (!authentication_) return Enqueue(state_, HeadersEvent(status, internal::PageHeaders(lines)));
    status_ = status;
    headers_ = internal::PageHeaders(lines);
    set_cookies_ = internal::SetCookieValues(lines);
    return {};
  }

  Error OnBody(std::string bytes) override {
    if (!authentication_) return Enqueue(state_, ChunkEvent(std::move(bytes)));
    if (body_.size() + bytes.size() > kMaxAuthenticationBody) {
      return NewError("native authentication response exceeds bounded buffer");
    }
    body_.append(bytes);
    internal::ReturnChunkBuffer(std::move(bytes));
    return {};
  }

  void BeforeWait() override { Publish(state_); }

  size_t Room() override {
    std::lock_guard lock(state_.mu);
    return kQueueCapacity - std::min(kQueueCapacity, state_.events.size());
  }

  // A poller that runs the work stops once it has an event to return.
  bool Yield() override {
    std::lock_guard lock(state_.mu);
    return !state_.events.empty();
  }

  // After an authentication exchange: the held response, as events.
  Error DeliverHeld() {
    if (Error err = Enqueue(state_, HeadersEvent(status_, std::move(headers_)))) return err;
    if (body_.empty()) return {};
    return Enqueue(state_, ChunkEvent(std::move(body_)));
  }

  const std::vector<std::string>& set_cookies() const { return set_cookies_; }

 private:
  internal::OwnerState& owner_;
  RequestState& state_;
  const Prepared& prepared_;
  const bool authentication_;
  int status_ = 0;
  HeaderList headers_;
  std::vector<std::string> set_cookies_;
  std::string body_;
};

// The worker's work in progress: the request, and once sent its exchange.
struct Job {
  explicit Job(Prepared p) : prepared(std::move(p)) {}

  Prepared prepared;
  // Wakes the worker when it waits for room in the queue and the request
  // ends; stopped before the worker's last touch of the request's state.
  AfterDoneHandle room_wake;
  bool authentication = false;
  std::optional<EventSink> sink;
  std::optional<internal::Exchange> exchange;
};

RequestState::RequestState(Context c, CancelFunc f) : ctx(std::move(c)), cancel(std::move(f)) {}
RequestState::~RequestState() = default;

class Owner final : public HTTPOwner, public std::enable_shared_from_this<Owner> {
 public:
  Owner(url::URL origin, bool prod_realm, std::shared_ptr<credential::Credentials> credentials,
        const internal::ProxyEnvironment& proxies)
      : client_(proxies) {
    state_.origin_text = origin.String();
    state_.origin = std::move(origin);
    state_.prod_realm = prod_realm;
    state_.credentials = std::move(credentials);
  }

  Error Request(const HTTPRequest& request) override;
  std::pair<std::optional<StreamEvent>, Error> Poll(std::string_view request_id) override;
  void Cancel(std::string_view request_id) override;
  void Close() override;
  size_t PendingRequests() override;
  Error WaitClosed(std::chrono::steady_clock::time_point deadline) override;
  std::pair<std::optional<ClearOutcome>, Error> ClearCredential(std::string_view environment,
                                                                uint64_t generation) override {
    return internal::ClearCredential(state_, environment, generation);
  }

 private:
  Result<Prepared> Prepare(const HTTPRequest& request, url::URL target, internal::EncodedBody body) const;
  Error Register(const HTTPRequest& request, const std::shared_ptr<RequestState>& state);
  std::shared_ptr<RequestState> Find(std::string_view request_id);
  // The worker's work from where it stands to its end, on the pool's thread.
  void Work(RequestState& state);
  // The work on a poller's thread, up to the first event or the end; what is
  // left of it goes to the pool.
  void WorkWhilePolling(const std::shared_ptr<RequestState>& state);
  // Sends the request; a failure ends the work.
  Error Begin(RequestState& state);
  // After the exchange's end: its outcome, and an authentication exchange's
  // events.
  Error Conclude(RequestState& state);
  void Finish(RequestState& state, const Error& failure);

  internal::OwnerState state_;
  internal::Client client_;
  // Guarded by state_.mu.
  std::map<std::string, std::shared_ptr<RequestState>, std::less<>> requests_;
};

Result<Prepared> Owner::Prepare(const HTTPRequest& request, url::URL target, internal::EncodedBody body) const {
  Prepared prepared;
  prepared.request_id = request.request_id;
  prepared.generation = request.generation;
  prepared.environment = request.environment;
  internal::OutgoingRequest& out = prepared.outgoing;
  out.method = request.method.empty() ? "GET" : request.method;
  if (!internal::IsToken(out.method)) return Fail(NewError("create native Cloud request: invalid method"));
  Result<HeaderList> headers = internal::OutgoingHeaders(request.headers, body.content_type);
  if (!headers) return Fail(headers.error());
  out.headers = std::move(*headers);
  out.url = target.String();
  out.scheme = target.scheme;
  out.hostname = target.Hostname();
  out.port = target.Port();
  out.body = std::move(body.bytes);
  prepared.url = std::move(target);
  return prepared;
}

Error Owner::Register(const HTTPRequest& request, const std::shared_ptr<RequestState>& state) {
  std::lock_guard lock(state_.mu);
  if (state_.closed) return NewError("native HTTP owner is closed");
  if (request.generation < state_.generation) return NewError("native authentication generation superseded");
  if (requests_.contains(request.request_id)) return NewError("native request identity is already registered");
  if (requests_.size() >= kMaxRequests) return NewError("native HTTP owner reached its request capacity");
  state_.generation = request.generation;
  requests_.emplace(request.request_id, state);
  return {};
}

Error Owner::Request(const HTTPRequest& request) {
  Result<url::URL> target =
      internal::ValidateRequest(state_, request.url, request.request_id, request.generation, request.environment);
  if (!target) return target.error();
  Result<internal::EncodedBody> body = internal::EncodeBody(request.body);
  if (!body) return body.error();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Result<Prepared> prepared = Prepare(request, std::move(*target), std::move(*body));
  if (!prepared) {
    cancel(Error());
    return prepared.error();
  }
  auto state = std::make_shared<RequestState>(ctx, cancel);
  const std::string_view path = internal::PathUnderOrigin(state_, prepared->url);
  state->poller_may_run = !internal::AttachesCredential(path) && !internal::IsAuthenticationPath(path);
  state->job = std::make_unique<Job>(std::move(*prepared));
  if (Error refused = Register(request, state)) {
    cancel(Error());
    return refused;
  }
  try {
    auto work = [self = shared_from_this(), state] {
      if (state->Claim()) self->Work(*state);
    };
    if (state->poller_may_run) {
      Starter::Get().Add([state] { return state->claimed.load(std::memory_order_acquire); },
                         [work = std::move(work)] {
                           try {
                             Workers().Run(work);
                           } catch (const std::system_error&) {
                             // No thread for it: it runs here, late but whole.
                             work();
                           }
                         });
    } else {
      Workers().Run(std::move(work));
    }
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(state_.mu);
      requests_.erase(request.request_id);
    }
    cancel(Error());
    return NewError(std::string("start native HTTP worker: ") + e.what());
  }
  return {};
}

Error Owner::Begin(RequestState& state) {
  Job& job = *state.job;
  RequestState* raw = &state;
  job.room_wake = state.ctx.AfterDone([raw] {
    std::lock_guard lock(raw->mu);
    raw->room.notify_all();
  });
  Prepared& prepared = job.prepared;
  const std::string_view path = internal::PathUnderOrigin(state_, prepared.url);
  if (internal::AttachesCredential(path)) {
    const internal::CredentialRequest credential{prepared.url, prepared.generation, prepared.environment,
                                                 state.ctx};
    Result<std::string> stored = internal::AttachCredential(state_, credential);
    if (!stored) return stored.error();
    if (!stored->empty()) {
      // The stored value becomes a header line; it must not end the line.
      if (stored->find_first_of(std::string_view("\r\n\0;", 4)) != std::string::npos) {
        return NewError("stored refresh credential is not a valid cookie value");
      }
      prepared.outgoing.headers.emplace_back("Cookie", std::string(internal::kRefreshCookieName) + "=" + *stored);
    }
  }
  job.authentication = internal::IsAuthenticationPath(path);
  job.sink.emplace(state_, state, prepared, job.authentication);
  job.exchange.emplace(client_, state.ctx, prepared.outgoing, *job.sink);
  return {};
}

Error Owner::Conclude(RequestState& state) {
  Job& job = *state.job;
  const internal::ExchangeResult& result = job.exchange->result();
  if (result.error) {
    if (result.from_sink) return result.error;
    if (!result.responded) return Wrap("perform native Cloud request", result.error);
    return Wrap(job.authentication ? "read native authentication response" : "read native Cloud response",
                result.error);
  }
  if (!job.authentication) return {};
  const Prepared& prepared = job.prepared;
  const internal::CredentialRequest credential{prepared.url, prepared.generation, prepared.environment, state.ctx};
  if (Error err = internal::CaptureCredential(state_, credential, job.sink->set_cookies())) return err;
  return job.sink->DeliverHeld();
}

void Owner::Finish(RequestState& state, const Error& failure) {
  // The exchange's connection goes back to the client, and the wake-up is
  // stopped, before the request counts as finished.
  state.job.reset();
  StreamEvent terminal = TerminalEvent(failure);
  state.cancel(Error());
  {
    std::lock_guard lock(state.mu);
    state.terminal = std::move(terminal);
    state.done = true;
    state.poller_asleep = false;
    state.ready.store(true, std::memory_order_release);
  }
  // Every poller and WaitClosed wait for this, asleep or not.
  state.cv.notify_all();
}

void Owner::Work(RequestState& state) {
  Job& job = *state.job;
  if (!job.exchange) {
    if (Error failure = Begin(state)) return Finish(state, failure);
  }
  job.exchange->Drive(false);
  Finish(state, Conclude(state));
}

void Owner::WorkWhilePolling(const std::shared_ptr<RequestState>& state) {
  if (Error failure = Begin(*state)) return Finish(*state, failure);
  if (state->job->exchange->Drive(true)) return Finish(*state, Conclude(*state));
  // Other pollers may wait for what came.
  Publish(*state);
  try {
    Workers().Run([self = shared_from_this(), state] { self->Work(*state); });
  } catch (const std::system_error&) {
    // No thread for the rest: the request ends here, with what the queue
    // holds still polled first.
    state->cancel(Error());
    Work(*state);
  }
}

std::shared_ptr<RequestState> Owner::Find(std::string_view request_id) {
  std::lock_guard lock(state_.mu);
  auto it = requests_.find(request_id);
  return it == requests_.end() ? nullptr : it->second;
}

std::pair<std::optional<StreamEvent>, Error> Owner::Poll(std::string_view request_id) {
  std::shared_ptr<RequestState> state = Find(request_id);
  // The zero event goes out beside the failure, as every poll answer
  // carries an event.
  if (!state) return {StreamEvent{}, NewError("native request is not registered")};
  StreamEvent terminal;
  // A worker not yet under way runs here, where the poller would only wait
  // for it: no thread hand-off between the request's events and this poll.
  if (state->poller_may_run && !state->claimed.load(std::memory_order_relaxed) && state->Claim()) {
    WorkWhilePolling(state);
  }
  if (!state->streaming.load(std::memory_order_relaxed)) {
    SpinFor(kPollSpin, [&] { return state->ready.load(std::memory_order_acquire); });
  }
  {
    std::unique_lock lock(state->mu);
    while (state->events.empty() && !state->done) {
      state->poller_asleep = true;
      state->cv.wait(lock);
    }
    if (!state->events.empty()) {
      StreamEvent event = std::move(state->events.front());
      state->events.pop_front();
      state->ready.store(!state->events.empty() || state->done, std::memory_order_relaxed);
      const bool wake_worker = state->worker_asleep && state->events.size() <= kResumeAtEvents;
      if (wake_worker) state->worker_asleep = false;
      lock.unlock();
      // Outside the lock, which the woken worker takes at once.
      if (wake_worker) state->room.notify_one();
      return {std::move(event), Error()};
    }
    terminal = state->terminal;
  }
  {
    std::lock_guard lock(state_.mu);
    auto it = requests_.find(request_id);
    if (it != requests_.end() && it->second == state) requests_.erase(it);
  }
  return {std::move(terminal), Error()};
}

void Owner::Cancel(std::string_view request_id) {
  if (std::shared_ptr<RequestState> state = Find(request_id)) state->cancel(Error());
}

void Owner::Close() {
  {
    std::lock_guard lock(state_.mu);
    state_.closed = true;
    for (auto& [id, state] : requests_) state->cancel(Error());
  }
  client_.CloseIdleConnections();
}

size_t Owner::PendingRequests() {
  std::lock_guard lock(state_.mu);
  size_t running = 0;
  for (auto& [id, state] : requests_) {
    std::lock_guard request_lock(state->mu);
    if (!state->done) ++running;
  }
  return running;
}

Error Owner::WaitClosed(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::shared_ptr<RequestState>> snapshot;
  {
    std::lock_guard lock(state_.mu);
    if (!state_.closed) return NewError("native HTTP owner has not been closed");
    for (auto& [id, state] : requests_) snapshot.push_back(state);
  }
  for (const std::shared_ptr<RequestState>& state : snapshot) {
    std::unique_lock lock(state->mu);
    if (!state->cv.wait_until(lock, deadline, [&] { return state->done; })) {
      lock.unlock();
      return WithCause(
          "wait for " + std::to_string(PendingRequests()) + " native HTTP workers: " + ErrTimeout().text(),
          ErrTimeout());
    }
  }
  return {};
}

}  // namespace

void RecycleEvent(StreamEvent&& event) {
  if (!event.data.empty()) internal::ReturnChunkBuffer(std::move(event.data));
}

void RecycleChunk(std::string&& bytes) { internal::ReturnChunkBuffer(std::move(bytes)); }

Result<std::shared_ptr<HTTPOwner>> HTTPOwner::NewHTTPOwner(std::shared_ptr<credential::Credentials> credentials,
                                                           const config::Config& config) {
  if (Error err = config.Validate()) return Fail(err);
  const bool prod_realm = config.IsProdRealm();
  Result<url::URL> origin = internal::OwnerOrigin(config.cloud.base_url);
  if (!origin) return Fail(origin.error());
  return std::make_shared<Owner>(std::move(*origin), prod_realm, std::move(credentials),
                                 internal::ProxyEnvironment::FromProcess());
}

}  // namespace brindlex::http
