// A real HTTPS server on 127.0.0.1 for the HTTP channel's tests:
// python3's standard library (or another program, see Start) behind a certificate from a test CA
// made fresh in a temporary directory (no key is kept anywhere else). The
// server runs in its own process, started here and stopped with the object.
//
// Paths it serves, under /api/v1:
//   echo                      the request it saw, as JSON: method, target, headers, body_base64
//   bytes?size=&chunk=&delay_ms=
//                             size bytes of the pattern byte(i) = i % 251, written chunk bytes at
//                             a time with delay_ms between writes
//   hold?first=               promises a long body, sends first bytes, then waits for the client to go
//   stall?name=               creates arrived-<name> in the server's directory once it has read the
//                             request, then answers nothing until the client goes
//   status?code=&location=    that status with a 4-byte body, and Location when given
//   cookie                    two Set-Cookie fields (in two letter cases) and a repeated X-Multi
//   auth/<path>?set=&size=&wait=&code=
//                             an authentication response: status code (200 when absent), one
//                             Set-Cookie field per set value in order, and as body size pattern
//                             bytes or, without size, JSON {"cookie": [the request's Cookie
//                             values]}; with wait=<name> it first creates arrived-<name> in the
//                             server's directory and answers once release-<name> exists there
//   script/<name>             the answers a test wrote with Script(name, ...), one per request in
//                             order, the last one repeated (see Script)
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/fixture_guard.h"

extern char** environ;

namespace brindlex::http_test {

inline constexpr unsigned char kPatternPeriod = 251;

// The byte the server sends at offset i of a "bytes" body.
inline char PatternByte(uint64_t i) { return static_cast<char>(i % kPatternPeriod); }

// text percent-encoded for a query value: unreserved characters kept.
inline std::string Escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

class LoopbackHttpsServer {
 public:
  // Makes the certificates and starts the server; null with *error set on
  // failure. A program given in place of the python3 server is started with
  // the certificate and key paths after its own arguments and must print
  // "PORT <n>" once it listens.
  static std::unique_ptr<LoopbackHttpsServer> Start(std::string* error, std::vector<std::string> program = {}) {
    auto server = std::unique_ptr<LoopbackHttpsServer>(new LoopbackHttpsServer());
    if (std::string failure = server->Launch(std::move(program)); !failure.empty()) {
      *error = failure;
      return nullptr;
    }
    return server;
  }

  ~LoopbackHttpsServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      brindlex::test_support::FixtureGuard::Get().Forget(pid_);
    }
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
      brindlex::test_support::FixtureGuard::Get().Cancel(dir_cleanup_);
    }
  }

  LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
  LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>"
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The test CA's certificate (PEM), the only trust anchor the server's
  // certificate chains to.
  std::string ca_file() const { return dir_ + "/ca.pem"; }
  std::string dir() const { return dir_; }
  // The server's process.
  pid_t pid() const { return pid_; }

  // Scripts the answers of /script/<name>: a JSON array of objects, one per
  // request in order, the last one repeated. Members: "status" (200 when
  // absent), "headers" ([[name, value], ...]), and as body "body" (text),
  // "file" (a file of the server's directory) or "size" (pattern bytes);
  // with "hold" the answer promises a longer body, sends what it has and
  // waits for the client to go away.
  void Script(const std::string& name, const std::string& answers_json) const {
    std::ofstream(dir_ + "/script-" + name + ".json") << answers_json;
    std::filesystem::remove(dir_ + "/seen-" + name);
  }
  // Writes a file of the server's directory (for "file" answers).
  void WriteFile(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }
  // How many requests /script/<name> has answered since it was scripted.
  int ScriptRequests(const std::string& name) const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(dir_ + "/seen-" + name, ec);
    return ec ? 0 : static_cast<int>(size);
  }

 private:
  LoopbackHttpsServer() = default;

  // Runs a program to its end with its output in the directory's log;
  // empty on success.
  std::string Run(const std::vector<std::string>& args) {
    pid_t pid = 0;
    const int status = Spawn(args, dir_ + "/setup.log", nullptr, &pid);
    if (status != 0) return "cannot start " + args[0];
    int wait_status = 0;
    const pid_t waited = waitpid(pid, &wait_status, 0);
    brindlex::test_support::FixtureGuard::Get().Forget(pid);
    if (waited < 0 || !WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) {
      return args[0] + " failed; see " + dir_ + "/setup.log";
    }
    return {};
  }

  // posix_spawnp with stdout to stdout_fd (or the log) and stderr to the log.
  static int Spawn(const std::vector<std::string>& args, const std::string& log, const int* stdout_fd, pid_t* pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (stdout_fd != nullptr) {
      posix_spawn_file_actions_adddup2(&actions, *stdout_fd, 1);
    } else {
      posix_spawn_file_actions_adddup2(&actions, 2, 1);
    }
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const int status = brindlex::test_support::FixtureGuard::Get().SpawnInOwnGroup(pid, args[0].c_str(), &actions, nullptr,
                                                                             argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return status;
  }

  std::string Launch(std::vector<std::string> program) {
    dir_ = brindlex::test_support::FixtureGuard::Get().ScratchDir("https", &dir_cleanup_);
    if (dir_.empty()) return "mkdtemp failed";
    const std::string ec = "ec_paramgen_curve:prime256v1";
    std::ofstream(dir_ + "/server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                        << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    std::ofstream(dir_ + "/server.py") << kServerScript;
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", dir_ + "/ca.key", "-out",
         dir_ + "/ca.pem", "-days", "2", "-subj", "/CN=Brindlex Test CA", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", dir_ + "/server.key", "-out",
         dir_ + "/server.csr", "-subj", "/CN=127.0.0.1"},
        {"openssl", "x509", "-req", "-in", dir_ + "/server.csr", "-CA", dir_ + "/ca.pem", "-CAkey", dir_ + "/ca.key",
         "-CAcreateserial", "-out", dir_ + "/server.pem", "-days", "2", "-extfile", dir_ + "/server.ext"},
    };
    for (const auto& step : steps) {
      if (std::string failure = Run(step); !failure.empty()) return failure;
    }
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    if (program.empty()) program = {"python3", dir_ + "/server.py"};
    program.push_back(dir_ + "/server.pem");
    program.push_back(dir_ + "/server.key");
    const int status = Spawn(program, dir_ + "/server.log", &fds[1], &pid_);
    close(fds[1]);
    if (status != 0) {
      close(fds[0]);
      pid_ = 0;
      return "cannot start " + program[0];
    }
    // The server prints "PORT <n>" once it listens.
    std::string line;
    pollfd ready{fds[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&ready, 1, 30000) > 0) {
      char buffer[64];
      const ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (!line.starts_with("PORT ")) return "the test server did not start; see " + dir_ + "/server.log";
    port_ = std::atoi(line.c_str() + 5);
    return {};
  }

  static constexpr std::string_view kServerScript = R"PY(import base64, http.server, json, os, select, socket, ssl, sys, threading, time, urllib.parse

PATTERN_PERIOD = 251
BLOCK = bytes(i % PATTERN_PERIOD for i in range(PATTERN_PERIOD * 4096))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, ssl.SSLError, socket.timeout):
            self.close_connection = True

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def route(self):
        path, _, query = self.path.partition("?")
        params = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if path == "/api/v1/echo":
            seen = {"method": self.command, "target": self.path,
                    "headers": [[k, v] for k, v in self.headers.items()],
                    "body_base64": base64.b64encode(body).decode()}
            self.reply(200, json.dumps(seen).encode(), [("Content-Type", "application/json")])
        elif path == "/api/v1/bytes":
            self.send_bytes(int(params.get("size", "0")), int(params.get("chunk", str(len(BLOCK)))),
                            int(params.get("delay_ms", "0")))
        elif path == "/api/v1/hold":
            self.hold(int(params.get("first", "10")))
        elif path == "/api/v1/stall":
            open(os.path.join(DIR, "arrived-" + params.get("name", "stall")), "w").close()
            self.close_connection = True
            self.wait_for_client()
        elif path == "/api/v1/status":
            headers = []
            if "location" in params:
                headers.append(("Location", params["location"]))
            self.reply(int(params.get("code", "200")), b"body", headers)
        elif path.startswith("/api/v1/auth/"):
            self.auth(urllib.parse.parse_qsl(query, keep_blank_values=True), params)
        elif path.startswith("/script/"):
            self.script(path[len("/script/"):])
        elif path == "/api/v1/cookie":
            self.reply(200, b"ok", [("Set-Cookie", "a=1; Secure; Path=/"), ("set-cookie", "b=2"),
                                    ("X-Multi", "one"), ("x-multi", "two")])
        else:
            self.reply(404, b"not found")

    def auth(self, pairs, params):
        if "wait" in params:
            name = params["wait"]
            open(os.path.join(DIR, "arrived-" + name), "w").close()
            deadline = time.monotonic() + 120
            while not os.path.exists(os.path.join(DIR, "release-" + name)) and time.monotonic() < deadline:
                time.sleep(0.01)
        if "size" in params:
            size = int(params["size"])
            body = bytes(i % PATTERN_PERIOD for i in range(size))
        else:
            body = json.dumps({"cookie": self.headers.get_all("Cookie") or []}).encode()
        headers = [("Set-Cookie", value) for name, value in pairs if name == "set"]
        self.reply(int(params.get("code", "200")), body, headers)

    def script(self, name):
        if "/" in name or not os.path.exists(os.path.join(DIR, "script-" + name + ".json")):
            self.reply(404, b"not found")
            return
        with SCRIPT_LOCK:
            with open(os.path.join(DIR, "seen-" + name), "a") as seen:
                seen.write("x")
            count = os.path.getsize(os.path.join(DIR, "seen-" + name))
        with open(os.path.join(DIR, "script-" + name + ".json")) as f:
            answers = json.load(f)
        answer = answers[min(count, len(answers)) - 1]
        if "file" in answer:
            with open(os.path.join(DIR, answer["file"]), "rb") as f:
                body = f.read()
        elif "size" in answer:
            body = bytes(i % PATTERN_PERIOD for i in range(answer["size"]))
        else:
            body = answer.get("body", "").encode()
        headers = [tuple(h) for h in answer.get("headers", [])]
        if answer.get("hold"):
            self.send_response(answer.get("status", 200))
            for header in headers:
                self.send_header(*header)
            self.send_header("Content-Length", str(len(body) + 1000000))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
            self.close_connection = True
            self.wait_for_client()
            return
        self.reply(answer.get("status", 200), body, headers)

    def send_bytes(self, size, chunk, delay_ms):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        sent = 0
        while sent < size:
            n = min(chunk, size - sent)
            offset = sent % PATTERN_PERIOD
            piece = BLOCK[offset:offset + n] if offset + n <= len(BLOCK) else bytes(
                (sent + i) % PATTERN_PERIOD for i in range(n))
            self.wfile.write(piece)
            sent += n
            if delay_ms:
                self.wfile.flush()
                time.sleep(delay_ms / 1000)

    def hold(self, first):
        # Promises more than it sends, then waits for the client to go away.
        self.send_response(200)
        self.send_header("Content-Length", str(first + 1000000))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(BLOCK[:first])
        self.wfile.flush()
        self.close_connection = True
        self.wait_for_client()

    def wait_for_client(self):
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            readable, _, _ = select.select([self.connection], [], [], 0.2)
            if readable:
                try:
                    if not self.connection.recv(1):
                        return
                except (ssl.SSLError, OSError):
                    return

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = route


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 256


DIR = os.path.dirname(os.path.abspath(sys.argv[1]))
SCRIPT_LOCK = threading.Lock()


def main():
    cert, key = sys.argv[1], sys.argv[2]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print("PORT", server.server_address[1], flush=True)
    server.serve_forever()


main()
)PY";

  std::string dir_;
  pid_t pid_ = 0;
  int dir_cleanup_ = 0;
  int port_ = 0;
};

}  // namespace brindlex::http_test
