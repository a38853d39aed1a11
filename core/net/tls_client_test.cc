#include "core/net/tls_client.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/net/errors.h"
#include "core/net/tcp_socket.h"
#include "core/net/testing/test_pki.h"
#include "core/net/udp_socket.h"

namespace brindlex::net {
namespace {

using namespace std::chrono_literals;
using testing::TestCert;
using testing::TestPKI;

// A one-connection TLS or DTLS echo server on loopback, on plain blocking
// OpenSSL, with receive time-outs so a broken test cannot hang it.
class EchoServer {
 public:
  EchoServer(const TestCert& cert, bool datagram) : datagram_(datagram) {
    fd_ = socket(AF_INET, datagram ? SOCK_DGRAM : SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!datagram) listen(fd_, 4);
    thread_ = std::thread([this, cert] { Serve(cert); });
  }
  ~EchoServer() {
    thread_.join();
    close(fd_);
  }
  Addr addr(Protocol p) const { return Addr{p, IPAddr::V4(127, 0, 0, 1), port_}; }
  bool handshake_ok() const { return handshake_ok_; }

 private:
  void Serve(const TestCert& cert) {
    SSL_CTX* ctx = SSL_CTX_new(datagram_ ? DTLS_server_method() : TLS_server_method());
    BIO* cb = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
    BIO* kb = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx, x);
    SSL_CTX_use_PrivateKey(ctx, k);
    int conn = -1;
    if (datagram_) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      char byte;
      if (recvfrom(fd_, &byte, 1, MSG_PEEK, reinterpret_cast<sockaddr*>(&peer), &len) >= 0) {
        connect(fd_, reinterpret_cast<sockaddr*>(&peer), len);
        conn = fd_;
      }
    } else {
      conn = accept(fd_, nullptr, nullptr);
      if (conn >= 0) {
        timeval tv{5, 0};
        setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      }
    }
    if (conn >= 0) {
      SSL* ssl = SSL_new(ctx);
      if (datagram_) {
        BIO* bio = BIO_new_dgram(conn, BIO_NOCLOSE);
        SSL_set_bio(ssl, bio, bio);
      } else {
        SSL_set_fd(ssl, conn);
      }
      if (SSL_accept(ssl) == 1) {
        handshake_ok_ = true;
        char buf[2048];
        for (;;) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0 || SSL_write(ssl, buf, n) <= 0) break;
        }
      }
      SSL_free(ssl);
      if (!datagram_) close(conn);
    }
    ERR_clear_error();
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cb);
    BIO_free(kb);
    SSL_CTX_free(ctx);
  }

  bool datagram_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> handshake_ok_{false};
  std::thread thread_;
};

Result<std::shared_ptr<TLSConn>> Connect(bool datagram, const Addr& server, const TLSConfig& config,
                                         const Context& ctx = Context::WithTimeout(Context::Background(), 10s).first) {
  if (datagram) {
    auto udp = DialUDP("udp4", std::nullopt, server);
    if (!udp) return Fail(udp.error());
    return DTLSClient(ctx, *udp, config);
  }
  auto tcp = DialTCP(ctx, "tcp4", std::nullopt, server);
  if (!tcp) return Fail(tcp.error());
  return TLSClient(ctx, *tcp, config);
}

const TestPKI& Pki() {
  static const TestPKI pki = testing::MakeTestPKI({"turn.test"}, {"127.0.0.1"});
  return pki;
}

const TestPKI& OtherPki() {
  static const TestPKI pki = testing::MakeTestPKI({"turn.test"}, {"127.0.0.1"});
  return pki;
}

TEST(TLSClientTest, HandshakeOutcomes) {
  struct Case {
    const char* name;
    std::string roots;
    std::string server_name;
    bool insecure;
    bool want_ok;
  };
  const Case cases[] = {
      {"test CA, DNS name", Pki().ca.cert_pem, "turn.test", false, true},
      {"test CA, IP address", Pki().ca.cert_pem, "127.0.0.1", false, true},
      {"another CA", OtherPki().ca.cert_pem, "turn.test", false, false},
      {"system roots do not know the test CA", "", "turn.test", false, false},
      {"name not in the certificate", Pki().ca.cert_pem, "other.test", false, false},
      {"verification skipped", OtherPki().ca.cert_pem, "", true, true},
  };
  for (bool datagram : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(datagram ? "DTLS: " : "TLS: ") + c.name);
      EchoServer server(Pki().server, datagram);
      auto conn = Connect(datagram, server.addr(datagram ? Protocol::kUDP : Protocol::kTCP),
                          TLSConfig{c.server_name, c.roots, c.insecure});
      if (!c.want_ok) {
        ASSERT_FALSE(conn.has_value());
        EXPECT_TRUE(Is(conn.error(), ErrCertificate())) << conn.error().text();
        EXPECT_NE(conn.error().text().find("tls: failed to verify certificate: "), std::string::npos);
        continue;
      }
      ASSERT_TRUE(conn.has_value()) << conn.error().text();
      EXPECT_EQ((*conn)->Version(), datagram ? "DTLSv1.2" : "TLSv1.3");
      EXPECT_FALSE((*conn)->PeerCertificate().empty());
      // A small message and one the size of a relayed data-channel packet.
      for (size_t size : {4, 1300}) {
        std::vector<uint8_t> msg(size);
        for (size_t i = 0; i < size; ++i) msg[i] = static_cast<uint8_t>(i * 7);
        auto wrote = (*conn)->Write(msg);
        ASSERT_TRUE(wrote.has_value()) << wrote.error().text();
        std::vector<uint8_t> got;
        std::vector<uint8_t> buf(4096);
        while (got.size() < size) {
          auto n = (*conn)->Read(buf);
          ASSERT_TRUE(n.has_value()) << n.error().text();
          got.insert(got.end(), buf.begin(), buf.begin() + *n);
        }
        EXPECT_EQ(got, msg);
      }
      EXPECT_FALSE((*conn)->Close());
    }
  }
}

// A server that takes the connection and never answers: the handshake ends
// with the context, promptly after a cancel and at the deadline.
TEST(TLSClientTest, HandshakeIsBoundedByTheContext) {
  for (bool datagram : {false, true}) {
    SCOPED_TRACE(datagram ? "DTLS" : "TLS");
    std::shared_ptr<Conn> below;
    std::shared_ptr<TCPListenerSocket> listener;
    std::shared_ptr<UDPSocket> silent;
    if (datagram) {
      silent = *ListenUDP("udp4", Addr::UDP(IPAddr::V4(127, 0, 0, 1), 0));
      below = *DialUDP("udp4", std::nullopt, silent->LocalAddr());
    } else {
      listener = *ListenTCP("tcp4", Addr::TCP(IPAddr::V4(127, 0, 0, 1), 0));
      below = *DialTCP(Context::Background(), "tcp4", std::nullopt, listener->LocalAddr());
    }
    // The test authority is made on first use, slowly under sanitizers:
    // before the timed span, not inside it.
    const TLSConfig config{"turn.test", Pki().ca.cert_pem, false};
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(50ms);
      cancel(Error());
    });
    const auto start = std::chrono::steady_clock::now();
    auto conn = datagram ? DTLSClient(ctx, below, config) : TLSClient(ctx, below, config);
    const auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(Is(conn.error(), ErrCancelled())) << conn.error().text();
    // Without the cancellation the silent peer holds the handshake for its
    // whole retransmission schedule, far beyond this.
    EXPECT_LT(took, 3s);
    // The failed handshake closed the connection below.
    std::vector<uint8_t> buf(8);
    EXPECT_TRUE(Is(below->Read(buf).error(), ErrClosedConn()));
  }
}

// DTLS retransmits its flight on its own timer: a silent server sees the
// ClientHello again before a 2.5 s context ends the handshake. The first
// retransmission comes 1 s after the first flight, which a loaded machine
// may send well after the context starts.
TEST(TLSClientTest, DTLSRetransmitsUntilTheDeadline) {
  auto silent = *ListenUDP("udp4", Addr::UDP(IPAddr::V4(127, 0, 0, 1), 0));
  auto below = *DialUDP("udp4", std::nullopt, silent->LocalAddr());
  // The test authority is made on first use, slowly under sanitizers: before
  // the 2.5 s start, not inside them.
  const TLSConfig config{"turn.test", Pki().ca.cert_pem, false};
  auto ctx = Context::WithTimeout(Context::Background(), 2500ms).first;
  auto conn = DTLSClient(ctx, below, config);
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(Is(conn.error(), ErrTimeout())) << conn.error().text();
  int hellos = 0;
  silent->SetReadDeadline(DeadlineIn(100ms));
  std::vector<uint8_t> buf(2048);
  while (silent->ReadFrom(buf).has_value()) ++hellos;
  EXPECT_GE(hellos, 2);
}

}  // namespace
}  // namespace brindlex::net
