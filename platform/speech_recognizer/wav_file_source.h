// A WAV file as the audio input: signed 16-bit PCM at its own rate and channel
// count, delivered as fast as it can be read, then ended. Tests dictate
// through it in place of the microphone.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/error.h"
#include "platform/speech_recognizer/speech_platform.h"

namespace brindlex::speech_recognizer {

struct WavLayout {
  AudioFormat format;
  uint64_t data_offset = 0;  // of the first sample
  uint64_t data_bytes = 0;   // whole frames only, within the file
};

// Reads the RIFF/WAVE chunks of path: PCM (or extensible PCM), 16 bits per
// sample, at least one channel and a positive rate; the data chunk may claim
// more than the file holds (a stream that was never finished).
Result<WavLayout> ReadWavLayout(const std::string& path);

}  // namespace brindlex::speech_recognizer
