// The launcher stand-in: the subset of LaunchServices' open that the
// application uses.
//
//   open [-n] [-g] -a BUNDLE [--env K=V]... [--args ARG...]
//
// Starts BUNDLE/Contents/MacOS/<CFBundleExecutable of Contents/Info.plist>
// with the arguments after --args and the environment plus each K=V, in a
// new session and not as the caller's child (double fork), with standard
// input and output on /dev/null. Exits 0 once the program was executed, 1
// with the reason on standard error when it could not be. -n and -g (a new
// instance, no activation) change nothing here.
#include <errno.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxPlistBytes = 1 << 20;

int Fail(const std::string& reason) {
  std::fprintf(stderr, "open: %s\n", reason.c_str());
  return 1;
}

// The bundle's CFBundleExecutable, or empty with reason set.
std::string BundleExecutable(const std::string& bundle, std::string& reason) {
  const std::string path = bundle + "/Contents/Info.plist";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    reason = path + ": " + std::strerror(errno);
    return {};
  }
  std::string bytes(kMaxPlistBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.size() > kMaxPlistBytes) {
    reason = path + ": property list too large";
    return {};
  }
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  plist_t node = root != nullptr && plist_get_node_type(root) == PLIST_DICT ? plist_dict_get_item(root, "CFBundleExecutable")
                                                                           : nullptr;
  std::string name;
  if (node != nullptr && plist_get_node_type(node) == PLIST_STRING) {
    char* text = nullptr;
    plist_get_string_val(node, &text);
    if (text != nullptr) name = text;
    std::free(text);
  }
  if (root != nullptr) plist_free(root);
  // A bare file name: the executable lies in Contents/MacOS itself.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    reason = path + ": no usable CFBundleExecutable";
    return {};
  }
  return bundle + "/Contents/MacOS/" + name;
}

// In the grandchild: becomes the program, or reports why not on report_fd.
[[noreturn]] void Exec(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, int report_fd) {
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    if (null_fd > STDERR_FILENO) ::close(null_fd);
  }
  for (const std::string& pair : env) ::putenv(const_cast<char*>(pair.c_str()));
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  const std::string reason = program + ": " + std::strerror(errno);
  (void)!::write(report_fd, reason.data(), reason.size());
  ::_exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  std::string bundle;
  std::vector<std::string> env, args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-n" || arg == "-g") continue;
    if (arg == "-a" && i + 1 < argc) {
      bundle = argv[++i];
    } else if (arg == "--env" && i + 1 < argc) {
      const std::string pair = argv[++i];
      if (pair.find('=') == std::string::npos || pair.front() == '=') return Fail("--env needs K=V: " + pair);
      env.push_back(pair);
    } else if (arg == "--args") {
      args.assign(argv + i + 1, argv + argc);
      break;
    } else {
      return Fail("unsupported argument " + arg);
    }
  }
  if (bundle.empty()) return Fail("usage: open [-n] [-g] -a BUNDLE [--env K=V]... [--args ARG...]");
  std::string reason;
  const std::string program = BundleExecutable(bundle, reason);
  if (program.empty()) return Fail(reason);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  const pid_t child = ::fork();
  if (child < 0) return Fail(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
      const std::string why = std::string("fork: ") + std::strerror(errno);
      (void)!::write(report[1], why.data(), why.size());
      ::_exit(1);
    }
    if (grandchild == 0) Exec(program, args, env, report[1]);
    ::_exit(0);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes without a word once the program is executed.
  std::string why;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(report[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    why.append(buffer, static_cast<size_t>(n));
  }
  ::close(report[0]);
  if (!why.empty()) return Fail(why);
  return 0;
}
