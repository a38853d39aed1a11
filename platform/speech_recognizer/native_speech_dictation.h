// The dictation recogniser: at most one recording at a time, permissions asked
// at every start, the input's audio fed through a 1024-frame tap into a
// recognition with partial results, and every event reported as a JSON text
// through the caller's C callback.
//
// Start, Stop and Retire copy their arguments and queue the work on the main
// queue; all state lives there, so callers may hold their own locks while
// calling them. Supported runs on the caller's thread and touches no state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/main_queue.h"
#include "platform/speech_recognizer/speech_platform.h"
#include "platform/speech_recognizer/speech_recognizer.h"

namespace brindlex::speech_recognizer {

class NativeSpeechDictation : public std::enable_shared_from_this<NativeSpeechDictation> {
 public:
  // The events of a recording: {"session_id","text","is_final","ended":false}
  // for a transcript and {"session_id","ended":true[,"error_code"]} at the end.
  static constexpr size_t kTapBufferFrames = 1024;

  // queue must be turned by the thread the callback is to be called on.
  static std::shared_ptr<NativeSpeechDictation> Make(std::shared_ptr<SpeechPlatform> platform,
                                                     std::shared_ptr<framework::MainQueue> queue);

  // The process-wide instance behind the C entry points: pocketsphinx with
  // PulseAudio capture, on the default GLib main context. Never freed.
  static NativeSpeechDictation& Shared();

  bool Supported(std::string_view locale) const;
  void Start(std::string_view session_id, std::string_view locale, uint64_t epoch, NativeSpeechCallback callback);
  void Stop(std::string_view session_id, uint64_t epoch);
  void Retire(uint64_t epoch);

 private:
  struct Recording;

  NativeSpeechDictation(std::shared_ptr<SpeechPlatform> platform, std::shared_ptr<framework::MainQueue> queue);

  // Everything below runs on the main queue.
  void StartOnMain(std::string id, std::string locale, uint64_t epoch, NativeSpeechCallback callback);
  void AskMicrophone(const std::shared_ptr<Recording>& recording, std::string locale);
  void BeginRecognition(const std::shared_ptr<Recording>& recording, const std::string& locale);
  void HandleResult(const std::shared_ptr<Recording>& recording, std::optional<RecognitionResult> result,
                    Error error);
  void Finish(const std::shared_ptr<Recording>& recording, std::optional<std::string_view> error_code);

  // A callable for the platform's answers: called on any thread, it queues
  // body on the main queue with weak references to this instance and to
  // recording, and body runs only while both live and recording is active.
  template <typename Body>
  auto OnMainWhileActive(const std::shared_ptr<Recording>& recording, Body body);

  std::shared_ptr<SpeechPlatform> platform_;
  std::shared_ptr<framework::MainQueue> queue_;
  // Main queue only.
  std::shared_ptr<Recording> active_;
  uint64_t minimum_epoch_ = 0;  // only ever raised
};

}  // namespace brindlex::speech_recognizer
