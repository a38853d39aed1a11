// What dictation needs from the machine: permissions, an audio source with a
// tap, and a recogniser that turns a stream of audio buffers into results.
//
// NativeSpeechDictation drives these from the main thread; the platform's
// answers (permission answers, recognition results) may come on any thread
// and are moved to the main queue by the caller. The Linux implementation is
// LinuxSpeechPlatform (pocketsphinx, PulseAudio or a WAV file); the test
// double is FakeSpeechPlatform.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace brindlex::speech_recognizer {

// Signed 16-bit interleaved PCM at sample_rate frames per second.
struct AudioFormat {
  uint32_t channels = 0;
  double sample_rate = 0;
};

// One buffer of a tap, valid only during the tap's call.
struct AudioBuffer {
  AudioFormat format;
  std::span<const int16_t> samples;  // frames * channels values
};

// The audio input of one recording (the "audio engine"). Made before any
// permission is asked, so making one must not open a device.
class AudioSource {
 public:
  using TapBlock = std::function<void(const AudioBuffer&)>;
  // The input ended: success at the end of a finite input, else the failure.
  using EndBlock = std::function<void(Error)>;

  virtual ~AudioSource() = default;
  // The format the input delivers; 0 channels when it cannot tell.
  virtual AudioFormat InputFormat() = 0;
  // Blocks run on the source's own thread, buffer_frames frames at a time
  // (the last buffer of a finite input may be shorter).
  virtual void InstallTap(size_t buffer_frames, AudioFormat format, TapBlock on_buffer, EndBlock on_end) = 0;
  // No block of the tap runs once this returns.
  virtual void RemoveTap() = 0;
  // Starts delivering; never waits for a device.
  virtual Error Start() = 0;
  // Stops delivering; never waits for the source's thread.
  virtual void Stop() = 0;
};

// The audio of one recognition, appended by a tap on the source's thread and
// taken by the recogniser's thread. Settings are made before the task starts.
class RecognitionRequest {
 public:
  bool requires_on_device_recognition = false;
  bool should_report_partial_results = false;

  // Producer side; each call copies what it keeps. Calls after EndAudio,
  // FailAudio or Cancel are ignored.
  void Append(const AudioBuffer& buffer);
  void EndAudio();
  void FailAudio(Error cause);

  // Consumer side.
  struct Item {
    enum class Kind { kBuffer, kEnd, kFailure, kCancelled };
    Kind kind = Kind::kEnd;
    AudioFormat format;
    std::vector<int16_t> samples;
    Error failure;
  };
  // The next item, waiting for one; kCancelled from the moment Cancel was
  // called, whatever is still queued.
  Item Next();
  void Cancel();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;  // guarded by mu_
  bool closed_ = false;     // guarded by mu_: EndAudio or FailAudio queued
  bool cancelled_ = false;  // guarded by mu_
};

struct RecognitionResult {
  std::string text;  // the best transcription, formatted
  bool is_final = false;
};

class RecognitionTask {
 public:
  virtual ~RecognitionTask() = default;
  // Discards the recognition; results may still be in flight to the handler.
  virtual void Cancel() = 0;
};

class Recognizer {
 public:
  // A result, an error, or (with a non-final result) both; any thread.
  using ResultHandler = std::function<void(std::optional<RecognitionResult>, Error)>;

  virtual ~Recognizer() = default;
  virtual bool available() const = 0;
  virtual bool supports_on_device_recognition() const = 0;
  virtual std::unique_ptr<RecognitionTask> StartTask(std::shared_ptr<RecognitionRequest> request,
                                                     ResultHandler handler) = 0;
};

enum class SpeechAuthorization { kNotDetermined, kDenied, kRestricted, kAuthorized };

class SpeechPlatform {
 public:
  virtual ~SpeechPlatform() = default;
  // A recogniser for the locale identifier, or null when none can be made.
  // Any thread; cheap (no model is loaded here).
  virtual std::unique_ptr<Recognizer> MakeRecognizer(std::string_view locale) = 0;
  // Answers once, on any thread, possibly before returning.
  virtual void RequestAuthorization(std::function<void(SpeechAuthorization)> answer) = 0;
  virtual void RequestMicrophoneAccess(std::function<void(bool granted)> answer) = 0;
  virtual std::unique_ptr<AudioSource> MakeAudioSource() = 0;
};

}  // namespace brindlex::speech_recognizer
