// The test double of the speech platform: permission answers, recogniser
// availability, the input format and engine start are set by the test, and
// every call the recogniser makes is written to a trace, to be compared with
// the events the recogniser emits. Single-threaded: use it on the thread that
// turns the main queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/speech_recognizer/speech_platform.h"

namespace brindlex::speech_recognizer {

class FakeSpeechPlatform : public SpeechPlatform {
 public:
  // Set by the test before the call it affects.
  bool has_recognizer = true;
  bool recognizer_available = true;
  bool supports_on_device = true;
  SpeechAuthorization authorization = SpeechAuthorization::kAuthorized;
  bool microphone_granted = true;
  // When set, permission answers wait for ReleaseAnswers().
  bool hold_answers = false;
  AudioFormat input_format{1, 16000};
  Error engine_start_failure;

  // "authorization", "microphone", "recognizer", "tap <frames>",
  // "engine start", "task", "remove tap", "engine stop", "cancel".
  std::shared_ptr<std::vector<std::string>> trace = std::make_shared<std::vector<std::string>>();

  std::unique_ptr<Recognizer> MakeRecognizer(std::string_view locale) override;
  void RequestAuthorization(std::function<void(SpeechAuthorization)> answer) override;
  void RequestMicrophoneAccess(std::function<void(bool)> answer) override;
  std::unique_ptr<AudioSource> MakeAudioSource() override;

  // Gives the held permission answers, oldest first.
  void ReleaseAnswers();
  // Hands a result to the newest task's handler, as its recogniser would.
  void Deliver(std::optional<RecognitionResult> result, Error error = Error());
  // Feeds a buffer of frames silent frames to the newest tap.
  void FeedTap(size_t frames);

  // The newest recognition's request and tap, for their settings.
  std::shared_ptr<RecognitionRequest> last_request;
  size_t last_tap_frames = 0;

 private:
  struct Tap {
    AudioFormat format;
    AudioSource::TapBlock on_buffer;
  };
  std::vector<std::function<void()>> held_;
  Recognizer::ResultHandler last_handler_;
  std::shared_ptr<Tap> last_tap_;

  friend class FakeAudioSource;
  friend class FakeRecognizer;
};

}  // namespace brindlex::speech_recognizer
