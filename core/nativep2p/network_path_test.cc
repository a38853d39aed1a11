/*
 * Checks how a network turns the agent's selected path into coordinates, a remembered path, an
 * offered TURN URL and heartbeat evidence. A scripted source stands in for the agent's path, so a
 * test decides what the network sees by setting a snapshot and then calling the network. The
 * fixture builds networks over a fixed interface list and gives them one preparation owner, which
 * writes into a temporary directory. Results are read back from the stored document, from
 * preferenceAtFailure() or from the published capture. The heartbeat test also builds a real
 * agent, because its evidence needs a bound phase control.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "core/ice/agent.h"
#include "core/ice/agent_options.h"
#include "core/net/std_net.h"
#include "core/nativep2p/network.h"
#include "core/nativep2p/path_capture_record.h"
#include "core/nativep2p/phase_session.h"
#include "core/nativep2p/preference_store.h"
#include "core/nativep2p/service_reference.h"
#include "core/nativep2p/snapshot_net.h"

namespace brindlex::nativep2p {
namespace {

constexpr const char* kTurns = "turns:turn.example.com:443?transport=tcp";
const std::string kScope(64, 'a');
// Names both the capture and the heartbeats meant for it; a confirmation with another ID is
// dropped.
const std::string kAttempt = "6f1c2a80-0b7e-4c2e-9d4c-3c1a7d0e9b11";

// An interface that is up, each address with a /24 prefix. The addresses must be valid literals,
// since the parse result is dereferenced unchecked.
net::Interface Iface(int index, std::string name, std::vector<std::string> addrs) {
  net::Interface i;
  i.index = index;
  i.name = std::move(name);
  i.flags = net::kFlagUp;
  for (const auto& a : addrs) i.addrs.push_back({*net::IPAddr::Parse(a), 24});
  return i;
}

// The agent's side of the path facts, scripted.
class ScriptedPath : public ice::NativePathSource {
 public:
  // Returns a copy under the lock, so a set() from another thread cannot tear the snapshot.
  ice::NativePathSnapshot NativePathSnapshot() const override {
    std::lock_guard lock(mu);
    return snapshot;
  }
  void set(ice::NativePathSnapshot s) {
    std::lock_guard lock(mu);
    snapshot = std::move(s);
  }
  mutable std::mutex mu;
  ice::NativePathSnapshot snapshot;
};

// A certain IPv4 relay over TLS. LocalInterface is left alone, so the network has to derive the
// interface from the alias or from the socket address, which is eth1's.
ice::NativePathSnapshot Relay(std::string service, uint64_t revision = 1) {
  ice::NativePathSnapshot s;
  s.Certain = true;
  s.Revision = revision;
  s.Generation = 1;
  s.Family = 4;
  s.Local.Type = ice::CandidateType::kRelay;
  s.LocalService = std::move(service);
  s.LocalTransport = "tls";
  s.LocalSocketAddress = "10.0.1.2:40000";
  return s;
}

class NetworkPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, hence a writable array and not a string
    // literal.
    char pattern[] = "/tmp/network-path-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ::mkdir((dir_ + "/capture").c_str(), 0700);
    ::setenv("BRINDLEX_P2P_PATH_CAPTURE", (dir_ + "/capture").c_str(), 1);
    // Diagnostics from the owner are collected so that a test can assert there were none.
    owner_ = NewPreparationOwner(dir_, "desktop", [this](const Error& err) { failures_.push_back(err.text()); });
  }
  void TearDown() override {
    // The owner is closed before its directory is removed, so it does not write into a deleted
    // tree.
    owner_->Close();
    ::unsetenv("BRINDLEX_P2P_PATH_CAPTURE");
    std::filesystem::remove_all(dir_);
  }

  // Networks made in one test share the owner, the scope and the serial, so what tells their paths
  // apart is the owner number in the coordinates.
  std::shared_ptr<Network> Make(std::shared_ptr<PathCapture> capture = nullptr) {
    // eth3 and eth4 both hold 10.0.5.5.
    auto base = std::make_shared<SnapshotNet>(
        std::make_shared<net::StdNet>(),
        std::vector<net::Interface>{Iface(11, "eth1", {"10.0.1.2"}), Iface(12, "eth2", {"10.0.2.2"}),
                                    Iface(13, "eth3", {"10.0.3.2", "10.0.5.5"}), Iface(14, "eth4", {"10.0.5.5"})},
        std::make_shared<SnapshotSources>());
    NetworkSettings settings;
    settings.preparation = owner_;
    settings.scope = kScope;
    settings.preparation_serial = 1;
    settings.capture = std::move(capture);
    protocol::P2PICEServer server;
    server.urls = {kTurns};
    server.username = "user";
    server.credential = "secret";
    // Only eth1 is a physical service. A path over another interface can get a name but no network
    // service.
    const Service eth1{"svc-1", "eth1", 11, *net::IPAddr::Parse("10.0.1.2"), {}, ""};
    return newNetwork(Context::Background(), {server}, base, {eth1}, std::move(settings));
  }
  // The enhanced alias URL of the TURN server on eth1.
  std::string AliasOnEth1(Network& network) {
    // Walks the URLs the network hands to the stack, resolves each as the network itself would, by
    // "host:port", and takes the first whose source is interface 11. Empty when there is none.
    for (const auto& entry : network.Configuration()) {
      for (const auto& url : entry.urls) {
        auto uri = stun::ParseURI(url);
        if (!uri) continue;
        auto alias = network.endpointFor(net::JoinHostPort(uri->host, std::to_string(uri->port)));
        if (alias && alias->source.index == 11) return url;
      }
    }
    return {};
  }
  std::string Stored() {
    // A missing file leaves the stream failed and the result empty, so "" shows that nothing was
    // stored.
    std::ifstream in(dir_ + "/desktop-p2p/successful-paths.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
  std::shared_ptr<PreparationOwner> owner_;
  std::vector<std::string> failures_;
};

TEST_F(NetworkPathTest, CoordinatesBelongToTheirOwnerAndNeedACertainPath) {
  auto first = Make();
  auto second = Make();
  auto a = std::make_shared<ScriptedPath>();
  auto b = std::make_shared<ScriptedPath>();
  EXPECT_EQ(first->NativePath(), protocol::P2PNativePath{}) << "no source yet";
  first->SetNativePathSource(a);
  second->SetNativePathSource(b);
  a->set(Relay(kTurns));
  b->set(Relay(kTurns));
  const auto pa = first->NativePath();
  const auto pb = second->NativePath();
  // The sequence is process-wide and other tests may have advanced it, so the difference is
  // compared and not the values. It is 1 because the two sources were set one after the other.
  EXPECT_EQ(std::stoull(pb.owner), std::stoull(pa.owner) + 1);
  EXPECT_EQ(pa.revision, "1");
  EXPECT_EQ(pa.generation, "1");
  EXPECT_EQ(pa.family, 4);

  // The first network's coordinates never confirm the second's path.
  second->ConfirmPath(pa);
  // Both paths are scripted alike, so the owner number is the sole difference that can refuse the
  // confirmation.
  EXPECT_EQ(Stored(), "");

  auto uncertain = Relay(kTurns);
  uncertain.Certain = false;
  a->set(uncertain);
  EXPECT_EQ(first->NativePath(), protocol::P2PNativePath{});
  first->Close();
  // The source is certain again, so the empty answers below come from the closed network.
  a->set(Relay(kTurns));
  EXPECT_EQ(first->NativePath(), protocol::P2PNativePath{});
  EXPECT_EQ(first->SelectedTURNURL(), "");
}

TEST_F(NetworkPathTest, RelayOverTLSAliasStoresInterfaceTransportAndOfferedReference) {
  auto network = Make();
  const std::string alias = AliasOnEth1(*network);
  ASSERT_FALSE(alias.empty());
  auto source = std::make_shared<ScriptedPath>();
  network->SetNativePathSource(source);
  // The agent reports the alias it was given as the service; the network has to map it back.
  source->set(Relay(alias));
  EXPECT_EQ(network->SelectedTURNURL(), kTurns) << "the offered URL, never the alias";

  const auto [before, before_version] = network->preferenceAtFailure();
  // Make() sets no preference, so before the first confirmation there is no scope.
  EXPECT_TRUE(before.scope.empty());
  const auto coordinates = network->NativePath();
  network->ConfirmPath(coordinates);
  // Traced through successfulPath: the snapshot has no interface, the transport is "tls", so the
  // alias supplies index 11. That gives the name "eth1", and index and name together match
  // "svc-1".
  const SuccessfulPath want{kScope, "eth1", "svc-1", iceServiceReference(kTurns), "tls", "matched_heartbeat", 4};
  EXPECT_EQ(Stored(), encodePreferenceDocument({want}));
  auto [after, version] = network->preferenceAtFailure();
  EXPECT_EQ(after, want);
  EXPECT_EQ(version, 1u);

  // The same coordinates again record nothing; a new revision records again.
  network->ConfirmPath(coordinates);
  // The coordinates equal the confirmed ones, so ConfirmPath returns before recording and the
  // version stays 1.
  EXPECT_EQ(network->preferenceAtFailure().second, 1u);
  // Revision 2 changes the coordinates though the path is otherwise the same, so it is recorded
  // and the version becomes 2.
  source->set(Relay(alias, 2));
  network->ConfirmPath(network->NativePath());
  EXPECT_EQ(network->preferenceAtFailure().second, 2u);
  EXPECT_TRUE(failures_.empty());

  // A direct path has no TURN URL.
  auto direct = Relay("");
  direct.Local.Type = ice::CandidateType::kHost;
  direct.LocalTransport = "direct";
  source->set(direct);
  EXPECT_EQ(network->SelectedTURNURL(), "");
}

TEST_F(NetworkPathTest, HostPathInterfaceOnlyWhenTheAddressIsUnique) {
  auto network = Make();
  struct Case {
    const char* name;
    std::string address;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unique address", "10.0.2.2:5000", "eth2"},
      {"address of two interfaces", "10.0.5.5:5000", ""},
      {"IPv4-mapped form", "[::ffff:10.0.2.2]:5000", "eth2"},
      {"unknown address", "192.0.2.1:5000", ""},
      {"not an address", "host.example:5000", ""},
      {"benchmark range refused", "198.18.0.1:5000", ""},
  };
  for (const auto& c : cases) {
    // The empty service rules out an alias, leaving the socket address as the one clue to the
    // interface.
    auto snapshot = Relay("");
    snapshot.Local.Type = ice::CandidateType::kHost;
    snapshot.LocalTransport = "direct";
    snapshot.LocalSocketAddress = c.address;
    const SuccessfulPath path = network->successfulPath(snapshot);
    EXPECT_EQ(path.interface_name, c.want) << c.name;
    // Empty even for eth2, which has a name but is not among the physical services.
    EXPECT_TRUE(path.network_service.empty()) << c.name;
    EXPECT_TRUE(path.ice_service.empty()) << c.name;
  }
}

TEST_F(NetworkPathTest, MatchedHeartbeatIsPhaseEvidenceWithThePathReferences) {
  // The promise is shared because the callback holding it must be copyable. set_value throws on a
  // second call, so the capture has to report exactly once.
  auto report = std::make_shared<std::promise<PathCaptureResult>>();
  std::shared_ptr<PathCaptureRecord> capture =
      BeginPathCapture("desktop", kAttempt, "", [report](const PathCaptureResult& r) { report->set_value(r); });
  ASSERT_TRUE(capture);
  auto network = Make(capture);
  // The phase of this attempt, its control bound by the agent built on the
  // network and staged to IPv4.
  auto phase = capture->ObserveICEPhase("authorization", kAttempt, "", true, true);
  ASSERT_TRUE(phase);
  PhaseCallbacks callbacks;
  callbacks.Capture = phase;
  // A default Error means success, so the session sees its sends and applies go through.
  callbacks.Send = [](const std::string&) { return Error(); };
  callbacks.Apply = [](const CandidateInit&) { return Error(); };
  callbacks.Failure = [](const Error&) {};
  // The session begins before the agent is built, so that its control is there for the agent to
  // bind.
  auto session = network->BeginICEPhase({"offer", "v4-first", "", ""}, true, false, std::move(callbacks));
  ASSERT_TRUE(session);
  auto agent = ice::NewAgentWithOptions({ice::WithNet(network), ice::WithMulticastDNSMode(ice::MulticastDNSMode::kDisabled),
                                         ice::WithCandidateTypes({ice::CandidateType::kHost})});
  ASSERT_TRUE(agent.has_value()) << agent.error().text();
  // Stage returns an error that is false on success.
  ASSERT_FALSE(session->control()->Stage(4, false));
  const ice::PhaseWork work = session->control()->Work();
  // Without a bound control no generation is running, and the heartbeats below could not count.
  ASSERT_TRUE(work.Bound);

  auto source = std::make_shared<ScriptedPath>();
  network->SetNativePathSource(source);
  auto relay = Relay(AliasOnEth1(*network));
  // The scripted path has to carry the generation the control really runs, or even the first
  // heartbeat would be refused.
  relay.Generation = work.Generation;
  source->set(relay);
  const protocol::P2PNativePath path = network->NativePath();
  // Five heartbeats follow and one may count. The repeat adds nothing, the foreign attempt fails
  // the ID check, and the stale one names revision 99 while the snapshot has 1.
  network->ObserveMatchedHeartbeat({kAttempt, "7", path});
  network->ObserveMatchedHeartbeat({kAttempt, "7", path});  // the same evidence again
  network->ObserveMatchedHeartbeat({"6f1c2a80-0b7e-4c2e-9d4c-000000000000", "8", path});  // another attempt
  network->ObserveMatchedHeartbeat({kAttempt, "9", {path.owner, "99", path.generation, 4}});  // stale revision
  // A generation no bound control runs is not evidence.
  auto later = relay;
  later.Generation = work.Generation + 1;
  source->set(later);
  // These coordinates are read afresh and match the source, so the network lets the heartbeat
  // through; it is the capture that must reject the generation.
  network->ObserveMatchedHeartbeat({kAttempt, "10", network->NativePath()});
  session->Close();
  (void)(*agent)->Close();
  // Sealed after session and agent are closed, so that their last events come before the end of
  // the record.
  capture->Seal("closed");
  auto published = report->get_future();
  // Publishing may finish on another thread, so the test waits for the callback before it reads
  // the directory.
  ASSERT_EQ(published.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(published.get().Status, "sealed");
  std::string text;
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "/capture")) {
    if (e.path().extension() == ".json") {
      std::ifstream in(e.path());
      text.assign(std::istreambuf_iterator<char>(in), {});
    }
  }
  size_t confirmed = 0;
  // The search resumes one character past each hit, which moves it on to the next occurrence and
  // lets it end.
  for (size_t at = text.find("\"kind\":\"ice_phase_heartbeat_confirmed\""); at != std::string::npos;
       at = text.find("\"kind\":\"ice_phase_heartbeat_confirmed\"", at + 1)) {
    ++confirmed;
  }
  EXPECT_EQ(confirmed, 1u) << text;
  EXPECT_NE(text.find("\"heartbeat_sequence\":\"7\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"path_interface_ref\":\"" + stableReference({"interface", "eth1"}) + "\""), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"path_transport\":\"tls\""), std::string::npos);
  EXPECT_NE(text.find("\"path_service_ref\":\"" + iceServiceReference(kTurns) + "\""), std::string::npos);
  // Family 4 is the one staged above, and the generation is the control's own.
  EXPECT_NE(text.find("\"work\":{\"ice_generation\":" + std::to_string(work.Generation) + ",\"bound\":true,\"family\":4"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("native-"), std::string::npos);
  // The report carries references in place of the server's host name.
  EXPECT_EQ(text.find("turn.example.com"), std::string::npos);
  network->Close();
}

}  // namespace
}  // namespace brindlex::nativep2p
