/*
 * Checks the Linux side of dictation: locale lookup in a model directory, the parsing of WAV
 * headers, and whole recordings from start to end event. A recording test hands a platform to
 * NativeSpeechDictation, then turns the default GLib main context on the test's own thread, where
 * the queued work and the C callback run. The callback appends each JSON text to the fixture's
 * list through a global pointer, and the test compares that list. The spoken test needs espeak-ng,
 * sox and an installed en-us model.
 */
#include "platform/speech_recognizer/linux_speech_platform.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/base/json.h"
#include "platform/speech_recognizer/native_speech_dictation.h"
#include "platform/speech_recognizer/pocketsphinx_recognizer.h"
#include "platform/speech_recognizer/speech_recognizer.h"
#include "platform/speech_recognizer/wav_file_source.h"

extern char** environ;

namespace brindlex::speech_recognizer {
namespace {

// The C callback has no argument for user data, so it finds its list here. LinuxDictationTest sets
// the pointer in SetUp; RecordEvent dereferences it unchecked and so must not run before that.
std::vector<std::string>* g_events = nullptr;
void RecordEvent(const char* event_json) { g_events->push_back(event_json); }

// Turns the default main context until pred holds.
template <typename Pred>
void TurnUntil(Pred pred) {
  while (!pred()) g_main_context_iteration(nullptr, TRUE);
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "speech-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so pattern holds the real name once it
    // succeeds. On failure path_ stays empty, and the destructor then deletes nothing.
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs a program without a shell; its exit status, or -1 when it could not run.
int RunProgram(std::vector<std::string> argv) {
  // The pointers refer to the strings in argv, which is the function's own copy and outlives the
  // spawn. The list has to end with a null pointer, which is how the child finds its end.
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The little-endian bytes of a WAV file with the given chunks after "WAVE".
std::string Wav(const std::vector<std::pair<std::string, std::string>>& chunks) {
  // Puts the lowest byte first: 16000 is 0x3E80, so four bytes of it come out as 80 3E 00 00.
  auto le = [](uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
  };
  std::string body = "WAVE";
  for (const auto& [id, data] : chunks) {
    body += id + le(static_cast<uint32_t>(data.size()), 4) + data;
    // RIFF chunks start at even offsets. The pad byte is not counted in the chunk's own size:
    // "abc" is written with size 3 but takes 4 bytes.
    if (data.size() % 2) body += '\0';
  }
  // The outer size covers all that follows it, including the four letters of WAVE, so a file
  // without chunks says 4.
  return "RIFF" + le(static_cast<uint32_t>(body.size()), 4) + body;
}

std::string FmtChunk(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
  auto le = [](uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
  };
  // Bytes in one frame across all channels. Stereo at 16 bits gives 2 * 16 / 8 = 4, and at 22050
  // Hz the byte rate is then 88200.
  uint16_t block = static_cast<uint16_t>(channels * bits / 8);
  return le(tag, 2) + le(channels, 2) + le(rate, 4) + le(rate * block, 4) + le(block, 2) + le(bits, 2);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(SpeechModel, LocaleIsSupportedWhenItsModelIsInstalled) {
  struct Case {
    std::string name;
    std::string locale;
    bool want;
  };
  const Case cases[] = {
      {"region with hyphen", "en-US", true},
      {"region with underscore", "en_US", true},
      {"lower case", "en-us", true},
      {"model not installed", "fr-FR", false},
      {"language without region", "en", false},
      {"dot instead of hyphen", "en.US", false},
      {"path outside the root", "../en-us", false},
      {"slash", "en-us/en-us", false},
      {"empty", "", false},
      {"65 bytes", std::string(65, 'a'), false},
  };
  // Uses the default model root, so the outcome depends on the machine: the en-us model has to be
  // installed there and no French one.
  std::shared_ptr<SpeechPlatform> platform = MakeLinuxSpeechPlatform();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Recognizer> recognizer = platform->MakeRecognizer(c.locale);
    EXPECT_EQ(recognizer && recognizer->available(), c.want);
  }
}

TEST(SpeechModel, ModelMissingAFileIsUnavailable) {
  TempDir dir;
  std::filesystem::create_directories(dir.File("en-us/en-us"));
  WriteFile(dir.File("en-us/en-us.lm.bin"), "x");
  std::unique_ptr<Recognizer> recognizer = MakePocketsphinxRecognizer(dir.File(""), "en-US");
  ASSERT_NE(recognizer, nullptr);
  EXPECT_FALSE(recognizer->available());
  // The same recognizer changes its answer once the dictionary exists, so available() looks at the
  // disk again rather than remembering. The one-letter contents show that it does not check what
  // the files hold.
  WriteFile(dir.File("en-us/cmudict-en-us.dict"), "x");
  EXPECT_TRUE(recognizer->available());
}

TEST(WavLayout, ReadsTheFormatAndDataOfPcmFiles) {
  TempDir dir;
  std::string samples(8, '\1');  // four mono frames, or two stereo ones
  struct Case {
    std::string name;
    std::string bytes;
    bool ok;
    uint32_t channels;
    double rate;
    uint64_t data_bytes;
  };
  std::string truncated = Wav({{"fmt ", FmtChunk(1, 1, 16000, 16)}, {"data", samples}});
  // Five of the eight sample bytes remain: two whole two-byte frames and one spare byte, so the
  // case expects 4.
  truncated.resize(truncated.size() - 3);  // the data chunk claims more than is left
  const Case cases[] = {
      {"mono 16 kHz", Wav({{"fmt ", FmtChunk(1, 1, 16000, 16)}, {"data", samples}}), true, 1, 16000, 8},
      {"stereo 22050 Hz", Wav({{"fmt ", FmtChunk(1, 2, 22050, 16)}, {"data", samples}}), true, 2, 22050, 8},
      {"odd-sized chunk before the format is skipped with its padding",
       Wav({{"LIST", "abc"}, {"fmt ", FmtChunk(1, 1, 16000, 16)}, {"data", samples}}), true, 1, 16000, 8},
      {"data cut short keeps whole frames", truncated, true, 1, 16000, 4},
      {"8-bit samples", Wav({{"fmt ", FmtChunk(1, 1, 16000, 8)}, {"data", samples}}), false, 0, 0, 0},
      {"floating point", Wav({{"fmt ", FmtChunk(3, 1, 16000, 16)}, {"data", samples}}), false, 0, 0, 0},
      {"no channels", Wav({{"fmt ", FmtChunk(1, 0, 16000, 16)}, {"data", samples}}), false, 0, 0, 0},
      {"data before format", Wav({{"data", samples}, {"fmt ", FmtChunk(1, 1, 16000, 16)}}), false, 0, 0, 0},
      {"no data", Wav({{"fmt ", FmtChunk(1, 1, 16000, 16)}}), false, 0, 0, 0},
      {"not RIFF", "RIFX" + Wav({}).substr(4), false, 0, 0, 0},
      {"empty file", "", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.File("case.wav");
    WriteFile(path, c.bytes);
    Result<WavLayout> layout = ReadWavLayout(path);
    ASSERT_EQ(layout.has_value(), c.ok) << (layout ? "" : layout.error().text());
    if (!c.ok) continue;
    EXPECT_EQ(layout->format.channels, c.channels);
    EXPECT_EQ(layout->format.sample_rate, c.rate);
    EXPECT_EQ(layout->data_bytes, c.data_bytes);
  }
}

class LinuxDictationTest : public ::testing::Test {
 protected:
  void SetUp() override { g_events = &events_; }

  // Starts one recording and turns the main context until its end event.
  void Dictate(std::shared_ptr<SpeechPlatform> platform) {
    // Platform answers hold the instance weakly, so this local must last until the loop has seen
    // the end. Without it the answers would be dropped and the wait would not return.
    auto dictation = NativeSpeechDictation::Make(std::move(platform), std::make_shared<framework::MainQueue>());
    dictation->Start("session-1", "en-US", 7, RecordEvent);
    // Searches the raw text, so it relies on the writer putting no space after the colon. The wait
    // has no time limit.
    TurnUntil([&] { return !events_.empty() && events_.back().find(R"("ended":true)") != std::string::npos; });
    // Whatever was already queued behind the end must not add to it.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  std::vector<std::string> events_;
};

// Members of an event with their JSON kinds, sorted by name.
std::map<std::string, json::Kind> Shape(const json::Value& event) {
  std::map<std::string, json::Kind> shape;
  for (const json::Member& m : event.members()) shape[m.name] = m.value.kind();
  return shape;
}

TEST_F(LinuxDictationTest, SpokenWavFileGivesTranscriptsThenOneEnd) {
  TempDir dir;
  std::string raw = dir.File("spoken-22k.wav"), wav = dir.File("spoken.wav");
  ASSERT_EQ(RunProgram({"espeak-ng", "-v", "en-us", "-s", "150", "-w", raw, "hello world"}), 0)
      << "espeak-ng is needed to make the test's speech";
  ASSERT_EQ(RunProgram({"sox", raw, "-r", "16000", "-c", "1", "-b", "16", wav, "pad", "0.3", "0.3"}), 0)
      << "sox is needed to resample the test's speech";

  Dictate(MakeLinuxSpeechPlatform(MakeWavFileInput(wav)));

  ASSERT_GE(events_.size(), 2u);
  const std::map<std::string, json::Kind> transcript_shape = {{"ended", json::Kind::kBool},
                                                              {"is_final", json::Kind::kBool},
                                                              {"session_id", json::Kind::kString},
                                                              {"text", json::Kind::kString}};
  // Covers all but the last event. With four events i runs from 0 to 2, and i + 2 ==
  // events_.size() holds for 2 alone, so that transcript has to be the final one.
  for (size_t i = 0; i + 1 < events_.size(); ++i) {
    SCOPED_TRACE(events_[i]);
    Result<json::Document> doc = json::Document::Parse(events_[i]);
    ASSERT_TRUE(doc.has_value());
    const json::Value& e = doc->root();
    EXPECT_EQ(Shape(e), transcript_shape);
    EXPECT_FALSE(e.Find("ended")->bool_value());
    EXPECT_EQ(e.Find("session_id")->string_value(), "session-1");
    EXPECT_FALSE(e.Find("text")->string_value().empty());
    // Only the last transcript is final: a final result ends the recording.
    EXPECT_EQ(e.Find("is_final")->bool_value(), i + 2 == events_.size());
  }
  Result<json::Document> end = json::Document::Parse(events_.back());
  ASSERT_TRUE(end.has_value());
  // Exactly two members also means that no error_code is present, as for a normal end.
  EXPECT_EQ(Shape(end->root()),
            (std::map<std::string, json::Kind>{{"ended", json::Kind::kBool}, {"session_id", json::Kind::kString}}))
      << events_.back();
  EXPECT_EQ(end->root().Find("session_id")->string_value(), "session-1");
}

TEST_F(LinuxDictationTest, NoCaptureDeviceEndsWithPermission) {
  TempDir dir;
  // A server address that cannot exist keeps the client from finding or
  // starting any sound server.
  setenv("PULSE_SERVER", ("unix:" + dir.File("no-server")).c_str(), 1);
  Dictate(MakeLinuxSpeechPlatform());
  // The comparison is on exact text, so the order of the members counts, and a single event means
  // that nothing came before the refusal.
  EXPECT_EQ(events_, (std::vector<std::string>{R"({"session_id":"session-1","ended":true,"error_code":"permission"})"}));
}

TEST_F(LinuxDictationTest, CEntryPointsReachTheSharedRecognizer) {
  EXPECT_TRUE(native_speech_supported("en-US"));
  EXPECT_FALSE(native_speech_supported("en.US"));
  EXPECT_FALSE(native_speech_supported(nullptr));

  TempDir dir;
  setenv("PULSE_SERVER", ("unix:" + dir.File("no-server")).c_str(), 1);
  std::string id = "session-2";
  native_speech_start(id.c_str(), "en-US", 3, RecordEvent);
  id.assign("overwritten");  // the entry point kept its own copy
  TurnUntil([&] { return !events_.empty(); });
  EXPECT_EQ(events_, (std::vector<std::string>{R"({"session_id":"session-2","ended":true,"error_code":"permission"})"}));
}

TEST_F(LinuxDictationTest, UnreadableWavFormatEndsWithRecognition) {
  TempDir dir;
  std::string path = dir.File("eight-bit.wav");
  // The file exists, so access to the input is granted; its 8-bit format is what stops the
  // recording, which is why the code is recognition and not permission.
  WriteFile(path, Wav({{"fmt ", FmtChunk(1, 1, 16000, 8)}, {"data", "abcd"}}));
  Dictate(MakeLinuxSpeechPlatform(MakeWavFileInput(path)));
  EXPECT_EQ(events_,
            (std::vector<std::string>{R"({"session_id":"session-1","ended":true,"error_code":"recognition"})"}));
}

TEST_F(LinuxDictationTest, MissingWavFileIsLikeNoMicrophone) {
  TempDir dir;
  // An input that cannot be opened counts as refused microphone access, so the recording ends one
  // step earlier than with an unreadable format.
  Dictate(MakeLinuxSpeechPlatform(MakeWavFileInput(dir.File("absent.wav"))));
  EXPECT_EQ(events_, (std::vector<std::string>{R"({"session_id":"session-1","ended":true,"error_code":"permission"})"}));
}

}  // namespace
}  // namespace brindlex::speech_recognizer
