// The plugin "native-platform" end to end: a test application under Xvfb that
// registers the plugin, talks to the real core library, and serves a page
// that drives the plugin's commands. Each case runs the application in a
// child process (the run loop ends the process) and checks what the page and
// the native side saw.
//
// The HTTP case needs the core to trust a test CA made at run time. The core
// trusts the system's CA bundle only, so the case's process moves into a
// private mount namespace and binds a bundle that adds the test CA over the
// system one; where that is not allowed the case is skipped.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "framework/app.h"
#include "framework/window.h"
#include "plugins/native_platform/plugin/plugin.h"
#include "tests/http/loopback_https_server.h"

namespace brindlex::native_platform {
namespace {

using namespace std::chrono_literals;
using framework::AppHandle;

// The scenario could not run here (no private mount namespace, or no log
// owner in this build of the core); the test is skipped.
constexpr int kSkipStatus = 77;
// This path is both the source of the system's half of the combined bundle and the mount target in
// TrustTestCa. A bind mount needs an existing target, so the file has to be present.
constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

// Inline script is blocked under this policy, so index.html carries none and loads its code from
// /main.js on its own origin.
constexpr const char* kPolicy = "default-src 'self'; script-src 'self'";

// Helpers every page script starts with.
constexpr const char* kPrelude = R"JS(
const ipc = window.__BRINDLEX_IPC__;
const P = 'plugin:native-platform|';
async function out(cmd, args) {
  try { return { ok: await ipc.invoke(P + cmd, args) }; } catch (e) { return { err: e }; }
}
const code = (o) => (o.err && typeof o.err === 'object') ? o.err.error_code : o.err;
const summary = (o) => (o.err && typeof o.err === 'object') ? o.err.error_summary : o.err;
const report = (r) => ipc.invoke('report', { results: r });
)JS";

// pollAll sums decoded chunk lengths, so request "a" must come to 100000 bytes however it is
// split, and its limit of 200 polls keeps a missing terminal event from looping forever. An
// envelope may also be the array [request, epoch]; with one element it is refused. In the hold
// case the first successful poll sets a 300 ms timer, so that a later poll is already waiting when
// the document changes. If that poll never failed, "held" would stay undefined and "reload" would
// drop out of the report.
constexpr const char* kHttpJs = R"JS(
(async () => {
  const origin = window.__TEST_ORIGIN__;
  const r = {};
  const epoch = (await out('desktop_document_epoch')).ok;
  r.epoch = epoch;
  const req = (id, path) => ({ request_id: id, generation: 1, method: 'GET', url: origin + path,
                               environment: origin + '/api/v1', body: { kind: 'none' } });
  async function pollAll(id, e) {
    const seen = { kinds: [], ids: true, bytes: 0, status: 0 };
    for (let i = 0; i < 200; i++) {
      const o = await out('desktop_http_poll', { request_id: id, document_epoch: e });
      if (o.err) { seen.end = code(o) || summary(o); break; }
      seen.kinds.push(o.ok.kind);
      seen.ids = seen.ids && o.ok.request_id === id;
      if (o.ok.kind === 'headers') seen.status = o.ok.status;
      if (o.ok.kind === 'chunk') seen.bytes += atob(o.ok.data_base64).length;
      if (o.ok.kind === 'terminal') { seen.end = o.ok.outcome; break; }
    }
    return seen;
  }
  r.request = await out('http_request', { envelope: { request: req('a', '/api/v1/bytes?size=100000&chunk=30000'),
                                                      document_epoch: epoch } });
  const a = await pollAll('a', epoch);
  r.a = { first: a.kinds[0], end: a.end, ids: a.ids, bytes: a.bytes, status: a.status };
  r.array_form = await out('http_request', { envelope: [req('b', '/api/v1/status?code=201'), epoch] });
  const b = await pollAll('b', epoch);
  r.b = { status: b.status, end: b.end, ids: b.ids };
  r.short_array = summary(await out('http_request', { envelope: [req('c', '/api/v1/echo')] }));

  // The page loads again (the shell begins a new document) while a poll
  // waits in the core for a response that never ends.
  await out('http_request', { envelope: { request: req('h', '/api/v1/hold?first=10'), document_epoch: epoch } });
  let reloaded = false;
  let held;
  for (let i = 0; i < 200; i++) {
    const o = await out('desktop_http_poll', { request_id: 'h', document_epoch: epoch });
    if (o.err) { held = code(o); break; }
    if (!reloaded) {
      reloaded = true;
      setTimeout(() => ipc.invoke('begin_document_now'), 300);
    }
  }
  r.reload = held;
  r.new_epoch = (await out('desktop_document_epoch')).ok;
  r.stale_poll = code(await out('desktop_http_poll', { request_id: 'a', document_epoch: epoch }));
  r.stale_cancel = code(await out('http_cancel', { request_id: 'h', document_epoch: epoch }));
  const calls = JSON.parse(await ipc.invoke('snapshot'));
  r.polls_counted = calls.http_poll > 0 && calls.http_other >= 4;
  await report(r);
})();
)JS";

// ExpectReport compares this text byte for byte, so the keys must stand in the order in which the
// script assigns them to r, without spaces. The epoch is 1 because the page load began one
// document, and 2 after begin_document_now.
constexpr const char* kExpectedHttp =
    R"({"epoch":1,"request":{"ok":null},)"
    R"("a":{"first":"headers","end":"completed","ids":true,"bytes":100000,"status":200},)"
    R"("array_form":{"ok":null},"b":{"status":201,"end":"completed","ids":true},)"
    R"("short_array":"invalid args `envelope` for command `http_request`: invalid length 1, expected struct HttpEnvelope with 2 elements",)"
    R"("reload":"desktop_document_superseded","new_epoch":2,"stale_poll":"desktop_document_superseded",)"
    R"("stale_cancel":"desktop_document_superseded","polls_counted":true})";

// The expected counts [0,0,1] show which calls got through: the bare "p2p_" operation is the one
// p2p_other call, while the eight refused envelopes, the stale epoch and the epoch of -1 add
// nothing. stale_first sends a wrong epoch together with an invalid operation and expects the
// epoch error, which pins the order of the two checks. speech_stop with the old epoch 0 is
// expected to succeed, unlike the other stale calls.
constexpr const char* kPeerJs = R"JS(
(async () => {
  const r = {};
  const epoch = (await out('desktop_document_epoch')).ok;
  await ipc.invoke('snapshot');
  // Reaches the core's peer router, which answers it (with a result or its
  // own error object carrying error_code).
  const bare = await out('desktop_peer', { envelope: { operation: 'p2p_' }, document_epoch: epoch });
  r.bare_prefix_reached_core = 'ok' in bare || (typeof bare.err === 'object' && 'error_code' in bare.err);
  const refused = [{ operation: 'p2p' }, { operation: 5 }, { peer_id: 'x' }, { operation: 'P2P_poll' },
                   { operation: 'http_request' }, ['p2p_poll'], 'p2p_poll', null];
  r.refused = [];
  for (const envelope of refused) {
    r.refused.push(summary(await out('desktop_peer', { envelope, document_epoch: epoch })));
  }
  r.stale_first = code(await out('desktop_peer', { envelope: { operation: 'p2p' }, document_epoch: epoch + 1 }));
  r.bad_epoch = summary(await out('desktop_peer', { envelope: { operation: 'p2p_poll' }, document_epoch: -1 }))
                    .startsWith('invalid args `document_epoch` for command `desktop_peer`');
  const calls = JSON.parse(await ipc.invoke('snapshot'));
  r.calls = [calls.p2p_poll, calls.p2p_send, calls.p2p_other];
  // The other commands are wired to their handlers.
  r.capabilities = await out('workspace_file_capabilities');
  r.clear = await out('workspace_file_clear', { document_epoch: epoch });
  r.clear_stale = code(await out('workspace_file_clear', { document_epoch: epoch + 1 }));
  r.speech_status_stale = code(await out('speech_status', { locale: 'en-US', document_epoch: epoch + 1 }));
  r.speech_start_stale = code(await out('speech_start', { session_id: 's1', locale: 'en-US',
                                                         document_epoch: epoch + 1, on_event: new ipc.Channel(() => {}) }));
  r.speech_start_no_channel = summary(await out('speech_start', { session_id: 's1', locale: 'en-US',
                                                                  document_epoch: epoch }));
  r.speech_stop_old = await out('speech_stop', { session_id: 's1', document_epoch: 0 });
  r.open_stale = code(await out('workspace_file_open', { name: 'a.txt', document_epoch: epoch + 1 }));
  r.permission_only = await out('take_startup_recovery', {});
  r.attached = await out('desktop_logs_attached', { document_epoch: epoch });
  await report(r);
})();
)JS";

// The eight equal refusals match the eight entries of the script's "refused" array, so a new entry
// there needs one more here. take_startup_recovery is allowed in TestContext yet expected to be
// "not found", which tells a permission apart from a handler.
constexpr const char* kExpectedPeer =
    R"({"bare_prefix_reached_core":true,"refused":["invalid native peer operation","invalid native peer operation",)"
    R"("invalid native peer operation","invalid native peer operation","invalid native peer operation",)"
    R"("invalid native peer operation","invalid native peer operation","invalid native peer operation"],)"
    R"("stale_first":"desktop_document_superseded","bad_epoch":true,"calls":[0,0,1],)"
    R"("capabilities":{"ok":{"digest_reuse":true,"mode":"system"}},"clear":{"ok":null},)"
    R"("clear_stale":"desktop_document_superseded","speech_status_stale":"desktop_document_superseded",)"
    R"("speech_start_stale":"desktop_document_superseded",)"
    R"("speech_start_no_channel":"invalid args `on_event` for command `speech_start`: missing required key",)"
    R"("speech_stop_old":{"ok":null},"open_stale":"desktop_document_superseded","permission_only":{"err":"Command take_startup_recovery not found"},)"
    R"("attached":{"ok":null}})";

// The stop listener is registered before the page attaches, so a drain cannot ask for the seal
// before someone is there to answer. It stays active after the report, which matters because
// FinishLogScenario starts the drain on receiving that report. nativeAccepted is 2 for the two
// records of the first batch; the batch of 33 is refused whole.
constexpr const char* kLogsJs = R"JS(
(async () => {
  const r = {};
  const epoch = (await out('desktop_document_epoch')).ok;
  const record = (message) => ({ component: 'h5', event: 'application.lifecycle', phase: 'applied',
    outcome: 'success', direction: 'internal', trace_id: 'plugin-test-trace', event_id: 'evt-' + message,
    message, time: '2024-05-01T10:00:00Z', level: 'info' });
  await ipc.listen('desktop-logs-stop', async () => {
    const status = { pendingBytes: 0, pendingRecords: 0, emergencyPending: 0, emergencyBytes: 0, failed: 0,
                     nativeAccepted: 2 };
    await out('desktop_logs_sealed', { document_epoch: epoch, status });
  });
  r.attached = await out('desktop_logs_attached', { document_epoch: epoch });
  r.batch = await out('desktop_logs', { records: [record('plugin-record-one'), record('plugin-record-two')],
                                        document_epoch: epoch, emergency: false });
  r.too_many = summary(await out('desktop_logs', { records: Array(33).fill(record('x')), document_epoch: epoch,
                                                   emergency: false }));
  await report(r);
})();
)JS";

// Serves the test page from memory: the document, its script, and a 404 for other paths.
class TestAssets : public framework::AssetProvider {
 public:
  // The prelude goes in front because the scenario scripts use its constants and functions, such
  // as out and report, and both parts must share one module scope.
  explicit TestAssets(std::string script) : script_(std::string(kPrelude) + script) {}
  Result<framework::AssetResponse> Serve(const std::string& path) const override {
    if (path == "/index.html") {
      framework::AssetResponse page{200, "text/html", {},
                                    "<!doctype html><html><head><meta charset=\"utf-8\">"
                                    "<script type=\"module\" src=\"/main.js\"></script></head>"
                                    "<body>plugin test</body></html>"};
      // The policy is a header of the document response, since that is where a browser takes a
      // page's policy from; the script response needs none.
      page.headers.emplace_back("Content-Security-Policy", kPolicy);
      return page;
    }
    if (path == "/main.js") return framework::AssetResponse{200, "text/javascript", {}, script_};
    return framework::AssetResponse{404, "text/plain", {}, "not found"};
  }

 private:
  std::string script_;
};

// Builds the context for one scenario. The commands the test adds itself (report, snapshot,
// begin_document_now) are not in the allowed map; RunScenario's InvokeHandler answers them.
framework::Context TestContext(std::string script) {
  framework::ResolvedCommand any_window{true, {"*"}, {}};
  std::map<std::string, std::vector<framework::ResolvedCommand>> allowed;
  for (const char* cmd :
       {"desktop_peer", "desktop_logs", "desktop_logs_attached", "desktop_logs_sealed", "http_request",
        "desktop_document_epoch", "desktop_http_poll", "http_cancel", "clear_refresh_credential",
        "take_startup_recovery", "mark_startup_complete", "safe_area_insets", "push_register", "push_unregister",
        "push_status", "push_reconcile", "set_push_language", "speech_status", "speech_start", "speech_stop",
        "workspace_file_capabilities", "workspace_file_open", "workspace_file_clear"}) {
    // The key must equal the name the page invokes, so this prefix and the constant P in kPrelude
    // have to stay the same: "http_cancel" becomes "plugin:native-platform|http_cancel".
    allowed[std::string("plugin:native-platform|") + cmd] = {any_window};
  }
  // These names are complete already and belong to another plugin, so they do not get the prefix
  // above.
  for (const char* cmd : {"plugin:event|listen", "plugin:event|unlisten"}) allowed[cmd] = {any_window};
  framework::Context context;
  context.info = framework::AppInfo{"Plugin Test", "1.0.0", "org.brindlex.plugin-test"};
  context.assets = std::make_shared<TestAssets>(std::move(script));
  context.authority = std::make_shared<framework::CommandAuthority>(
      std::move(allowed), std::map<std::string, std::vector<framework::ResolvedCommand>>{}, false);
  return context;
}

// Returns s as a quoted JSON string, so a"b becomes "a\"b". The same form serves as a TOML string
// in WriteConfig and as a JavaScript literal in the window's initialization script.
std::string Quote(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

// Ends the process at once with status 1, which no case accepts. _exit runs no exit handlers or
// static destructors, so threads still at work cannot trip over objects being torn down; it does
// not flush stdio either, hence the flush before it.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::fflush(stderr);
  _exit(1);
}

// Read from the environment because a case runs in a child process, while main starts the server
// in the parent. Gives an empty string when the variable is unset.
std::string Origin() {
  const char* origin = std::getenv("BRINDLEX_PLUGIN_TEST_ORIGIN");
  return origin != nullptr ? origin : "";
}

// A private scenario directory with the core's configuration file.
std::string WriteConfig(const std::string& dir) {
  // Creates dir as well as its logs directory, so the configuration file can be opened below.
  std::filesystem::create_directories(dir + "/logs");
  const std::string path = dir + "/desktop.toml";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // its path is returned to the code that passes it to the core.
  std::ofstream(path) << "[cloud]\nbase_url = " << Quote(Origin()) << "\n\n[log]\ndir = " << Quote(dir + "/logs")
                      << "\n";
  return path;
}

// The process id keeps concurrent runs apart and makes the result repeatable within one process:
// with HOME=/home/u, name "logs" and process 4242 it is /home/u/plugin-test-logs-4242.
// FinishLogScenario relies on this to find the log directory again.
std::string ScenarioDir(const char* name) {
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "/tmp") + "/plugin-test-" + name + "-" + std::to_string(getpid());
}

// Makes this process (and the core in it) trust the test CA: a private mount
// namespace in which the system bundle is the system's plus the test CA.
bool TrustTestCa(const std::string& dir, std::string* why) {
  const char* ca = std::getenv("BRINDLEX_PLUGIN_TEST_CA");
  if (ca == nullptr) {
    *why = "no test CA";
    return false;
  }
  // The system bundle has to be read before the mount below, after which this path shows the
  // combined file.
  std::ifstream system_bundle(kSystemBundle);
  std::ifstream test_ca(ca);
  std::stringstream bundle;
  // The line break keeps the last line of the system bundle from running into the first line of
  // the test CA if the bundle does not end with one.
  bundle << system_bundle.rdbuf() << "\n" << test_ca.rdbuf();
  const std::string bundle_path = dir + "/ca-bundle.pem";
  std::ofstream(bundle_path) << bundle.str();
  // Needs the privilege to create a mount namespace; without it the call fails and the scenario
  // ends as skipped. It moves the calling thread, and threads created later inherit the namespace,
  // so it must come before other threads start.
  if (unshare(CLONE_NEWNS) != 0) {
    *why = std::string("unshare: ") + std::strerror(errno);
    return false;
  }
  // The first mount makes the whole tree private. Without it, on a system with shared mounts, the
  // bind would spread to the parent namespace and change the bundle for other processes. The bind
  // runs only if that step succeeded.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(bundle_path.c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) != 0) {
    *why = std::string("mount: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// One case's input to RunScenario. The tests fill it by position, so the order of the fields
// matters: the fourth value is needs_test_ca and the fifth start_logging.
struct Scenario {
  // Becomes part of the scenario directory's name. The log case must be called "logs", because
  // FinishLogScenario builds the directory from that literal.
  const char* name;
  const char* script;
  // Called with the page's report on the main thread; answers the page and
  // ends the application when it is done.
  std::function<void(const AppHandle&, const std::string& results)> on_report;
  // When set, TrustTestCa runs first, and its failure ends the child with kSkipStatus.
  bool needs_test_ca = false;
  // Sends "start_logging" after "initialize", as the shell does.
  bool start_logging = false;
};

// Whether "start_logging" succeeded in this run.
std::atomic<bool> g_logging{false};

// Runs one case from configuration to exit in the death test's child. The lambdas below keep a
// reference to scenario, which is sound because this function does not return: the caller's
// temporary lives as long as the process.
[[noreturn]] void RunScenario(const Scenario& scenario) {
  const std::string dir = ScenarioDir(scenario.name);
  const std::string config = WriteConfig(dir);
  // Done before the framework and the core are set up, so the threads they start inherit the
  // private namespace and see the combined bundle.
  if (scenario.needs_test_ca) {
    std::string why;
    if (!TrustTestCa(dir, &why)) {
      // The text "skipped: " is matched by the HTTP test's pattern, which has to fit the child's
      // output even when the exit status is the one for a skip.
      std::fprintf(stderr, "skipped: %s\n", why.c_str());
      std::fflush(stderr);
      _exit(kSkipStatus);
    }
  }
  framework::Builder builder;
  builder.AddPlugin(init_plugin())
      .OnPageLoad([](const framework::Window&, const framework::PageLoadEvent& event) {
        // As the shell does: every page load is a new document.
        if (event.kind == framework::PageLoadEvent::Kind::kStarted) {
          // This first call gives the page epoch 1. A failure ends the run, since the epochs the
          // scripts expect would no longer hold.
          if (Error err = begin_document()) Die("begin_document: " + err.text());
        }
      })
      .InvokeHandler([&scenario](framework::Invoke& call) {
        // Begins a new document in the plugin without navigating, so the script survives and can
        // watch its own epoch become stale.
        if (call.command() == "begin_document_now") {
          Error err = begin_document();
          call.responder().Resolve(err ? Quote(err.text()) : "null");
          return true;
        }
        if (call.command() == "snapshot") {
          // The snapshot is JSON text and is quoted once more, so the page receives a string and
          // has to apply JSON.parse to it.
          call.responder().Resolve(Quote(take_bridge_call_snapshot()));
          return true;
        }
        if (call.command() == "report") {
          // RawJson keeps the argument as text for the exact comparison. If the argument is
          // missing or malformed, the error text is passed on instead and fails the scenario's
          // checks.
          auto results = call.args().Get<framework::RawJson>("results");
          // Answered before on_report runs, because that callback may end the application.
          call.responder().Resolve("null");
          scenario.on_report(call.app(), results ? results->text : results.error().text());
          return true;
        }
        return false;
      })
      .Setup(
          [config, &scenario](const AppHandle& app) -> Error {
            // Armed before anything that can stall, so a page that never reports ends as a failure
            // instead of hanging the test run.
            app.RunOnMainAfter(90s, [] { Die("scenario timed out"); });
            // Put together, the command reads
            // {"config_path":"<dir>/desktop.toml","operation":"initialize"}; Quote escapes the
            // path.
            std::string command = std::string(R"({"config_path":)") + Quote(config) + R"(,"operation":"initialize"})";
            // The core must be initialized before the window exists, since the page calls the
            // plugin as soon as its script runs.
            if (BridgeOutcome init = call(command); !init) return NewError("initialize: " + init.error());
            // A failure is recorded rather than returned, so the page still runs and
            // FinishLogScenario can report it along with the other findings.
            if (scenario.start_logging) g_logging = call(R"({"operation":"start_logging"})").has_value();
            // The initialization script defines __TEST_ORIGIN__ ahead of main.js, which reads it
            // in its first statements. A property defined this way is read-only by default.
            auto window = framework::WindowBuilder(app, "main", "index.html")
                              .Title("plugin test")
                              .InnerSize(480, 320)
                              .InitializationScript("Object.defineProperty(globalThis,'__TEST_ORIGIN__',{value:" +
                                                    Quote(Origin()) + "});")
                              .Build();
            return window ? Error() : window.error();
          },
          [](const AppHandle&, const Error& err) { Die("set-up failed: " + err.text()); });
  Result<framework::App> app = builder.Build(TestContext(scenario.script));
  if (!app) Die("build failed: " + app.error().text());
  app->Run([](const AppHandle&, framework::RunEvent&) {});
}

// Compares the page's report with the expected text and ends the run.
std::function<void(const AppHandle&, const std::string&)> ExpectReport(std::string expected, const char* passed) {
  // The expected text is captured by value, since this lambda outlives the call that made it.
  // "passed" is kept as a bare pointer, so it must point to something lasting, such as the
  // literals the tests use.
  return [expected, passed](const AppHandle& app, const std::string& results) {
    if (results != expected) {
      std::fprintf(stderr, "the page reported\n  %s\nexpected\n  %s\n", results.c_str(), expected.c_str());
      std::fflush(stderr);
      app.Exit(1);
      return;
    }
    // The test matches this line in the child's error output, so exit status 0 alone is not enough
    // to pass.
    std::fprintf(stderr, "%s\n", passed);
    std::fflush(stderr);
    app.Exit(0);
  };
}

// Every file's text in the log directory.
std::string ReadLogs(const std::string& dir) {
  std::string all;
  std::error_code ec;
  // With the error code overload a missing directory gives an empty range instead of an exception.
  // The result is then an empty string, and the caller reports both records as absent.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

// The exit path of the shell, on a worker: drain the page's logs, retire the
// document, shut the core down and flush its emergency output; then check
// where the page's records went.
void FinishLogScenario(const AppHandle& app, const std::string& results, bool logging) {
  // on_report runs on the main thread, and the drain waits for the page's answer, so blocking
  // there could hold up the very loop that delivers it. The captures are copies because the thread
  // outlives this call; it is detached, and app.Exit ends the run from inside it.
  std::thread([app, results, logging] {
    // The order matters. The page seals its logs under its current epoch, so the drain comes
    // before the document is retired, and the core is shut down before the log files are read. An
    // empty optional means success; otherwise it holds the error text.
    std::optional<std::string> drained = drain_source_logs(app, 1250ms);
    std::optional<std::string> retired = retire_document();
    BridgeOutcome shut = call(R"({"operation":"shutdown","shutdown_budget_ms":3000})");
    BridgeOutcome flushed = call(R"({"operation":"emergency_flush","shutdown_budget_ms":1000})");
    // Failures are gathered instead of stopping at the first, so one run shows all that went
    // wrong.
    std::string failures;
    const std::string attached = R"("attached":{"ok":null})";
    const std::string too_many = R"("too_many":"Desktop log batch exceeds record limit")";
    if (results.find(attached) == std::string::npos || results.find(too_many) == std::string::npos) {
      failures += "page report: " + results + "\n";
    }
    if (retired) failures += "retire: " + *retired + "\n";
    if (logging) {
      // Matches just the beginning of the batch's answer: both records accepted, whatever further
      // fields follow.
      if (results.find(R"("batch":{"ok":{"admission":["accepted","accepted"])") == std::string::npos) {
        failures += "batch not admitted: " + results + "\n";
      }
      if (drained) failures += "drain: " + *drained + "\n";
      if (!shut) failures += "shutdown: " + shut.error() + "\n";
      // Gives the directory RunScenario configured, because the name and the process id are the
      // same.
      const std::string logs = ReadLogs(ScenarioDir("logs") + "/logs");
      for (const char* message : {"plugin-record-one", "plugin-record-two"}) {
        if (logs.find(message) == std::string::npos) failures += std::string("not in the log file: ") + message + "\n";
      }
    } else {
      failures += "start_logging failed\n";
    }
    (void)flushed;
    if (!failures.empty()) {
      std::fprintf(stderr, "%s", failures.c_str());
      std::fflush(stderr);
      app.Exit(1);
      return;
    }
    std::fprintf(stderr, "logs reached the file\n");
    std::fflush(stderr);
    app.Exit(0);
  }).detach();
}

// Accepts a passing run or a skipped one, remembering which.
class PassedOrSkipped {
 public:
  // The test framework may copy the predicate, so the status is stored through a pointer that the
  // copies share. The int must outlive the assertion.
  explicit PassedOrSkipped(int* status) : status_(status) {}
  bool operator()(int exit_status) const {
    // A child killed by a signal has no exit status. The assertion fails, and *status_ keeps its
    // old value, so a crash is not taken for a skip.
    if (!WIFEXITED(exit_status)) return false;
    *status_ = WEXITSTATUS(exit_status);
    return *status_ == 0 || *status_ == kSkipStatus;
  }

 private:
  int* status_;
};

TEST(PluginApp, HttpRequestAndPollsThroughTheCore) {
  // The predicate runs in this process with the child's exit status.
  int status = -1;
  // The last value sets needs_test_ca. The pattern allows both endings, and the predicate leaves
  // the child's status in "status" for the check that follows.
  EXPECT_EXIT(RunScenario(Scenario{"http", kHttpJs, ExpectReport(kExpectedHttp, "http scenario passed"), true}),
              PassedOrSkipped(&status), "http scenario passed|skipped: ");
  if (status == kSkipStatus) GTEST_SKIP() << "no private mount namespace for the test CA";
}

TEST(PluginApp, PeerOperationChecksAndCommandWiring) {
  // Both flags keep their default of false, so this case runs without a mount namespace and has no
  // skipped outcome.
  EXPECT_EXIT(RunScenario(Scenario{"peer", kPeerJs, ExpectReport(kExpectedPeer, "peer scenario passed")}),
              testing::ExitedWithCode(0), "peer scenario passed");
}

TEST(PluginApp, LogBatchesReachTheLogFileAndTheDrainSeesTheSeal) {
  EXPECT_EXIT(RunScenario(Scenario{"logs", kLogsJs,
                                   [](const AppHandle& app, const std::string& results) {
                                     // g_logging is read when the report arrives, after set-up has
                                     // stored its value; read while the scenario is being built it
                                     // would still be false.
                                     FinishLogScenario(app, results, g_logging.load());
                                   },
                                   false, true}),
              testing::ExitedWithCode(0), "logs reached the file");
}

}  // namespace
}  // namespace brindlex::native_platform

int main(int argc, char** argv) {
  // Listing the tests needs neither a display nor a server, so it works on machines that have no
  // Xvfb.
  bool listing = false;
  // Compares the 18 characters of the flag's name, so "--gtest_list_tests=1" counts as well.
  for (int i = 1; i < argc; ++i) listing |= std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
  if (!listing && std::getenv("BRINDLEX_XVFB_SESSION") == nullptr) {
    // Not inside a desktop session yet: run again inside a private one.
    std::vector<char*> args;
    // The script becomes argument 0 and this program's own path and options follow, so the script
    // can start the same command again. It has to set BRINDLEX_XVFB_SESSION for that second run,
    // or this branch would be taken again.
    args.push_back(const_cast<char*>(BRINDLEX_XVFB_SCRIPT));
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    // Returns only on failure, so the lines after it are the error path.
    execv(BRINDLEX_XVFB_SCRIPT, args.data());
    std::perror("exec " BRINDLEX_XVFB_SCRIPT);
    return 1;
  }
  // One HTTPS server for the whole run; the cases' child processes find it
  // through the environment they inherit.
  std::unique_ptr<brindlex::http_test::LoopbackHttpsServer> server;
  // The threadsafe death test style starts this program anew for each child. The child inherits
  // the variable, skips this block and uses the parent's server instead of starting its own.
  if (!listing && std::getenv("BRINDLEX_PLUGIN_TEST_ORIGIN") == nullptr) {
    std::string error;
    server = brindlex::http_test::LoopbackHttpsServer::Start(&error);
    if (server == nullptr) {
      std::fprintf(stderr, "test server: %s\n", error.c_str());
      return 1;
    }
    // Set before the tests run so that the children inherit both values.
    setenv("BRINDLEX_PLUGIN_TEST_ORIGIN", server->origin().c_str(), 1);
    setenv("BRINDLEX_PLUGIN_TEST_CA", server->ca_file().c_str(), 1);
  }
  testing::InitGoogleTest(&argc, argv);
  // Makes the child a fresh start of the program rather than a bare fork, which is unreliable in a
  // process with several threads. Set after InitGoogleTest, it overrides a style given on the
  // command line.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int status = RUN_ALL_TESTS();
  // The server has to last until all cases are done, as the children connect to it. In a child the
  // pointer is null and this does nothing.
  server.reset();
  return status;
}
