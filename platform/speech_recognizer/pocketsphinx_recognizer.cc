/*
 * Turns queued audio into text with one pocketsphinx decoder per recognition.
 * MakePocketsphinxRecognizer resolves a locale to model paths, and StartTask hands a copy of them
 * to a detached thread that runs Recognize. That thread pulls items from the shared
 * RecognitionRequest, downmixes each buffer, feeds the decoder and calls the handler with partial
 * results, a final result or an error. The task object shares only the request, so cancelling
 * travels through the request's queue and the decoder is never touched from another thread.
 */
#include "platform/speech_recognizer/pocketsphinx_recognizer.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sys/stat.h>

#include <mutex>
#include <utility>
#include <vector>

#include "core/base/thread.h"

namespace brindlex::speech_recognizer {

namespace {

// The model's acoustic features are computed at this rate.
constexpr double kModelSampleRate = 16000;

// Plain ASCII ranges, so the answer does not depend on the process locale and bytes of a
// multi-byte character are refused.
bool IsLocaleByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// stat follows symbolic links, so a link to a directory counts; a missing path or any other stat
// error reads as false.
bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// sphinxbase logs through one process-wide file handle that each decoder's
// "-logfn" would replace and close under decoders still running, so logging
// is switched off once for the whole process instead.
void SilenceSphinxLog() {
  static std::once_flag once;
  std::call_once(once, [] { err_set_logfp(nullptr); });
}

// Mono samples of an interleaved buffer: the mean of its channels.
void Downmix(const RecognitionRequest::Item& item, std::vector<int16_t>& mono) {
  // One channel is copied as it is, and the same branch keeps a count of 0 away from the division
  // below.
  uint32_t channels = item.format.channels;
  if (channels <= 1) {
    mono = item.samples;
    return;
  }
  // Rounds down, so samples of an incomplete last frame are dropped.
  size_t frames = item.samples.size() / channels;
  mono.resize(frames);
  for (size_t f = 0; f < frames; ++f) {
    int32_t sum = 0;
    for (uint32_t c = 0; c < channels; ++c) sum += item.samples[f * channels + c];
    // The sum is 32-bit so that adding channels cannot wrap at 16 bits. The channel count is cast
    // to signed because dividing by an unsigned value would turn a negative sum into a huge
    // positive one. Stereo 100 and -50 give 25; 3 and -6 give -1, as division rounds toward zero.
    mono[f] = static_cast<int16_t>(sum / static_cast<int32_t>(channels));
  }
}

std::string Hypothesis(ps_decoder_t* ps) {
  // The text belongs to the decoder and may change with its next call, so it is copied. Null means
  // nothing has been recognised yet and becomes an empty string.
  const char* hyp = ps_get_hyp(ps, nullptr);
  return hyp ? std::string(hyp) : std::string();
}

// Runs one recognition on its own thread until the audio ends, fails or the
// task is cancelled. A cancelled recognition reports nothing more.
void Recognize(SpeechModel model, std::shared_ptr<RecognitionRequest> request, Recognizer::ResultHandler handler) {
  SilenceSphinxLog();
  // Name and value pairs ended by a null pointer; leaving that out would make the call read past
  // its arguments.
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.acoustic_model_dir.c_str(), "-lm",
                                 model.language_model.c_str(), "-dict", model.dictionary.c_str(), nullptr);
  if (!config) {
    handler(std::nullopt, NewError("speech model configuration refused"));
    return;
  }
  ps_decoder_t* ps = ps_init(config);
  if (!ps) {
    // ps_init takes its own reference to the configuration, so the one made here has to be
    // released on this path as well as at the end.
    cmd_ln_free_r(config);
    handler(std::nullopt, NewError("speech model could not be loaded"));
    return;
  }
  bool partial = request->should_report_partial_results;
  std::string last_partial;
  std::vector<int16_t> mono;
  // A failed start sets done, which skips the loop but still reaches the release of the decoder at
  // the bottom.
  bool done = ps_start_utt(ps) < 0;
  if (done) handler(std::nullopt, NewError("speech recognition could not start"));
  // Inside the switch, break only leaves the switch; done is what ends the loop.
  while (!done) {
    RecognitionRequest::Item item = request->Next();
    switch (item.kind) {
      case RecognitionRequest::Item::Kind::kBuffer: {
        // Nothing resamples here: audio at 44100 Hz, for example, ends the recognition with an
        // error.
        if (item.format.channels == 0 || item.format.sample_rate != kModelSampleRate) {
          handler(std::nullopt, NewError("speech audio format not supported"));
          done = true;
          break;
        }
        Downmix(item, mono);
        if (mono.empty()) break;
        // The two FALSE flags ask for the search to run now and say that this is not the whole
        // utterance, so buffers can keep coming.
        if (ps_process_raw(ps, mono.data(), mono.size(), FALSE, FALSE) < 0) {
          handler(std::nullopt, NewError("speech recognition failed"));
          done = true;
          break;
        }
        if (!partial) break;
        std::string text = Hypothesis(ps);
        // The best text often stays the same between buffers. Hypotheses "hello", "hello", "hello
        // world" lead to two calls of the handler, not three.
        if (!text.empty() && text != last_partial) {
          // Copied before text is moved into the result below.
          last_partial = text;
          handler(RecognitionResult{std::move(text), false}, Error());
        }
        break;
      }
      case RecognitionRequest::Item::Kind::kEnd: {
        done = true;
        // Ending the utterance lets the decoder finish its search over the remaining frames, so
        // the final text is read only after it.
        if (ps_end_utt(ps) < 0) {
          handler(std::nullopt, NewError("speech recognition failed"));
          break;
        }
        std::string text = Hypothesis(ps);
        if (text.empty()) {
          handler(std::nullopt, NewError("no speech detected"));
        } else {
          handler(RecognitionResult{std::move(text), true}, Error());
        }
        break;
      }
      case RecognitionRequest::Item::Kind::kFailure:
        handler(std::nullopt, Wrap("speech audio", item.failure));
        done = true;
        break;
      case RecognitionRequest::Item::Kind::kCancelled:
        done = true;
        break;
    }
  }
  ps_free(ps);
  cmd_ln_free_r(config);
}

class PocketsphinxTask : public RecognitionTask {
 public:
  explicit PocketsphinxTask(std::shared_ptr<RecognitionRequest> request) : request_(std::move(request)) {}
  void Cancel() override { request_->Cancel(); }

 private:
  std::shared_ptr<RecognitionRequest> request_;
};

class PocketsphinxRecognizer : public Recognizer {
 public:
  explicit PocketsphinxRecognizer(SpeechModel model) : model_(std::move(model)) {}

  bool available() const override {
    return IsDirectory(model_.acoustic_model_dir) && IsRegularFile(model_.language_model) &&
           IsRegularFile(model_.dictionary);
  }

  bool supports_on_device_recognition() const override { return true; }

  std::unique_ptr<RecognitionTask> StartTask(std::shared_ptr<RecognitionRequest> request,
                                             ResultHandler handler) override {
    // The task copies the shared pointer before the lambda moves it away, so these two statements
    // must keep their order.
    auto task = std::make_unique<PocketsphinxTask>(request);
    // The thread owns its request and handler; cancelling wakes it and it
    // frees the decoder on its own, so the main thread never waits for it.
    StartNamedThread("speech.recognition", [model = model_, request = std::move(request),
                                            handler = std::move(handler)]() mutable {
      Recognize(std::move(model), std::move(request), std::move(handler));
    }).detach();
    return task;
  }

 private:
  SpeechModel model_;
};

}  // namespace

std::optional<SpeechModel> FindSpeechModel(const std::string& root, std::string_view locale) {
  // The limit counts bytes of the identifier.
  if (locale.empty() || locale.size() > 64) return std::nullopt;
  std::string tag;
  for (char c : locale) {
    if (!IsLocaleByte(c)) return std::nullopt;
    tag += c == '_' ? '-' : (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string dir = root + "/" + tag;
  if (!IsDirectory(dir)) return std::nullopt;
  // Only the outer directory has been checked; available() looks at the paths inside it. With root
  // "/m" and locale "en_US" they are /m/en-us/en-us, /m/en-us/en-us.lm.bin and
  // /m/en-us/cmudict-en-us.dict.
  return SpeechModel{dir + "/" + tag, dir + "/" + tag + ".lm.bin", dir + "/cmudict-" + tag + ".dict"};
}

std::unique_ptr<Recognizer> MakePocketsphinxRecognizer(const std::string& root, std::string_view locale) {
  std::optional<SpeechModel> model = FindSpeechModel(root, locale);
  if (!model) return nullptr;
  return std::make_unique<PocketsphinxRecognizer>(std::move(*model));
}

}  // namespace brindlex::speech_recognizer
