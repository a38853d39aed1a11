/*
 * Joins a pocketsphinx recogniser and a shared audio input into one speech platform. Recognisers
 * are built from the model root and the requested locale, while the microphone check and the audio
 * sources both go through the same input.
 */
#include "platform/speech_recognizer/linux_speech_platform.h"

#include <utility>

#include "core/base/thread.h"
#include "platform/speech_recognizer/pocketsphinx_recognizer.h"

namespace brindlex::speech_recognizer {

namespace {

class LinuxSpeechPlatform : public SpeechPlatform {
 public:
  LinuxSpeechPlatform(std::shared_ptr<AudioInput> input, std::string model_root)
      : input_(std::move(input)), model_root_(std::move(model_root)) {}

  std::unique_ptr<Recognizer> MakeRecognizer(std::string_view locale) override {
    return MakePocketsphinxRecognizer(model_root_, locale);
  }

  void RequestAuthorization(std::function<void(SpeechAuthorization)> answer) override {
    // There is no permission to ask for here, so the answer is given on the caller's thread before
    // this method returns.
    answer(SpeechAuthorization::kAuthorized);
  }

  void RequestMicrophoneAccess(std::function<void(bool)> answer) override {
    // Opening a device may wait on the sound server, so never on the caller's
    // (main) thread.
    StartNamedThread("speech.microphone-check", [input = input_, answer = std::move(answer)] {
      // The answer arrives on the check's thread, not the caller's. The thread holds its own share
      // of the input, so the platform may be destroyed meanwhile.
      answer(input->CanOpen());
    }).detach();
  }

  std::unique_ptr<AudioSource> MakeAudioSource() override { return input_->MakeSource(); }

 private:
  std::shared_ptr<AudioInput> input_;
  std::string model_root_;
};

}  // namespace

const std::string& DefaultSpeechModelRoot() {
  // Never deleted, so the reference stays valid even while other statics are destroyed at exit.
  static const auto* root = new std::string(BRINDLEX_POCKETSPHINX_MODEL_DIR);
  return *root;
}

std::shared_ptr<SpeechPlatform> MakeLinuxSpeechPlatform(std::shared_ptr<AudioInput> input, std::string model_root) {
  return std::make_shared<LinuxSpeechPlatform>(std::move(input), std::move(model_root));
}

}  // namespace brindlex::speech_recognizer
