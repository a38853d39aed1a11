// Tests only: a loopback HTTP server of a few fixed files that answers each
// request on its own connection; a file marked held sends its headers at
// once and its body only after Release, so that a download can be caught
// while it runs. Given a certificate and key (PEM files) it speaks HTTPS.
#pragma once

#include <arpa/inet.h>
#include <openssl/ssl.h>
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

// One thread accepts connections and starts a worker for each, and the workers meet the test's own
// thread in the members guarded by mu_. A test calls Serve before the request, WaitForRequest to
// know the headers are out, and Release to let held bodies go.
class SlowServer {
 public:
  SlowServer(const std::string& cert_pem = "", const std::string& key_pem = "") {
    if (!cert_pem.empty()) {
      tls_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(tls_, cert_pem.c_str());
      SSL_CTX_use_PrivateKey_file(tls_, key_pem.c_str(), SSL_FILETYPE_PEM);
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one at bind and getsockname reads it back for
    // url.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the thread uses the listener and the TLS context at once.
    accepter_ = std::thread([this] { Accept(); });
  }
  ~SlowServer() {
    // The order matters: Release wakes workers that would otherwise hold up the join for as long
    // as 120 s, and the accepter is joined before workers_ is walked because it appends to that
    // list. The TLS context goes once no worker can use it.
    Release();
    stop_ = true;
    accepter_.join();
    for (std::thread& t : workers_) t.join();
    ::close(listener_);
    if (tls_ != nullptr) SSL_CTX_free(tls_);
  }

  std::string url(const std::string& path) const {
    return std::string(tls_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  void Serve(const std::string& path, std::string body, bool held = false) {
    std::lock_guard<std::mutex> lock(mu_);
    files_[path] = File{std::move(body), held};
  }
  // Waits (at most 60 s) until a request for path has been answered with
  // its headers.
  bool WaitForRequest(const std::string& path) {
    std::unique_lock<std::mutex> lock(mu_);
    // Requests are remembered, so one that came before the call counts too, as does one answered
    // with 404.
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return requested_.count(path) > 0; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    // Never reset, so held files requested later are sent without a wait.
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
      // The 50 ms limit lets the loop notice stop_; a blocking accept would keep the destructor
      // waiting for another client.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      workers_.emplace_back([this, conn] { Answer(conn); });
    }
  }
  // One connection, plain or TLS.
  struct Conn {
    int fd;
    SSL* ssl = nullptr;
    ssize_t Read(char* buffer, size_t n) {
      return ssl != nullptr ? SSL_read(ssl, buffer, static_cast<int>(n)) : ::read(fd, buffer, n);
    }
    void Send(const std::string& bytes) {
      for (size_t done = 0; done < bytes.size();) {
        // A write may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a client
        // that hung up into an error return instead of a SIGPIPE that would end the test process.
        const ssize_t n = ssl != nullptr ? SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done))
                                         : ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
      }
    }
  };

  void Answer(int fd) {
    Conn conn{fd};
    if (tls_ != nullptr) {
      conn.ssl = SSL_new(tls_);
      SSL_set_fd(conn.ssl, fd);
      if (SSL_accept(conn.ssl) != 1) {
        SSL_free(conn.ssl);
        ::close(fd);
        return;
      }
    }
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      const ssize_t n = conn.Read(buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    // For "GET /a HTTP/1.1" start is 4 and the next space is at 6, which gives "/a". Without any
    // space, npos + 1 wraps to 0 and the whole text is taken as the path.
    const size_t start = request.find(' ') + 1;
    const std::string path = request.substr(start, request.find(' ', start) - start);
    File file;
    bool found = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Copies the file under the lock, so the sending below needs no lock and a later Serve
      // doesn't change this answer.
      if (auto it = files_.find(path); it != files_.end()) file = it->second, found = true;
    }
    const std::string head = found ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(file.body.size()) +
                                         "\r\nConnection: close\r\n\r\n"
                                   : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    conn.Send(head);
    {
      std::unique_lock<std::mutex> lock(mu_);
      requested_[path] = true;
      cv_.notify_all();
      // Waiting gives mu_ back, so other requests and Release can proceed meanwhile. After 120 s
      // the body is sent even without Release.
      if (file.held) cv_.wait_for(lock, std::chrono::seconds(120), [&] { return released_; });
    }
    if (found) conn.Send(file.body);
    if (conn.ssl != nullptr) {
      SSL_shutdown(conn.ssl);
      SSL_free(conn.ssl);
    }
    ::close(fd);
  }

  SSL_CTX* tls_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::vector<std::thread> workers_;  // touched by the accepter thread only, until joined
  std::mutex mu_;
  // Shared by WaitForRequest and the held workers, which wait for different conditions, so both
  // notifiers use notify_all.
  std::condition_variable cv_;
  std::map<std::string, File> files_;     // guarded by mu_
  std::map<std::string, bool> requested_;  // guarded by mu_
  bool released_ = false;                  // guarded by mu_
};

}  // namespace brindlex::selfupdate::internal
