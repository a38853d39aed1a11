/*
 * Plays the speech platform for tests from preset fields. The recognisers and audio sources it
 * makes keep a reference to the platform, so it must outlive them; they read its settings at the
 * moment of each call and append to one shared trace, which gives a single order of events across
 * objects. The newest request, handler and tap are stored back in the platform, and through them
 * Deliver and FeedTap play the part of the recogniser and the microphone.
 */
#include "platform/speech_recognizer/fake_speech_platform.h"

#include <utility>

namespace brindlex::speech_recognizer {

using Trace = std::shared_ptr<std::vector<std::string>>;

class FakeAudioSource : public AudioSource {
 public:
  FakeAudioSource(FakeSpeechPlatform& platform) : platform_(platform), trace_(platform.trace) {}

  AudioFormat InputFormat() override { return platform_.input_format; }
  // The end block is dropped, so this source never reports an end of input.
  void InstallTap(size_t buffer_frames, AudioFormat format, TapBlock on_buffer, EndBlock) override {
    trace_->push_back("tap " + std::to_string(buffer_frames));
    platform_.last_tap_frames = buffer_frames;
    // The source and the platform share one tap, so clearing its block in RemoveTap also silences
    // FeedTap.
    tap_ = std::make_shared<FakeSpeechPlatform::Tap>(FakeSpeechPlatform::Tap{format, std::move(on_buffer)});
    platform_.last_tap_ = tap_;
  }
  void RemoveTap() override {
    trace_->push_back("remove tap");
    if (tap_) tap_->on_buffer = nullptr;
  }
  Error Start() override {
    trace_->push_back("engine start");
    return platform_.engine_start_failure;
  }
  void Stop() override { trace_->push_back("engine stop"); }

 private:
  FakeSpeechPlatform& platform_;
  Trace trace_;
  std::shared_ptr<FakeSpeechPlatform::Tap> tap_;
};

namespace {

// Holds the trace and the request but not the platform, so cancelling a task needs neither the
// recogniser nor the platform to be alive.
class FakeTask : public RecognitionTask {
 public:
  FakeTask(Trace trace, std::shared_ptr<RecognitionRequest> request)
      : trace_(std::move(trace)), request_(std::move(request)) {}
  void Cancel() override {
    trace_->push_back("cancel");
    request_->Cancel();
  }

 private:
  Trace trace_;
  std::shared_ptr<RecognitionRequest> request_;
};

}  // namespace

class FakeRecognizer : public Recognizer {
 public:
  explicit FakeRecognizer(FakeSpeechPlatform& platform) : platform_(platform) {}
  bool available() const override { return platform_.recognizer_available; }
  bool supports_on_device_recognition() const override { return platform_.supports_on_device; }
  std::unique_ptr<RecognitionTask> StartTask(std::shared_ptr<RecognitionRequest> request,
                                             ResultHandler handler) override {
    platform_.trace->push_back("task");
    // Copied here because the last line moves the request into the task.
    platform_.last_request = request;
    platform_.last_handler_ = std::move(handler);
    return std::make_unique<FakeTask>(platform_.trace, std::move(request));
  }

 private:
  FakeSpeechPlatform& platform_;
};

std::unique_ptr<Recognizer> FakeSpeechPlatform::MakeRecognizer(std::string_view) {
  trace->push_back("recognizer");
  if (!has_recognizer) return nullptr;
  return std::make_unique<FakeRecognizer>(*this);
}

void FakeSpeechPlatform::RequestAuthorization(std::function<void(SpeechAuthorization)> answer) {
  trace->push_back("authorization");
  // The status is captured now, so a held answer keeps the value set when it was asked for, even
  // if the test changes the field before ReleaseAnswers.
  auto give = [answer = std::move(answer), status = authorization] { answer(status); };
  if (hold_answers) {
    held_.push_back(std::move(give));
  } else {
    give();
  }
}

void FakeSpeechPlatform::RequestMicrophoneAccess(std::function<void(bool)> answer) {
  trace->push_back("microphone");
  auto give = [answer = std::move(answer), granted = microphone_granted] { answer(granted); };
  if (hold_answers) {
    held_.push_back(std::move(give));
  } else {
    give();
  }
}

std::unique_ptr<AudioSource> FakeSpeechPlatform::MakeAudioSource() { return std::make_unique<FakeAudioSource>(*this); }

void FakeSpeechPlatform::ReleaseAnswers() {
  // The list is moved out first: an answer may ask for another permission, which would grow held_
  // during the loop. With hold_answers still set, that new answer waits for the next
  // ReleaseAnswers.
  std::vector<std::function<void()>> held = std::move(held_);
  held_.clear();
  for (auto& give : held) give();
}

void FakeSpeechPlatform::Deliver(std::optional<RecognitionResult> result, Error error) {
  if (last_handler_) last_handler_(std::move(result), std::move(error));
}

void FakeSpeechPlatform::FeedTap(size_t frames) {
  if (!last_tap_ || !last_tap_->on_buffer) return;
  // Samples are counted per channel and start at zero: 160 frames of a two-channel format make 320
  // samples.
  std::vector<int16_t> samples(frames * last_tap_->format.channels);
  last_tap_->on_buffer(AudioBuffer{last_tap_->format, samples});
}

}  // namespace brindlex::speech_recognizer
