// The speech platform on Linux: pocketsphinx models for recognition (always
// on the device) and an audio input that is either the PulseAudio capture
// device or, for tests, a WAV file.
//
// Linux has no speech-recognition authorisation, so authorisation is always
// granted; microphone access is granted when the input can be opened (no
// capture device means "permission"). A locale is supported when its model is
// installed under the model root.
#pragma once

#include <memory>
#include <string>

#include "platform/speech_recognizer/speech_platform.h"

namespace brindlex::speech_recognizer {

// Where a recording's audio comes from.
class AudioInput {
 public:
  virtual ~AudioInput() = default;
  // Whether the input can be opened now. May wait for the device; never
  // called on the main thread.
  virtual bool CanOpen() = 0;
  virtual std::unique_ptr<AudioSource> MakeSource() = 0;
};

std::shared_ptr<AudioInput> MakePulseAudioInput();
std::shared_ptr<AudioInput> MakeWavFileInput(std::string path);

// The installed pocketsphinx models (pkg-config's modeldir of pocketsphinx).
const std::string& DefaultSpeechModelRoot();

std::shared_ptr<SpeechPlatform> MakeLinuxSpeechPlatform(std::shared_ptr<AudioInput> input = MakePulseAudioInput(),
                                                        std::string model_root = DefaultSpeechModelRoot());

}  // namespace brindlex::speech_recognizer
