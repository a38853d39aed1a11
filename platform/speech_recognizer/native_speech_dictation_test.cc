/*
 * Drives NativeSpeechDictation against FakeSpeechPlatform and compares traces. The fake's calls
 * and the JSON events land in one shared list of lines, so a test can check their relative order
 * as well as their content. A small step language starts, stops and answers recordings; after each
 * step the default main context is drained, so the outcome of one step is settled before the next
 * begins. Expected lines are built by End and Transcript in the sorted member order that the
 * callback writes.
 */
#include "platform/speech_recognizer/native_speech_dictation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "core/base/json.h"
#include "platform/speech_recognizer/fake_speech_platform.h"

namespace brindlex::speech_recognizer {
namespace {

// The callback is a plain C function, so it writes to the trace of the
// platform the current test uses.
std::vector<std::string>* g_trace = nullptr;

// Events go to the trace with their members sorted, so that cases compare
// content, not the writer's member order.
void RecordDictationEvent(const char* event_json) {
  Result<json::Document> doc = json::Document::Parse(event_json);
  ASSERT_TRUE(doc.has_value()) << event_json;
  json::Writer w;
  json::WriteSorted(w, doc->root());
  g_trace->push_back("event " + w.text());
}

// The members stand in alphabetical order to match WriteSorted, and an empty code leaves
// error_code out. The identifier is inserted without escaping, so it must be plain.
std::string End(const std::string& id, const std::string& error_code = "") {
  if (error_code.empty()) return R"(event {"ended":true,"session_id":")" + id + R"("})";
  return R"(event {"ended":true,"error_code":")" + error_code + R"(","session_id":")" + id + R"("})";
}

std::string Transcript(const std::string& id, const std::string& text, bool is_final) {
  return std::string(R"(event {"ended":false,"is_final":)") + (is_final ? "true" : "false") +
         R"(,"session_id":")" + id + R"(","text":")" + text + R"("})";
}

class DictationTest : public ::testing::Test {
 protected:
  // A test that replaces platform_ has to point g_trace at the new trace itself, as Sequencing
  // does.
  void SetUp() override { g_trace = platform_->trace.get(); }

  // Runs the main queue until nothing is ready, including what the tasks
  // themselves queued.
  void Drain() {
    // FALSE makes the call return at once when nothing is ready, so the loop ends instead of
    // waiting.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  // One step of a case, run and then drained:
  //   start ID EPOCH | stop ID EPOCH | retire EPOCH | release
  //   partial TEXT | final TEXT | error | partial-error TEXT
  //   deny | restrict | undetermined | allow | no-microphone | no-recognizer
  //   unavailable | no-channels | no-rate | engine-fails | hold
  void Run(const std::string& step) {
    std::istringstream in(step);
    std::string op, id;
    uint64_t epoch = 0;
    in >> op;
    if (op == "start") {
      in >> id >> epoch;
      dictation_->Start(id, "en-US", epoch, RecordDictationEvent);
    } else if (op == "stop") {
      in >> id >> epoch;
      dictation_->Stop(id, epoch);
    } else if (op == "retire") {
      in >> epoch;
      dictation_->Retire(epoch);
    } else if (op == "release") {
      platform_->ReleaseAnswers();
    } else if (op == "partial" || op == "final" || op == "partial-error") {
      std::string text;
      in >> text;
      // A partial-error step delivers a non-final result and an error in the same answer; the
      // other two pass an empty Error.
      platform_->Deliver(RecognitionResult{text, op == "final"},
                         op == "partial-error" ? NewError("recognition interrupted") : Error());
    } else if (op == "error") {
      platform_->Deliver(std::nullopt, NewError("recognition interrupted"));
    } else if (op == "deny") {
      // This and the other settings change the fake alone. They take effect when a later start
      // reaches the step that reads them.
      platform_->authorization = SpeechAuthorization::kDenied;
    } else if (op == "restrict") {
      platform_->authorization = SpeechAuthorization::kRestricted;
    } else if (op == "undetermined") {
      platform_->authorization = SpeechAuthorization::kNotDetermined;
    } else if (op == "allow") {
      platform_->authorization = SpeechAuthorization::kAuthorized;
    } else if (op == "no-microphone") {
      platform_->microphone_granted = false;
    } else if (op == "no-recognizer") {
      platform_->has_recognizer = false;
    } else if (op == "unavailable") {
      platform_->recognizer_available = false;
    } else if (op == "no-channels") {
      platform_->input_format.channels = 0;
    } else if (op == "no-rate") {
      platform_->input_format.sample_rate = 0;
    } else if (op == "engine-fails") {
      platform_->engine_start_failure = NewError("no input");
    } else if (op == "hold") {
      // Stays on after a release: with it set, the authorisation and the microphone answer each
      // need a release of their own.
      platform_->hold_answers = true;
    } else {
      // FAIL returns from Run, so a misspelt step is reported and the drain below is skipped.
      FAIL() << "unknown step " << step;
    }
    Drain();
  }

  // The trace without the calls that every recording makes on its way.
  std::vector<std::string> Milestones() const {
    std::vector<std::string> out;
    for (const std::string& line : *platform_->trace) {
      // Tap, engine and cancel lines are left out here; the tests of the shutdown order read the
      // full trace.
      if (line == "authorization" || line == "microphone" || line == "task" || line.starts_with("event ")) {
        out.push_back(line);
      }
    }
    return out;
  }

  // Members are initialised in this order, and dictation_ is built from the two before it.
  std::shared_ptr<FakeSpeechPlatform> platform_ = std::make_shared<FakeSpeechPlatform>();
  std::shared_ptr<framework::MainQueue> queue_ = std::make_shared<framework::MainQueue>();
  std::shared_ptr<NativeSpeechDictation> dictation_ = NativeSpeechDictation::Make(platform_, queue_);
};

TEST_F(DictationTest, Sequencing) {
  const std::string auth = "authorization", mic = "microphone", task = "task";
  struct Case {
    std::string name;
    std::vector<std::string> steps;
    std::vector<std::string> want;
  };
  // An example of reading a case, the replaced authorisation: starts for a and b both ask while
  // answers are held, and b's start ends a. The release frees both answers, a's is dropped, b's
  // leads to the microphone question, and that answer is held again, so there is one microphone
  // line and no task.
  const Case cases[] = {
      {"same identifier and epoch twice records once and ends once",
       {"start a 1", "start a 1", "stop a 1"},
       {auth, mic, task, End("a")}},
      {"new identifier ends the old recording before asking again",
       {"start a 1", "start b 1"},
       {auth, mic, task, End("a"), auth, mic, task}},
      {"same identifier in a new document is a new recording",
       {"start a 1", "start a 2"},
       {auth, mic, task, End("a"), auth, mic, task}},
      {"start below the retired epoch is silent", {"retire 5", "start a 4"}, {}},
      {"start at the retired epoch records", {"retire 5", "start a 5"}, {auth, mic, task}},
      {"stop with another epoch or identifier is ignored",
       {"start a 1", "stop a 2", "stop b 1", "partial hi", "stop a 1"},
       {auth, mic, task, Transcript("a", "hi", false), End("a")}},
      {"retire with an equal epoch keeps recording, a larger one ends it",
       {"start a 3", "retire 3", "partial hi", "retire 4"},
       {auth, mic, task, Transcript("a", "hi", false), End("a")}},
      {"late authorization answer is dropped",
       {"hold", "start a 1", "stop a 1", "release"},
       {auth, End("a")}},
      {"late microphone answer is dropped",
       {"hold", "start a 1", "release", "stop a 1", "release"},
       {auth, mic, End("a")}},
      {"authorization answer for a replaced recording is dropped",
       {"hold", "start a 1", "start b 1", "release"},
       {auth, End("a"), auth, mic}},
      {"final result sends its transcript and exactly one end",
       {"start a 1", "partial hello", "final hello", "partial late", "error"},
       {auth, mic, task, Transcript("a", "hello", false), Transcript("a", "hello", true), End("a")}},
      {"stop sends only the end, without the pending transcript",
       {"start a 1", "stop a 1", "final hello"},
       {auth, mic, task, End("a")}},
      {"denied authorization", {"deny", "start a 1"}, {auth, End("a", "permission")}},
      {"restricted authorization", {"restrict", "start a 1"}, {auth, End("a", "permission")}},
      {"undetermined authorization", {"undetermined", "start a 1"}, {auth, End("a", "permission")}},
      {"microphone refused", {"no-microphone", "start a 1"}, {auth, mic, End("a", "permission")}},
      {"no recogniser for the locale", {"no-recognizer", "start a 1"}, {auth, mic, End("a", "recognition")}},
      {"recogniser not available", {"unavailable", "start a 1"}, {auth, mic, End("a", "recognition")}},
      {"input without channels", {"no-channels", "start a 1"}, {auth, mic, End("a", "recognition")}},
      {"input without sample rate", {"no-rate", "start a 1"}, {auth, mic, End("a", "recognition")}},
      {"engine does not start", {"engine-fails", "start a 1"}, {auth, mic, End("a", "recognition")}},
      {"recognition error", {"start a 1", "error"}, {auth, mic, task, End("a", "recognition")}},
      {"non-final result with an error",
       {"start a 1", "partial-error hi"},
       {auth, mic, task, Transcript("a", "hi", false), End("a", "recognition")}},
      {"a refused recording leaves nothing: the next start asks again",
       {"deny", "start a 1", "allow", "start a 1"},
       {auth, End("a", "permission"), auth, mic, task}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings, held answers and the retired epoch would otherwise carry over from the case
    // before. The queue can be reused, as Run drains it after each step.
    platform_ = std::make_shared<FakeSpeechPlatform>();
    dictation_ = NativeSpeechDictation::Make(platform_, queue_);
    g_trace = platform_->trace.get();
    for (const std::string& step : c.steps) Run(step);
    EXPECT_EQ(Milestones(), c.want);
  }
}

TEST_F(DictationTest, RecognitionTapsTheInputWithPartialResultsOnDevice) {
  Run("start a 1");
  EXPECT_EQ(platform_->last_tap_frames, 1024u);
  ASSERT_NE(platform_->last_request, nullptr);
  EXPECT_TRUE(platform_->last_request->should_report_partial_results);
  EXPECT_TRUE(platform_->last_request->requires_on_device_recognition);

  // What the tap delivers is what the recognition reads.
  platform_->FeedTap(1024);
  // Feeding 1024 frames gives 1024 samples, one for each frame, in a single buffer item.
  RecognitionRequest::Item item = platform_->last_request->Next();
  EXPECT_EQ(item.kind, RecognitionRequest::Item::Kind::kBuffer);
  EXPECT_EQ(item.samples.size(), 1024u);
}

TEST_F(DictationTest, OnDeviceIsRequiredOnlyWhenSupported) {
  // Partial results are asked for either way; only the on-device demand follows what the
  // recogniser supports.
  platform_->supports_on_device = false;
  Run("start a 1");
  ASSERT_NE(platform_->last_request, nullptr);
  EXPECT_FALSE(platform_->last_request->requires_on_device_recognition);
  EXPECT_TRUE(platform_->last_request->should_report_partial_results);
}

TEST_F(DictationTest, FinishReleasesTapEngineAndTaskBeforeTheEndEvent) {
  Run("start a 1");
  // Leaves out the start, so the comparison below covers the whole shutdown in its exact order.
  platform_->trace->clear();
  Run("stop a 1");
  EXPECT_EQ(*platform_->trace, (std::vector<std::string>{"remove tap", "engine stop", "cancel", End("a")}));
  // The tap no longer feeds a finished recording.
  platform_->FeedTap(1024);
  // The cancelled request answers with kCancelled and not with the samples just fed.
  EXPECT_EQ(platform_->last_request->Next().kind, RecognitionRequest::Item::Kind::kCancelled);
}

TEST_F(DictationTest, EngineThatFailsToStartHasItsTapRemoved) {
  Run("engine-fails");
  Run("start a 1");
  std::vector<std::string>& trace = *platform_->trace;
  // Gives the index of the first such line, or the length of the trace when there is none. That is
  // why the first check makes sure the engine start is present, and why an index equal to the
  // length proves that no task was started.
  auto at = [&](const std::string& line) { return std::find(trace.begin(), trace.end(), line) - trace.begin(); };
  ASSERT_LT(at("engine start"), static_cast<long>(trace.size()));
  EXPECT_LT(at("engine start"), at("remove tap"));
  EXPECT_LT(at("remove tap"), at(End("a", "recognition")));
  EXPECT_EQ(at("task"), static_cast<long>(trace.size()));
}

TEST_F(DictationTest, EntryPointsReturnBeforeAnyWorkIsDone) {
  dictation_->Start("a", "en-US", 1, RecordDictationEvent);
  dictation_->Stop("a", 1);
  // Both calls have been made, yet the platform was not asked for anything: the work is still
  // queued.
  EXPECT_TRUE(platform_->trace->empty());
  Drain();
  // The stop was queued before the authorisation answer could be, so it ends the recording first
  // and the answer is dropped. Hence no microphone line.
  EXPECT_EQ(Milestones(), (std::vector<std::string>{"authorization", End("a")}));
}

TEST_F(DictationTest, SupportedAsksForAnAvailableRecognizer) {
  struct Case {
    std::string name;
    bool has_recognizer;
    bool available;
    bool want;
  };
  // The none case leaves availability true, so it fails unless the missing recogniser itself is
  // noticed.
  const Case cases[] = {
      {"available", true, true, true},
      {"unavailable", true, false, false},
      {"none", false, true, false},
  };
  // One instance serves all cases without draining, because Supported asks the platform directly
  // at each call.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_->has_recognizer = c.has_recognizer;
    platform_->recognizer_available = c.available;
    EXPECT_EQ(dictation_->Supported("en-US"), c.want);
  }
}

}  // namespace
}  // namespace brindlex::speech_recognizer
