// Capture from the default PulseAudio source, 16 kHz mono signed 16-bit, the
// format the speech models are made for (the sound server converts).
#include <pulse/error.h>
#include <pulse/simple.h>

#include <string>
#include <vector>

#include "platform/speech_recognizer/internal/tap_source.h"
#include "platform/speech_recognizer/linux_speech_platform.h"

namespace brindlex::speech_recognizer {

namespace {

// Must stay equal to the rate Recognize accepts, since it refuses buffers at any other rate.
constexpr uint32_t kCaptureRate = 16000;
constexpr uint8_t kCaptureChannels = 1;
constexpr char kClientName[] = "Brindlex Desktop";
constexpr char kStreamName[] = "Dictation";

// Opens the default capture device with fragments of buffer_frames, so each
// read returns about when a tap buffer is full.
pa_simple* OpenCapture(size_t buffer_frames, Error& failure) {
  pa_sample_spec spec{PA_SAMPLE_S16LE, kCaptureRate, kCaptureChannels};
  // The server counts in bytes: 1024 mono frames of 2 bytes make a fragment of 2048.
  uint32_t bytes = static_cast<uint32_t>(buffer_frames * kCaptureChannels * sizeof(int16_t));
  // A value of -1 leaves the choice to the server. The last field is the fragment size, which
  // governs recording.
  pa_buffer_attr attr{static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                      static_cast<uint32_t>(-1), bytes};
  int code = 0;
  pa_simple* pa = pa_simple_new(nullptr, kClientName, PA_STREAM_RECORD, nullptr, kStreamName, &spec, nullptr, &attr,
                                &code);
  if (!pa) failure = NewError(std::string("open capture device: ") + pa_strerror(code));
  return pa;
}

class PulseAudioSource : public internal::TapSource {
 public:
  // Answered from constants, so no device is opened to learn the format.
  AudioFormat InputFormat() override { return AudioFormat{kCaptureChannels, kCaptureRate}; }

 protected:
  std::string ThreadName() const override { return "speech.capture"; }

  Producer MakeProducer() override {
    // Captures nothing from the source object; all it needs comes through state.
    return [](internal::TapState& state) {
      size_t frames = state.BufferFrames();
      Error failure;
      pa_simple* pa = OpenCapture(frames, failure);
      if (!pa) {
        state.End(failure);
        return;
      }
      std::vector<int16_t> samples(frames * kCaptureChannels);
      AudioFormat format{kCaptureChannels, kCaptureRate};
      // The flag is looked at between reads, so a stop takes effect after the read in progress,
      // about 64 ms at most for 1024 frames while the device delivers normally.
      while (!state.stopped()) {
        int code = 0;
        // Blocks until the whole vector is filled, so each buffer delivered is full length.
        if (pa_simple_read(pa, samples.data(), samples.size() * sizeof(int16_t), &code) < 0) {
          state.End(NewError(std::string("read capture device: ") + pa_strerror(code)));
          break;
        }
        // The buffer only points into samples, which the next read overwrites.
        state.Deliver(AudioBuffer{format, samples});
      }
      pa_simple_free(pa);
    };
  }
};

class PulseAudioInput : public AudioInput {
 public:
  bool CanOpen() override {
    Error failure;
    // Really connects and opens a recording stream, then closes it; the size is only needed to
    // make the call and no audio is read.
    pa_simple* pa = OpenCapture(1024, failure);
    if (!pa) return false;
    pa_simple_free(pa);
    return true;
  }

  std::unique_ptr<AudioSource> MakeSource() override { return std::make_unique<PulseAudioSource>(); }
};

}  // namespace

std::shared_ptr<AudioInput> MakePulseAudioInput() { return std::make_shared<PulseAudioInput>(); }

}  // namespace brindlex::speech_recognizer
