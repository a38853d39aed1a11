// A peer's event queue, poller rule, diagnostics and private-value wrapping,
// on peers without a connection (what they do not need). The exchange with a
// remote peer is tested through the bridge in tests/peer.
#include "core/peer/native_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/logowner/test_doubles.h"
#include "core/redaction/core_summary.h"

namespace brindlex::peer {
namespace {

using namespace std::chrono_literals;

// With a null log owner, a diagnostic that finds the queue full has only standard error left,
// which the overflow tests below rely on.
std::shared_ptr<NativePeer> NewPeer() { return std::make_shared<NativePeer>("7", nullptr, "", PeerObservationContext{}); }

// Comparing the serialized form also checks the order of the keys and that an empty error_summary
// is left out.
std::string EventJson(const PeerEvent& event) {
  json::Writer w;
  WriteJson(w, event);
  return w.Take();
}

// Descriptor 2 replaced by the write end of a pipe while it lives.
class StandardErrorCapture {
 public:
  // The old descriptor is duplicated before dup2 replaces it, since the destructor needs it to put
  // standard error back. The pipe's own write descriptor is closed once descriptor 2 refers to it,
  // which leaves descriptor 2 as the write end.
  StandardErrorCapture() {
    saved_ = ::dup(STDERR_FILENO);
    int fds[2];
    // Without O_NONBLOCK, Take would block on an empty pipe, because descriptor 2 still holds the
    // write end open.
    EXPECT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    read_ = fds[0];
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
  }
  ~StandardErrorCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    // After CloseReader read_ is -1, so the descriptor is not closed a second time.
    if (read_ >= 0) ::close(read_);
  }
  std::string Take() {
    std::string out;
    char buf[4096];
    // The loop gathers output in pieces of up to 4096 bytes and ends when read returns -1 on the
    // drained pipe.
    for (ssize_t n; (n = ::read(read_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // Later writes to standard error fail (EPIPE).
  void CloseReader() {
    ::close(read_);
    read_ = -1;
  }

 private:
  int saved_ = -1;
  int read_ = -1;
};

// One poll waits on a second thread while the test thread tries another, reports an event and then
// closes the peer.
TEST(NativePeerTest, OneReaderAndClosedForEveryLaterPoll) {
  auto peer = NewPeer();
  auto first = std::async(std::launch::async, [&] { return peer->Poll(); });
  // Waits up to about two seconds (2000 sleeps of 1 ms) until the other thread is the reader.
  // Without this the test thread's own Poll could come first and block, as nothing is queued yet.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 2000 && !peer->RuntimeObservation().poll_pending; ++i) std::this_thread::sleep_for(1ms);
    return peer->RuntimeObservation().poll_pending;
  }());

  // The refused poll returns at once with an empty event instead of waiting its turn.
  auto [refused, err] = peer->Poll();
  EXPECT_EQ(err.text(), "native peer already has a reader");
  EXPECT_EQ(refused.kind, "");

  // The waiting poll is undisturbed and takes the next event.
  peer->reportScopedDiagnostic("sctp", "warn", NewError("association aborted"));
  auto [event, first_err] = first.get();
  EXPECT_FALSE(first_err);
  EXPECT_EQ(EventJson(event),
            R"({"kind":"diagnostic","error_summary":"Desktop native operation: association aborted"})");

  // Closed without a failure: "closed" without a summary, at once, and again.
  auto waiting = std::async(std::launch::async, [&] { return peer->Poll(); });
  // The sleep only makes it likely that the poll is already waiting when Close runs. The expected
  // answer is the same in either order, because a poll on a closed peer also answers "closed".
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(peer->Close());
  EXPECT_EQ(EventJson(waiting.get().first), R"({"kind":"closed"})");
  EXPECT_EQ(EventJson(peer->Poll().first), R"({"kind":"closed"})");
  EXPECT_FALSE(peer->Close());

  const PeerObservation o = peer->Observation();
  // The four are the first waiting poll, the refused one, the one Close woke and the one after it.
  // The refused poll thus counts as received and as returned.
  EXPECT_EQ(o.polls_received, 4u);
  EXPECT_EQ(o.polls_returned, 4u);
}

// The diagnostic is queued before the failure, yet the first Poll already answers "closed": the
// end of the peer overtakes what is in the queue.
TEST(NativePeerTest, EndedPeerAnswersClosedWithUnpolledEventsLeft) {
  auto peer = NewPeer();
  peer->reportScopedDiagnostic("sctp", "error", NewError("first"));
  peer->fail(NewError("native data channel closed"));
  EXPECT_EQ(EventJson(peer->Poll().first),
            R"({"kind":"closed","error_summary":"Desktop native operation: native data channel closed"})");
  // Answering "closed" does not drain the queue, so the diagnostic reported first is still
  // counted.
  EXPECT_EQ(peer->Observation().queued_events, 1);
  // The first failure wins.
  peer->fail(NewError("later"));
  EXPECT_EQ(peer->Poll().first.error_summary, "Desktop native operation: native data channel closed");
}

TEST(NativePeerTest, DiagnosticsBeyondTheQueueAreCountedAndWrittenOnce) {
  auto peer = NewPeer();
  StandardErrorCapture capture;
  // Benign: logged only, never queued.
  peer->reportScopedDiagnostic("ice", "warn", NewError("read: use of closed network connection"));
  EXPECT_EQ(peer->Observation().queued_events, 0);
  // The same text as above is benign only at "warn"; at "error" it is queued. The queue holds 32
  // events, so of 33 reports the last one is dropped.
  for (int i = 0; i < 33; ++i) peer->reportScopedDiagnostic("ice", "error", NewError("read: use of closed network connection"));
  EXPECT_EQ(peer->Observation().queued_events, 32);
  EXPECT_EQ(peer->RuntimeObservation().diagnostics_dropped, 1u);
  // Exactly one line is expected: the 32 queued diagnostics write nothing here, only the dropped
  // one does.
  EXPECT_EQ(capture.Take(),
            "{\"error_code\":\"desktop_native_transport_diagnostic\",\"error_summary\":\"Desktop native operation: "
            "read: use of closed network connection\"}\n");

  // The 32 queued diagnostics come out first; the notice about the dropped one follows once the
  // queue is empty.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(peer->Poll().first.kind, "diagnostic");
  EXPECT_EQ(EventJson(peer->Poll().first),
            R"({"kind":"diagnostic","error_summary":"native diagnostics queue pressure: 1 records dropped"})");
  // Delivering the notice resets the count, so the same loss is not announced twice.
  EXPECT_EQ(peer->RuntimeObservation().diagnostics_dropped, 0u);
}

// With SIGPIPE ignored, a write to the pipe without a reader returns EPIPE; the default action of
// the signal would end the test process.
TEST(NativePeerTest, UnwritableStandardErrorFailsThePeer) {
  ::signal(SIGPIPE, SIG_IGN);
  auto peer = NewPeer();
  StandardErrorCapture capture;
  capture.CloseReader();
  // The first 32 reports fill the queue. The 33rd goes to standard error, where the write fails,
  // and that failure ends the peer.
  for (int i = 0; i < 33; ++i) peer->reportScopedDiagnostic("sctp", "error", NewError("association aborted"));
  const PeerEvent closed = peer->Poll().first;
  EXPECT_EQ(closed.kind, "closed");
  // The closing summary must carry both the diagnostic that could not be delivered and the reason
  // its output failed.
  EXPECT_NE(closed.error_summary.find("association aborted"), std::string::npos) << closed.error_summary;
  EXPECT_NE(closed.error_summary.find("native diagnostic emergency output: "), std::string::npos)
      << closed.error_summary;
}

// The serialized observation leaves the poll times out entirely instead of writing zero values for
// a peer that was never polled.
TEST(NativePeerTest, NeverPolledPeerHasNoPollTimes) {
  auto peer = NewPeer();
  json::Writer w;
  WriteJson(w, peer->RuntimeObservation());
  EXPECT_EQ(w.text().find("last_poll"), std::string::npos) << w.text();
  EXPECT_NE(w.text().find(R"("poll_pending":false)"), std::string::npos) << w.text();
}

TEST(NativePeerTest, SummariesHidePrivateValuesAndAddresses) {
  auto peer = NewPeer();
  P2PICEServer server;
  server.urls = {"turn:relay.example.net:3478?transport=tcp"};
  server.username = "alice";
  server.credential = "s3cret-credential";
  // The host of each URL becomes private along with the user name and the credential; a case below
  // expects the bare host name to be hidden.
  peer->rememberServers({server});
  // Remembered before the peer refuses it for having no connection.
  EXPECT_EQ(peer->Description("answer", "v=0\r\na=ice-ufrag:Uf9x\r\na=ice-pwd:pwdpwdpwdpwdpwdpwdpwdpwd\r\n", false).text(),
            "native peer is closed or not ready");

  struct Case {
    const char* text;
    const char* want;
  };
  // The time 12:30:45 has colons like an IPv6 address but must stay readable. Uf9x and the long
  // password are hidden because they stood in the description passed above, and the colon between
  // them remains.
  const Case cases[] = {
      {"dial 192.0.2.7:3478 refused", "Desktop native operation: dial [network-address] refused"},
      {"bind fe80::1%eth0 failed", "Desktop native operation: bind [network-address] failed"},
      {"read [2001:db8::1]:443 reset", "Desktop native operation: read [network-address] reset"},
      {"retry at 12:30:45", "Desktop native operation: retry at 12:30:45"},
      {"401 for alice with s3cret-credential", "Desktop native operation: 401 for [redacted] with [redacted]"},
      {"no route to relay.example.net", "Desktop native operation: no route to [redacted]"},
      {"check Uf9x:pwdpwdpwdpwdpwdpwdpwdpwd", "Desktop native operation: check [redacted]:[redacted]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desktopclient::ErrorSummary(peer->PrivateError(NewError(c.text))), c.want) << c.text;
  }
  // An empty error stays empty, so wrapping a success does not turn it into a failure.
  EXPECT_FALSE(peer->PrivateError(Error()));
}


// The same text is reported at both levels through a real log owner, so the two records differ
// only by their classification.
TEST(NativePeerTest, DiagnosticsAreLoggedWithTheirClassification) {
  desktopclient::testing::ScriptedOwner logs;
  // A trace identifier that is not a UUID was dropped at reservation.
  auto peer = std::make_shared<NativePeer>("9", logs.owner, "trace_root",
                                           PeerObservationContext{.trace_id = "", .device_id = "", .p2p_attempt_id = ""});
  peer->reportScopedDiagnostic("ice", "warn", NewError("read udp 10.0.0.1:5000: use of closed network connection"));
  peer->reportScopedDiagnostic("ice", "error", NewError("read udp 10.0.0.1:5000: use of closed network connection"));
  // Both reports are logged, but only the one at "error" also becomes an event.
  EXPECT_EQ(peer->Observation().queued_events, 1);
  auto [stats, err] = logs.owner->Close(std::nullopt);
  ASSERT_FALSE(err) << err.text();
  const std::vector<std::string> lines = logs.file->Lines();
  ASSERT_EQ(lines.size(), 2u) << stats.error_summary;
  // The flag says whether the record carries an error code; a benign classification has an empty
  // one, and the record then lacks the key.
  const struct {
    const char* level;
    const char* reason;
    bool code;
  } want[] = {{"DEBUG", "benign_transport_diagnostic", false}, {"ERROR", "native_transport_diagnostic", true}};
  for (size_t i = 0; i < 2; ++i) {
    Result<json::Document> doc = json::Document::Parse(lines[i]);
    ASSERT_TRUE(doc) << lines[i];
    const json::Value& r = doc->root();
    // A missing member and one that is not a string both read as "<absent>", so absence can be
    // compared like any value.
    auto member = [&](std::string_view key) {
      const json::Value* v = r.Find(key);
      return v != nullptr && v->kind() == json::Kind::kString ? v->string_value() : std::string("<absent>");
    };
    EXPECT_EQ(member("level"), want[i].level) << lines[i];
    EXPECT_EQ(member("reason"), want[i].reason) << lines[i];
    EXPECT_EQ(member("error_code"), want[i].code ? "desktop_native_transport_diagnostic" : "<absent>") << lines[i];
    EXPECT_EQ(member("association"), "host_lifecycle") << lines[i];
    // The context's trace identifier is empty, so the record falls back to the trace given to the
    // constructor beside the log owner.
    EXPECT_EQ(member("trace_id"), "trace_root") << lines[i];
    EXPECT_EQ(member("native_peer_id"), "9") << lines[i];
    EXPECT_EQ(member("event"), "application.diagnostic") << lines[i];
    // The log handler puts the record's message before the peer's summary.
    EXPECT_TRUE(member("error_summary")
                    .ends_with("Desktop native operation: read udp [network-address]: use of closed network connection"))
        << lines[i];
  }
}

}  // namespace
}  // namespace brindlex::peer
