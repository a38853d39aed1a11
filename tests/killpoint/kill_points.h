// Tests only: what the kill-point runs share. A run of one path is first
// made with the counting library preloaded and nothing killed, which gives
// the number of mutating calls; then every call is the kill point of one
// case, each case in a process of its own, a bounded number at once. A case
// reports one line: "<point> <outcome> <detail>".
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace brindlex::killpoint {

inline constexpr const char* kAtVariable = "BRINDLEX_KILLPOINT_AT";
inline constexpr const char* kTraceVariable = "BRINDLEX_KILLPOINT_TRACE";
inline constexpr const char* kWhenVariable = "BRINDLEX_KILLPOINT_WHEN";

// The outcomes a case can report.
inline constexpr const char* kWhole = "whole";        // installed bundle whole, next run healthy
inline constexpr const char* kMissing = "missing";    // no whole bundle right after the kill
inline constexpr const char* kWedged = "wedged";      // the next run failed or did not settle
inline constexpr const char* kLeftover = "leftover";  // staging or transaction folders stayed
inline constexpr const char* kUnreached = "unreached";  // the run ended before the kill point

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string Sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Every entry below root, by relative path: its kind, permission bits and,
// for a file, the digest of its bytes (a link: its target). Empty when root
// does not exist.
inline std::map<std::string, std::string> Tree(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return tree;
  tree["."] = "dir";
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    std::string entry;
    if (S_ISDIR(st.st_mode)) {
      entry = std::string("dir ") + mode;
    } else if (S_ISLNK(st.st_mode)) {
      entry = "link " + fs::read_symlink(path, ec).string();
    } else if (S_ISREG(st.st_mode)) {
      entry = std::string("file ") + mode + " " + Sha256(ReadFile(path));
    } else {
      entry = "other";
    }
    tree[fs::relative(it->path(), root).string()] = entry;
  }
  return tree;
}

// A process: program with args, environment entries set on top of this
// process's, output appended to out. Answers its pid (-1 on failure).
inline pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, const std::string& out) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  }
  if (null >= 0) ::dup2(null, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

// Waits up to budget for pid; its wait status, or -1 when it still runs
// (it is then killed and reaped).
inline int WaitExit(pid_t pid, std::chrono::seconds budget) {
  const auto until = std::chrono::steady_clock::now() + budget;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// Waits up to budget for done() to hold.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds budget) {
  const auto until = std::chrono::steady_clock::now() + budget;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The counted calls of a trace written without a kill.
inline std::vector<std::string> TraceLines(const std::string& trace) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(trace));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && !line.starts_with("killed ")) lines.push_back(line);
  }
  return lines;
}

// Runs one_case(point) for every point from 1 to points, each in a forked
// process, at most parallel at once; answers each case's report line. A case
// that crashes or says nothing reports "<point> wedged case process ...".
inline std::vector<std::string> RunCases(long points, int parallel,
                                         const std::function<std::string(long point)>& one_case) {
  struct Running {
    pid_t pid;
    int pipe;
    long point;
  };
  std::vector<std::string> reports;
  std::vector<Running> running;
  long next = 1;
  auto reap = [&](const Running& r) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(r.pipe, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(r.pipe);
    int status = 0;
    ::waitpid(r.pid, &status, 0);
    if (text.empty()) text = std::to_string(r.point) + " " + kWedged + " case process ended with status " +
                             std::to_string(status);
    reports.push_back(text);
  };
  while (next <= points || !running.empty()) {
    while (next <= points && static_cast<int>(running.size()) < parallel) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return reports;
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(fds[0]);
        const std::string report = one_case(next);
        (void)!::write(fds[1], report.data(), report.size());
        ::_exit(0);
      }
      ::close(fds[1]);
      running.push_back({pid, fds[0], next});
      ++next;
    }
    // The oldest case ends first as often as not; its pipe closes when it
    // does.
    reap(running.front());
    running.erase(running.begin());
  }
  return reports;
}

// The count of reports of each outcome.
inline std::map<std::string, int> Tally(const std::vector<std::string>& reports) {
  std::map<std::string, int> counts;
  for (const std::string& r : reports) {
    const size_t a = r.find(' ');
    const size_t b = r.find(' ', a + 1);
    counts[r.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1)]++;
  }
  return counts;
}

}  // namespace brindlex::killpoint
