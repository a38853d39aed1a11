// A temporary HOME with a minimal desktop.toml, for tests that initialise the
// real core in their own process; removed when the fixture goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace brindlex::shell::testing {

class TempHome {
 public:
  TempHome() {
    char dir[] = "/tmp/shell-home-XXXXXX";
    if (mkdtemp(dir) != nullptr) path_ = dir;
    setenv("HOME", path_.c_str(), 1);
    std::ofstream(config_path()) << "[cloud]\nbase_url = \"https://cloud.example.test\"\n";
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }
  std::string config_path() const { return path_ + "/desktop.toml"; }
  // The core's "initialize" command for this configuration.
  std::string initialize_command() const {
    return R"({"operation":"initialize","credential_scope":"","config_path":")" + config_path() + "\"}";
  }

 private:
  std::string path_;
};

}  // namespace brindlex::shell::testing
