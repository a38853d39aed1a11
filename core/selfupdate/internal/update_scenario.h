// Tests only: an installation of the headless test application with a feed
// that offers the new build, the script its processes follow, the start of
// the old application and the reading of the events its processes log. Every
// process of the scenario that still runs is killed with the object.
//
// In fixture mode bundles are unsigned, the feed is a file and applications
// are started directly. A release scenario signs every bundle with a signing
// authority made for it, serves the feed over loopback HTTPS with a test root,
// and, the installation lying in the home Applications folder, the helper
// opens applications through the launcher stand-in.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "build_settings/bundle_identifier.h"
#include "core/selfupdate/internal/installation_fixture.h"
#include "core/selfupdate/internal/signing_fixture.h"
#include "core/selfupdate/internal/slow_server.h"
#include "core/selfupdate/internal/test_tls.h"
#include "core/selfupdate/launch.h"

namespace brindlex::selfupdate::internal {

class UpdateScenario {
 public:
  static constexpr const char* kTeam = "ZQ3RW8XM5P";

  explicit UpdateScenario(bool release = false) : in_(BundleKind::kTestApp) {
    const char* home = std::getenv("HOME");
    if (home != nullptr) saved_home_ = home;
    ::setenv("HOME", in_.root().c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv(kRelaunchDirectVariable);
    std::filesystem::create_directories(in_.root() + "/feed");
    policy_ = in_.policy();
    policy_.bucket = 0;
    if (release) {
      signer_ = std::make_unique<SigningAuthority>();
      signer_->MakeLeaf("leaf", kTeam);
      in_.Release([this](const std::string& bundle) {
        const std::string err = signer_->Sign(bundle, std::string(kBundleIdentifier), kTeam, "leaf");
        if (!err.empty()) error_ = err;
      });
      certificate_ = std::make_unique<LoopbackCertificate>();
      server_ = std::make_unique<SlowServer>(certificate_->certificate(), certificate_->key());
      policy_.test_root.clear();
      policy_.team = kTeam;
      policy_.feed = server_->url("/latest.json");
    }
    Package package = in_.MakePackage(kNewBuild);
    if (server_) {
      server_->Serve("/new.zip", Read(in_.root() + "/" + kNewBuild.commit + ".zip"));
      package.url = server_->url("/new.zip");
    }
    json::Writer w;
    WriteJson(w, package);
    if (server_) {
      server_->Serve("/latest.json", w.text());
    } else {
      std::ofstream(in_.root() + "/feed/latest.json") << w.text();
    }
  }

  // Why the scenario could not be set up, or empty.
  std::string error() const {
    if (signer_ && !signer_->error().empty()) return signer_->error();
    if (certificate_ && !certificate_->error().empty()) return certificate_->error();
    return error_;
  }
  ~UpdateScenario() {
    KillAll();
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
  }
  UpdateScenario(const UpdateScenario&) = delete;
  UpdateScenario& operator=(const UpdateScenario&) = delete;

  Installation& installation() { return in_; }
  Policy& policy() { return policy_; }
  std::string script_path() const { return in_.root() + "/script.json"; }
  std::string log_path() const { return in_.root() + "/events.log"; }
  std::string output_path() const { return in_.root() + "/app.out"; }

  // Writes the script: each role's actions and the text of a failed exit.
  void Script(const std::map<std::string, std::vector<std::string>>& actions, const std::string& exit_text = "") {
    json::Writer w;
    w.BeginObject().Key("policy");
    WriteJson(w, policy_);
    w.Key("log").String(log_path()).Key("actions").BeginObject();
    for (const auto& [role, list] : actions) {
      w.Key(role).BeginArray();
      for (const std::string& a : list) w.String(a);
      w.EndArray();
    }
    w.EndObject().Key("exit_text").String(exit_text);
    if (certificate_) w.Key("trust_anchor").String(certificate_->root());
    w.EndObject();
    std::ofstream(script_path()) << w.text();
  }

  // Starts the installed (old) application with the script.
  bool StartOld() {
    const int out = ::open(output_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    Result<pid_t> pid = spawnDetached(spawnRequest{.program = in_.app() + "/Contents/MacOS/brindlex-client",
                                                   .args = {"--config", script_path()},
                                                   .env = updateEnvironment(),
                                                   .fds = {-1, out, out}});
    ::close(out);
    if (pid) started_.push_back(*pid);
    return pid.has_value();
  }

  std::string Log() const { return Read(log_path()); }
  // The nth (from 1) log line that begins with prefix, waiting up to 90 s
  // for it.
  std::optional<std::string> WaitForLine(const std::string& prefix, int nth = 1) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < until) {
      std::istringstream lines(Log());
      int seen = 0;
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(prefix) && ++seen == nth) return line;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return std::nullopt;
  }
  // The value of key=... in a log line (up to the next " key=" or the end).
  static std::string Field(const std::string& line, const std::string& key) {
    const size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return "";
    const size_t from = at + key.size() + 2;
    static const std::regex next(" [a-z_]+=");
    std::smatch m;
    const std::string rest = line.substr(from);
    return std::regex_search(rest, m, next) ? rest.substr(0, static_cast<size_t>(m.position(0))) : rest;
  }

  // Whether some process holds the installation's lock file name.
  bool LockHeld(const std::string& name = "runtime.lock") const {
    const int fd = ::open((in_.control() + "/" + name).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return busy;
  }
  bool RuntimeLockHeld() const { return LockHeld(); }
  // The build the installed bundle's record names.
  std::string InstalledCommit() const {
    Result<App> app = readAppRecord(in_.app());
    return app ? app->build.commit : "";
  }
  std::string Journal() const { return Read(in_.journal()); }

  // Kills every logged or started process that still runs a program of this
  // installation's root.
  void KillAll() {
    std::vector<pid_t> pids = started_;
    static const std::regex pid_field(" pid=([0-9]+)");
    const std::string log = Log();
    for (std::sregex_iterator it(log.begin(), log.end(), pid_field), end; it != end; ++it) {
      pids.push_back(static_cast<pid_t>(std::stol((*it)[1].str())));
    }
    for (pid_t pid : pids) {
      std::error_code ec;
      const std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
      if (!ec && exe.starts_with(in_.root())) ::kill(pid, SIGKILL);
    }
  }

 private:
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::unique_ptr<SigningAuthority> signer_;
  std::unique_ptr<LoopbackCertificate> certificate_;
  Installation in_;
  std::unique_ptr<SlowServer> server_;
  Policy policy_;
  std::optional<std::string> saved_home_;
  std::vector<pid_t> started_;
  std::string error_;
};

}  // namespace brindlex::selfupdate::internal
