/*
 * Checks the reader, the writer, the save and the path rule against exact texts and real files.
 * The file tests work in a fresh directory under /tmp, put a state file there or let the code save
 * one, and then compare the record, the error text or the directory's contents. Many error texts
 * are compared word for word, so rewording a message in the code means changing it here too. The
 * path test changes HOME for the whole process while it runs.
 */
#include "shell/window_state_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace brindlex::shell {
namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened gives an empty string instead of a failure; the
// reader thread in the concurrent save test relies on that.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test its own directory, which is what lets tests count directory entries exactly, and
// removes it with all its contents afterwards.
class WindowStateFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // Has to be a writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/window-state-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/" + kWindowStateFileName;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces any earlier contents. The temporary stream is closed at the end of the statement, so
  // the bytes are in the file before the caller reads it.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

  std::string dir_;
  std::string path_;
};

// A separate copy of the reader's text, so a change on either side alone makes the tests fail.
constexpr const char* kOutOfRange = "Desktop window state file contains out-of-range values; falling back to defaults";
// Includes the ": " that joins the wrapping text to its cause, so cases only add the cause.
constexpr const char* kParse = "parse Desktop window state; falling back to defaults: ";

// Version is fixed at 1; cases about other versions write their JSON by hand.
WindowStateRecord Record(WindowMode mode, std::optional<int32_t> x, std::optional<int32_t> y, double w, double h,
                         double scale) {
  return WindowStateRecord{1, mode, x, y, w, h, scale};
}

// Runs each text through a real file and read_window_state_file, so it covers parsing and
// usability together. Errors with kParse come from the JSON or a field; a bare kOutOfRange means
// that the text was read in full but the record was refused.
TEST_F(WindowStateFileTest, ReaderAcceptsRecordsAndNamesEachFailure) {
  const WindowStateRecord placed = Record(WindowMode::kNormal, 10, -20, 800, 600, 2);
  struct Case {
    const char* name;
    std::string text;
    std::optional<WindowStateRecord> want;  // none: want_error
    std::string want_error;
  };
  // Offsets count from 0. In the trailing text case the closing brace is at 53 and the stray x at
  // 54; in the duplicate key case 49 is where the second width's value, 900, begins.
  const Case cases[] = {
      {"full object", R"({"version":1,"mode":"normal","x":10,"y":-20,"width":800,"height":600,"scale_factor":2})",
       placed, ""},
      {"missing scale factor means 1.0", R"({"version":1,"mode":"maximized","width":800.5,"height":6e2})",
       Record(WindowMode::kMaximized, {}, {}, 800.5, 600, 1), ""},
      {"mode as an object with null", R"({"version":1,"mode":{"fullscreen":null},"width":800,"height":600})",
       Record(WindowMode::kFullscreen, {}, {}, 800, 600, 1), ""},
      {"null position", R"({"version":1,"mode":"normal","x":null,"y":null,"width":800,"height":600})",
       Record(WindowMode::kNormal, {}, {}, 800, 600, 1), ""},
      {"unknown key skipped", R"({"zoom":{"a":[1,{"b":null}]},"version":1,"mode":"normal","width":800,"height":600})",
       Record(WindowMode::kNormal, {}, {}, 800, 600, 1), ""},
      {"six-element array", R"([1,"normal",10,-20,800,600])", Record(WindowMode::kNormal, 10, -20, 800, 600, 1), ""},
      {"seven-element array", R"([1,"normal",10,-20,800,600,2])", placed, ""},
      {"array with null position", R"([1,"normal",null,null,800,600,1])",
       Record(WindowMode::kNormal, {}, {}, 800, 600, 1), ""},
      {"white space after", "{\"version\":1,\"mode\":\"normal\",\"width\":800,\"height\":600} \t\r\n",
       Record(WindowMode::kNormal, {}, {}, 800, 600, 1), ""},
      {"x without y", R"({"version":1,"mode":"normal","x":5,"width":800,"height":600})", {}, kOutOfRange},
      {"version 2", R"({"version":2,"mode":"normal","width":800,"height":600})", {}, kOutOfRange},
      {"width 479.5", R"({"version":1,"mode":"normal","width":479.5,"height":600})", {}, kOutOfRange},
      {"height 359", R"({"version":1,"mode":"normal","width":800,"height":359})", {}, kOutOfRange},
      {"scale factor 0", R"({"version":1,"mode":"normal","width":800,"height":600,"scale_factor":0})", {},
       kOutOfRange},
      {"duplicate key", R"({"version":1,"mode":"normal","width":800,"width":900,"height":600})", {},
       std::string(kParse) + "duplicate key at offset 49"},
      {"trailing text", R"({"version":1,"mode":"normal","width":800,"height":600}x)", {},
       std::string(kParse) + "invalid character at offset 54 after top-level value"},
      {"empty file", "", {}, std::string(kParse) + "unexpected end of JSON input"},
      {"unknown mode", R"({"version":1,"mode":"Normal","width":800,"height":600})", {},
       std::string(kParse) + "field \"mode\": unknown mode, expected one of \"normal\", \"maximized\", \"fullscreen\""},
      {"version 1.0", R"({"version":1.0,"mode":"normal","width":800,"height":600})", {},
       std::string(kParse) + "field \"version\": expected an integer, found a fraction or exponent"},
      {"negative version", R"({"version":-1,"mode":"normal","width":800,"height":600})", {},
       std::string(kParse) + "field \"version\": integer out of range"},
      {"x beyond 32 bits", R"({"version":1,"mode":"normal","x":2147483648,"y":0,"width":800,"height":600})", {},
       std::string(kParse) + "field \"x\": integer out of range"},
      {"null width", R"({"version":1,"mode":"normal","width":null,"height":600})", {},
       std::string(kParse) + "field \"width\": expected a number, found null"},
      {"missing height", R"({"version":1,"mode":"normal","width":800})", {},
       std::string(kParse) + "field \"height\": missing"},
      {"five-element array", R"([1,"normal",null,null,800])", {},
       std::string(kParse) + "expected an array of 6 or 7 elements, found 5"},
  };
  for (const Case& c : cases) {
    Write(c.text);
    Result<std::optional<WindowStateRecord>> got = read_window_state_file(path_);
    if (c.want) {
      // Stops the test on failure, because the next line dereferences got. The comparison there is
      // between optionals, so a read that found no file would not match either.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().text(), c.want_error) << c.name;
    }
  }
}

TEST_F(WindowStateFileTest, MissingFileIsNoFailureButAnUnreadableOneIs) {
  Result<std::optional<WindowStateRecord>> missing = read_window_state_file(path_);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // A directory at the path exists but is no regular file, so it must be a failure, unlike the
  // missing file above.
  fs::create_directory(path_);
  Result<std::optional<WindowStateRecord>> directory = read_window_state_file(path_);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().text(), "read Desktop window state: read " + path_ + ": not a regular file");
  // Write could not open the path while the directory is still there.
  fs::remove(path_);

  // The byte 0xFF cannot occur in UTF-8. The error must carry the read prefix, which shows that
  // the check comes before the parse.
  Write("{\"version\":1,\"mode\":\"\xff\",\"width\":800,\"height\":600}");
  Result<std::optional<WindowStateRecord>> bytes = read_window_state_file(path_);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().text(), "read Desktop window state: file is not valid UTF-8");
}

// A record padded with white space to the bound is read; one byte more and
// the file is refused before it is parsed.
TEST_F(WindowStateFileTest, FileOfOneMebibyteIsReadOneByteMoreIsRefused) {
  // The record is 54 bytes long, so the larger allowed file is padded with 1,048,522 spaces. White
  // space after the value is valid JSON, which leaves the size as the only difference between the
  // two cases.
  const std::string record = R"({"version":1,"mode":"normal","width":800,"height":600})";
  struct Case {
    const char* name;
    size_t size;
    bool read;
  };
  for (const Case& c : {Case{"1,048,576 bytes", 1048576, true}, Case{"1,048,577 bytes", 1048577, false}}) {
    Write(record + std::string(c.size - record.size(), ' '));
    // Confirms the size on disk first, so that a short write cannot pass for an accepted file.
    ASSERT_EQ(fs::file_size(path_), c.size) << c.name;
    Result<std::optional<WindowStateRecord>> got = read_window_state_file(path_);
    if (c.read) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, Record(WindowMode::kNormal, {}, {}, 800, 600, 1)) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().text(), "read Desktop window state: read " + path_ + ": file exceeds size limit") << c.name;
    }
  }
}

TEST_F(WindowStateFileTest, DefaultRecordIsWrittenByteForByte) {
  save_window_state(path_, WindowStateRecord{});
  EXPECT_EQ(ReadAll(path_), ReadAll(BRINDLEX_SHELL_TESTDATA "/window-state-default.json"));
  // Covers the number forms at once: plain integers for the position, an exponent and a fraction
  // that get no ".0", and NaN written as null.
  EXPECT_EQ(format_window_state(Record(WindowMode::kFullscreen, -3, 4, 1e21, 0.1, NAN)),
            "{\n  \"version\": 1,\n  \"mode\": \"fullscreen\",\n  \"x\": -3,\n  \"y\": 4,\n"
            "  \"width\": 1e+21,\n  \"height\": 0.1,\n  \"scale_factor\": null\n}");
}

TEST_F(WindowStateFileTest, RandomFiniteRecordsRoundTrip) {
  // The fixed seed gives the same records on each run, so a failure can be repeated.
  std::mt19937_64 rng(20261216);
  auto finite = [&] {
    for (;;) {
      // Random bit patterns reach very large, very small and negative values that a range of
      // ordinary sizes would miss; infinities and NaN are drawn again.
      double v = std::bit_cast<double>(rng());
      if (std::isfinite(v)) return v;
    }
  };
  auto position = [&]() -> std::optional<int32_t> {
    // x and y are drawn separately, each absent about one time in four, so one may be present
    // without the other. Such records are not usable, which is why this test calls
    // parse_window_state and not read_window_state_file.
    if (rng() % 4 == 0) return std::nullopt;
    return static_cast<int32_t>(rng());
  };
  for (int i = 0; i < 2000; ++i) {
    // Braced initialisers are evaluated from left to right, so the draws reach the members in a
    // fixed order.
    WindowStateRecord record{static_cast<uint32_t>(rng()), static_cast<WindowMode>(rng() % 3), position(),
                             position(), finite(), finite(), finite()};
    Result<WindowStateRecord> back = parse_window_state(format_window_state(record));
    ASSERT_TRUE(back.has_value()) << format_window_state(record) << ": " << back.error().text();
    EXPECT_EQ(*back, record) << format_window_state(record);
    // Comparing with == treats -0.0 and 0.0 as equal; comparing the bits also catches a lost sign.
    EXPECT_EQ(std::bit_cast<uint64_t>(back->width), std::bit_cast<uint64_t>(record.width));
  }
}

// One thread reads the file over and over while three others replace it 300 times in total. A
// half-written file would show up as text that does not parse.
TEST_F(WindowStateFileTest, ThreeThreadsSavingAtOnceLeaveAFileThatParses) {
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::string text = ReadAll(path_);
      // Empty text is let through because the file does not exist until the first save has
      // finished.
      if (!text.empty() && !parse_window_state(text)) torn.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    // t is captured by value, since the loop changes it while the threads run.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // Widths run from 480 to 579, heights from 360 to 362 and scales from 1 to 2, so whichever
        // save comes last leaves a usable record for the final read.
        save_window_state(path_, Record(WindowMode::kNormal, t, i, 480 + i, 360 + t, 1 + 0.5 * t));
      }
    });
  }
  // The writers have to finish before done is set, so that the reader watches all the saves; all
  // the threads are joined before the first check.
  for (std::thread& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  Result<std::optional<WindowStateRecord>> last = read_window_state_file(path_);
  ASSERT_TRUE(last.has_value()) << last.error().text();
  EXPECT_TRUE(last->has_value());
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(WindowStateFileTest, PlantedLinksCannotRedirectTheWrite) {
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "precious";
  // The links a fixed temporary name, or the state file itself, could follow.
  fs::create_symlink(victim, dir_ + "/.desktop-window-state.json.tmp." + std::to_string(getpid()));
  // Makes the state path itself a link to the victim file, so writing through it would overwrite
  // "precious".
  fs::create_symlink(victim, path_);
  WindowStateRecord record = Record(WindowMode::kMaximized, 1, 2, 900, 700, 1);
  Error err = write_window_state_file(path_, record);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(ReadAll(victim), "precious");
  // The rename replaced the link itself and not the file it points to, so the path now holds a
  // regular file with the record.
  EXPECT_FALSE(fs::is_symlink(path_));
  EXPECT_EQ(ReadAll(path_), format_window_state(record));
}

TEST_F(WindowStateFileTest, SaveCreatesDirectoriesAndReportsEachStep) {
  const std::string nested = dir_ + "/a/b/" + kWindowStateFileName;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the save
  // succeeded.
  ASSERT_FALSE(write_window_state_file(nested, WindowStateRecord{}));
  EXPECT_TRUE(fs::is_regular_file(nested));

  // A regular file in the place of a parent directory makes create_directories fail, the first of
  // the three failing steps tested here. The endings of the expected texts are the system's own
  // error messages.
  std::ofstream(dir_ + "/file") << "x";
  EXPECT_EQ(write_window_state_file(dir_ + "/file/sub/" + kWindowStateFileName, WindowStateRecord{}).text(),
            "save Desktop window state: create state directory: Not a directory");

  // A directory where the state file should be: the rename fails, the
  // temporary file is removed.
  fs::create_directory(path_);
  Error rename = write_window_state_file(path_, WindowStateRecord{});
  EXPECT_TRUE(rename.text().starts_with("save Desktop window state: replace window state file: rename ")) << rename.text();
  EXPECT_TRUE(rename.text().ends_with(": Is a directory")) << rename.text();
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);  // a, file and the directory

  // The directory /proc/self exists, so the first step passes, but no new file can be created in
  // it. Unlike removing write permission, this also fails when the tests run as root.
  Error temp = write_window_state_file("/proc/self/" + std::string(kWindowStateFileName), WindowStateRecord{});
  EXPECT_TRUE(temp.text().starts_with("save Desktop window state: write temp window state: open /proc/self/.desktop-window-state.json."))
      << temp.text();
}

TEST(WindowStatePath, SitsNextToTheConfigurationFile) {
  struct Case {
    // An empty string sets HOME to an empty value, which must give the same result as leaving it
    // unset.
    const char* home;  // null: unset
    const char* config;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/Users/a", "", "/Users/a/.brindlex/desktop-window-state.json"},
      {nullptr, "", std::nullopt},
      {"", "", std::nullopt},
      {"/Users/a", "/etc/app/desktop.toml", "/etc/app/desktop-window-state.json"},
      {"/Users/a", "desktop.toml", "./desktop-window-state.json"},
      {"/Users/a", "~/cfg/desktop.toml", "/Users/a/cfg/desktop-window-state.json"},
      {nullptr, "~/cfg/desktop.toml", std::nullopt},
      {"/Users/a", "~", "/Users/desktop-window-state.json"},
      {"/Users/a", "~user/desktop.toml", "~user/desktop-window-state.json"},
      {"/Users/a", "/desktop.toml", "/desktop-window-state.json"},
      {"/Users/a", "cfg/desktop.toml/", "cfg/desktop-window-state.json"},
      {nullptr, "/etc/app/desktop.toml", "/etc/app/desktop-window-state.json"},
  };
  const char* saved = std::getenv("HOME");
  // Copied because the setenv and unsetenv calls below can invalidate the pointer from getenv.
  const std::string restore = saved ? saved : "";
  for (const Case& c : cases) {
    if (c.home) {
      setenv("HOME", c.home, 1);
    } else {
      unsetenv("HOME");
    }
    // EXPECT lets the loop go on after a mismatch, so the line that restores HOME is still
    // reached.
    EXPECT_EQ(window_state_path(c.config), c.want) << c.config << " with HOME " << (c.home ? c.home : "unset");
  }
  // If HOME was unset at the start there is nothing to put back, because the last case leaves it
  // unset; keep a case with a null home at the end.
  if (saved) setenv("HOME", restore.c_str(), 1);
}

}  // namespace
}  // namespace brindlex::shell
