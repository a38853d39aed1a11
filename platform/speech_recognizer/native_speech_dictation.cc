/*
 * Carries a recording through its steps on the main queue: authorisation, microphone access, then
 * tap, engine and recognition task. Start, Stop and Retire post closures that hold the instance
 * strongly, while the platform's answers return through OnMainWhileActive, which drops those whose
 * recording is no longer in active_. Finish is the one place that empties active_, and it does so
 * before sending the end event, so later answers and repeated calls for that recording find
 * nothing to end.
 */
#include "platform/speech_recognizer/native_speech_dictation.h"

#include <utility>

#include "core/base/json.h"
#include "platform/speech_recognizer/linux_speech_platform.h"

namespace brindlex::speech_recognizer {

namespace {

constexpr std::string_view kPermission = "permission";
constexpr std::string_view kRecognition = "recognition";

// Writes one event and hands it to callback. When the event cannot be
// written, the recording still gets an end: the fixed failure text.
void Emit(NativeSpeechCallback callback, const std::string& id,
          const std::function<void(json::Writer&)>& members) {
  if (!callback) return;
  // The text belongs to this local writer, so the pointer is valid just during the call; a
  // callback that needs it later has to copy it.
  json::Writer w;
  w.BeginObject().Key("session_id").String(id);
  members(w);
  w.EndObject();
  if (!w.error()) {
    callback(w.text().c_str());
    return;
  }
  // Identifiers hold only letters, digits, "_" and "-"; quoting keeps the
  // text valid JSON should any other caller pass something else.
  std::string fallback = "{\"session_id\":";
  json::AppendQuoted(fallback, id);
  fallback += ",\"ended\":true,\"error_code\":\"recognition\"}";
  callback(fallback.c_str());
}

}  // namespace

// Members are destroyed in reverse order, so the task goes before the recogniser that made it.
struct NativeSpeechDictation::Recording {
  std::string id;
  uint64_t epoch = 0;
  NativeSpeechCallback callback = nullptr;  // with id, the recording's emit
  std::unique_ptr<AudioSource> engine;
  std::unique_ptr<Recognizer> recognizer;
  std::unique_ptr<RecognitionTask> task;
  // True from InstallTap until Finish removes the tap, so a recording refused earlier skips the
  // removal.
  bool tapped = false;

  void EmitTranscript(const RecognitionResult& result) const {
    Emit(callback, id, [&](json::Writer& w) {
      w.Key("text").String(result.text).Key("is_final").Bool(result.is_final).Key("ended").Bool(false);
    });
  }
  void EmitEnd(std::optional<std::string_view> error_code) const {
    Emit(callback, id, [&](json::Writer& w) {
      w.Key("ended").Bool(true);
      if (error_code) w.Key("error_code").String(*error_code);
    });
  }
};

std::shared_ptr<NativeSpeechDictation> NativeSpeechDictation::Make(std::shared_ptr<SpeechPlatform> platform,
                                                                   std::shared_ptr<framework::MainQueue> queue) {
  return std::shared_ptr<NativeSpeechDictation>(new NativeSpeechDictation(std::move(platform), std::move(queue)));
}

NativeSpeechDictation::NativeSpeechDictation(std::shared_ptr<SpeechPlatform> platform,
                                             std::shared_ptr<framework::MainQueue> queue)
    : platform_(std::move(platform)), queue_(std::move(queue)) {}

NativeSpeechDictation& NativeSpeechDictation::Shared() {
  // Held by a leaked pointer so that no recognition thread ever meets a
  // destroyed instance at exit.
  static auto* shared = new std::shared_ptr<NativeSpeechDictation>(
      Make(MakeLinuxSpeechPlatform(), std::make_shared<framework::MainQueue>()));
  return **shared;
}

template <typename Body>
auto NativeSpeechDictation::OnMainWhileActive(const std::shared_ptr<Recording>& recording, Body body) {
  // The queue is held strongly so that an answer can still be posted after the instance is gone.
  // The recording is held weakly because it owns the task, and a strong reference in the task's
  // callback could keep both alive.
  return [queue = queue_, weak_self = weak_from_this(), weak_recording = std::weak_ptr<Recording>(recording),
          body = std::move(body)](auto... answer) {
    // body is copied into each post, since a task can answer many times.
    queue->Post([weak_self, weak_recording, body, answer...]() mutable {
      std::shared_ptr<NativeSpeechDictation> self = weak_self.lock();
      std::shared_ptr<Recording> recording = weak_recording.lock();
      // Checked when the closure runs, not when the answer arrives, so a Stop queued ahead of the
      // answer wins.
      if (!self || !recording || self->active_ != recording) return;
      body(*self, recording, std::move(answer)...);
    });
  };
}

bool NativeSpeechDictation::Supported(std::string_view locale) const {
  std::unique_ptr<Recognizer> recognizer = platform_->MakeRecognizer(locale);
  return recognizer && recognizer->available();
}

void NativeSpeechDictation::Start(std::string_view session_id, std::string_view locale, uint64_t epoch,
                                  NativeSpeechCallback callback) {
  queue_->Post([self = shared_from_this(), id = std::string(session_id), locale = std::string(locale), epoch,
                callback]() mutable { self->StartOnMain(std::move(id), std::move(locale), epoch, callback); });
}

void NativeSpeechDictation::Stop(std::string_view session_id, uint64_t epoch) {
  queue_->Post([self = shared_from_this(), id = std::string(session_id), epoch] {
    // Both must match, so a late stop for epoch 1 cannot end a recording that reuses the
    // identifier in epoch 2.
    if (self->active_ && self->active_->id == id && self->active_->epoch == epoch) {
      self->Finish(self->active_, std::nullopt);
    }
  });
}

void NativeSpeechDictation::Retire(uint64_t epoch) {
  queue_->Post([self = shared_from_this(), epoch] {
    // A late, smaller value changes nothing: after Retire(5), Retire(3) leaves 5. A recording
    // whose epoch equals the minimum goes on.
    if (epoch > self->minimum_epoch_) self->minimum_epoch_ = epoch;
    if (self->active_ && self->active_->epoch < self->minimum_epoch_) self->Finish(self->active_, std::nullopt);
  });
}

void NativeSpeechDictation::StartOnMain(std::string id, std::string locale, uint64_t epoch,
                                        NativeSpeechCallback callback) {
  if (epoch < minimum_epoch_) return;
  if (active_ && active_->id == id && active_->epoch == epoch) return;
  // Does nothing when no recording is active. Otherwise the old end event goes out before the new
  // recording asks for anything.
  Finish(active_, std::nullopt);

  auto recording = std::make_shared<Recording>();
  recording->id = std::move(id);
  recording->epoch = epoch;
  recording->callback = callback;
  recording->engine = platform_->MakeAudioSource();
  // Has to precede the request, because answers are accepted only for the recording in this slot.
  active_ = recording;

  platform_->RequestAuthorization(OnMainWhileActive(
      recording, [locale = std::move(locale)](NativeSpeechDictation& self, const std::shared_ptr<Recording>& r,
                                              SpeechAuthorization status) {
        if (status != SpeechAuthorization::kAuthorized) {
          self.Finish(r, kPermission);
          return;
        }
        self.AskMicrophone(r, locale);
      }));
}

void NativeSpeechDictation::AskMicrophone(const std::shared_ptr<Recording>& recording, std::string locale) {
  platform_->RequestMicrophoneAccess(OnMainWhileActive(
      recording, [locale = std::move(locale)](NativeSpeechDictation& self, const std::shared_ptr<Recording>& r,
                                              bool granted) {
        if (!granted) {
          self.Finish(r, kPermission);
          return;
        }
        self.BeginRecognition(r, locale);
      }));
}

void NativeSpeechDictation::BeginRecognition(const std::shared_ptr<Recording>& recording,
                                             const std::string& locale) {
  std::unique_ptr<Recognizer> recognizer = platform_->MakeRecognizer(locale);
  if (!recognizer || !recognizer->available()) {
    Finish(recording, kRecognition);
    return;
  }
  AudioSource& engine = *recording->engine;
  AudioFormat format = engine.InputFormat();
  // The negated comparison also refuses NaN, along with zero and negative rates.
  if (format.channels == 0 || !(format.sample_rate > 0)) {
    Finish(recording, kRecognition);
    return;
  }

  // Shared by the tap and the task. The tap's callbacks capture the request alone and so do not
  // touch state that belongs to the main queue.
  auto request = std::make_shared<RecognitionRequest>();
  if (recognizer->supports_on_device_recognition()) request->requires_on_device_recognition = true;
  request->should_report_partial_results = true;

  engine.InstallTap(
      kTapBufferFrames, format, [request](const AudioBuffer& buffer) { request->Append(buffer); },
      [request](Error failure) {
        if (failure) {
          request->FailAudio(std::move(failure));
        } else {
          request->EndAudio();
        }
      });
  // Set before the engine starts, so that the failure path below also removes the tap.
  recording->tapped = true;

  if (Error err = engine.Start()) {
    Finish(recording, kRecognition);
    return;
  }

  recording->recognizer = std::move(recognizer);
  recording->task = recording->recognizer->StartTask(
      request, OnMainWhileActive(recording, [](NativeSpeechDictation& self, const std::shared_ptr<Recording>& r,
                                               std::optional<RecognitionResult> result, Error error) {
        self.HandleResult(r, std::move(result), std::move(error));
      }));
}

void NativeSpeechDictation::HandleResult(const std::shared_ptr<Recording>& recording,
                                         std::optional<RecognitionResult> result, Error error) {
  // A result and an error can come together: a partial one is sent as a transcript before the end
  // with recognition, while a final one returns first and ends without an error code.
  if (result) {
    recording->EmitTranscript(*result);
    if (result->is_final) {
      Finish(recording, std::nullopt);
      return;
    }
  }
  if (error) Finish(recording, kRecognition);
}

void NativeSpeechDictation::Finish(const std::shared_ptr<Recording>& recording,
                                   std::optional<std::string_view> error_code) {
  if (!recording || recording != active_) return;
  // Keep the recording alive through its own end event even though the
  // slot lets go of it here.
  std::shared_ptr<Recording> finished = std::move(active_);
  // Callers may pass active_ itself as recording, which the move has just emptied, so only
  // finished is used from here on.
  if (finished->tapped) {
    finished->engine->RemoveTap();
    finished->tapped = false;
  }
  // Also reached when the engine never started, as after a refused permission.
  finished->engine->Stop();
  if (finished->task) finished->task->Cancel();
  // Last, so the tap, engine and task are already shut down when the callback hears of the end.
  finished->EmitEnd(error_code);
}

}  // namespace brindlex::speech_recognizer
