// Two real agents in namespaces: "a" on the native network with its path
// capture and preference store, "b" a plain agent. A relay path through
// coturn over a TLS alias is confirmed and stored with its interface, "tls"
// and the offered URL's reference, and the published capture validates
// against the document schema without a host name or an mDNS name in clear;
// a host path on an address that two interfaces of "a" hold is stored
// without an interface.
#include <net/if.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/ice/agent.h"
#include "core/ice/agent_options.h"
#include "core/ice/candidate.h"
#include "core/net/std_net.h"
#include "core/net/testing/test_pki.h"
#include "core/base/json.h"
#include "core/nativep2p/network.h"
#include "core/nativep2p/path_capture_record.h"
#include "core/nativep2p/preference_store.h"
#include "core/nativep2p/preparation_owner.h"
#include "core/nativep2p/service_reference.h"
#include "core/webrtc/peer_connection.h"
#include "tests/netns/netns.h"

namespace brindlex::nativep2p {
namespace {

using namespace std::chrono_literals;
using testing::netns::Topology;

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave only the helper and the test body would run on.
#define SKIP_WITHOUT_NAMESPACES() \
  if (!testing::netns::Available()) GTEST_SKIP() << "network namespaces need root"

// Has the shape that the schema's attempt_id pattern demands. Documents of shared work append a
// dash and a number to it, which the pattern's optional last group admits.
const std::string kNetnsAttempt = "3b2f6c1e-8a4d-4e0f-9c7b-5d1a2e3f4a5b";
// Sixty-four times the letter c, by the count and character constructor. The tests hand it to the
// network as its scope and expect it unchanged in the stored preference.
const std::string kNetnsScope(64, 'c');

// The capture document as the record and publication describe it.
constexpr const char* kDocumentSchema = R"json({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "definitions": {
    "u64": {"type": "integer", "minimum": 0},
    "hex32": {"type": "string", "pattern": "^[0-9a-f]{32}$"},
    "hex64": {"type": "string", "pattern": "^[0-9a-f]{64}$"},
    "endpoint": {"type": "string", "pattern": "^([0-9.]+|\\[[0-9a-fA-F:.]+(%[A-Za-z0-9_.-]{1,32})?\\]):[0-9]{1,5}$"},
    "ip": {"type": "string", "pattern": "^[0-9a-fA-F:.]+$"},
    "candidate": {
      "type": "object", "additionalProperties": false,
      "required": ["ref", "type", "network", "component"],
      "properties": {
        "ref": {"$ref": "#/definitions/hex32"},
        "type": {"enum": ["host", "srflx", "prflx", "relay"]},
        "network": {"enum": ["udp4", "udp6", "tcp4", "tcp6"]},
        "endpoint": {"$ref": "#/definitions/endpoint"},
        "mdns_ref": {"$ref": "#/definitions/hex32"},
        "related": {"$ref": "#/definitions/endpoint"},
        "component": {"type": "integer"},
        "tcp_type": {"enum": ["active", "passive", "so"]}
      }
    },
    "work": {
      "type": "object", "additionalProperties": false,
      "required": ["ice_generation", "bound", "family", "released", "finished", "cancelled", "pending_inputs",
                   "jobs_started4", "jobs_started6", "jobs_finished4", "jobs_finished6", "network_work4",
                   "network_work6"],
      "properties": {
        "ice_generation": {"$ref": "#/definitions/u64"}, "bound": {"type": "boolean"},
        "family": {"type": "integer"}, "released": {"type": "boolean"}, "finished": {"type": "boolean"},
        "cancelled": {"type": "boolean"}, "pending_inputs": {"type": "integer"},
        "jobs_started4": {"$ref": "#/definitions/u64"}, "jobs_started6": {"$ref": "#/definitions/u64"},
        "jobs_finished4": {"$ref": "#/definitions/u64"}, "jobs_finished6": {"$ref": "#/definitions/u64"},
        "network_work4": {"$ref": "#/definitions/u64"}, "network_work6": {"$ref": "#/definitions/u64"}
      }
    },
    "phase_fact": {
      "type": "object", "additionalProperties": false,
      "properties": {
        "offer_id": {"type": "string", "minLength": 1}, "parent_offer_id": {"type": "string", "minLength": 1},
        "authorization_ref": {"$ref": "#/definitions/hex64"}, "peer_support": {"type": "boolean"},
        "enabled": {"const": true},
        "description": {
          "type": "object", "additionalProperties": false, "required": ["direction", "mode"],
          "properties": {"direction": {"type": "string"}, "mode": {"type": "string"},
                         "reason": {"type": "string", "minLength": 1}, "result": {"type": "string", "minLength": 1}}
        },
        "reason": {"type": "string", "minLength": 1}, "result": {"type": "string", "minLength": 1},
        "phase_family": {"enum": [4, 6]}, "heartbeat_sequence": {"type": "string", "minLength": 1},
        "path_revision": {"type": "string", "minLength": 1}, "path_generation": {"type": "integer", "minimum": 1},
        "path_family": {"enum": [4, 6]}, "path_interface_ref": {"$ref": "#/definitions/hex64"},
        "path_transport": {"type": "string", "minLength": 1}, "path_service_ref": {"$ref": "#/definitions/hex64"},
        "work": {"$ref": "#/definitions/work"}
      }
    },
    "acceptance": {
      "type": "object", "additionalProperties": false,
      "required": ["condition", "request_id", "relay_only", "authorized_urls", "effective_urls"],
      "properties": {
        "condition": {"enum": ["A", "B", "C"]}, "request_id": {"type": "string"},
        "generation": {"type": "string", "minLength": 1}, "relay_only": {"type": "boolean"},
        "authorized_urls": {"type": "array", "items": {"type": "string"}},
        "effective_urls": {"type": "array", "items": {"type": "string"}}
      }
    },
    "event": {
      "type": "object", "additionalProperties": false, "required": ["seq", "ns", "kind"],
      "properties": {
        "ice_phase": {"$ref": "#/definitions/phase_fact"},
        "seq": {"type": "integer", "minimum": 1}, "ns": {"type": "integer"},
        "kind": {"type": "string", "minLength": 1},
        "local": {"$ref": "#/definitions/candidate"}, "remote": {"$ref": "#/definitions/candidate"},
        "pair": {"type": "integer", "minimum": 1}, "socket": {"type": "integer", "minimum": 1},
        "interface": {"type": "integer", "not": {"const": 0}},
        "name": {"type": "string", "pattern": "^[A-Za-z0-9_.-]{1,32}$"},
        "network": {"type": "string", "minLength": 1}, "origin": {"type": "string", "minLength": 1},
        "addresses": {"type": "array", "minItems": 1, "items": {"$ref": "#/definitions/ip"}},
        "endpoint": {"$ref": "#/definitions/endpoint"}, "peer": {"$ref": "#/definitions/endpoint"},
        "reference": {"type": "string", "pattern": "^[0-9a-f]{32}([0-9a-f]{32})?$"},
        "operation_id": {"type": "integer", "minimum": 1}, "parent_operation_id": {"type": "integer", "minimum": 1},
        "phase": {"enum": ["started", "completed", "failed", "cancelled", "timed_out", "incomplete"]},
        "outcome": {"enum": ["success", "failure", "cancelled", "unknown"]},
        "duration_ns": {"type": "integer"}, "count": {"type": "integer"},
        "family": {"enum": ["ipv4", "ipv6", "any"]},
        "ice_generation": {"type": "integer", "minimum": 1},
        "network_data_generation": {"type": "integer", "minimum": 1},
        "shared_work_id": {"type": "integer", "minimum": 1}, "coalesced": {"const": true},
        "error_type": {"type": "string", "minLength": 1}, "error_summary": {"type": "string", "minLength": 1},
        "cancel_scope": {"enum": ["operation", "attempt"]}, "waiters": {"type": "integer"},
        "cache_state": {"enum": ["complete", "pending"]}, "ice_acceptance": {"$ref": "#/definitions/acceptance"},
        "service_url": {"type": "string", "minLength": 1}
      }
    },
    "check": {
      "type": "object", "additionalProperties": false,
      "required": ["local", "kind", "after_channel_open", "count", "first_ns", "last_ns"],
      "properties": {
        "local": {"type": "string"}, "remote": {"type": "string", "minLength": 1},
        "peer": {"$ref": "#/definitions/endpoint"}, "kind": {"type": "string", "minLength": 1},
        "nomination": {"const": true}, "after_channel_open": {"type": "boolean"},
        "count": {"type": "integer", "minimum": 1}, "first_ns": {"type": "integer"}, "last_ns": {"type": "integer"}
      }
    }
  },
  "type": "object", "additionalProperties": false,
  "required": ["version", "side", "attempt_id", "start", "terminal", "terminal_ns", "event_count", "check_count",
               "dropped", "events", "checks"],
  "properties": {
    "version": {"enum": [2, 4, 5]},
    "side": {"enum": ["desktop", "agent"]},
    "attempt_id": {"type": "string", "pattern": "^[0-9a-fA-F]{8}(-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}(-[0-9]+)?$"},
    "trace_id": {"type": "string", "pattern": "^([0-9a-fA-F]{32}|[0-9a-fA-F]{8}(-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12})$"},
    "start": {"type": "string",
              "pattern": "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{0,8}[1-9])?(Z|[+-][0-9]{2}:[0-9]{2})$"},
    "terminal": {"type": "string"},
    "terminal_ns": {"type": "integer", "minimum": 0},
    "event_count": {"$ref": "#/definitions/u64"},
    "check_count": {"$ref": "#/definitions/u64"},
    "dropped": {"$ref": "#/definitions/u64"},
    "events": {"type": "array", "items": {"$ref": "#/definitions/event"}},
    "checks": {"type": "array", "items": {"$ref": "#/definitions/check"}}
  }
})json";

// Fixes only the manifest's shape. That its digest and counts agree with the document needs both
// files at once, so kChecker compares those itself.
constexpr const char* kManifestSchema = R"json({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "type": "object", "additionalProperties": false,
  "required": ["sha256", "event_count", "check_count", "dropped"],
  "properties": {
    "sha256": {"type": "string", "pattern": "^[0-9a-f]{64}$"},
    "event_count": {"type": "integer", "minimum": 0},
    "check_count": {"type": "integer", "minimum": 0},
    "dropped": {"type": "integer", "minimum": 0}
  }
})json";

// Validates document against schema with python3-jsonschema; the checker's
// message on failure, empty on success. Event sequence numbers must rise and
// the manifest must carry the document's digest and counts.
constexpr const char* kChecker = R"py(
import hashlib, json, sys, jsonschema
schema, manifest_schema, doc_path, manifest_path = sys.argv[1:5]
raw = open(doc_path, 'rb').read()
doc = json.loads(raw)
manifest = json.load(open(manifest_path))
jsonschema.validate(doc, json.load(open(schema)))
jsonschema.validate(manifest, json.load(open(manifest_schema)))
seqs = [e['seq'] for e in doc['events']]
assert seqs == sorted(set(seqs)), 'sequence numbers do not rise'
assert doc['event_count'] >= len(seqs) + doc['dropped'] - len(doc['checks']), 'counts'
assert doc['check_count'] == sum(c['count'] for c in doc['checks']), 'check_count'
firsts = [c['first_ns'] for c in doc['checks']]
assert firsts == sorted(firsts), 'checks not ordered by first_ns'
assert manifest['sha256'] == hashlib.sha256(raw).hexdigest(), 'manifest digest'
for key in ('event_count', 'check_count', 'dropped'):
    assert manifest[key] == doc[key], key
)py";

// Reads the bytes as they are. A file that cannot be opened gives an empty string, so a missing
// file shows up as a failed comparison in the caller and not as an exception.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes the two schemas and the script anew on each call; each stream is a temporary that closes
// at the end of its statement, so the files are complete before Python starts. dir must not be the
// capture folder: the tests scan that for .json files and would take document.schema.json for a
// capture. The paths enter the shell command as they are, so they must hold no spaces.
std::string Validate(const std::string& dir, const std::string& document, const std::string& manifest) {
  std::ofstream(dir + "/document.schema.json") << kDocumentSchema;
  std::ofstream(dir + "/manifest.schema.json") << kManifestSchema;
  std::ofstream(dir + "/check.py") << kChecker;
  const std::string out = dir + "/check.out";
  const std::string command = "python3 " + dir + "/check.py " + dir + "/document.schema.json " + dir +
                              "/manifest.schema.json " + document + " " + manifest + " >" + out + " 2>&1";
  const int status = std::system(command.c_str());
  // system() returns a wait status, not an exit code, hence the macros. A missing interpreter or
  // jsonschema module also ends with a nonzero code, so it fails the test with the output as the
  // message instead of passing unnoticed.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return "checker failed: " + Slurp(out);
}

// Reports of one capture.
struct Published {
  // Guards result, which the report callback writes and the test's thread reads.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<PathCaptureResult> result;
  // The returned callback keeps a plain pointer to this object, so the object must outlive the
  // capture's report. The tests declare it before the capture, and locals are destroyed in reverse
  // order.
  PathCaptureReport sink() {
    return [this](const PathCaptureResult& r) {
      std::lock_guard lock(mu);
      result = r;
      cv.notify_all();
    };
  }
  // The predicate covers a report that came before the wait began. After 30 seconds without one
  // the result is still empty, which the callers assert on, so a lost publication fails the test
  // and does not hang it.
  std::optional<PathCaptureResult> Wait() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return result.has_value(); });
    return result;
  }
};

// Forwards each gathered candidate of one agent to the other, through what
// the test lets pass; the lines are kept.
struct Signalling {
  // Both directions use one Signalling, so the handlers of two agents append to the same list.
  std::mutex mu;
  std::vector<std::string> lines;
  // Installs the handler that carries candidates one way, so a pair of agents needs two calls,
  // both made before gathering starts or early candidates would be missed. The handler holds the
  // receiver weakly: with a wired to b and b to a, strong pointers stored in the handlers would
  // keep both agents alive forever.
  void Wire(ice::Agent& from, const std::shared_ptr<ice::Agent>& to, std::function<bool(const ice::Candidate&)> pass,
            std::function<void(const std::string&)> seen = nullptr) {
    std::weak_ptr<ice::Agent> weak = to;
    from.OnCandidate([this, weak, pass, seen](const std::shared_ptr<ice::Candidate>& c) {
      // A null candidate has no line to send, and one that the test's filter refuses is neither
      // kept nor forwarded.
      if (!c || !pass(*c)) return;
      // The candidate travels as text and is parsed again below, so the receiver gets an object of
      // its own, as it would over a real signalling channel.
      const std::string line = c->Marshal();
      {
        // The lock covers only the append. seen and AddRemoteCandidate run without it, so neither
        // can block on, or deadlock with, a reader of the lines.
        std::lock_guard lock(mu);
        lines.push_back(line);
      }
      // Runs before the candidate is handed over, so in the relay test the capture has been told
      // of a remote candidate before a's agent can act on it.
      if (seen) seen(line);
      auto remote = ice::UnmarshalCandidate(line);
      // A line that does not parse, or an agent already gone, is dropped, and the result of adding
      // is ignored. If the loss matters, it appears as a connection that does not come up within
      // Connect's 60 seconds.
      if (auto agent = weak.lock(); agent && remote) (void)agent->AddRemoteCandidate(*remote);
    });
  }
  std::vector<std::string> Lines() {
    // Copies under the lock, so callers can walk the result while candidates are still arriving.
    std::lock_guard lock(mu);
    return lines;
  }
};

// Dials from a and accepts on b, each inside its namespace; both connected
// or the first failure.
Error Connect(const Topology& topo, const std::shared_ptr<ice::Agent>& a, const std::shared_ptr<ice::Agent>& b,
              std::shared_ptr<ice::Conn>* dialled) {
  // Each side needs the other's user fragment and password, because ICE authenticates its
  // connectivity checks with them: a's pair goes to b's Accept, and b's pair to a's Dial.
  auto [ua, pa] = *a->GetLocalUserCredentials();
  auto [ub, pb] = *b->GetLocalUserCredentials();
  Error dial_err, accept_err;
  std::shared_ptr<ice::Conn> accepted;
  // Accept and Dial each wait until the two agents have connected, so they must run at the same
  // time. One after the other, the first would use up its whole timeout with nobody answering.
  std::thread accepting([&] {
    accept_err = topo.RunIn("b", [&] {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 60s);
      auto conn = b->Accept(ctx, ua, pa);
      cancel(Error());
      if (!conn) {
        accept_err = conn.error();
        return;
      }
      accepted = *conn;
    });
  });
  Error ran = topo.RunIn("a", [&] {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 60s);
    auto conn = a->Dial(ctx, ub, pb);
    cancel(Error());
    if (!conn) {
      dial_err = conn.error();
      return;
    }
    *dialled = *conn;
  });
  // Must come before any return. The thread writes to locals of this function, and destroying a
  // thread that is still joinable terminates the process.
  accepting.join();
  if (ran) return ran;
  if (dial_err) return Wrap("dial", dial_err);
  if (accept_err) return Wrap("accept", accept_err);
  // One message each way over the selected pair.
  const std::string hello = "hello";
  // Five bytes go from the dialling side to the accepting side, which shows that the selected pair
  // carries data and not only connectivity checks.
  if (auto n = (*dialled)->Write({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}); !n) return n.error();
  std::vector<uint8_t> buf(64);
  // Bounds the read, so a lost datagram comes back as a "read" error after 10 seconds and not as a
  // hang. The buffer of 64 bytes is larger than the message, so extra bytes would be noticed in
  // the comparison too.
  accepted->SetReadDeadline(net::DeadlineIn(10s));
  auto n = accepted->Read(buf);
  if (!n) return Wrap("read", n.error());
  if (std::string(buf.begin(), buf.begin() + static_cast<long>(*n)) != hello) return NewError("wrong message");
  return Error();
}

// Waits (bounded) for the network's coordinates of a certain path.
protocol::P2PNativePath CertainPath(Network& network) {
  // Polls 1000 times at 10 ms, so for about 10 seconds. On timeout the caller gets a default path,
  // which is why each caller asserts protocol::Valid on the result.
  for (int i = 0; i < 1000; ++i) {
    auto path = network.NativePath();
    if (protocol::Valid(path)) return path;
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

std::string MakePrivateDir(const std::string& path) {
  // New directories take their mode from the umask, so the chmod that follows sets owner-only
  // access whatever the umask is. It applies to the last folder only, not to parents created on
  // the way.
  std::filesystem::create_directories(path);
  ::chmod(path.c_str(), 0700);
  return path;
}

// The documents published under the capture folder's "shared" folder, by
// attempt identifier: the document's and the manifest's paths.
std::map<std::string, std::pair<std::string, std::string>> SharedDocuments(const std::string& captures) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  const std::string dir = captures + "/shared";
  // No folder means that no shared work was published; the callers see an empty map and fail on
  // the entry they look for.
  if (!std::filesystem::is_directory(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // Manifests lie beside the documents, and this skips them. A document that does not parse or
    // has no attempt_id is skipped as well, and so counts as missing for the callers.
    if (e.path().extension() != ".json") continue;
    auto doc = json::Document::Parse(Slurp(e.path()));
    if (!doc || !doc->root().Find("attempt_id")) continue;
    std::filesystem::path manifest = e.path();
    // The manifest has the document's name with another extension. Its existence is not checked
    // here; a missing one fails later, when the checker script tries to open it.
    manifest.replace_extension(".manifest");
    out[std::string(doc->root().Find("attempt_id")->string_value())] = {e.path(), manifest};
  }
  return out;
}

// The events of a published document, each as its members' texts (strings
// unquoted, other values as written).
std::vector<std::map<std::string, std::string>> DocumentEvents(const std::string& text) {
  std::vector<std::map<std::string, std::string>> out;
  auto doc = json::Document::Parse(text);
  if (!doc) return out;
  for (const json::Value& event : doc->root().Find("events")->items()) {
    std::map<std::string, std::string> row;
    // Only these members are copied, so a test that needs another one must add it here. A member
    // the event lacks gets no entry, and the callers' operator[] then yields an empty string,
    // which is also why they loop with a non-const reference.
    for (const char* key : {"kind", "origin", "operation_id", "parent_operation_id", "phase", "outcome", "count",
                            "network_data_generation", "shared_work_id", "error_summary", "reference"}) {
      const json::Value* v = event.Find(key);
      if (!v) continue;
      // Numbers keep their JSON text: a count of 1 becomes "1", so the tests compare numbers as
      // strings.
      row[key] = v->kind() == json::Kind::kString ? std::string(v->string_value()) : std::string(v->raw());
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Runs in stages that depend on each other: servers and folders, then the network and its agent
// inside a, the plain agent inside b, signalling, connection, heartbeat confirmation, shutdown,
// and only then the published files. The first half checks what gets stored as a preference, the
// second reads the capture back and follows operation and socket numbers from record to record.
TEST(PathCaptureNetnsTest, RelayOverATLSAliasIsStoredAndTheCaptureValidates) {
  SKIP_WITHOUT_NAMESPACES();
  auto made = Topology::Create();
  ASSERT_TRUE(made.has_value()) << made.error().text();
  auto topo = std::move(*made);
  const net::IPAddr srv4 = topo->IPv4("srv");
  const auto pki = net::testing::MakeTestPKI({"turn.test"}, {});
  // An Error converts to true when it holds a failure, so ASSERT_FALSE around a call in these
  // tests means that the call must succeed.
  ASSERT_FALSE(topo->StartDNS({{"turn.test", {srv4}}}, topo->dir() + "/dns.log"));
  ASSERT_FALSE(topo->StartTURN({.cert_pem = pki.server.cert_pem, .key_pem = pki.server.key_pem},
                               topo->dir() + "/turn.log"));
  // BeginPathCapture is given no folder. It finds this one through the environment variable set
  // just below, so the variable must be set before the capture begins.
  const std::string captures = MakePrivateDir(topo->dir() + "/capture");
  const std::string preferences = MakePrivateDir(topo->dir() + "/preferences");
  ::setenv("BRINDLEX_P2P_PATH_CAPTURE", captures.c_str(), 1);
  // The same string serves three times: as the server's URL, as the expected SelectedTURNURL, and
  // as the input of iceServiceReference in the expected preference. The turns scheme means TURN
  // over TLS, hence "tls" in the stored path.
  const std::string offered = "turns:turn.test:5349";
  protocol::P2PICEServer server;
  server.urls = {offered};
  server.username = "user";
  server.credential = "pass";

  Published published;
  auto capture = BeginPathCapture("desktop", kNetnsAttempt, "", published.sink());
  ASSERT_TRUE(capture);
  std::vector<std::string> diagnostics;
  // Declared out here because they are created inside a's namespace and used after that block
  // ends. On Linux a socket stays in the namespace it was opened in, so later calls from the
  // test's own thread still reach a's network.
  std::shared_ptr<PreparationOwner> owner;
  std::shared_ptr<Network> network;
  std::shared_ptr<ice::Agent> a, b;
  Signalling signalling;
  std::vector<std::string> mdns_names;
  // a's address-family phase: the offer's evidence in the capture, its
  // session driving a's agent in IPv4. b is a plain agent, so the session's
  // records go nowhere and b's candidates reach a's agent directly.
  std::shared_ptr<PhaseSession> session;
  std::vector<std::string> phase_failures;
  auto phase_capture = capture->ObserveICEPhase("phase-authorization", kNetnsAttempt, "", true, true);
  ASSERT_TRUE(phase_capture);

  // Whatever opens sockets or reads interfaces for a belongs in this block. An ASSERT inside it
  // returns from the lambda alone, and the lambda has to return void for the macro to compile.
  ASSERT_FALSE(topo->RunIn("a", [&] {
    owner = NewPreparationOwner(preferences, "desktop", [&](const Error& err) { diagnostics.push_back(err.text()); });
    // The shared DNS work asks the namespace's DNS server.
    owner->setResolve([srv4](const Context& ctx, PathCapture* path, const Service& service, const LookupQuery& query) {
      net::ResolverOptions system;
      system.servers = {net::Addr::UDP(srv4, 53)};
      return lookupService(ctx, path, service, query, system);
    });
    net::StdNetOptions options;
    // The standard net, the system resolver setting and the eth0 service below all name this one
    // server, because turn.test is known only to the DNS server started above.
    options.resolver.servers = {net::Addr::UDP(srv4, 53)};
    NetworkSettings settings;
    // The TURN server presents a certificate from the test's own PKI, which no system root vouches
    // for, so its CA has to be supplied for the TLS handshake to succeed.
    settings.roots = pki.ca.cert_pem;
    settings.capture = capture;
    settings.preparation = owner;
    settings.scope = kNetnsScope;
    settings.preparation_serial = 1;
    settings.system_resolver.servers = {net::Addr::UDP(srv4, 53)};
    // The index is looked up inside the namespace because interface numbers are kept per
    // namespace; the same name outside could be absent or have another number. The identifier and
    // the name given here are the ones expected in the stored preference.
    const Service eth0{"svc-eth0", "eth0", static_cast<int>(if_nametoindex("eth0")), topo->IPv4("a"), {srv4}, ""};
    // The network is built directly from a service list and not through owner->Prepare, so no
    // discovery takes place and the document is expected to carry version 4, not the 5 of
    // documents with preparation evidence.
    network = newNetwork(Context::Background(), {server}, std::make_shared<net::StdNet>(options), {eth0}, settings);
    network->captureInterfaces(Error());
    PhaseCallbacks callbacks;
    callbacks.Capture = phase_capture;
    callbacks.Send = [](const std::string&) { return Error(); };
    callbacks.Apply = [](const CandidateInit&) { return Error(); };
    callbacks.Failure = [&](const Error& err) { phase_failures.push_back(err.text()); };
    // Must exist before any candidate is gathered, since the handler wired to a below passes each
    // local candidate to this session.
    session = network->BeginICEPhase({"offer", "v4-first", "", ""}, true, false, std::move(callbacks));

    // What the peer connection does with the network.
    webrtc::SettingEngine engine;
    network->Configure(engine);
    ice::AgentConfig config;
    // The agent gets its URLs from the network's own rewriting of the configuration and not from
    // the offered list, so that it dials the alias and the network can recognise it.
    for (const webrtc::IceServer& entry : network->Configuration(webrtc::Configuration{}).ice_servers) {
      for (const std::string& url : entry.urls) {
        auto uri = stun::ParseURI(url);
        ASSERT_TRUE(uri.has_value()) << url;
        // A TURN URI has no place for credentials, so the parsed result lacks them and they are
        // copied from the server entry.
        uri->username = entry.username;
        uri->password = entry.credential;
        config.Urls.push_back(*uri);
      }
    }
    config.NetworkTypes = {ice::NetworkType::kUDP4, ice::NetworkType::kTCP4};
    // With relay candidates only, whatever pair a selects has to run through the TURN server. A
    // host candidate would offer a direct route, and the stored transport could then be something
    // other than "tls".
    config.CandidateTypes = {ice::CandidateType::kRelay};
    config.MulticastDNSMode = ice::MulticastDNSMode::kDisabled;
    // Both values were put into the engine by Configure above. Without them the agent would open
    // its sockets past the network, and neither the alias nor the capture would come into play.
    config.Net = engine.network;
    config.ProxyDialer = engine.ice_proxy_dialer;
    auto agent = ice::newAgentFromConfig(&config, {});
    ASSERT_TRUE(agent.has_value()) << agent.error().text();
    a = *agent;
  }));
  ASSERT_FALSE(topo->RunIn("b", [&] {
    // Host candidates under mDNS names, and a server-reflexive one that
    // lets a's relay permit b's address.
    auto stun_uri = stun::ParseURI("stun:" + srv4.String() + ":3478");
    ASSERT_TRUE(stun_uri.has_value());
    // b uses the standard net without aliases or a capture, so the records examined later come
    // from a's side alone. Its STUN URL holds a literal address and needs no DNS lookup.
    auto agent = ice::NewAgentWithOptions({ice::WithNet(std::make_shared<net::StdNet>()),
                                           ice::WithNetworkTypes({ice::NetworkType::kUDP4}),
                                           ice::WithCandidateTypes({ice::CandidateType::kHost,
                                                                    ice::CandidateType::kServerReflexive}),
                                           ice::WithUrls({*stun_uri}),
                                           ice::WithMulticastDNSMode(ice::MulticastDNSMode::kQueryAndGather)});
    ASSERT_TRUE(agent.has_value()) << agent.error().text();
    b = *agent;
  }));
  auto all = [](const ice::Candidate&) { return true; };
  signalling.Wire(*a, b, all, [&](const std::string& line) {
    // Marshal leaves out the "candidate:" prefix that WebRTC signalling uses, so it is added for
    // the session, together with media identifier "0" and line index 0.
    EXPECT_FALSE(session->LocalCandidate({"candidate:" + line, "0", 0, std::nullopt}));
  });
  signalling.Wire(*b, a, all, [&](const std::string& line) {
    // Puts b's candidates into the capture, which must contain "remote_candidate" below. These
    // lines also bring b's mDNS names to the capture, so the later search for names in clear has
    // something to find.
    capture->SignalCandidate("remote_candidate", "candidate:" + line);
  });
  // Both descriptions: the offer sent, the answer agreeing on IPv4.
  ASSERT_FALSE(topo->RunIn("a", [&] {
    // The session is shown a minimal description that consists of little more than the agent's
    // real user fragment.
    auto creds = a->GetLocalUserCredentials();
    ASSERT_TRUE(creds.has_value());
    ASSERT_FALSE(session->MarkLocalSDPSent("v=0\r\na=ice-ufrag:" + creds->first + "\r\n"));
    // Repeats the "v4-first" that the offer was begun with. Both descriptions are settled before a
    // gathers, so the session knows the agreed family when the first local candidate reaches it.
    ASSERT_FALSE(session->AcceptAnswer("answer", "v4-first", "", "accept"));
    ASSERT_FALSE(session->MarkRemoteSDP());
    ASSERT_FALSE(a->GatherCandidates());
  }));
  ASSERT_FALSE(topo->RunIn("b", [&] { ASSERT_FALSE(b->GatherCandidates()); }));

  std::shared_ptr<ice::Conn> conn;
  ASSERT_FALSE(Connect(*topo, a, b, &conn));
  // There is no peer connection in this test, so it sets the mark and opens the session itself at
  // the moment the ICE connection is known to work.
  capture->Mark("data_channel_open");
  session->Opened();
  for (const std::string& line : signalling.Lines()) {
    auto c = ice::UnmarshalCandidate(line);
    // Only host candidates gathered under mDNS end in ".local"; relay and server-reflexive ones
    // carry plain addresses.
    if (c && (*c)->Address().ends_with(".local")) mdns_names.push_back((*c)->Address());
  }
  // With no names collected, the later loop that looks for them in the capture would pass without
  // checking anything.
  ASSERT_FALSE(mdns_names.empty()) << "b gathered no mDNS host candidate";

  // The remote peer echoes the coordinates of a's heartbeat.
  const protocol::P2PNativePath path = CertainPath(*network);
  ASSERT_TRUE(protocol::Valid(path));
  EXPECT_EQ(network->SelectedTURNURL(), offered) << "the offered URL, never the alias";
  // Interfaces are read in a's namespace, as the peer connections would.
  ASSERT_FALSE(topo->RunIn("a", [&] {
    // ConfirmPath is the call that stores the preference, as the two-interface test shows by using
    // it alone. The heartbeat is observed first, with the same path, so both calls speak of one
    // set of coordinates.
    network->ObserveMatchedHeartbeat({kNetnsAttempt, "1", path});
    network->ConfirmPath(path);
  }));
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // vector. The similar checks further down rely on this too.
  EXPECT_TRUE(diagnostics.empty()) << diagnostics.front();
  // Compares the whole file, so an extra entry or a different field fails as well as a missing
  // one. It is read while the owner is still open, which requires the write to be finished when
  // ConfirmPath returns.
  EXPECT_EQ(Slurp(preferences + "/desktop-p2p/successful-paths.json"),
            encodePreferenceDocument({SuccessfulPath{kNetnsScope, "eth0", "svc-eth0", iceServiceReference(offered), "tls",
                                                     "matched_heartbeat", 4}}));

  // The closing order matters. Session, agents and network end before the capture is sealed,
  // because what they record while closing, such as the final phase record searched for below,
  // would otherwise come too late for the document.
  session->Close();
  EXPECT_TRUE(phase_failures.empty()) << phase_failures.front();
  EXPECT_TRUE(a->GracefulClose().ok());
  EXPECT_TRUE(b->GracefulClose().ok());
  EXPECT_FALSE(network->Close());
  capture->Seal("closed");
  auto result = published.Wait();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->Status, "sealed");
  // Shared work has ended and been published once the owner is closed, so this must precede the
  // reading of the shared documents.
  owner->Close();
  ::unsetenv("BRINDLEX_P2P_PATH_CAPTURE");

  std::string document, manifest;
  // The iteration does not descend, so documents under "shared" are not mistaken for the attempt's
  // own.
  for (const auto& e : std::filesystem::directory_iterator(captures)) {
    if (e.path().extension() == ".json") document = e.path();
    if (e.path().extension() == ".manifest") manifest = e.path();
  }
  ASSERT_FALSE(document.empty());
  ASSERT_FALSE(manifest.empty());
  EXPECT_EQ(Validate(topo->dir(), document, manifest), "");
  const std::string text = Slurp(document);
  // Phase evidence and no preparation record: version 4.
  auto doc = json::Document::Parse(text);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->root().Find("version")->raw(), "4");
  // The network's dials ran inside the phase: each timed record carries the
  // phase's ICE generation, and the platform dialer's connects are children
  // of their dial.
  std::set<std::string> dials;
  // One timed dial with a generation is enough to set this; it is not demanded of each dial.
  bool dial_generation = false;
  std::vector<std::string> connect_parents;
  // Socket numbers: those opened, those of completed dials (the TURN control
  // streams), and those every other record names.
  std::set<std::string> opened, dialled_sockets, bound_sockets, allocation_sockets;
  // Checked after the loop, when all opened sockets are known, so the check does not depend on the
  // order in which the events appear.
  std::vector<std::pair<std::string, std::string>> socket_users;
  for (const json::Value& event : doc->root().Find("events")->items()) {
    const std::string kind = event.Find("kind")->string_value();
    const json::Value* id = event.Find("operation_id");
    const json::Value* parent = event.Find("parent_operation_id");
    const json::Value* socket = event.Find("socket");
    const std::string number = socket ? std::string(socket->raw()) : "";
    // An operation has a record at its start and one at its end, and the set merges their equal
    // identifiers. A record without an outcome adds only its identifier; the socket number is
    // taken from the one that reports success.
    if (kind == "tcp_dial" && id) {
      dials.insert(std::string(id->raw()));
      dial_generation |= event.Find("ice_generation") != nullptr;
      if (event.Find("outcome") && event.Find("outcome")->string_value() == "success") dialled_sockets.insert(number);
    }
    // A connect without a parent is kept as an empty string, which is no dial's identifier, so it
    // fails the check below and is not passed over.
    if (kind == "tcp_connect") connect_parents.push_back(parent ? std::string(parent->raw()) : "");
    if (kind == "socket_opened") {
      // insert reports false for a number already present, which catches two sockets being given
      // the same one.
      EXPECT_TRUE(opened.insert(number).second) << "socket " << number << " opened twice";
      EXPECT_EQ(event.Find("origin")->string_value(), "os_route");
    } else if (socket) {
      socket_users.emplace_back(kind, number);
    }
    // A record without a socket adds an empty string here. The sets of dialled and opened sockets
    // are checked to contain no empty string, so the membership tests below then fail for it.
    if (kind == "socket_bound_confirmed") bound_sockets.insert(number);
    if (kind == "turn_allocation_ready") allocation_sockets.insert(number);
  }
  EXPECT_TRUE(dial_generation);
  ASSERT_FALSE(connect_parents.empty());
  // Follows the link from the platform connect up to the network's dial, which shows that the
  // context carried the operation through the layers between them.
  for (const std::string& parent : connect_parents) EXPECT_TRUE(dials.contains(parent)) << parent;
  // Every number a record names is one given when a socket opened.
  EXPECT_FALSE(opened.contains("")) << "a socket_opened record without its number";
  ASSERT_FALSE(socket_users.empty());
  for (const auto& [kind, number] : socket_users) EXPECT_TRUE(opened.contains(number)) << kind << " " << number;
  // The relay runs over the TLS connection of a dialled stream bound to
  // eth0: its allocation carries that stream's number through the alias.
  ASSERT_FALSE(dialled_sockets.empty());
  // Without this check, a dial that lost its number and an allocation that lost its number would
  // both be empty strings and would match each other.
  EXPECT_FALSE(dialled_sockets.contains(""));
  ASSERT_FALSE(allocation_sockets.empty());
  // The number passes from the dialled TCP stream to the TLS connection over it and on to the TURN
  // allocation. Losing it at either step makes this fail.
  for (const std::string& number : allocation_sockets) EXPECT_TRUE(dialled_sockets.contains(number)) << number;
  EXPECT_FALSE(bound_sockets.empty());
  for (const std::string& number : bound_sockets) EXPECT_TRUE(dialled_sockets.contains(number)) << number;
  // What the attempt went through is there ...
  for (const char* kind : {"\"turn_tls\"", "\"tcp_connect\"", "\"turn_allocation_ready\"",
                           "\"remote_candidate\"", "\"interface_seen\"", "\"mdns_ref\"", "\"data_channel_open\"",
                           "\"ice_phase_authorization\"", "\"ice_phase_final\""}) {
    // The kinds are searched with their quotation marks, so each has to match a complete JSON
    // string and not a part of a longer one.
    EXPECT_NE(text.find(kind), std::string::npos) << kind;
  }
  // ... but no name in clear: not the TURN host, not an alias, no mDNS name.
  for (const std::string& name : std::vector<std::string>{"turn.test", ".invalid", ".local", "native-"}) {
    // Searched without quotation marks, so a name is also found inside a longer value such as a
    // URL or an error text.
    EXPECT_EQ(text.find(name), std::string::npos) << name;
  }
  for (const std::string& name : mdns_names) EXPECT_EQ(text.find(name), std::string::npos) << name;

  // The TURN host's lookups ran as shared DNS work: each is in the valid
  // document of the work the attempt waited on, again without the name.
  std::set<std::string> waited;
  for (auto& event : DocumentEvents(text)) {
    // Gathers the numbers of the shared works that this attempt waited on. Several waits on one
    // work count once, and a record without a number is ignored.
    if (event["kind"] == "dns_result_wait" && !event["shared_work_id"].empty()) waited.insert(event["shared_work_id"]);
  }
  ASSERT_FALSE(waited.empty());
  const auto shared = SharedDocuments(captures);
  bool looked_up = false;
  for (const std::string& work : waited) {
    // A shared document's attempt identifier is the attempt's own, a dash and the work's number,
    // so work 1 is found under a key ending in "-1".
    auto it = shared.find(kNetnsAttempt + "-" + work);
    ASSERT_NE(it, shared.end()) << work;
    EXPECT_EQ(Validate(topo->dir(), it->second.first, it->second.second), "");
    const std::string work_text = Slurp(it->second.first);
    // One lookup among all the works is enough: a work may answer a wait without being the one
    // examined for its lookup, so the flag is tested after the loop.
    for (auto& event : DocumentEvents(work_text)) looked_up |= event["kind"] == "dns_lookup";
    EXPECT_EQ(work_text.find("turn.test"), std::string::npos) << work_text;
  }
  EXPECT_TRUE(looked_up);
}

// A preparation's discovery and a prepared network's shared lookup each
// publish a capture of their own beside the attempt's, under "shared".
TEST(PathCaptureNetnsTest, SharedWorkIsPublishedBesideTheAttempt) {
  SKIP_WITHOUT_NAMESPACES();
  auto made = Topology::Create();
  ASSERT_TRUE(made.has_value()) << made.error().text();
  auto topo = std::move(*made);
  const net::IPAddr srv4 = topo->IPv4("srv");
  // DNS is the only server needed, because this test builds no agent and relays nothing.
  ASSERT_FALSE(topo->StartDNS({{"turn.test", {srv4}}}, topo->dir() + "/dns.log"));
  const std::string captures = MakePrivateDir(topo->dir() + "/capture");
  const std::string preferences = MakePrivateDir(topo->dir() + "/preferences");
  ::setenv("BRINDLEX_P2P_PATH_CAPTURE", captures.c_str(), 1);
  Published published;
  auto capture = BeginPathCapture("desktop", kNetnsAttempt, "", published.sink());
  ASSERT_TRUE(capture);
  std::mutex mu;
  std::vector<std::string> diagnostics;
  std::shared_ptr<PreparationOwner> owner;
  std::shared_ptr<Network> network;
  size_t interfaces = 0;
  ASSERT_FALSE(topo->RunIn("a", [&] {
    owner = NewPreparationOwner(preferences, "desktop", [&](const Error& err) {
      // The owner may report from the threads of its shared work, so the list is locked here and
      // again where it is checked.
      std::lock_guard lock(mu);
      diagnostics.push_back(err.text());
    });
    owner->setResolve([](const Context& ctx, PathCapture* path, const Service& service, const LookupQuery& query) {
      // Unlike the relay test, no system server is supplied, so the answer has to come through the
      // server listed in the service. The origin "interface_dns" is expected below for that
      // reason.
      return lookupService(ctx, path, service, query, {});
    });
    // This is the call that runs the discovery. It takes place inside the namespace because it has
    // to see a's interfaces.
    auto prepared = owner->Prepare(Context::Background(), {}, {}, nullptr, capture);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
    network = *prepared;
    // Counted independently, through the standard net and in the same namespace, to compare with
    // the number that the discovery records.
    auto listed = net::StdNet().Interfaces();
    ASSERT_TRUE(listed.has_value());
    interfaces = listed->size();
    const Service eth0{"svc-eth0", "eth0", static_cast<int>(if_nametoindex("eth0")), topo->IPv4("a"), {srv4}, ""};
    // Asks for IPv4 only. The DNS server holds one address for the name, which gives both the
    // single result here and the count "1" in the lookup's record.
    auto ips = network->lookupCachedAt(Context::Background(), eth0, "turn.test", 4);
    ASSERT_TRUE(ips.has_value()) << ips.error().text();
    EXPECT_EQ(*ips, std::vector<net::IPAddr>{srv4});
  }));
  EXPECT_FALSE(network->Close());
  capture->Seal("closed");
  auto result = published.Wait();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->Status, "sealed");
  // Must succeed before the folders are read, or a shared document could still be missing or half
  // written.
  EXPECT_FALSE(owner->Close());  // every shared work has ended and published
  ::unsetenv("BRINDLEX_P2P_PATH_CAPTURE");
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(diagnostics.empty()) << diagnostics.front();
  }

  // The attempt names the shared work it used.
  std::string document;
  for (const auto& e : std::filesystem::directory_iterator(captures)) {
    if (e.path().extension() == ".json") document = e.path();
  }
  ASSERT_FALSE(document.empty());
  std::string discovery_id, dns_id;
  for (auto& event : DocumentEvents(Slurp(document))) {
    // The attempt refers to shared work by number only: the snapshot record names the discovery,
    // and the completed wait names the lookup.
    if (event["kind"] == "network_snapshot_used") discovery_id = event["shared_work_id"];
    if (event["kind"] == "dns_result_wait" && event["phase"] == "completed") dns_id = event["shared_work_id"];
    // The work itself belongs in its own document. A discovery or lookup recorded here as well
    // would mean that it was counted twice.
    EXPECT_NE(event["kind"], "network_discovery");
    EXPECT_NE(event["kind"], "dns_lookup");
  }
  ASSERT_FALSE(discovery_id.empty());
  ASSERT_FALSE(dns_id.empty());
  // Both works are numbered within one attempt, so equal numbers would give their documents the
  // same identifier.
  EXPECT_NE(discovery_id, dns_id);

  struct stat st {};
  ASSERT_EQ(::stat((captures + "/shared").c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also holds. The capture code creates this
  // folder, not MakePrivateDir, so the check is on the mode which that code chose.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto shared = SharedDocuments(captures);
  // One discovery and one lookup; a third document would mean that some work was started again and
  // not shared.
  EXPECT_EQ(shared.size(), 2u);
  // Each shared document is valid, carries preparation evidence, ends with
  // "work_completed" and holds its work as one completed timed operation.
  struct Expected {
    // The fields are strings because DocumentEvents returns numbers as text.
    std::string work;
    std::string kind;
    std::string origin;
    std::string count;
  };
  for (const Expected& e : {Expected{discovery_id, "network_discovery", "startup", std::to_string(interfaces)},
                            Expected{dns_id, "dns_lookup", "interface_dns", "1"}}) {
    auto it = shared.find(kNetnsAttempt + "-" + e.work);
    ASSERT_NE(it, shared.end()) << e.kind;
    EXPECT_EQ(Validate(topo->dir(), it->second.first, it->second.second), "") << e.kind;
    const std::string text = Slurp(it->second.first);
    auto doc = json::Document::Parse(text);
    ASSERT_TRUE(doc.has_value()) << e.kind;
    // Differs from the 4 of the relay test because these documents carry preparation evidence.
    EXPECT_EQ(doc->root().Find("version")->raw(), "5") << e.kind;
    EXPECT_EQ(doc->root().Find("side")->string_value(), "desktop") << e.kind;
    EXPECT_EQ(doc->root().Find("terminal")->string_value(), "work_completed") << e.kind;
    EXPECT_EQ(doc->root().Find("trace_id"), nullptr) << e.kind;
    EXPECT_EQ(text.find("turn.test"), std::string::npos) << text;
    std::vector<std::map<std::string, std::string>> records;
    for (auto& event : DocumentEvents(text)) {
      if (event["kind"] == e.kind) records.push_back(event);
    }
    // One record for the start and one for the end. The checks that follow tie them together by
    // operation identifier and tie the second to the attempt by the work's number.
    ASSERT_EQ(records.size(), 2u) << e.kind;
    EXPECT_EQ(records[0]["phase"], "started") << e.kind;
    EXPECT_EQ(records[1]["phase"], "completed") << e.kind;
    EXPECT_EQ(records[1]["operation_id"], records[0]["operation_id"]) << e.kind;
    EXPECT_EQ(records[1]["origin"], e.origin) << e.kind;
    EXPECT_EQ(records[1]["shared_work_id"], e.work) << e.kind;
    EXPECT_EQ(records[1]["network_data_generation"], "1") << e.kind;
    // The two works count different things: the discovery counts interfaces, the lookup addresses.
    EXPECT_EQ(records[1]["count"], e.count) << e.kind;
    if (e.kind == "network_discovery") {
      // The service read is a child of the discovery.
      bool read = false;
      for (auto& event : DocumentEvents(text)) {
        // Skips the start record, so the flag is set only by a service read that has ended.
        if (event["kind"] != "system_snapshot" || event["phase"] == "started") continue;
        read = true;
        EXPECT_EQ(event["parent_operation_id"], records[0]["operation_id"]);
        EXPECT_EQ(event["origin"], "discovery");
      }
      EXPECT_TRUE(read);
    }
  }
}

TEST(PathCaptureNetnsTest, AHostPathOnAnAddressOfTwoInterfacesStoresNoInterface) {
  SKIP_WITHOUT_NAMESPACES();
  auto made = Topology::Create();
  ASSERT_TRUE(made.has_value()) << made.error().text();
  auto topo = std::move(*made);
  // Two links from a to b; a holds 10.88.0.2 on both, b 10.88.0.3 on one.
  const std::string b_ns = topo->Namespace("b");
  // The far ends x1p and x2p are created inside b's namespace at once, so no second step has to
  // move them there.
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "x1", "type", "veth", "peer", "name", "x1p", "netns", b_ns},
           {"ip", "link", "add", "x2", "type", "veth", "peer", "name", "x2p", "netns", b_ns},
           {"ip", "addr", "add", "10.88.0.2/24", "dev", "x1"},
           {"ip", "addr", "add", "10.88.0.2/24", "dev", "x2"},
           {"ip", "link", "set", "x1", "up"},
           {"ip", "link", "set", "x2", "up"},
           // No other address of a to gather or to answer from.
           {"ip", "link", "set", "eth0", "down"}}) {
    ASSERT_FALSE(topo->Exec("a", step));
  }
  // A veth link has a carrier only when both ends are up, so x2p is raised although it gets no
  // address. That leaves both of a's interfaces live, while b answers on one.
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"ip", "addr", "add", "10.88.0.3/24", "dev", "x1p"},
           {"ip", "link", "set", "x1p", "up"},
           {"ip", "link", "set", "x2p", "up"}}) {
    ASSERT_FALSE(topo->Exec("b", step));
  }
  const std::string preferences = MakePrivateDir(topo->dir() + "/preferences");
  std::vector<std::string> diagnostics;
  std::shared_ptr<PreparationOwner> owner;
  std::shared_ptr<Network> network;
  std::shared_ptr<ice::Agent> a, b;
  // Used for both agents. mDNS is off because the filter below looks at the text of the address,
  // and a ".local" name would not match it.
  auto host_options = [](std::shared_ptr<net::Net> net) {
    return std::vector<ice::AgentOption>{ice::WithNet(std::move(net)),
                                         ice::WithNetworkTypes({ice::NetworkType::kUDP4}),
                                         ice::WithCandidateTypes({ice::CandidateType::kHost}),
                                         ice::WithMulticastDNSMode(ice::MulticastDNSMode::kDisabled)};
  };
  ASSERT_FALSE(topo->RunIn("a", [&] {
    owner = NewPreparationOwner(preferences, "desktop", [&](const Error& err) { diagnostics.push_back(err.text()); });
    NetworkSettings settings;
    settings.preparation = owner;
    settings.scope = kNetnsScope;
    settings.preparation_serial = 1;
    // No servers and no services: nothing is rewritten or bound, so the network can learn the
    // interface only from the path itself.
    network = newNetwork(Context::Background(), {}, std::make_shared<net::StdNet>(), {}, settings);
    // The network itself serves as the agent's net, so it sees this agent's sockets without the
    // setting engine used in the relay test.
    auto agent = ice::NewAgentWithOptions(host_options(network));
    ASSERT_TRUE(agent.has_value()) << agent.error().text();
    a = *agent;
  }));
  ASSERT_FALSE(topo->RunIn("b", [&] {
    auto agent = ice::NewAgentWithOptions(host_options(std::make_shared<net::StdNet>()));
    ASSERT_TRUE(agent.has_value()) << agent.error().text();
    b = *agent;
  }));
  // Only the shared subnet's candidates travel, so the pair is on it.
  Signalling signalling;
  // b still has its ordinary interface, whose candidates this keeps from a.
  auto on_shared = [](const ice::Candidate& c) { return c.Address().starts_with("10.88.0."); };
  signalling.Wire(*a, b, on_shared);
  signalling.Wire(*b, a, on_shared);
  ASSERT_FALSE(topo->RunIn("a", [&] { ASSERT_FALSE(a->GatherCandidates()); }));
  ASSERT_FALSE(topo->RunIn("b", [&] { ASSERT_FALSE(b->GatherCandidates()); }));
  std::shared_ptr<ice::Conn> conn;
  ASSERT_FALSE(Connect(*topo, a, b, &conn));

  const protocol::P2PNativePath path = CertainPath(*network);
  ASSERT_TRUE(protocol::Valid(path));
  // rfind with position 0 can match only at the start, so it tests a prefix; the port after the
  // colon varies. It makes sure that the pair uses the doubled address, without which the check of
  // the stored path would prove nothing.
  EXPECT_EQ(a->NativePathSnapshot().LocalSocketAddress.rfind("10.88.0.2:", 0), 0u)
      << a->NativePathSnapshot().LocalSocketAddress;
  EXPECT_EQ(network->SelectedTURNURL(), "");
  // Runs in a's namespace because the interfaces are read there; anywhere else the two holders of
  // the address would not be found.
  ASSERT_FALSE(topo->RunIn("a", [&] { network->ConfirmPath(path); }));
  EXPECT_TRUE(diagnostics.empty()) << diagnostics.front();
  // The path is kept although interface, service and server reference are empty: "direct" takes
  // the place of "tls", and the family is still 4.
  EXPECT_EQ(Slurp(preferences + "/desktop-p2p/successful-paths.json"),
            encodePreferenceDocument({SuccessfulPath{kNetnsScope, "", "", "", "direct", "matched_heartbeat", 4}}));
  // a's agent runs on the network, so it is closed first, and the owner, which the network was
  // given in its settings, comes last.
  EXPECT_TRUE(a->GracefulClose().ok());
  EXPECT_TRUE(b->GracefulClose().ok());
  EXPECT_FALSE(network->Close());
  owner->Close();
}

}  // namespace
}  // namespace brindlex::nativep2p
