/*
 * Drives the dictation commands, the event callback and the document hook against a recogniser
 * double that logs its calls as text and a page channel that keeps what it is sent. The page's
 * document is a pair of globals read by the installed checks, so a case can change the document
 * between a command and an event. The session slot belongs to the process, so the fixture empties
 * it before each case. Its state cannot be read directly: cases send an event and look at whether
 * the page receives it or the recogniser is told to stop.
 */
#include "plugins/native_platform/speech/speech.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <stdexcept>

namespace brindlex::speech {
namespace {

constexpr char kSuperseded[] =
    R"({"error_code":"desktop_document_superseded","error_summary":"Desktop document superseded"})";
constexpr char kRecognition[] = R"({"error_code":"recognition"})";
// Above every document epoch used in the cases, so a retire with it drops whatever session is
// held.
constexpr uint64_t kHostClosed = std::numeric_limits<uint64_t>::max();

// The document the page holds: epoch and whether the host is closing.
uint64_t g_document_epoch = 1;
bool g_closing = false;

// Closing makes even the matching epoch stale, so both checks below refuse it.
bool IsCurrent(uint64_t epoch) { return epoch == g_document_epoch && !g_closing; }

SpeechDocumentChecks TestDocument() {
  // The two checks report staleness differently: the first returns the error a command rejects
  // with, the second a plain false, since an event has no caller to answer. Its error branch is
  // for a check that itself failed.
  return SpeechDocumentChecks{
      [](uint64_t epoch) -> std::optional<ErrorObject> {
        if (IsCurrent(epoch)) return std::nullopt;
        return ErrorObject{kSuperseded};
      },
      [](uint64_t epoch) -> std::expected<bool, ErrorObject> { return IsCurrent(epoch); }};
}

// The recogniser double: every call it gets, as one line.
std::vector<std::string> g_calls;
// What the double answers for any locale; the locale itself is only logged.
bool g_supported = true;

SpeechRecognizerEntryPoints RecognizerDouble() {
  // The lambdas capture nothing, as they must convert to plain function pointers; that is why the
  // log and the supported flag are globals.
  SpeechRecognizerEntryPoints e;
  e.supported = [](const char* locale) {
    g_calls.push_back(std::string("supported ") + locale);
    return g_supported;
  };
  e.start = [](const char* id, const char* locale, uint64_t epoch, NativeSpeechCallback callback) {
    g_calls.push_back("start " + std::string(id) + " " + locale + " " + std::to_string(epoch));
    // Checked on every start, so each case that starts a session also proves that the recogniser
    // is given the callback the cases call by hand.
    EXPECT_EQ(callback, &speech_event_callback);
  };
  e.stop = [](const char* id, uint64_t epoch) {
    g_calls.push_back("stop " + std::string(id) + " " + std::to_string(epoch));
  };
  e.retire = [](uint64_t epoch) { g_calls.push_back("retire " + std::to_string(epoch)); };
  return e;
}

// A page channel that keeps what it was sent, and can refuse.
class PageRecorder : public SpeechChannel {
 public:
  Error Send(std::string_view event_json) const override {
    // Refuses before recording, so sent holds delivered events only.
    if (refuse) return NewError("page gone");
    sent.emplace_back(event_json);
    return Error();
  }
  mutable std::vector<std::string> sent;
  bool refuse = false;
};

class SpeechTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The doubles go in before the retire below, so that it reaches this double and not whichever
    // recogniser was installed earlier.
    install_speech_document_checks(TestDocument());
    install_speech_recognizer(RecognizerDouble());
    g_document_epoch = 1;
    g_closing = false;
    g_supported = true;
    // Each case starts with an empty slot, whatever a case before it left.
    retire_speech_sessions(kHostClosed);
    // The retire was logged as a call too, so the log is cleared after it.
    g_calls.clear();
  }

  std::shared_ptr<PageRecorder> page_ = std::make_shared<PageRecorder>();
};

// Puts both outcomes into one string, so a table can hold a single expected text: "null" for a
// plain success, "rejected " and the JSON for an error.
std::string Answer(const SpeechAnswer& a) { return a ? *a : "rejected " + a.error().json; }

TEST(SpeechIdentifier, Rule) {
  struct Case {
    std::string name;
    std::string text;
    bool want;
  };
  // The first text is 30 + 30 + 4 = 64 bytes, the longest allowed. The NUL case gives its length,
  // 3, because the literal alone would end at "a", which is valid.
  const Case cases[] = {
      {"64 bytes of every allowed kind", std::string(30, 'a') + std::string(30, 'Z') + "09_-", true},
      {"65 bytes", std::string(65, 'a'), false},
      {"empty", "", false},
      {"slash", "a/b", false},
      {"dot", "a.b", false},
      {"space", "a b", false},
      {"non-ASCII letter", "caf\xc3\xa9", false},
      {"NUL byte", std::string("a\0b", 3), false},
      {"locale with hyphen", "en-US", true},
      {"locale with underscore", "en_US", true},
      {"locale with dot", "en.US", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_speech_identifier(c.text), c.want);
    std::expected<std::string, ErrorObject> s = speech_c_string(c.text);
    EXPECT_EQ(s.has_value(), c.want);
    if (s) {
      EXPECT_STREQ(s->c_str(), c.text.c_str());
    } else {
      EXPECT_EQ(s.error().json, kRecognition);
    }
  }
}

TEST_F(SpeechTest, Status) {
  struct Case {
    std::string name;
    std::string locale;
    uint64_t epoch;
    bool supported;
    std::string want;
    std::vector<std::string> want_calls;
  };
  // The document is checked before the locale: "en.US" with epoch 0 answers superseded, and only
  // with epoch 1 recognition. The empty call lists show that a refused request never reaches the
  // recogniser.
  const Case cases[] = {
      {"supported locale", "en-US", 1, true, R"({"supported":true})", {"supported en-US"}},
      {"unsupported locale", "fr-FR", 1, false, R"({"supported":false})", {"supported fr-FR"}},
      {"stale document wins over a bad locale", "en.US", 0, true, std::string("rejected ") + kSuperseded, {}},
      {"bad locale in the current document", "en.US", 1, true, std::string("rejected ") + kRecognition, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_calls.clear();
    g_supported = c.supported;
    EXPECT_EQ(Answer(speech_status(c.locale, c.epoch)), c.want);
    EXPECT_EQ(g_calls, c.want_calls);
  }
}

TEST_F(SpeechTest, StartRefusals) {
  struct Case {
    std::string name;
    std::string id;
    std::string locale;
    uint64_t epoch;
    std::string want;
  };
  // Here the locale is checked before the document, the reverse of speech_status: "en.US" with
  // epoch 0 answers recognition. A well-formed request with epoch 0 answers superseded.
  const Case cases[] = {
      {"bad locale wins over a stale document", "s1", "en.US", 0, std::string("rejected ") + kRecognition},
      {"bad identifier", "s/1", "en-US", 1, std::string("rejected ") + kRecognition},
      {"stale document", "s1", "en-US", 0, std::string("rejected ") + kSuperseded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Answer(speech_start(c.id, c.locale, c.epoch, page_)), c.want);
  }
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(SpeechTest, StartTwiceWithSameIdentifierAndEpochStartsOnce) {
  auto second_page = std::make_shared<PageRecorder>();
  EXPECT_EQ(Answer(speech_start("s1", "en-US", 1, page_)), "null");
  EXPECT_EQ(Answer(speech_start("s1", "en-US", 1, second_page)), "null");
  // The second start succeeds without a second recording, and the session keeps its first channel:
  // the event below goes to page_, not to second_page.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"start s1 en-US 1"}));
  speech_event_callback(R"({"session_id":"s1","text":"hi","is_final":false,"ended":false})");
  EXPECT_EQ(page_->sent.size(), 1u);
  EXPECT_TRUE(second_page->sent.empty());
}

TEST_F(SpeechTest, NewIdentifierReplacesTheSessionSilently) {
  auto second_page = std::make_shared<PageRecorder>();
  speech_start("s1", "en-US", 1, page_);
  speech_start("s2", "en-US", 1, second_page);
  // There is no "stop s1" between the starts. Replacing the session only changes the slot; ending
  // the old recording is left to the recogniser's own start.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"start s1 en-US 1", "start s2 en-US 1"}));
  // The recogniser's end of the old recording carries the old identifier.
  speech_event_callback(R"({"session_id":"s1","ended":true})");
  speech_event_callback(R"({"session_id":"s2","text":"hi","is_final":false,"ended":false})");
  EXPECT_TRUE(page_->sent.empty());
  // The event is parsed and written again, so its members arrive sorted by name and not in the
  // order the recogniser used.
  EXPECT_EQ(second_page->sent,
            (std::vector<std::string>{R"({"ended":false,"is_final":false,"session_id":"s2","text":"hi"})"}));
}

TEST_F(SpeechTest, StopForwardsWithoutDocumentCheckAndKeepsTheSession) {
  speech_start("s1", "en-US", 1, page_);
  g_calls.clear();
  // Epoch 0 is not the current document, yet the stop is passed on with that epoch for the
  // recogniser to match. Only the identifier is checked, so "s.1" below is rejected without a
  // call.
  EXPECT_EQ(Answer(speech_stop("s1", 0)), "null");
  EXPECT_EQ(Answer(speech_stop("s1", 1)), "null");
  EXPECT_EQ(Answer(speech_stop("s.1", 1)), std::string("rejected ") + kRecognition);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"stop s1 0", "stop s1 1"}));
  // The slot is cleared by the end event, not by the stop.
  speech_event_callback(R"({"session_id":"s1","ended":true})");
  EXPECT_EQ(page_->sent, (std::vector<std::string>{R"({"ended":true,"session_id":"s1"})"}));
}

TEST_F(SpeechTest, EventFiltering) {
  const std::string transcript = R"({"session_id":"s1","text":"hi","is_final":false,"ended":false})";
  const std::string transcript_sorted = R"({"ended":false,"is_final":false,"session_id":"s1","text":"hi"})";
  struct Case {
    std::string name;
    std::string event;
    uint64_t document_epoch;  // the page's document when the event comes
    std::vector<std::string> want_sent;
    bool want_session_kept;
  };
  // An event is matched by its session_id, which must be a text equal to the held one; what cannot
  // be parsed or matched is dropped and leaves the slot alone. Of the matching events, only one
  // whose ended is the boolean true empties the slot, and only when the document is current. The
  // text "true" is forwarded like a transcript.
  const Case cases[] = {
      {"transcript of the session, members sorted", transcript, 1, {transcript_sorted}, true},
      {"end of the session empties the slot",
       R"({"session_id":"s1","ended":true,"error_code":"permission"})",
       1,
       {R"({"ended":true,"error_code":"permission","session_id":"s1"})"},
       false},
      {"another session", R"({"session_id":"s2","ended":true})", 1, {}, true},
      {"an old document's event is dropped and the session kept", R"({"session_id":"s1","ended":true})", 2, {},
       true},
      {"not JSON", R"({"session_id":"s1",)", 1, {}, true},
      {"identifier that is not a text", R"({"session_id":1,"ended":true})", 1, {}, true},
      {"not an object", R"(["s1"])", 1, {}, true},
      {"ended that is not the boolean true keeps the session",
       R"({"session_id":"s1","ended":"true"})",
       1,
       {R"({"ended":"true","session_id":"s1"})"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a session left by the row before would have the same identifier and epoch. The
    // start would then keep it with its old channel, and this row's page would receive nothing.
    retire_speech_sessions(kHostClosed);
    g_document_epoch = 1;
    auto page = std::make_shared<PageRecorder>();
    ASSERT_EQ(Answer(speech_start("s1", "en-US", 1, page)), "null");

    g_document_epoch = c.document_epoch;
    speech_event_callback(c.event.c_str());
    EXPECT_EQ(page->sent, c.want_sent);

    // A transcript in the session's own document shows whether it is held.
    g_document_epoch = 1;
    // Clears the row's own event, so the count below is that of the probe alone: 1 when the
    // session is still held, 0 when the slot is empty.
    page->sent.clear();
    speech_event_callback(transcript.c_str());
    EXPECT_EQ(page->sent.size(), c.want_session_kept ? 1u : 0u);
  }
}

TEST_F(SpeechTest, UndeliverableEventStopsItsRecording) {
  speech_start("s1", "en-US", 1, page_);
  page_->refuse = true;
  g_calls.clear();
  speech_event_callback(R"({"session_id":"s1","text":"hi","is_final":false,"ended":false})");
  // The stop carries the identifier and epoch of the held session; the event itself has no epoch.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"stop s1 1"}));
  // A number JSON cannot carry as a 64-bit float cannot be written again.
  page_->refuse = false;
  // The failed delivery did not empty the slot: the next event must still match the session to
  // cause the second stop.
  g_calls.clear();
  speech_event_callback(R"({"session_id":"s1","text":"hi","n":1e999,"ended":false})");
  EXPECT_TRUE(page_->sent.empty());
  EXPECT_EQ(g_calls, (std::vector<std::string>{"stop s1 1"}));
}

TEST_F(SpeechTest, RetireDropsOnlyOlderSessionsAndAlwaysRetiresTheRecognizer) {
  g_document_epoch = 3;
  speech_start("s1", "en-US", 3, page_);
  // Only epochs below the argument are dropped. The session has epoch 3, and 3 < 3 is false, so it
  // stays and its next event is delivered; the retire with 4 below drops it.
  retire_speech_sessions(3);
  speech_event_callback(R"({"session_id":"s1","ended":false})");
  EXPECT_EQ(page_->sent.size(), 1u);

  // A page reload: the new document's hook drops the session; an event of the
  // old recording that was still in flight never reaches the new page.
  g_document_epoch = 4;
  retire_speech_sessions(4);
  // With epoch 3 current the document check would pass, so only the emptied slot can hold the
  // event back.
  g_document_epoch = 3;  // even were the old epoch current again
  speech_event_callback(R"({"session_id":"s1","text":"late","is_final":true,"ended":false})");
  EXPECT_EQ(page_->sent.size(), 1u);
  // Both retires reach the recogniser, including the first, which dropped no session.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"start s1 en-US 3", "retire 3", "retire 4"}));
}

TEST_F(SpeechTest, ClosedHostRefusesStartsAndRetiresEverything) {
  speech_start("s1", "en-US", 1, page_);
  // Epoch 1 still equals the document's, so it is this flag alone that makes the later start of s2
  // superseded.
  g_closing = true;
  retire_speech_sessions(kHostClosed);
  EXPECT_EQ(Answer(speech_start("s2", "en-US", 1, page_)), std::string("rejected ") + kSuperseded);
  // The number is UINT64_MAX in decimal. No "start s2" follows, as the refusal comes before the
  // recogniser is called.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"start s1 en-US 1", "retire 18446744073709551615"}));
}

TEST_F(SpeechTest, MissingDocumentChecksCountAsSuperseded) {
  // Both functions are empty, and calling an empty std::function throws. The start must answer
  // superseded instead: an exception under the session lock would break it, and the second start
  // here would answer recognition.
  install_speech_document_checks(SpeechDocumentChecks{});
  EXPECT_EQ(Answer(speech_start("s1", "en-US", 1, page_)), std::string("rejected ") + kSuperseded);
  // The refusal did not break the session lock.
  install_speech_document_checks(TestDocument());
  EXPECT_EQ(Answer(speech_start("s1", "en-US", 1, page_)), "null");
}

// The broken lock stays broken for the rest of the process, so this case
// runs in a child process of its own.
TEST_F(SpeechTest, BrokenSessionLock) {
  // Failed expectations in the child do not reach the parent, so check prints the reason and the
  // exit code carries the result. The s1 session is started before the lock breaks; otherwise its
  // end event would be dropped for want of a session and prove nothing. The throwing check runs
  // while the lock is held, which is what breaks it. Installing good checks afterwards does not
  // mend it, yet the retire still reaches the recogniser. The child leaves by _exit, which runs no
  // exit handlers or static destructors.
  EXPECT_EXIT(
      {
        bool ok = true;
        auto check = [&](bool cond, const char* what) {
          if (!cond) {
            std::fprintf(stderr, "failed: %s\n", what);
            ok = false;
          }
        };
        speech_start("s1", "en-US", 1, page_);
        install_speech_document_checks(SpeechDocumentChecks{
            [](uint64_t) -> std::optional<ErrorObject> { throw std::runtime_error("document state lost"); },
            [](uint64_t) -> std::expected<bool, ErrorObject> { return true; }});
        check(Answer(speech_start("s2", "en-US", 1, page_)) == std::string("rejected ") + kRecognition,
              "a start that fails inside the lock answers recognition");
        install_speech_document_checks(TestDocument());
        g_calls.clear();
        check(Answer(speech_start("s2", "en-US", 1, page_)) == std::string("rejected ") + kRecognition,
              "a broken lock refuses every later start");
        speech_event_callback(R"({"session_id":"s1","ended":true})");
        check(page_->sent.empty(), "a broken lock drops every event");
        retire_speech_sessions(2);
        check(g_calls == std::vector<std::string>{"retire 2"}, "the hook still retires the recogniser");
        std::fflush(stderr);
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brindlex::speech
