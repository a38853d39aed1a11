// Tests only: a loopback HTTP server of a few fixed files that answers each
// request on its own connection; a file marked held sends its headers at
// once and its body only after Release, so that a download can be caught
// while it runs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brindlex::selfupdate::internal {

class SlowServer {
 public:
  SlowServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accepter_ = std::thread([this] { Accept(); });
  }
  ~SlowServer() {
    Release();
    stop_ = true;
    accepter_.join();
    for (std::thread& t : workers_) t.join();
    ::close(listener_);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void Serve(const std::string& path, std::string body, bool held = false) {
    std::lock_guard<std::mutex> lock(mu_);
    files_[path] = File{std::move(body), held};
  }
  // Waits (at most 60 s) until a request for path has been answered with
  // its headers.
  bool WaitForRequest(const std::string& path) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return requested_.count(path) > 0; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  struct File {
    std::string body;
    bool held = false;
  };

  void Accept() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      workers_.emplace_back([this, conn] { Answer(conn); });
    }
  }
  void Answer(int conn) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      const ssize_t n = ::read(conn, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    const size_t start = request.find(' ') + 1;
    const std::string path = request.substr(start, request.find(' ', start) - start);
    File file;
    bool found = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (auto it = files_.find(path); it != files_.end()) file = it->second, found = true;
    }
    const std::string head = found ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(file.body.size()) +
                                         "\r\nConnection: close\r\n\r\n"
                                   : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    Send(conn, head);
    {
      std::unique_lock<std::mutex> lock(mu_);
      requested_[path] = true;
      cv_.notify_all();
      if (file.held) cv_.wait_for(lock, std::chrono::seconds(120), [&] { return released_; });
    }
    if (found) Send(conn, file.body);
    ::close(conn);
  }
  static void Send(int conn, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::send(conn, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::vector<std::thread> workers_;  // touched by the accepter thread only, until joined
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, File> files_;     // guarded by mu_
  std::map<std::string, bool> requested_;  // guarded by mu_
  bool released_ = false;                  // guarded by mu_
};

}  // namespace brindlex::selfupdate::internal
