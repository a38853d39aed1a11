/*
 * Finds the samples of a RIFF/WAVE file and streams them through a tap. ReadLayoutFrom walks the
 * chunks to learn the format and the byte range of the data; both InputFormat and the producer
 * depend on it. The producer opens the file for itself and reads that range in tap-sized pieces,
 * converting each to 16-bit samples, until the range ends, a read fails or the tap is stopped.
 */
#include "platform/speech_recognizer/wav_file_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/speech_recognizer/internal/tap_source.h"
#include "platform/speech_recognizer/linux_speech_platform.h"

namespace brindlex::speech_recognizer {

namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const unsigned char* p) {
  // Each byte is widened first: shifting a promoted int left by 24 could run into its sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Reads exactly size bytes at offset; false at the end of the file.
Result<bool> ReadAt(int fd, uint64_t offset, unsigned char* out, size_t size, const std::string& path) {
  size_t done = 0;
  // pread may return fewer bytes than asked, or be interrupted by a signal, so it is repeated from
  // where it got to. It leaves the file position alone.
  while (done < size) {
    ssize_t n = pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoFailure("read", errno, path));
    }
    if (n == 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Owns the descriptor and closes it on every return. Copying is off because two owners would close
// the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<WavLayout> ReadLayoutFrom(int fd, const std::string& path) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail(ErrnoFailure("stat", errno, path));
  uint64_t file_size = static_cast<uint64_t>(st.st_size);
  Error not_wav = NewError("not a WAV file: " + path);

  unsigned char riff[12];
  Result<bool> got = ReadAt(fd, 0, riff, sizeof riff, path);
  if (!got) return Fail(got.error());
  if (!*got || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) return Fail(not_wav);

  std::optional<WavLayout> layout;
  bool have_format = false;
  // The first chunk follows the 12-byte RIFF header.
  uint64_t offset = 12;
  // Runs only while a whole 8-byte chunk header fits in the file.
  while (offset + 8 <= file_size) {
    unsigned char head[8];
    got = ReadAt(fd, offset, head, sizeof head, path);
    if (!got) return Fail(got.error());
    if (!*got) break;
    // Kept in 64 bits so that adding a size near the 32-bit limit to the offset cannot wrap.
    uint64_t size = Le32(head + 4);
    uint64_t body = offset + 8;
    if (std::memcmp(head, "fmt ", 4) == 0) {
      unsigned char fmt[40] = {};
      if (size < 16) return Fail(NewError("WAV format chunk too short: " + path));
      // Takes at most 40 bytes of the chunk; a common 16-byte one is read whole and the rest of
      // fmt stays zero.
      size_t want = size < sizeof fmt ? static_cast<size_t>(size) : sizeof fmt;
      got = ReadAt(fd, body, fmt, want, path);
      if (!got) return Fail(got.error());
      if (!*got) return Fail(not_wav);
      uint16_t tag = Le16(fmt);
      // The sub-format starts at byte 24, so its first two bytes are there only when at least 26
      // were read.
      if (tag == kFormatExtensible && want >= 26) tag = Le16(fmt + 24);  // the sub-format's first two bytes
      uint16_t channels = Le16(fmt + 2);
      uint32_t rate = Le32(fmt + 4);
      uint16_t bits = Le16(fmt + 14);
      if (tag != kFormatPcm || bits != 16 || channels == 0 || rate == 0) {
        return Fail(NewError("WAV file is not 16-bit PCM: " + path));
      }
      // The zero offset and length are filled in when the data chunk is found.
      layout = WavLayout{AudioFormat{channels, static_cast<double>(rate)}, 0, 0};
      have_format = true;
    } else if (std::memcmp(head, "data", 4) == 0) {
      if (!have_format) return Fail(NewError("WAV data before its format: " + path));
      // Cannot go below zero, because the loop condition guarantees that body is within the file.
      uint64_t available = file_size - body;
      uint64_t bytes = size < available ? size : available;
      uint64_t frame_bytes = layout->format.channels * sizeof(int16_t);
      layout->data_offset = body;
      // Cuts off a partial last frame. For stereo, with 4 bytes per frame, a chunk that claims
      // 4000 bytes in a file with 1002 left gives 1000.
      layout->data_bytes = bytes - bytes % frame_bytes;
      return *layout;
    }
    // Passes over other chunks, and over the format chunk once read. A size of 5 moves on by 8 + 5
    // + 1 = 14 bytes from the chunk's start.
    offset = body + size + (size & 1);  // chunks are padded to even sizes
  }
  return Fail(NewError("WAV file has no audio data: " + path));
}

class WavFileSource : public internal::TapSource {
 public:
  explicit WavFileSource(std::string path) : path_(std::move(path)) {}

  AudioFormat InputFormat() override {
    // The outer optional tells whether the file was read yet, the inner result whether that
    // worked. A failure is remembered too, and answered with 0 channels.
    if (!layout_) layout_ = ReadWavLayout(path_);
    return *layout_ ? (*layout_)->format : AudioFormat{};
  }

 protected:
  std::string ThreadName() const override { return "speech.wav-source"; }

  Producer MakeProducer() override {
    // The path is captured by value, so the producer uses no member of the source.
    return [path = path_](internal::TapState& state) {
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        state.End(ErrnoFailure("open", errno, path));
        return;
      }
      Fd closer(fd);
      // Parsed afresh from this descriptor, so the offsets belong to the file being read even if
      // the path was replaced since InputFormat.
      Result<WavLayout> layout = ReadLayoutFrom(fd, path);
      if (!layout) {
        state.End(layout.error());
        return;
      }
      AudioFormat format = layout->format;
      size_t frame_bytes = format.channels * sizeof(int16_t);
      size_t chunk_bytes = state.BufferFrames() * frame_bytes;
      std::vector<unsigned char> bytes(chunk_bytes);
      std::vector<int16_t> samples;
      uint64_t offset = layout->data_offset;
      uint64_t end = offset + layout->data_bytes;
      while (offset < end && !state.stopped()) {
        // The last piece may be shorter: 5000 bytes in chunks of 2048 are read as 2048, 2048 and
        // 904. Both lengths are multiples of the frame size, so no frame is split.
        size_t n = static_cast<size_t>(end - offset < chunk_bytes ? end - offset : chunk_bytes);
        Result<bool> got = ReadAt(fd, offset, bytes.data(), n, path);
        if (!got || !*got) {
          // The file can shrink after its layout was read, and then the read comes up short.
          state.End(got ? NewError("WAV file ended early: " + path) : got.error());
          return;
        }
        samples.resize(n / sizeof(int16_t));
        // Assembled byte by byte, so the result does not depend on the machine's byte order.
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(Le16(&bytes[2 * i]));
        state.Deliver(AudioBuffer{format, samples});
        offset += n;
      }
      state.End(Error());
    };
  }

 private:
  std::string path_;
  std::optional<Result<WavLayout>> layout_;  // read on first use
};

class WavFileInput : public AudioInput {
 public:
  explicit WavFileInput(std::string path) : path_(std::move(path)) {}

  // Tells only that the file opens for reading; its contents are first looked at by the source.
  bool CanOpen() override {
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
  }

  std::unique_ptr<AudioSource> MakeSource() override { return std::make_unique<WavFileSource>(path_); }

 private:
  std::string path_;
};

}  // namespace

Result<WavLayout> ReadWavLayout(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoFailure("open", errno, path));
  Fd closer(fd);
  return ReadLayoutFrom(fd, path);
}

std::shared_ptr<AudioInput> MakeWavFileInput(std::string path) { return std::make_shared<WavFileInput>(std::move(path)); }

}  // namespace brindlex::speech_recognizer
