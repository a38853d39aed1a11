// Tests only: an installation inside a fixture root (the root under the
// acceptance folder, mode 0700, "Applications" in it holding "Brindlex
// Desktop.app"), bundles of named builds, the update archive and package
// of a build, and hooks that verify by the build record and record what
// they were asked.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "build_settings/bundle_identifier.h"
#include "build_settings/update_tools.h"
#include "core/selfupdate/store.h"
#include "core/selfupdate/transaction.h"
#include "core/selfupdate/verify.h"

namespace brindlex::selfupdate::internal {

struct BuildSpec {
  std::string tag;
  std::string commit;
  std::string build_time;
  char source_fill;

  std::string source_commit() const { return commit + std::string(40 - commit.size(), source_fill); }
  Build build() const { return {tag, commit, build_time}; }
};

inline const BuildSpec kOldBuild{"v1.0.0", "1111111", "2026-12-01 08:00:00", 'a'};
inline const BuildSpec kNewBuild{"v1.1.0", "2222222", "2026-12-10 08:00:00", 'b'};
inline const BuildSpec kHandBuild{"v1.2.0", "3333333", "2026-12-12 08:00:00", 'c'};

// Verifies a bundle by its build record and executable digest alone.
inline Result<App> RecordVerify(const Context&, const std::string& bundle, const Package* expected) {
  Result<App> app = readAppRecord(bundle);
  if (!app) return app;
  Result<std::string> digest = fileSHA(bundle + "/Contents/MacOS/brindlex-client");
  if (!digest) return Fail(digest.error());
  app->executable_sha256 = *digest;
  if (expected != nullptr && (app->build != expected->build || app->source_commit != expected->source_commit)) {
    return Fail(NewError("Desktop update signed build differs from manifest"));
  }
  return app;
}

// Which executable the bundles of an installation carry.
enum class BundleKind {
  kScript,   // a shell script printing the build; verified by RecordVerify
  kTestApp,  // the headless test application, which passes VerifyApp
};

class Installation {
 public:
  explicit Installation(BundleKind kind = BundleKind::kScript) : kind_(kind) {
    std::filesystem::create_directories(std::string(kFixtureAcceptanceRoot));
    std::string templ = std::string(kFixtureAcceptanceRoot) + "install-XXXXXX";
    if (::mkdtemp(templ.data()) != nullptr) root_ = templ;
    ::mkdir(apps().c_str(), 0755);
    Make(app(), kOldBuild);
  }
  ~Installation() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  const std::string& root() const { return root_; }
  std::string apps() const { return root_ + "/Applications"; }
  std::string app() const { return apps() + "/Brindlex Desktop.app"; }
  std::string control() const { return apps() + "/.brindlex-desktop-update"; }
  std::string journal() const { return control() + "/current.json"; }

  Policy policy() const {
    Policy p;
    p.arch = "x86_64";
    p.test_root = root_;
    p.feed = "file://" + root_ + "/feed/latest.json";
    return p;
  }

  // A bundle of the build at path: a small shell executable whose bytes name
  // the build, the property list, the icon and the build record.
  static void MakeBundle(const std::string& path, const BuildSpec& spec,
                         const std::string& source_state = "development") {
    namespace fs = std::filesystem;
    fs::create_directories(path + "/Contents/MacOS");
    fs::create_directories(path + "/Contents/Resources");
    Write(path + "/Contents/MacOS/brindlex-client",
          "#!/bin/sh\nprintf 'tag: %s\\ncommit: %s\\nbuild time: %s\\n' '" + spec.tag + "' '" + spec.commit + "' '" +
              spec.build_time + "'\n",
          0755);
    Write(path + "/Contents/Info.plist",
          "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" + std::string(kBundleIdentifier) +
              "</string><key>CFBundleExecutable</key><string>brindlex-client</string></dict></plist>",
          0644);
    Write(path + "/Contents/Resources/icon.icns", "icon", 0644);
    Write(path + "/Contents/Resources/client-build.json",
          R"({"tag":")" + spec.tag + R"(","commit":")" + spec.commit + R"(","build_time":")" + spec.build_time +
              R"(","source_commit":")" + spec.source_commit() +
              R"(","arch":"x86_64","source_state":")" + source_state + R"("})",
          0644);
    for (const char* dir : {"", "/Contents", "/Contents/MacOS", "/Contents/Resources"}) {
      ::chmod((path + dir).c_str(), 0755);
    }
  }

#ifdef TEST_APP
  // A bundle of the build around the headless test application, with the
  // property list's identity keys.
  static void MakeAppBundle(const std::string& path, const BuildSpec& spec,
                            const std::string& source_state = "development") {
    MakeBundle(path, spec, source_state);
    std::filesystem::remove(path + "/Contents/MacOS/brindlex-client");
    std::filesystem::copy_file(TEST_APP, path + "/Contents/MacOS/brindlex-client");
    ::chmod((path + "/Contents/MacOS/brindlex-client").c_str(), 0755);
    auto entry = [](const std::string& key, const std::string& value) {
      return "<key>" + key + "</key><string>" + value + "</string>";
    };
    Write(path + "/Contents/Info.plist",
          R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)" +
              entry("CFBundleIdentifier", std::string(kBundleIdentifier)) +
              entry("CFBundleExecutable", "brindlex-client") + entry("LSMinimumSystemVersion", "2.28") +
              entry("BrindlexCommit", spec.commit) + entry("BrindlexTag", spec.tag) +
              entry("BrindlexBuildTime", spec.build_time) + entry("BrindlexArch", "x86_64") + "</dict></plist>",
          0644);
  }
#endif

  // A bundle of the build of this installation's kind at path.
  void Make(const std::string& path, const BuildSpec& spec) const {
#ifdef TEST_APP
    if (kind_ == BundleKind::kTestApp) {
      MakeAppBundle(path, spec, source_state_);
      if (seal_) seal_(path);
      return;
    }
#endif
    MakeBundle(path, spec, source_state_);
    if (seal_) seal_(path);
  }

  // From now on bundles are release builds sealed by seal; the installed
  // bundle is made again so.
  void Release(std::function<void(const std::string& bundle)> seal) {
    source_state_ = "clean";
    seal_ = std::move(seal);
    Make(app(), kOldBuild);
  }

  // The identity RecordVerify gives a bundle of the build.
  App Identity(const BuildSpec& spec) const {
    const std::string path = root_ + "/identity-" + spec.commit + "/Brindlex Desktop.app";
    Make(path, spec);
    return RecordVerify(Context::Background(), path, nullptr).value();
  }

  // Zips a bundle of the build and answers its package with a file URL.
  Package MakePackage(const BuildSpec& spec) const {
    namespace fs = std::filesystem;
    const std::string source = root_ + "/source-" + spec.commit;
    Make(source + "/Brindlex Desktop.app", spec);
    const std::string archive = root_ + "/" + spec.commit + ".zip";
    int code = 0;
    zip_t* z = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    std::vector<std::string> contents;
    for (const auto& e : fs::recursive_directory_iterator(source)) {
      if (!e.is_regular_file()) continue;
      const std::string name = fs::relative(e.path(), source).string();
      std::ifstream in(e.path(), std::ios::binary);
      contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      zip_source_t* src = zip_source_buffer(z, contents.back().data(), contents.back().size(), 0);
      const zip_int64_t index = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
      struct stat st {};
      ::stat(e.path().c_str(), &st);
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(st.st_mode) << 16);
    }
    zip_close(z);
    Package p;
    p.format = 1;
    p.product = std::string(kBundleIdentifier);
    p.arch = "x86_64";
    p.source_commit = spec.source_commit();
    p.build = spec.build();
    p.url = "file://" + archive;
    p.sha256 = fileSHA(archive).value();
    p.size = static_cast<int64_t>(fs::file_size(archive));
    return p;
  }

 private:
  static void Write(const std::string& path, const std::string& text, mode_t mode) {
    std::filesystem::remove(path);
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
  }

  BundleKind kind_;
  std::string source_state_ = "development";
  std::function<void(const std::string& bundle)> seal_;
  std::string root_;
};

// Hooks over RecordVerify that record the starts and stops they were asked
// for and fail where told.
struct RecordingHooks {
  std::vector<std::string> calls;  // "start new", "start old", "stop", "confirm"
  Error start_new_error, start_old_error, stop_error, confirm_error;
  bool with_confirm = true;
  // Answered once by the first check of the installed bundle after the new
  // application started (a bundle changed under the running application).
  Error installed_check_error;

  Hooks hooks() {
    Hooks h;
    h.verify = [this](const Context& ctx, const std::string& bundle, const Package* expected) -> Result<App> {
      const bool started = std::find(calls.begin(), calls.end(), "start new") != calls.end();
      if (installed_check_error && started && bundle.ends_with("/" + std::string(kBundleName))) {
        return Fail(std::exchange(installed_check_error, Error()));
      }
      return RecordVerify(ctx, bundle, expected);
    };
    h.start = [this](const Context&, const std::string&, std::string_view role, const App&) {
      calls.push_back("start " + std::string(role));
      return role == "new" ? start_new_error : start_old_error;
    };
    h.stop = [this](const Context&) {
      calls.push_back("stop");
      return stop_error;
    };
    if (with_confirm) {
      h.confirm = [this](const Context&, const App&) {
        calls.push_back("confirm");
        return confirm_error;
      };
    }
    return h;
  }
};

// A child process that holds a lock file of the control directory, shared
// or exclusive, until the object goes.
class LockHolder {
 public:
  LockHolder(const std::string& path, int operation) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
      const char ok = fd >= 0 && ::flock(fd, operation | LOCK_NB) == 0 ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      char ignored;
      (void)!::read(release[0], &ignored, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char ok = '0';
    held_ = ::read(ready[0], &ok, 1) == 1 && ok == '1';
    ::close(ready[0]);
  }
  ~LockHolder() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

}  // namespace brindlex::selfupdate::internal
