// Tests only: a private, unlocked Secret Service for the calling test
// process, so that key-chain tests run against the real gnome-keyring on a
// machine without a desktop session and never touch the user's own keyring.
//
// Start() points HOME, the XDG directories and DBUS_SESSION_BUS_ADDRESS of
// this process at a fresh temporary directory and a new session bus, on which
// gnome-keyring-daemon runs with its login collection unlocked by a test
// password. Everything ends with the object: the bus goes, the daemon goes
// with it, and the directory is removed. Start it before the first key-chain
// call of the process (libsecret keeps the first bus it reaches), and at most
// once per process.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fixture_guard.h"

extern char** environ;

namespace brindlex::keychain_test {

class TestSessionKeyring {
 public:
  // An item of the second collection.
  struct Item {
    std::string service;
    std::string account;
    std::string secret;
  };

  // Null with *error set when the session cannot be started.
  // With with_keyring false the session bus comes up alone, with no Secret
  // Service on it (a test may put its own service there). With second
  // items, the daemon also finds a second collection "second" holding them,
  // stored without a password and locked until UnlockSecondCollection.
  static std::unique_ptr<TestSessionKeyring> Start(std::string* error, bool with_keyring = true,
                                                   const std::vector<Item>& second = {}) {
    auto keyring = std::unique_ptr<TestSessionKeyring>(new TestSessionKeyring());
    keyring->second_ = second;
    if (std::string failure = keyring->Launch(with_keyring); !failure.empty()) {
      *error = failure;
      return nullptr;
    }
    return keyring;
  }

  ~TestSessionKeyring() {
    if (session_input_ >= 0) close(session_input_);  // ends `cat`, and with it the session
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      brindlex::test_support::FixtureGuard::Get().Forget(pid_);
    }
    if (!dir_.empty()) {
      // A daemon the bus started on demand may still be writing its files
      // as it goes.
      for (int attempt = 0; attempt < 50 && std::filesystem::exists(dir_); ++attempt) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        if (std::filesystem::exists(dir_)) usleep(20000);
      }
      brindlex::test_support::FixtureGuard::Get().Cancel(dir_cleanup_);
    }
  }

  TestSessionKeyring(const TestSessionKeyring&) = delete;
  TestSessionKeyring& operator=(const TestSessionKeyring&) = delete;

  const std::string& dir() const { return dir_; }

  // Locks the login collection; the service needs no prompt for that, and
  // nothing here can unlock it again.
  bool LockLoginCollection() {
    return Run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                "array:objpath:/org/freedesktop/secrets/collection/login"},
               "", nullptr) == 0;
  }

  // Unlocks the second collection; having no password, it needs no prompt.
  bool UnlockSecondCollection() {
    std::string out;
    return Run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Unlock",
                "array:objpath:/org/freedesktop/secrets/collection/second"},
               "", &out) == 0 &&
           out.find("/org/freedesktop/secrets/collection/second") != std::string::npos;
  }

  // The unencrypted keyring file of the daemon's second collection.
  static std::string SecondKeyring(const std::vector<Item>& items) {
    std::string text = "[keyring]\ndisplay-name=second\nctime=0\nmtime=0\nlock-on-idle=false\nlock-after=false\n";
    for (size_t i = 0; i < items.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      text += "\n[" + n + "]\nitem-type=0\ndisplay-name=second item\nsecret=" + items[i].secret +
              "\nmtime=0\nctime=0\n";
      text += "\n[" + n + ":attribute0]\nname=account\ntype=string\nvalue=" + items[i].account + "\n";
      text += "\n[" + n + ":attribute1]\nname=service\ntype=string\nvalue=" + items[i].service + "\n";
    }
    return text;
  }

  // The secret of the item with these attributes as another client of the
  // service reads it (secret-tool), or nothing when no item matches.
  std::optional<std::string> Lookup(const std::string& service, const std::string& account) {
    std::string out;
    if (Run({"secret-tool", "lookup", "service", service, "account", account}, "", &out) != 0) return std::nullopt;
    return out;
  }

  // How many items carry these attributes.
  int Count(const std::string& service, const std::string& account) {
    std::string out;
    if (Run({"secret-tool", "search", "--all", "service", service, "account", account}, "", &out) != 0) return 0;
    // Each item's listing begins with a line "[<object path>]".
    int items = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("[")) ++items;
    }
    return items;
  }

  // Stores an item as another client of the service would (secret-tool).
  bool Store(const std::string& service, const std::string& account, const std::string& secret) {
    return Run({"secret-tool", "store", "--label=test item", "service", service, "account", account}, secret,
               nullptr) == 0;
  }

 private:
  TestSessionKeyring() = default;

  std::vector<Item> second_;  // the second collection's items, none: no second collection

  static constexpr char kBusOnlyScript[] = R"SH(
echo "ADDRESS $DBUS_SESSION_BUS_ADDRESS"
exec cat >/dev/null
)SH";

  // The daemon runs in the foreground under the script, which ends it and
  // waits for it once its input closes, so nothing of the session outlives
  // the object. Readiness is asked without activating anything: the bus
  // would otherwise start a second, locked daemon.
  static constexpr char kSessionScript[] = R"SH(
printf test | gnome-keyring-daemon --unlock --foreground --components=secrets >/dev/null &
keyring=$!
i=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true &&
      dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
        org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null | grep -q collection/login; do
  i=$((i + 1))
  if [ "$i" -ge 100 ]; then kill "$keyring"; exit 1; fi
  sleep 0.1
done
echo "ADDRESS $DBUS_SESSION_BUS_ADDRESS"
cat >/dev/null
kill "$keyring"
wait "$keyring"
)SH";

  std::string Launch(bool with_keyring) {
    dir_ = brindlex::test_support::FixtureGuard::Get().ScratchDir("keyring", &dir_cleanup_);
    if (dir_.empty()) return "mkdtemp failed";
    const std::vector<std::pair<const char*, std::string>> dirs = {
        {"HOME", dir_ + "/home"},          {"XDG_RUNTIME_DIR", dir_ + "/runtime"},
        {"XDG_DATA_HOME", dir_ + "/data"}, {"XDG_CONFIG_HOME", dir_ + "/config"},
        {"XDG_CACHE_HOME", dir_ + "/cache"},
    };
    for (const auto& [name, path] : dirs) {
      if (mkdir(path.c_str(), 0700) != 0) return "cannot make " + path;
      setenv(name, path.c_str(), 1);
    }
    if (!second_.empty()) {
      const std::string keyrings = dir_ + "/data/keyrings";
      if (mkdir(keyrings.c_str(), 0700) != 0) return "cannot make " + keyrings;
      const std::string path = keyrings + "/second.keyring";
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return "cannot make " + path;
      const std::string text = SecondKeyring(second_);
      const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      close(fd);
      if (!written) return "cannot write " + path;
    }
    // A helper that exits before reading its input must not end the test.
    signal(SIGPIPE, SIG_IGN);
    // Nothing may reach a display (a prompt) or the user's own session.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "GNOME_KEYRING_CONTROL"}) {
      unsetenv(name);
    }

    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0) return "pipe failed";
    if (pipe2(output, O_CLOEXEC) != 0) return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    const std::string log = dir_ + "/session.log";
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<std::string> args = {"dbus-run-session", "--", "sh", "-c",
                                     with_keyring ? kSessionScript : kBusOnlyScript};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned =
        brindlex::test_support::FixtureGuard::Get().SpawnInOwnGroup(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    session_input_ = input[1];
    if (spawned != 0) {
      pid_ = 0;
      close(output[0]);
      return "cannot start dbus-run-session";
    }
    std::string line;
    pollfd ready{output[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&ready, 1, 30000) > 0) {
      char buffer[256];
      const ssize_t n = read(output[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<size_t>(n));
    }
    close(output[0]);
    if (!line.starts_with("ADDRESS ") || line.find('\n') == std::string::npos) {
      return "the test keyring did not start; see " + log;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", line.substr(8, line.find('\n') - 8).c_str(), 1);
    return {};
  }

  // Runs a program to its end with `input` on its standard input; its exit
  // status, or -1.
  int Run(const std::vector<std::string>& args, const std::string& input, std::string* out) {
    int in[2];
    int captured[2];
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    if (pipe2(captured, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, captured[1], 1);
    const std::string log = dir_ + "/commands.log";
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& arg : copy) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(captured[1]);
    // A short input fits the pipe; a program that does not read it sees it
    // closed.
    if (spawned == 0 && !input.empty()) {
      [[maybe_unused]] const ssize_t written = write(in[1], input.data(), input.size());
    }
    close(in[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(captured[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(captured[0]);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) return -1;
    if (out != nullptr) *out = text;
    return WEXITSTATUS(status);
  }

  std::string dir_;
  pid_t pid_ = 0;
  int dir_cleanup_ = 0;
  int session_input_ = -1;
};

}  // namespace brindlex::keychain_test
