// The dictation commands driving the recogniser itself (on a test double of
// the speech platform), with the main queue turned by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "platform/speech_recognizer/fake_speech_platform.h"
#include "platform/speech_recognizer/native_speech_dictation.h"
#include "plugins/native_platform/speech/speech.h"

namespace brindlex::speech {
namespace {

using speech_recognizer::FakeSpeechPlatform;
using speech_recognizer::NativeSpeechDictation;
using speech_recognizer::RecognitionResult;

// The epoch the installed document checks compare with; a case reloads the page by raising it.
uint64_t g_flow_document_epoch = 1;
// The entry points are plain function pointers, so their lambdas cannot capture the fixture. They
// reach the recogniser through this pointer, which SetUp sets before it installs them.
NativeSpeechDictation* g_recognizer = nullptr;

class FlowPageRecorder : public SpeechChannel {
 public:
  Error Send(std::string_view event_json) const override {
    sent.emplace_back(event_json);
    return Error();
  }
  mutable std::vector<std::string> sent;
};

class SpeechFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_recognizer = recognizer_.get();
    install_speech_document_checks(SpeechDocumentChecks{
        [](uint64_t epoch) -> std::optional<ErrorObject> {
          if (epoch == g_flow_document_epoch) return std::nullopt;
          return ErrorObject{R"({"error_code":"desktop_document_superseded"})"};
        },
        [](uint64_t epoch) -> std::expected<bool, ErrorObject> { return epoch == g_flow_document_epoch; }});
    SpeechRecognizerEntryPoints e;
    e.supported = [](const char* locale) { return g_recognizer->Supported(locale); };
    e.start = [](const char* id, const char* locale, uint64_t epoch, NativeSpeechCallback callback) {
      g_recognizer->Start(id, locale, epoch, callback);
    };
    e.stop = [](const char* id, uint64_t epoch) { g_recognizer->Stop(id, epoch); };
    e.retire = [](uint64_t epoch) { g_recognizer->Retire(epoch); };
    install_speech_recognizer(e);
  }

  // Leaves the slot empty for whatever runs next in this process.
  void TearDown() override {
    // The maximum epoch is above those used here, so any held session is dropped. Drain then runs
    // what this queued while the fixture's recogniser still exists.
    retire_speech_sessions(std::numeric_limits<uint64_t>::max());
    Drain();
  }

  void Drain() {
    // FALSE keeps each turn from blocking, and the call returns FALSE once nothing was dispatched.
    // Work queued by one turn is therefore run by a later one before the loop ends.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  // Must stay declared before recognizer_, whose initialiser uses it.
  std::shared_ptr<FakeSpeechPlatform> platform_ = std::make_shared<FakeSpeechPlatform>();
  std::shared_ptr<NativeSpeechDictation> recognizer_ =
      NativeSpeechDictation::Make(platform_, std::make_shared<framework::MainQueue>());
};

TEST_F(SpeechFlowTest, NewIdentifierEndsTheOldRecordingUnheard) {
  auto first = std::make_shared<FlowPageRecorder>(), second = std::make_shared<FlowPageRecorder>();
  ASSERT_TRUE(speech_start("s1", "en-US", 1, first));
  Drain();
  ASSERT_TRUE(speech_start("s2", "en-US", 1, second));
  Drain();
  // By now s2 has replaced s1 in the recogniser, so one final result gives the s2 page two events:
  // the transcript, then a separate end.
  platform_->Deliver(RecognitionResult{"hello", true});
  Drain();
  EXPECT_TRUE(first->sent.empty());
  EXPECT_EQ(second->sent, (std::vector<std::string>{R"({"ended":false,"is_final":true,"session_id":"s2","text":"hello"})",
                                                    R"({"ended":true,"session_id":"s2"})"}));
  // The end emptied the slot: the same identifier is a new session.
  ASSERT_TRUE(speech_start("s2", "en-US", 1, second));
  Drain();
  // One "task" for each start: s1, s2, and s2 again after its end.
  EXPECT_EQ(std::count(platform_->trace->begin(), platform_->trace->end(), "task"), 3);
}

TEST_F(SpeechFlowTest, StopWithStaleEpochStillEndsThatRecording) {
  auto page = std::make_shared<FlowPageRecorder>();
  ASSERT_TRUE(speech_start("s1", "en-US", 1, page));
  Drain();
  // The command answers with success although no recording has epoch 2. The s1 recording of epoch
  // 1 goes on, so no end event arrives until the matching stop below.
  ASSERT_TRUE(speech_stop("s1", 2));
  Drain();
  EXPECT_TRUE(page->sent.empty());
  ASSERT_TRUE(speech_stop("s1", 1));
  Drain();
  EXPECT_EQ(page->sent, (std::vector<std::string>{R"({"ended":true,"session_id":"s1"})"}));
}

TEST_F(SpeechFlowTest, ReloadDropsTheFinalTranscriptInFlight) {
  auto page = std::make_shared<FlowPageRecorder>();
  ASSERT_TRUE(speech_start("s1", "en-US", 1, page));
  Drain();
  platform_->Deliver(RecognitionResult{"hel", false});
  Drain();
  ASSERT_EQ(page->sent.size(), 1u);

  // The final result is on its way to the main queue when the page reloads.
  platform_->Deliver(RecognitionResult{"hello", true});
  // No Drain between the delivery and these two steps: the queued result must find the new epoch
  // and the emptied slot when it runs.
  g_flow_document_epoch = 2;
  retire_speech_sessions(2);
  Drain();
  EXPECT_EQ(page->sent.size(), 1u);
  // The recogniser was retired: the old document can no longer record.
  ASSERT_FALSE(speech_start("s1", "en-US", 1, page));
  platform_->trace->clear();
  // Calls the recogniser directly, past the document check in speech_start, so the empty trace
  // shows that the recogniser itself refuses an epoch below 2.
  recognizer_->Start("s1", "en-US", 1, speech_event_callback);
  Drain();
  EXPECT_TRUE(platform_->trace->empty());
}

}  // namespace
}  // namespace brindlex::speech
