// Helpers shared by the rotating writer's and retention's tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/logging/rotating_writer.h"

namespace brindlex::logging::testutil {

// A fresh directory removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "logging_test_XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A clock the test moves by hand; wall and monotonic readings move apart
// when asked to.
class FakeClock {
 public:
  explicit FakeClock(WallTime start) : state_(std::make_shared<State>()) { state_->reading.wall = start; }

  Clock clock() const {
    return [state = state_] {
      std::lock_guard<std::mutex> lock(state->mu);
      return state->reading;
    };
  }
  void Advance(Duration d) { AdvanceEach(d, d); }
  void AdvanceEach(Duration wall, Duration monotonic) {
    std::lock_guard<std::mutex> lock(state_->mu);
    int64_t ns = int64_t{state_->reading.wall.nanos} + wall.count();
    state_->reading.wall.unix_seconds += ns / 1'000'000'000;
    ns %= 1'000'000'000;
    if (ns < 0) {
      ns += 1'000'000'000;
      state_->reading.wall.unix_seconds -= 1;
    }
    state_->reading.wall.nanos = static_cast<int32_t>(ns);
    state_->reading.monotonic += monotonic;
  }

 private:
  struct State {
    std::mutex mu;
    ClockReading reading;
  };
  std::shared_ptr<State> state_;
};

inline WallTime At(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

// Regular files of the directory whose names end in ".log", by name.
inline std::vector<std::string> LogFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file() && !e.is_symlink() && e.path().extension() == ".log") {
      names.push_back(e.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string LinkTarget(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

// A line of exactly size bytes, ending in a newline.
inline std::string Line(size_t size, char fill = 'x') { return std::string(size - 1, fill) + "\n"; }

// Creates name in dir with size bytes and the given age.
inline void MakeFile(const std::string& dir, const std::string& name, size_t size, std::chrono::seconds age) {
  const std::string path = dir + "/" + name;
  std::ofstream(path) << std::string(size, 'o');
  const auto when = std::chrono::system_clock::now() - age;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace brindlex::logging::testutil
