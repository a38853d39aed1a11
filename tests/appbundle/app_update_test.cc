// The real application as users receive it: bundles of two builds of the
// shell (tests/appbundle/CMakeLists.txt), each signed here by a signing
// authority made for the test, the older installed with scripts/install.sh
// under a temporary HOME, the newer offered by a feed over loopback HTTPS
// with a test root. The installed application then updates itself: from the
// command line ("update --apply-if-idle") and while it runs. Every case runs
// in a private desktop session (tests/xvfb-session.sh).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "build_settings/bundle_identifier.h"
#include "core/base/json.h"
#include "core/selfupdate/internal/bundle_checks.h"
#include "core/selfupdate/internal/signing_fixture.h"
#include "core/selfupdate/internal/slow_server.h"
#include "core/selfupdate/internal/temp_dir.h"
#include "core/selfupdate/internal/test_tls.h"
#include "core/selfupdate/run_command.h"
#include "core/selfupdate/store.h"
#include "core/selfupdate/update_records.h"
#include "core/selfupdate/verify.h"
#include "tests/shell/desktop_session.h"
#include "tests/support/fixture_guard.h"

namespace brindlex::selfupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using internal::LoopbackCertificate;
using internal::SigningAuthority;
using internal::SlowServer;
using internal::TempDir;

constexpr const char* kTeam = "ZQ3RW8XM5P";
constexpr const char* kIconSizes[] = {"16x16", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256", "512x512"};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The three lines "--version" prints for a build.
std::string VersionLines(const Build& b) {
  return "tag: " + b.tag + "\ncommit: " + b.commit + "\nbuild time: " + b.build_time + "\n";
}

// Copies a bundle with its modes; folders as the bundle check wants them.
void CopyBundle(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy(from, to, fs::copy_options::recursive);
  for (const auto& e : fs::recursive_directory_iterator(to)) {
    if (e.is_directory()) ::chmod(e.path().c_str(), 0755);
  }
  ::chmod(to.c_str(), 0755);
}

// Zips the bundle at source/<name> with the entries' modes.
bool ZipBundle(const std::string& source, const std::string& archive) {
  int code = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (z == nullptr) return false;
  for (const auto& e : fs::recursive_directory_iterator(source)) {
    if (!e.is_regular_file()) continue;
    const std::string name = fs::relative(e.path(), source).string();
    zip_source_t* src = zip_source_file(z, e.path().c_str(), 0, -1);
    const zip_int64_t index = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(src);
      zip_discard(z);
      return false;
    }
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(st.st_mode) << 16);
  }
  return zip_close(z) == 0;
}

// The member at a path of keys, or null.
const json::Value* At(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* at = &v;
  for (std::string_view key : keys) {
    if (at == nullptr || at->kind() != json::Kind::kObject) return nullptr;
    at = at->Find(key);
  }
  return at;
}
std::string TextAt(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* at = At(v, keys);
  return at != nullptr && at->kind() == json::Kind::kString ? at->string_value() : "<none>";
}

// The processes whose program lies under root.
std::vector<pid_t> ProcessesUnder(const std::string& root) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string exe = fs::read_symlink(e.path() / "exe", ec).string();
    if (!ec && exe.starts_with(root + "/")) pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

// Notes on standard error how long after the first call a step was reached.
void Mark(const char* step) {
  static const auto start = std::chrono::steady_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::fprintf(stderr, "%6.1f s: %s\n", static_cast<double>(ms.count()) / 1000, step);
}

// Waits up to limit for done, checking every 250 ms.
template <typename F>
bool WaitUntil(std::chrono::seconds limit, F done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(250ms);
  }
  return true;
}

class AppUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    // However the test ends, the applications it started from the folder go
    // with it (they leave its process group and session).
    stray_cleanup_ = test_support::FixtureGuard::Get().AtExit({"pkill", "-KILL", "-f", root_.path()});
    home_ = root_ / "home";
    fs::create_directories(home_ + "/.config/brindlex");
    for (const char* name : {"HOME", "XDG_DATA_HOME"}) {
      if (const char* value = std::getenv(name)) saved_env_.emplace_back(name, value);
    }
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ + "/.local/share").c_str(), 1);
    ::setenv(TLS_TRUST_VARIABLE, certificate_.root().c_str(), 1);

    signer_.MakeLeaf("leaf", kTeam);
    ASSERT_EQ(signer_.error(), "");
    ASSERT_EQ(certificate_.error(), "");
    for (const auto& [from, to] : {std::pair{OLD_BUNDLE, old_bundle()}, std::pair{NEW_BUNDLE, new_bundle()}}) {
      CopyBundle(from, to);
      ASSERT_EQ(signer_.Sign(to, std::string(kBundleIdentifier), kTeam, "leaf"), "") << to;
    }
    old_ = readAppRecord(old_bundle()).value();
    new_ = readAppRecord(new_bundle()).value();
    ASSERT_EQ(old_.build.tag, "v" OLD_VERSION);
    ASSERT_EQ(new_.build.tag, "v" NEW_VERSION);

    // The feed offers the newer build.
    const std::string archive = root_ / "new.zip";
    ASSERT_TRUE(ZipBundle(root_ / "new", archive));
    server_ = std::make_unique<SlowServer>(certificate_.certificate(), certificate_.key());
    server_->Serve("/new.zip", ReadFile(archive));
    Package p;
    p.format = 1;
    p.product = std::string(kBundleIdentifier);
    p.arch = new_.arch;
    p.source_commit = new_.source_commit;
    p.build = new_.build;
    p.url = server_->url("/new.zip");
    p.sha256 = fileSHA(archive).value();
    p.size = static_cast<int64_t>(fs::file_size(archive));
    json::Writer w;
    WriteJson(w, p);
    server_->Serve("/latest.json", w.text());
    std::ofstream(config()) << "[update]\nfeed_override = \"" << server_->url("/latest.json") << "\"\n";
  }

  void TearDown() override {
    for (pid_t pid : ProcessesUnder(root_.path())) ::kill(pid, SIGKILL);
    for (pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      test_support::FixtureGuard::Get().Forget(pid);
    }
    test_support::FixtureGuard::Get().Cancel(stray_cleanup_);
    for (const auto& [name, value] : saved_env_) ::setenv(name.c_str(), value.c_str(), 1);
    ::unsetenv(TLS_TRUST_VARIABLE);
  }

  std::string old_bundle() const { return root_ / "old/Brindlex Desktop.app"; }
  std::string new_bundle() const { return root_ / "new/Brindlex Desktop.app"; }
  std::string installed() const { return home_ + "/Applications/Brindlex Desktop.app"; }
  std::string client() const { return installed() + "/Contents/MacOS/brindlex-client"; }
  std::string config() const { return home_ + "/.config/brindlex/desktop.toml"; }
  std::string entry_path() const {
    return home_ + "/.local/share/applications/" + std::string(kBundleIdentifier) + ".desktop";
  }
  std::string icon_path(const std::string& size) const {
    return home_ + "/.local/share/icons/hicolor/" + size + "/apps/" + std::string(kBundleIdentifier) + ".png";
  }

  static boundedRun Run(const std::string& program, const std::vector<std::string>& args) {
    return runBounded(Context::Background(), program, args, 120s, false);
  }
  // scripts/install.sh with its arguments; its failure text, or empty.
  static std::string Installer(const std::vector<std::string>& args) {
    std::vector<std::string> all{INSTALL_SCRIPT};
    all.insert(all.end(), args.begin(), args.end());
    boundedRun r = Run("/bin/bash", all);
    return r.failure ? r.failure.text() + ": " + r.err : "";
  }

  // The desktop entry and the icons name the installed bundle, and the icons
  // are those of the bundle of the build.
  void ExpectRegistered(const std::string& bundle_of_build) const {
    const std::string entry = ReadFile(entry_path());
    const std::string exe = installed() + "/Contents/MacOS/brindlex-client";
    const std::string id(kBundleIdentifier);
    for (const std::string& line : std::vector<std::string>{
             "[Desktop Entry]\n", "\nType=Application\n", "\nName=Brindlex Desktop\n", "\nExec=\"" + exe + "\"\n",
             "\nIcon=" + id + "\n", "\nStartupWMClass=" + id + "\n", "\nCategories=Development;Utility;\n"}) {
      EXPECT_NE(entry.find(line), std::string::npos) << line << " in\n" << entry;
    }
    for (const char* size : kIconSizes) {
      const std::string icon = ReadFile(icon_path(size));
      EXPECT_EQ(icon.substr(0, 4), "\x89PNG") << size;
      EXPECT_EQ(icon, ReadFile(bundle_of_build + "/Contents/Resources/icons/hicolor/" + size + "/apps/" +
                               std::string(kBundleIdentifier) + ".png"))
          << size;
    }
  }

  // The build the installed application reports.
  std::string InstalledVersion() const {
    boundedRun r = Run(client(), {"--version"});
    return r.failure ? r.failure.text() + ": " + r.err : r.out;
  }

  // Starts the installed application with the configuration, its output
  // into app.out.
  pid_t StartInstalled() {
    const std::string log = root_ / "app.out";
    // Made before the fork: the child of a process with threads makes only
    // async-signal-safe calls (no allocation) until its exec.
    const std::string program = client(), flag = "--config", path = config();
    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(flag.c_str()),
                          const_cast<char*>(path.c_str()), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execv(program.c_str(), argv);
      ::_exit(127);
    }
    if (pid > 0) {
      started_.push_back(pid);
      test_support::FixtureGuard::Get().Watch(pid);  // the leader of its own session and group
    }
    return pid;
  }
  static bool Exited(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid || (::kill(pid, 0) != 0 && errno == ESRCH);
  }
  std::string control() const { return home_ + "/Applications/.brindlex-desktop-update"; }

  TempDir root_;
  int stray_cleanup_ = 0;  // the fixture guard's pkill of what runs from root_
  std::string home_;
  SigningAuthority signer_;
  LoopbackCertificate certificate_;
  std::unique_ptr<SlowServer> server_;
  App old_, new_;
  std::vector<std::pair<std::string, std::string>> saved_env_;
  std::vector<pid_t> started_;
};

TEST_F(AppUpdateTest, TheBuildsBundleNamesOnlySystemLibrariesAndRunsFromACopy) {
  const std::string copy = root_ / "elsewhere/Brindlex Desktop.app";
  CopyBundle(BUILT_BUNDLE, copy);
  const std::string exe = copy + "/Contents/MacOS/brindlex-client";
  boundedRun dynamic = Run("/usr/bin/readelf", {"-d", exe});
  ASSERT_FALSE(dynamic.failure) << dynamic.failure.text();
  EXPECT_EQ(dynamic.out.find("RPATH"), std::string::npos) << dynamic.out;
  EXPECT_EQ(dynamic.out.find("RUNPATH"), std::string::npos) << dynamic.out;
  EXPECT_EQ(dynamic.out.find("brindlex"), std::string::npos) << dynamic.out;
  EXPECT_NE(dynamic.out.find("(NEEDED)"), std::string::npos) << dynamic.out;
  // The verifier's own image check, which refused a core loaded through a
  // RUNPATH.
  Result<SystemVersion> host = internal::currentHostMacOSVersion(Context::Background(), DefaultToolPaths());
  ASSERT_TRUE(host) << host.error().text();
  const Error image = internal::verifyImageWithHost(exe, "x86_64", *host);
  EXPECT_FALSE(image) << image.text();
  for (const char* helper : {"codesign", "spctl", "plutil", "sw_vers", "open", "lsregister", "scutil", "route"}) {
    EXPECT_EQ(::access((copy + "/Contents/Helpers/" + helper).c_str(), X_OK), 0) << helper;
  }

  // The copy answers with the build its record names, which is its core's
  // (the shell checks that before it prints).
  Result<App> record = readAppRecord(copy);
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->executable_sha256, fileSHA(exe).value());
  boundedRun version = Run(exe, {"--version"});
  ASSERT_FALSE(version.failure) << version.failure.text() << version.err;
  EXPECT_EQ(version.out, VersionLines(record->build));
}

TEST_F(AppUpdateTest, InstallRegistersTheBundleAndUninstallRemovesAll) {
  ASSERT_EQ(Installer({"install", old_bundle()}), "");
  EXPECT_EQ(InstalledVersion(), VersionLines(old_.build));
  ExpectRegistered(old_bundle());

  // Installing again replaces the bundle and refreshes the registration.
  ASSERT_EQ(Installer({"install", new_bundle()}), "");
  EXPECT_EQ(InstalledVersion(), VersionLines(new_.build));
  ExpectRegistered(new_bundle());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(home_ + "/Applications")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"Brindlex Desktop.app"}) << "nothing of the copy is left beside it";

  ASSERT_EQ(Installer({"uninstall"}), "");
  EXPECT_FALSE(fs::exists(installed()));
  EXPECT_FALSE(fs::exists(entry_path()));
  for (const char* size : kIconSizes) EXPECT_FALSE(fs::exists(icon_path(size))) << size;
}

TEST_F(AppUpdateTest, RegistrationQuotesTheBundlePathAndRemovesOnlyItsOwnEntry) {
  // A bundle whose folder holds every character the entry must escape.
  const std::string odd = home_ + "/odd $x \"q\" `c` 100% back\\slash";
  const std::string bundle = odd + "/Brindlex Desktop.app";
  CopyBundle(new_bundle(), bundle);
  const std::string lsregister = bundle + "/Contents/Helpers/lsregister";
  boundedRun r = Run(lsregister, {"-f", bundle});
  ASSERT_FALSE(r.failure) << r.failure.text() << r.err;
  const std::string entry = ReadFile(entry_path());
  // Quoted with '"', '`', '$' and '\' escaped and '%' doubled, then every '\'
  // doubled as a desktop entry string.
  const std::string exec = "Exec=\"" + home_ +
                           "/odd \\\\$x \\\\\"q\\\\\" \\\\`c\\\\` 100%% back\\\\\\\\slash/Brindlex "
                           "Desktop.app/Contents/MacOS/brindlex-client\"\n";
  EXPECT_NE(entry.find("\n" + exec), std::string::npos) << exec << "in\n" << entry;

  // Removing another copy leaves this registration; removing this one ends it.
  ASSERT_EQ(Installer({"install", old_bundle()}), "");
  ASSERT_NE(ReadFile(entry_path()).find("\nExec=\"" + client() + "\"\n"), std::string::npos);
  r = Run(lsregister, {"-u", bundle});
  ASSERT_FALSE(r.failure) << r.failure.text() << r.err;
  ExpectRegistered(old_bundle());
  ASSERT_EQ(Installer({"uninstall"}), "");
  EXPECT_FALSE(fs::exists(entry_path()));
  EXPECT_FALSE(fs::exists(icon_path("512x512")));
}

TEST_F(AppUpdateTest, ApplyIfIdleUpdatesTheInstalledApplicationWithItsCore) {
  ASSERT_EQ(Installer({"install", old_bundle()}), "");
  ASSERT_EQ(InstalledVersion(), VersionLines(old_.build));

  boundedRun r = Run(client(), {"update", "--apply-if-idle", "--config", config()});
  ASSERT_FALSE(r.failure) << r.failure.text() << "\n" << r.err;
  ASSERT_TRUE(r.out.ends_with("\n")) << r.out;
  ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
  Result<json::Document> doc = json::Document::Parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ(TextAt(doc->root(), {"status"}), "updated") << r.out;
  EXPECT_EQ(TextAt(doc->root(), {"current", "tag"}), old_.build.tag) << r.out;
  EXPECT_EQ(TextAt(doc->root(), {"target", "tag"}), new_.build.tag) << r.out;
  EXPECT_EQ(TextAt(doc->root(), {"target", "commit"}), new_.build.commit) << r.out;
  EXPECT_EQ(TextAt(doc->root(), {"target", "build_time"}), new_.build.build_time) << r.out;

  // The shell checks its core's build before it prints its own: the new
  // version's lines are the new core's.
  EXPECT_EQ(InstalledVersion(), VersionLines(new_.build));
  Result<App> now = readAppRecord(installed());
  ASSERT_TRUE(now) << now.error().text();
  EXPECT_EQ(now->build, new_.build);
  EXPECT_EQ(now->source_commit, new_.source_commit);
  EXPECT_EQ(fileSHA(client()).value(), fileSHA(new_bundle() + "/Contents/MacOS/brindlex-client").value());
  // The update registered the new bundle again.
  ExpectRegistered(new_bundle());

  // The feed now offers the installed build.
  r = Run(client(), {"update", "--apply-if-idle", "--config", config()});
  ASSERT_FALSE(r.failure) << r.failure.text() << "\n" << r.err;
  doc = json::Document::Parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ(TextAt(doc->root(), {"status"}), "current") << r.out;
  EXPECT_EQ(At(doc->root(), {"target"}), nullptr) << r.out;
}

TEST_F(AppUpdateTest, TheRunningApplicationInstallsTheUpdateAndStartsTheNewBuild) {
  ASSERT_EQ(Installer({"install", old_bundle()}), "");
  Mark("installed");
  const pid_t old_pid = StartInstalled();
  ASSERT_GT(old_pid, 0);

  // The main window: its class is the identifier the desktop entry names,
  // and it publishes its icons.
  boundedRun found = Run("/usr/bin/xdotool", {"search", "--sync", "--onlyvisible", "--name", "^Brindlex Desktop$"});
  ASSERT_FALSE(found.failure) << found.failure.text() << ReadFile(root_ / "app.out");
  const std::string window = found.out.substr(0, found.out.find('\n'));
  Mark("the main window is shown");
  boundedRun props = Run("/usr/bin/xprop", {"-id", window, "-notype", "WM_CLASS"});
  EXPECT_NE(props.out.find("\"" + std::string(kBundleIdentifier) + "\", \"" + std::string(kBundleIdentifier) + "\""),
            std::string::npos)
      << props.out;
  props = Run("/usr/bin/xprop", {"-id", window, "-len", "8", "_NET_WM_ICON"});
  EXPECT_EQ(props.out.find("not found"), std::string::npos) << props.out;
  EXPECT_NE(props.out.find("_NET_WM_ICON"), std::string::npos) << props.out;

  // The scheduler's first check (30 s after the start) finds the update and
  // preloads it: the transaction is prepared.
  const std::string journal = control() + "/current.json";
  ASSERT_TRUE(WaitUntil(120s, [&] { return ReadFile(journal).find("\"phase\":\"prepared\"") != std::string::npos; }))
      << ReadFile(journal) << ReadFile(root_ / "app.out");

  Mark("the update is prepared");
  // The page offers the ready update with a focused button; Return presses
  // it. The application arms the helper and quits.
  ASSERT_TRUE(WaitUntil(60s, [&] {
    if (Exited(old_pid)) return true;
    (void)runBounded(Context::Background(), "/usr/bin/xdotool", {"windowactivate", "--sync", window, "key", "Return"},
                     10s, false);
    std::this_thread::sleep_for(1s);
    return Exited(old_pid);
  })) << ReadFile(root_ / "app.out");

  Mark("the old application ended");
  // The helper replaces the bundle and opens the new application, whose page
  // confirms its build; on that receipt the helper commits and the update
  // area holds nothing but its locks.
  const std::string installed_client = client();
  pid_t new_pid = 0;
  const bool settled = WaitUntil(90s, [&] {
    if (fs::exists(journal)) return false;
    for (const auto& e : fs::directory_iterator(control())) {
      if (e.is_directory()) return false;
    }
    for (pid_t pid : ProcessesUnder(home_ + "/Applications")) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == installed_client) new_pid = pid;
    }
    return new_pid != 0;
  });
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(control())) left.push_back(e.path().filename());
  ASSERT_TRUE(settled) << "journal: " << ReadFile(journal) << "\nupdate area: " << testing::PrintToString(left);
  Mark("the new application runs and the update is committed");
  EXPECT_EQ(left.size(), 2u) << testing::PrintToString(left);  // intent.lock and runtime.lock
  EXPECT_NE(new_pid, old_pid);

  EXPECT_EQ(InstalledVersion(), VersionLines(new_.build));
  Result<App> now = readAppRecord(installed());
  ASSERT_TRUE(now) << now.error().text();
  EXPECT_EQ(now->build, new_.build);
  ExpectRegistered(new_bundle());

  // The new application runs on and ends as asked.
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(::kill(new_pid, 0), 0) << "the new application ended";
  ::kill(new_pid, SIGTERM);
  EXPECT_TRUE(WaitUntil(30s, [&] { return ::kill(new_pid, 0) != 0; }));
}

}  // namespace
}  // namespace brindlex::selfupdate

int main(int argc, char** argv) { return brindlex::shell::RunTestsInDesktopSession(argc, argv, XVFB_SCRIPT); }
