// The HTTPS server the HTTP benchmark measures every client against: OpenSSL
// on 127.0.0.1, HTTP/1.1 with kept-alive connections, one thread per
// connection, so that a single client (libcurl alone included) and not the
// server sets the pace.
//
//   https_server <certificate.pem> <key.pem>
//
// prints "PORT <n>" once it listens and serves until it is killed, and the
// protocol and cipher of every connection ("TLS <version> <cipher>") on its
// standard error:
//   GET /api/v1/bytes?size=N   N bytes of the pattern byte(i) = i % 251
//   GET /api/v1/cpu            the CPU time the server used so far (user and
//                              system, all threads), in microseconds
//   anything else              404 with a 9-byte body
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr size_t kPatternPeriod = 251;
constexpr size_t kWriteBytes = 256 * 1024;
constexpr size_t kMaxRequestHead = 64 * 1024;
// kWriteBytes in records (16 KiB each, and a few bytes of framing each).
constexpr size_t kWriteBuffer = kWriteBytes + 64 * 1024;

// kWriteBytes of pattern plus one period, so that a write starting at any
// offset of the period finds its bytes in one piece.
const std::string& Pattern() {
  static const std::string pattern = [] {
    std::string p(kWriteBytes + kPatternPeriod, '\0');
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(i % kPatternPeriod);
    return p;
  }();
  return pattern;
}

// Records go into the connection's write buffer; Flush sends them.
bool WriteAll(SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool Flush(SSL* ssl) { return BIO_flush(SSL_get_wbio(ssl)) > 0; }

// The value of name in the query, or 0.
uint64_t QueryNumber(std::string_view target, std::string_view name) {
  const size_t query = target.find('?');
  if (query == std::string_view::npos) return 0;
  std::string_view rest = target.substr(query + 1);
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('&'), rest.size());
    const std::string_view pair = rest.substr(0, end);
    if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=') {
      uint64_t value = 0;
      const std::string_view digits = pair.substr(name.size() + 1);
      std::from_chars(digits.data(), digits.data() + digits.size(), value);
      return value;
    }
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return 0;
}

// Answers one request head; false when the connection is to end.
bool Answer(SSL* ssl, std::string_view head) {
  const size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const size_t first_space = line.find(' ');
  const size_t second_space = line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos) return false;
  const std::string_view target = line.substr(first_space + 1, second_space - first_space - 1);
  const bool closing = head.find("\r\nConnection: close") != std::string_view::npos;
  const std::string_view connection = closing ? "Connection: close\r\n" : "";

  if (target == "/api/v1/cpu") {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const std::string body = std::to_string((usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000 +
                                            usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                              std::string(connection) + "\r\n" + body;
    return WriteAll(ssl, reply) && Flush(ssl) && !closing;
  }
  if (!target.starts_with("/api/v1/bytes")) {
    const std::string reply =
        "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n" + std::string(connection) + "\r\nnot found";
    return WriteAll(ssl, reply) && Flush(ssl) && !closing;
  }
  const uint64_t size = QueryNumber(target, "size");
  const std::string reply_head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                 std::to_string(size) + "\r\n" + std::string(connection) + "\r\n";
  if (!WriteAll(ssl, reply_head)) return false;
  const std::string& pattern = Pattern();
  for (uint64_t sent = 0; sent < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kWriteBytes, size - sent));
    if (!WriteAll(ssl, std::string_view(pattern).substr(sent % kPatternPeriod, n)) || !Flush(ssl)) return false;
    sent += n;
  }
  return Flush(ssl) && !closing;
}

void Serve(SSL_CTX* ctx, int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = SSL_new(ctx);
  // Reads go straight to the socket; writes gather one write's records (a
  // system call each, else) and go out together, at most kWriteBuffer bytes
  // a system call, so that the server spends less per byte than a client.
  BIO* buffered = BIO_new(BIO_f_buffer());
  BIO_set_write_buffer_size(buffered, kWriteBuffer);
  BIO_push(buffered, BIO_new_socket(fd, BIO_NOCLOSE));
  SSL_set_bio(ssl, BIO_new_socket(fd, BIO_NOCLOSE), buffered);
  if (SSL_accept(ssl) == 1) {
    // Every connection's protocol and cipher, so that the benchmark can show
    // that all of its clients were served alike.
    std::fprintf(stderr, "TLS %s %s\n", SSL_get_version(ssl), SSL_get_cipher_name(ssl));
    std::string buffer;
    char piece[16384];
    for (;;) {
      const size_t end = buffer.find("\r\n\r\n");
      if (end != std::string::npos) {
        // Requests carry no body here: the head is the whole request.
        const std::string head = buffer.substr(0, end + 2);
        buffer.erase(0, end + 4);
        if (!Answer(ssl, head)) break;
        continue;
      }
      if (buffer.size() > kMaxRequestHead) break;
      const int n = SSL_read(ssl, piece, sizeof piece);
      if (n <= 0) break;
      buffer.append(piece, static_cast<size_t>(n));
    }
    SSL_shutdown(ssl);
    Flush(ssl);
  }
  SSL_free(ssl);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <certificate.pem> <key.pem>\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, argv[1]) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, argv[2], SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 256) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen on 127.0.0.1");
    return 1;
  }
  (void)Pattern();
  std::printf("PORT %d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread(Serve, ctx, fd).detach();
  }
}
