// The HTTP owner end to end: real requests to a loopback HTTPS server whose
// certificate comes from a test CA made for this run.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/base/encoding.h"
#include "core/base/json.h"
#include "core/http/http_owner.h"
#include "core/http/internal/transport.h"
#include "tests/http/loopback_https_server.h"
#include "core/http/internal/test_config.h"

namespace brindlex::http {
namespace {

using http_test::LoopbackHttpsServer;
using Pairs = std::vector<std::pair<std::string, std::string>>;

config::Config MakeConfig(std::string base_url) { return internal::MakeTestConfig(std::move(base_url)); }

using http_test::Escape;

// Builds the body these tests expect from the server: byte i is PatternByte(i), so each position
// has a fixed value. Comparing a received body with it shows not only a wrong length but also
// pieces that were lost, repeated or put in the wrong order.
std::string Pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = http_test::PatternByte(i);
  return out;
}

// Gives each test its own server and its own owner. Setup goes server, trust anchor, owner,
// because the anchor is the CA file of that server and the owner's configuration needs its origin.
// Teardown goes the other way: it ends the owner's work first, then resets the anchor, and the
// server goes last, with the fixture itself.
class HttpOwnerIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    server_ = LoopbackHttpsServer::Start(&error);
    // A fatal failure here makes gtest skip the test body but still run TearDown, which is why
    // TearDown checks owner_ before using it and never touches server_.
    ASSERT_NE(server_, nullptr) << error;
    internal::SetTestTrustAnchorFile(server_->ca_file());
    owner_ = MakeOwner();
    ASSERT_NE(owner_, nullptr);
  }

  void TearDown() override {
    if (owner_) {
      // Close starts the shutdown and WaitClosed waits for it to finish, here for up to 30
      // seconds. Requests still running at the end of a test are thus over before the server they
      // talk to is destroyed.
      owner_->Close();
      EXPECT_TRUE(owner_->WaitClosed(std::chrono::steady_clock::now() + std::chrono::seconds(30)).ok());
    }
    // The anchor is set through a free function and not held by the fixture, so it would carry
    // over to later tests in this process and name the CA of a server that no longer exists.
    internal::SetTestTrustAnchorFile("");
  }

  // Also called by tests that need an owner besides owner_, made under other settings or closed
  // halfway. A failure is recorded here and yields null. The error text is read only in that case,
  // since gtest evaluates a streamed message only when the check fails.
  std::shared_ptr<HTTPOwner> MakeOwner() {
    Result<std::shared_ptr<HTTPOwner>> made = HTTPOwner::NewHTTPOwner(nullptr, MakeConfig(server_->origin()));
    EXPECT_TRUE(made.has_value()) << made.error().text();
    return made.value_or(nullptr);
  }

  // The id is what Poll and Cancel later take to find the request. The method is left unset, which
  // the echo test shows to be sent as GET. The path and query are appended as they are, so values
  // with reserved characters must be escaped by the caller.
  HTTPRequest Get(std::string id, std::string path_and_query) {
    HTTPRequest r;
    r.request_id = std::move(id);
    r.generation = 1;
    r.url = server_->origin() + path_and_query;
    r.body.kind = "none";
    r.environment = server_->origin() + "/api/v1";
    return r;
  }

  // Every event of the request up to and including the terminal one.
  std::vector<StreamEvent> PollAll(HTTPOwner& owner, std::string_view id) {
    std::vector<StreamEvent> events;
    for (;;) {
      auto [event, err] = owner.Poll(id);
      // A non-fatal check, because gtest's fatal ones return without a value and so do not compile
      // in a function that returns one. The next line ends the loop instead, and the caller gets
      // the events taken so far.
      EXPECT_TRUE(err.ok()) << err.text();
      if (err || !event) return events;
      events.push_back(*event);
      // Polling on after the terminal event would give an error, since taking that event removes
      // the request from the owner.
      if (event->kind == "terminal") return events;
    }
  }
  std::vector<StreamEvent> PollAll(std::string_view id) { return PollAll(*owner_, id); }

  // Joins the chunks in the order they were polled, passing over the headers and terminal events.
  // It also checks on the way that no chunk is larger than 32 KiB, so each test that calls it
  // checks that limit too.
  static std::string Body(const std::vector<StreamEvent>& events) {
    std::string body;
    for (const StreamEvent& e : events) {
      if (e.kind != "chunk") continue;
      EXPECT_LE(e.data.size(), 32768u);
      body += e.data;
    }
    return body;
  }

  // Declared before owner_ so that it is destroyed after it: members go in reverse order.
  std::unique_ptr<LoopbackHttpsServer> server_;
  std::shared_ptr<HTTPOwner> owner_;
};

TEST_F(HttpOwnerIntegrationTest, StreamsHeadersThenChunksThenCompleted) {
  constexpr size_t kSize = 300000;
  ASSERT_TRUE(owner_->Request(Get("s", "/api/v1/bytes?size=300000&chunk=70000&delay_ms=2")).ok());
  const std::vector<StreamEvent> events = PollAll("s");
  // A lower bound for headers, one chunk and terminal, which keeps front() and the loop below
  // meaningful. In fact 300000 bytes in chunks of at most 32768 need ten or more: nine hold
  // 294912.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().kind, "headers");
  EXPECT_EQ(events.front().status, 200);
  EXPECT_NE(std::find(events.front().headers.begin(), events.front().headers.end(),
                      std::pair<std::string, std::string>("Content-Length", std::to_string(kSize))),
            events.front().headers.end());
  for (size_t i = 1; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].kind, "chunk") << i;
  EXPECT_EQ(Body(events), Pattern(kSize));
  EXPECT_EQ(events.back().kind, "terminal");
  EXPECT_EQ(events.back().outcome, "completed");
  EXPECT_EQ(events.back().error_code, "");
  // The terminal event was the last trace of the request, so the id is now unknown to the owner.
  EXPECT_EQ(owner_->Poll("s").second.text(), "native request is not registered");
}

TEST_F(HttpOwnerIntegrationTest, LocationIsCheckedOnlyOnRedirects) {
  struct Case {
    std::string name;
    int status;
    std::string location;
    std::string outcome;
    std::string summary_part;  // for a failure
  };
  // Built at run time because the origin includes the port, which is known only once the server
  // has started.
  const std::string inside = server_->origin() + "/api/v1/echo?x=1";
  const Case cases[] = {
      {"302 to a relative path inside the origin", 302, "/api/v1/echo", "completed", ""},
      {"302 to an absolute URL inside the origin", 302, inside, "completed", ""},
      {"302 to another host", 302, "https://elsewhere.example/api/v1/x", "failed", "native redirect rejected"},
      {"307 off the API path", 307, "/api/v2/x", "failed", "native redirect rejected"},
      {"302 to an unreadable Location", 302, "https://[::1", "failed", "read native redirect"},
      {"302 to a network-path Location with a second colon", 302, "//127.0.0.1:1:2/api/v1/x", "failed",
       "read native redirect"},
      {"200 with a Location elsewhere is an ordinary field", 200, "https://elsewhere.example/", "completed", ""},
      {"201 with a Location elsewhere is an ordinary field", 201, "https://elsewhere.example/x", "completed", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case has its own id, r0 to r7, so a case that goes wrong cannot make the next one fail
    // as a duplicate.
    const std::string id = "r" + std::to_string(n++);
    // The Location travels as one query value of the request, so its own reserved characters, such
    // as the ? and = of the inside URL, have to be escaped.
    ASSERT_TRUE(owner_->Request(Get(id, "/api/v1/status?code=" + std::to_string(c.status) +
                                            "&location=" + Escape(c.location)))
                    .ok());
    const std::vector<StreamEvent> events = PollAll(id);
    ASSERT_FALSE(events.empty()) << c.name;
    const StreamEvent& terminal = events.back();
    EXPECT_EQ(terminal.outcome, c.outcome) << c.name << ": " << terminal.error_summary;
    if (c.outcome == "failed") {
      // A rejected redirect shows the poller nothing of the response: the terminal event is the
      // only one, with no headers event before it.
      EXPECT_EQ(events.size(), 1u) << c.name;
      EXPECT_EQ(terminal.error_code, "native_http_failed") << c.name;
      EXPECT_NE(terminal.error_summary.find(c.summary_part), std::string::npos) << c.name << ": "
                                                                               << terminal.error_summary;
      continue;
    }
    // Headers, one chunk and terminal. An accepted redirect is handed over and not followed: the
    // status is still 302 and the body is that of the redirect response itself.
    ASSERT_EQ(events.size(), 3u) << c.name;
    EXPECT_EQ(events[0].status, c.status) << c.name;
    // The Location arrives exactly as the server sent it, so a relative one stays relative.
    EXPECT_NE(std::find(events[0].headers.begin(), events[0].headers.end(),
                        std::pair<std::string, std::string>("Location", c.location)),
              events[0].headers.end())
        << c.name;
    EXPECT_EQ(Body(events), "body") << c.name;
  }
}

TEST_F(HttpOwnerIntegrationTest, SetCookieNeverReachesThePage) {
  ASSERT_TRUE(owner_->Request(Get("c", "/api/v1/cookie")).ok());
  const std::vector<StreamEvent> events = PollAll("c");
  ASSERT_EQ(events.size(), 3u);
  Pairs multi;
  for (const auto& [name, value] : events[0].headers) {
    EXPECT_NE(name, "Set-Cookie");
    // Checked on each header whatever its name, so the cookie cannot slip through under another
    // one.
    EXPECT_EQ(value.find("a=1"), std::string::npos) << name;
    if (name == "X-Multi") multi.emplace_back(name, value);
  }
  // A repeated field stays as separate entries in the order sent. Joining them into "one, two"
  // would fail here.
  EXPECT_EQ(multi, (Pairs{{"X-Multi", "one"}, {"X-Multi", "two"}}));
  EXPECT_EQ(events.back().outcome, "completed");
}

TEST_F(HttpOwnerIntegrationTest, UnpolledBodyHoldsItsWorkerUntilCancelled) {
  // Far more than sixteen chunks can hold: the worker can only finish if
  // someone polls.
  ASSERT_TRUE(owner_->Request(Get("big", "/api/v1/bytes?size=67108864")).ok());
  auto [first, err] = owner_->Poll("big");
  ASSERT_TRUE(err.ok() && first.has_value());
  EXPECT_EQ(first->kind, "headers");
  // The headers event has been taken, yet the request still counts as pending: 64 MiB cannot fit
  // into a queue of 16 chunks of at most 32 KiB, which is 512 KiB.
  EXPECT_EQ(owner_->PendingRequests(), 1u);
  owner_->Cancel("big");
  const std::vector<StreamEvent> events = PollAll("big");
  ASSERT_FALSE(events.empty());
  // What was queued before the cancel comes first, never more than the
  // queue holds.
  EXPECT_LE(events.size() - 1, 16u);
  for (size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].kind, "chunk");
  // The length at which the cancel cut the body is not known in advance, so the expected pattern
  // is made as long as what arrived. This proves that the chunks form an unbroken start of the
  // body, with no gap before the cancellation.
  EXPECT_EQ(Body(events), Pattern(Body(events).size()));
  EXPECT_EQ(events.back().outcome, "cancelled");
  EXPECT_EQ(events.back().error_code, "native_request_cancelled");
  EXPECT_NE(events.back().error_summary, "");
  EXPECT_EQ(owner_->PendingRequests(), 0u);
}

TEST_F(HttpOwnerIntegrationTest, BodyOfManyQueuesArrivesWholeWhateverThePollingPace) {
  // 4 MiB is eight times what the queue holds: the worker fills it, sleeps
  // for room and resumes many times over. The poller takes the events at
  // once, after a pause in which the queue fills, and in runs with pauses
  // between them that end with the queue at various levels.
  constexpr size_t kSize = 4 << 20;
  struct Case {
    std::string name;
    // A run of 7 pauses before events 0, 7, 14 and so on, while a run of 1 pauses before each
    // event.
    int run;  // events taken between pauses; 0: no pauses
  };
  const Case cases[] = {{"at once", 0}, {"in runs of 1", 1}, {"in runs of 7", 7}, {"in runs of 9", 9}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "m" + std::to_string(n++);
    ASSERT_TRUE(owner_->Request(Get(id, "/api/v1/bytes?size=" + std::to_string(kSize))).ok()) << c.name;
    std::vector<StreamEvent> events;
    for (int taken = 0;; ++taken) {
      // The test for a run above 0 has to come first, as it keeps the remainder from dividing by
      // zero in the case without pauses.
      if (c.run > 0 && taken % c.run == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      auto [event, err] = owner_->Poll(id);
      ASSERT_TRUE(err.ok() && event.has_value()) << c.name << ": " << err.text();
      events.push_back(std::move(*event));
      if (events.back().kind == "terminal") break;
    }
    ASSERT_GE(events.size(), 3u) << c.name;
    EXPECT_EQ(events.front().kind, "headers") << c.name;
    // Fatal, unlike most checks here, so that one misplaced event does not repeat the failure for
    // each of the many chunks after it.
    for (size_t i = 1; i + 1 < events.size(); ++i) ASSERT_EQ(events[i].kind, "chunk") << c.name << " " << i;
    EXPECT_EQ(Body(events), Pattern(kSize)) << c.name;
    EXPECT_EQ(events.back().outcome, "completed") << c.name;
  }
}

TEST_F(HttpOwnerIntegrationTest, CancelEndsAWorkerWaitingOnTheNetwork) {
  ASSERT_TRUE(owner_->Request(Get("hold", "/api/v1/hold?first=10")).ok());
  // These two polls take the headers and the first bytes, after which the server sends no more.
  // The cancel below therefore meets a transfer that waits for data, not one that waits for room
  // in the queue.
  EXPECT_EQ(owner_->Poll("hold").first->kind, "headers");
  auto [chunk, err] = owner_->Poll("hold");
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(chunk->kind, "chunk");
  owner_->Cancel("hold");
  const std::vector<StreamEvent> events = PollAll("hold");
  // Nothing was left in the queue, so the cancellation comes alone.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].outcome, "cancelled");
  // The summary names the stage that was cut off: reading the body, as the headers had already
  // come. A cancel before any response reports "perform native Cloud request" instead, as the
  // stall test below checks.
  EXPECT_NE(events[0].error_summary.find("read native Cloud response"), std::string::npos)
      << events[0].error_summary;
}

TEST_F(HttpOwnerIntegrationTest, CloseCancelsRunningRequestsThatStayPollable) {
  ASSERT_TRUE(owner_->Request(Get("h1", "/api/v1/hold")).ok());
  ASSERT_TRUE(owner_->Request(Get("h2", "/api/v1/hold")).ok());
  // Makes sure h1 has received its response before the close. h2 is not polled at all, so it may
  // be at an earlier stage.
  EXPECT_EQ(owner_->Poll("h1").first->kind, "headers");
  owner_->Close();
  EXPECT_TRUE(owner_->WaitClosed(std::chrono::steady_clock::now() + std::chrono::seconds(30)).ok());
  EXPECT_EQ(owner_->PendingRequests(), 0u);
  for (const char* id : {"h1", "h2"}) {
    // Events queued before the close may still come first, the headers for instance, so only the
    // last one is checked.
    const std::vector<StreamEvent> events = PollAll(id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().outcome, "cancelled") << id;
  }
}

// The poll that comes right after the request sends it itself and waits
// inside the transfer for a response that never starts: a cancel, or the
// owner's close and the wait of a shutdown, must still end that poll with the
// cancellation.
TEST_F(HttpOwnerIntegrationTest, CancelOrCloseEndsAPollWaitingForTheResponse) {
  // Each way of ending the poll gets an owner of its own, since the second one closes it. The word
  // also serves as request id and as the name the server is given for its marker file.
  for (const std::string how : {"cancel", "close"}) {
    std::shared_ptr<HTTPOwner> owner = MakeOwner();
    ASSERT_NE(owner, nullptr);
    ASSERT_TRUE(owner->Request(Get(how, "/api/v1/stall?name=" + how)).ok()) << how;
    // Poll blocks, so it runs on a second thread. The lambda borrows the owner and the id by
    // reference, which holds because the future is declared later in the same scope and its
    // destructor waits for the thread.
    std::future<std::pair<std::optional<StreamEvent>, Error>> poll =
        std::async(std::launch::async, [&owner, &how] { return owner->Poll(how); });
    const std::string arrived = server_->dir() + "/arrived-" + how;
    // The marker file shows that the request has reached the server. The loop gives it up to 3000
    // waits of 10 ms, about 30 seconds.
    for (int i = 0; i < 3000 && !std::filesystem::exists(arrived); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(std::filesystem::exists(arrived)) << how;
    // The poll must still be waiting at this point. Had it already returned, the cancel or close
    // below would prove nothing about ending a blocked one.
    EXPECT_EQ(poll.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << how;
    if (how == "cancel") {
      owner->Cancel(how);
    } else {
      owner->Close();
      EXPECT_TRUE(owner->WaitClosed(std::chrono::steady_clock::now() + std::chrono::seconds(10)).ok()) << how;
    }
    if (poll.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << how << ": the poll did not end";
      // Leaving this round destroys the future, which waits for its thread, so the owner is closed
      // first to give the poll one more reason to return.
      owner->Close();
      continue;
    }
    auto [event, err] = poll.get();
    ASSERT_TRUE(err.ok() && event.has_value()) << how << ": " << err.text();
    EXPECT_EQ(event->kind, "terminal") << how;
    EXPECT_EQ(event->outcome, "cancelled") << how;
    EXPECT_EQ(event->error_code, "native_request_cancelled") << how;
    EXPECT_NE(event->error_summary.find("perform native Cloud request"), std::string::npos)
        << how << ": " << event->error_summary;
    EXPECT_EQ(owner->PendingRequests(), 0u) << how;
    // The interrupted poll itself received the terminal event, and that removed the request.
    EXPECT_EQ(owner->Poll(how).second.text(), "native request is not registered") << how;
    owner->Close();
    EXPECT_TRUE(owner->WaitClosed(std::chrono::steady_clock::now() + std::chrono::seconds(10)).ok()) << how;
  }
}

// Two pollers of one request from its start: one of them sends it and reads
// while the other waits. Each gets the events it took in the queue's order,
// together all of them once, and each ends with the terminal event or, once
// the other has taken it, with the request gone.
TEST_F(HttpOwnerIntegrationTest, ConcurrentPollsShareTheEventsOfOneRequest) {
  constexpr size_t kSize = 1 << 20;
  ASSERT_TRUE(owner_->Request(Get("two", "/api/v1/bytes?size=1048576&chunk=16384&delay_ms=1")).ok());
  struct Taken {
    std::vector<StreamEvent> events;
    std::string ended;  // the error that ended the polls, if any
  };
  // The body of both threads. An error is kept as text and ends the loop before the event is
  // looked at. The cap of 100000 rounds keeps a poll that never reaches an end from looping for
  // good.
  auto poll_all = [this] {
    Taken taken;
    for (int i = 0; i < 100000; ++i) {
      auto [event, err] = owner_->Poll("two");
      if (err) {
        taken.ended = err.text();
        break;
      }
      taken.events.push_back(std::move(*event));
      if (taken.events.back().kind == "terminal") break;
    }
    return taken;
  };
  std::future<Taken> first = std::async(std::launch::async, poll_all);
  std::future<Taken> second = std::async(std::launch::async, poll_all);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // A future gives up its result only once, so both are moved into an array that the checks can
  // walk.
  const Taken both[] = {first.get(), second.get()};
  size_t headers = 0, completed = 0, bytes = 0;
  for (const Taken& t : both) {
    for (size_t i = 0; i < t.events.size(); ++i) {
      const StreamEvent& e = t.events[i];
      if (e.kind == "headers") {
        ++headers;
        // The headers lead the queue, so whichever poller takes them must have taken nothing
        // before.
        EXPECT_EQ(i, 0u);
        EXPECT_EQ(e.status, 200);
      } else if (e.kind == "chunk") {
        ASSERT_FALSE(e.data.empty());
        EXPECT_LE(e.data.size(), 32768u);
        // Each chunk is one run of the pattern.
        for (size_t k = 1; k < e.data.size(); ++k) {
          // How the chunks of the two pollers interleave is not recorded, so the whole body cannot
          // be rebuilt. Each chunk is checked for inner continuity instead, and the byte total
          // below catches a lost or doubled one. Values rise by one and wrap to 0 at the period.
          // The casts matter where char is signed, as bytes above 127 would compare as negative.
          ASSERT_EQ(static_cast<unsigned char>(e.data[k]),
                    (static_cast<unsigned char>(e.data[k - 1]) + 1) % http_test::kPatternPeriod);
        }
        bytes += e.data.size();
      } else {
        EXPECT_EQ(i + 1, t.events.size());
        EXPECT_EQ(e.outcome, "completed") << e.error_summary;
        ++completed;
      }
    }
    // A poller that did not see the terminal event must have stopped for one reason only: the
    // other one took it and the request was gone.
    if (t.events.empty() || t.events.back().kind != "terminal") {
      EXPECT_EQ(t.ended, "native request is not registered");
    }
  }
  EXPECT_EQ(headers, 1u);
  EXPECT_EQ(bytes, kSize);
  // At least one poller must see the completion. The count is not pinned to one, so both may
  // report it.
  EXPECT_GE(completed, 1u);
  EXPECT_EQ(owner_->PendingRequests(), 0u);
  EXPECT_EQ(owner_->Poll("two").second.text(), "native request is not registered");
}

TEST_F(HttpOwnerIntegrationTest, SixtyFifthRequestIsRefused) {
  // Finished requests whose terminal events nobody polled keep their places.
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(owner_->Request(Get("q" + std::to_string(i), "/api/v1/bytes?size=0")).ok()) << i;
  }
  EXPECT_EQ(owner_->Request(Get("q64", "/api/v1/bytes?size=0")).text(),
            "native HTTP owner reached its request capacity");
  while (owner_->PendingRequests() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // All 64 transfers are over, but their places are still taken, so this request is both a
  // duplicate and one too many. The answer shows that the duplicate id is reported before the lack
  // of room.
  EXPECT_EQ(owner_->Request(Get("q0", "/api/v1/bytes?size=0")).text(),
            "native request identity is already registered");
  const std::vector<StreamEvent> events = PollAll("q0");
  // Headers and terminal only: an empty body produces no chunk event.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].outcome, "completed");
  // Polling q0 to its terminal event freed one place, and the id refused above can now be used, as
  // the refusal left nothing registered under it.
  EXPECT_TRUE(owner_->Request(Get("q64", "/api/v1/bytes?size=0")).ok());
  for (int i = 1; i <= 64; ++i) PollAll("q" + std::to_string(i));
}

TEST_F(HttpOwnerIntegrationTest, SendsWhatTheCallerAskedFor) {
  struct Case {
    std::string name;
    std::string method;
    HTTPBody body;
    Pairs headers;
    std::string want_body;
    Pairs want_headers;  // checked among the received ones
    // Names that must not appear among the received headers, compared with exact case.
    std::vector<std::string> absent;
  };
  HTTPBody text;
  text.kind = "text";
  // Six bytes in UTF-8, as é takes two. This is why the case below expects a Content-Length of 6
  // and not 5.
  text.text = "héllo";
  text.content_type = "text/plain; charset=utf-8";
  HTTPBody bytes;
  bytes.kind = "bytes";
  // Base64 for the bytes 0, 1 and 255, which are neither text nor free of zero bytes.
  bytes.data_base64 = "AAH/";
  HTTPBody none;
  none.kind = "none";
  HTTPBody form;
  form.kind = "form";
  FormPart field;
  field.name = "a";
  field.value = "1";
  FormPart file;
  file.name = "f";
  file.filename = "x.bin";
  file.content_type = "application/octet-stream";
  file.data_base64 = "AAE=";
  form.parts = {field, file};
  // The first case has the caller set fields that belong to the body: its type and its length of
  // 999 must give way to the real ones, while both x-trace values survive under the spelling
  // X-Trace. The expected bytes are built with an explicit length, because a plain literal would
  // end at its leading zero byte.
  const Case cases[] = {
      {"text body replaces the caller's Content-Type",
       "POST",
       text,
       {{"content-type", "application/x-evil"}, {"x-trace", "a"}, {"X-Trace", "b"}, {"Content-Length", "999"}},
       "héllo",
       {{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Length", "6"}, {"X-Trace", "a"}, {"X-Trace", "b"}},
       {"Cookie", "Expect", "Transfer-Encoding"}},
      {"bytes without a type", "PUT", bytes, {}, std::string("\0\1\xff", 3), {{"Content-Length", "3"}},
       {"Content-Type"}},
      {"empty POST says so", "POST", none, {}, "", {{"Content-Length", "0"}}, {"Content-Type"}},
      {"GET without a body sends only what was asked", "", none, {{"Accept", "application/json"}}, "",
       {{"Accept", "application/json"}}, {"Content-Length", "Content-Type"}},
      {"DELETE without a body", "DELETE", none, {}, "", {}, {"Content-Length", "Accept"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    HTTPRequest r = Get("e" + std::to_string(n++), "/api/v1/echo?q=1");
    r.method = c.method;
    r.body = c.body;
    r.headers = c.headers;
    ASSERT_TRUE(owner_->Request(r).ok()) << c.name;
    const std::vector<StreamEvent> events = PollAll(r.request_id);
    ASSERT_EQ(events.back().outcome, "completed") << c.name << ": " << events.back().error_summary;
    Result<json::Document> seen = json::Document::Parse(Body(events));
    ASSERT_TRUE(seen.has_value()) << c.name;
    const json::Value& root = seen->root();
    EXPECT_EQ(root.Find("method")->string_value(), c.method.empty() ? "GET" : c.method) << c.name;
    EXPECT_EQ(root.Find("target")->string_value(), "/api/v1/echo?q=1") << c.name;
    // The fallback "?" equals no expected body, so an answer that is not valid base64 fails the
    // comparison instead of passing as empty.
    EXPECT_EQ(encoding::Base64DecodeStrict(root.Find("body_base64")->string_value()).value_or("?"), c.want_body)
        << c.name;
    Pairs received;
    // The server reports headers as an array of name and value pairs, which keeps repeated names
    // such as X-Trace apart.
    for (const json::Value& pair : root.Find("headers")->items()) {
      received.emplace_back(pair.items()[0].string_value(), pair.items()[1].string_value());
    }
    for (const auto& want : c.want_headers) {
      EXPECT_NE(std::find(received.begin(), received.end(), want), received.end())
          << c.name << ": " << want.first << ": " << want.second;
    }
    for (const std::string& name : c.absent) {
      for (const auto& got : received) EXPECT_NE(got.first, name) << c.name;
    }
    // Counts the fields, since finding the right Content-Type would not show that the caller's was
    // sent beside it. An empty body or the untyped one must have none. The untyped case is
    // recognised by the words "without a type" in its name, so renaming it changes what is
    // expected here.
    EXPECT_EQ(std::count_if(received.begin(), received.end(), [](const auto& p) { return p.first == "Content-Type"; }),
              c.want_body.empty() || c.name.find("without a type") != std::string::npos ? 0 : 1)
        << c.name;
  }

  // A form arrives as a multipart body a server can split at its boundary.
  HTTPRequest r = Get("form", "/api/v1/echo");
  r.method = "POST";
  r.body = form;
  ASSERT_TRUE(owner_->Request(r).ok());
  const std::vector<StreamEvent> events = PollAll("form");
  Result<json::Document> seen = json::Document::Parse(Body(events));
  ASSERT_TRUE(seen.has_value());
  std::string boundary;
  for (const json::Value& pair : seen->root().Find("headers")->items()) {
    const std::string& value = pair.items()[1].string_value();
    // Skips the nine characters of "boundary=" and takes the rest of the value, so the boundary
    // has to be the last parameter and unquoted.
    if (pair.items()[0].string_value() == "Content-Type") boundary = value.substr(value.find("boundary=") + 9);
  }
  // Also fails when no Content-Type was found, as the boundary is then still empty.
  ASSERT_EQ(boundary.size(), 60u);
  const std::string sent = encoding::Base64DecodeStrict(seen->root().Find("body_base64")->string_value()).value();
  // Compared byte for byte: the plain field carries no type, the file part carries its filename
  // and type, and the last boundary ends in two extra dashes. The file's two bytes again need an
  // explicit length because the first is zero.
  EXPECT_EQ(sent, "--" + boundary + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" + boundary +
                      "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.bin\"\r\n"
                      "Content-Type: application/octet-stream\r\n\r\n" +
                      std::string("\0\1", 2) + "\r\n--" + boundary + "--\r\n");
}

TEST_F(HttpOwnerIntegrationTest, UntrustedCertificateFailsTheRequest) {
  // Without the test CA the server's certificate chains to nothing the
  // system trusts.
  internal::SetTestTrustAnchorFile("");
  // A new owner, made after the anchor was cleared, because the fixture's own was created while
  // the test CA was set.
  std::shared_ptr<HTTPOwner> owner = MakeOwner();
  ASSERT_TRUE(owner->Request(Get("t", "/api/v1/bytes?size=10")).ok());
  const std::vector<StreamEvent> events = PollAll(*owner, "t");
  // The TLS handshake fails before any HTTP response exists, so there is no headers event, only
  // the failure.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].outcome, "failed");
  EXPECT_NE(events[0].error_summary.find("perform native Cloud request"), std::string::npos)
      << events[0].error_summary;
  owner->Close();
}

TEST_F(HttpOwnerIntegrationTest, LoopbackIsNeverProxied) {
  // A proxy that does not exist, set while the request runs too: using it,
  // by our choice or by libcurl's own reading of the environment, would fail
  // the request.
  setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  // Both spellings are set because programs differ in which one they read, libcurl included.
  setenv("https_proxy", "http://127.0.0.1:1", 1);
  // Made after the variables are set, so the proxy is in the environment both when the owner is
  // created and when it sends.
  std::shared_ptr<HTTPOwner> owner = MakeOwner();
  ASSERT_TRUE(owner->Request(Get("p", "/api/v1/bytes?size=10")).ok());
  const std::vector<StreamEvent> events = PollAll(*owner, "p");
  // The environment belongs to the whole process, so the proxy is removed before later tests run,
  // but only after PollAll has seen the request to its end.
  unsetenv("HTTPS_PROXY");
  unsetenv("https_proxy");
  EXPECT_EQ(events.back().outcome, "completed") << events.back().error_summary;
  owner->Close();
}

}  // namespace
}  // namespace brindlex::http
