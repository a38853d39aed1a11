// Targeted preparation from a remembered path and the failure notes, with
// the owner's hooks replaced; and in a namespace, a remembered veth that
// disappears between two preparations.
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "core/ice/agent.h"
#include "core/ice/agent_options.h"
#include "core/ice/phase_control.h"
#include "core/ice/testing/phase_net.h"
#include "core/nativep2p/network.h"
#include "core/nativep2p/preparation_owner.h"
#include "core/nativep2p/service_reference.h"
#include "core/nativep2p/snapshot_reader.h"
#include "core/nativep2p/testing/preparation_fixture.h"
#include "tests/netns/netns.h"

namespace brindlex::nativep2p {
namespace {

using namespace preparation_testing;

// The capture shows the scope unchanged as a reference, which the first test checks.
const std::string kTargetedScope(64, 'a');

// Builds a family 4 path in the scope that Request uses, so the two match. An empty ice stands for
// a path without a remembered ICE service.
SuccessfulPath Remembered(const std::string& interface_name, const std::string& service, const std::string& ice = "",
                          const std::string& transport = "udp") {
  return SuccessfulPath{kTargetedScope, interface_name, service, ice, transport, "matched_heartbeat", 4};
}

// Names family 4, because a request without a family takes the shared snapshot and would not reach
// the target hook.
PreparationRequest Request() { return PreparationRequest{kTargetedScope, false, 4, false}; }

// A targeted reader that answers en1 (with or without its service), or a
// failure; it counts its reads.
struct Target {
  std::atomic<int> reads{0};
  bool with_service = true;
  Error failure;

  // The hook captures this, so the Target has to stay in place for as long as the owner may
  // prepare.
  void Install(PreparationOwner& owner) {
    owner.setTarget([this](const Context&, const SuccessfulPath& path, bool) -> Result<NetworkSnapshot> {
      // Counted before the failure is looked at, so failed reads count too.
      ++reads;
      if (failure) return Fail(failure);
      NetworkSnapshot snapshot;
      // The link takes its name from the path but the service is fixed to en1's, so the answer is
      // consistent for paths on en1.
      snapshot.interfaces = {Link(11, path.interface_name, {"198.51.100.10/24"})};
      if (with_service) snapshot.services = {kEn1};
      return snapshot;
    });
  }
};

// The first preparation has no path and fills the full snapshot. The second has one for en1 and
// must read that interface alone, taking the other services from the snapshot already there.
TEST(TargetedPreparationTest, RemembersThePathsInterfaceAlone) {
  Fixture f;
  Target target;
  target.Install(*f.owner);
  ASSERT_TRUE(f.Prepare(std::make_shared<Recorder>()).has_value());  // the full snapshot
  f.preferences->path = Remembered("en1", "S1");
  auto capture = std::make_shared<Recorder>();
  auto network = f.Prepare(capture, Request());
  ASSERT_TRUE(network.has_value()) << network.error().text();
  EXPECT_EQ(target.reads, 1);
  // Still the listing from the first preparation: the targeted read does not list the machine
  // again.
  EXPECT_EQ(f.machine.Listings(), 1);
  // Its own service first, then the full snapshot's others as standby.
  EXPECT_EQ(Names((*network)->services()), (std::vector<std::string>{"en1", "en0"}));
  EXPECT_EQ(capture->First("network_preference_decided")["origin"], "targeted");
  // The read is one timed operation, ended with its number of interfaces.
  auto read = capture->Of("targeted_interface_read");
  // One record for the start and one for the end, tied together by the operation id.
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0]["phase"], "started");
  EXPECT_EQ(read[0]["origin"], "preference");
  EXPECT_EQ(read[1]["phase"], "completed");
  EXPECT_EQ(read[1]["operation_id"], read[0]["operation_id"]);
  // The generation that prepareTarget was given, written as text.
  EXPECT_EQ(read[1]["network_data_generation"], "1");
  EXPECT_EQ(read[1]["count"], "1");
  EXPECT_EQ(capture->First("network_targeted_interface")["reference"], stableReference({"interface", "en1"}));
  EXPECT_EQ(capture->First("network_preparation_scope")["reference"], kTargetedScope);
  // The second preparation must not report the shared snapshot as its source.
  EXPECT_TRUE(capture->Of("network_snapshot_used").empty());

  // Without a family the request takes the shared snapshot, keeping the path.
  auto shared = std::make_shared<Recorder>();
  ASSERT_TRUE(f.Prepare(shared, PreparationRequest{kTargetedScope, false, 0, false}).has_value());
  EXPECT_EQ(shared->First("network_preference_decided")["origin"], "shared_with_preference");
  // Unchanged from above, so the shared route did not call the hook.
  EXPECT_EQ(target.reads, 1);
}

// Follows one missing interface through its effects: the report, the suspended preference, the
// withdrawal, the fallback to en0 and the new discovery. A second fixture then shows that an
// ordinary failure has the report and the fallback but no suspension.
TEST(TargetedPreparationTest, AnInterfaceThatIsGoneFallsBackAndIsWithdrawn) {
  Fixture f;
  Target target;
  // Joined in the same order as ClassifyInterfaceLookup does it, so the owner sees what a real
  // failed lookup gives.
  target.failure = Join({ErrPreferredInterfaceUnavailable(), NewError("no such network interface")});
  target.Install(*f.owner);
  ASSERT_TRUE(f.Prepare(std::make_shared<Recorder>()).has_value());
  // Fetched before the failure, so that the checks below look at the sources of this snapshot and
  // not at those of a refreshed one.
  auto full = f.owner->standbySnapshot();
  f.preferences->path = Remembered("en1", "S1");
  f.machine.Hold();  // the refresh it starts waits, so the old snapshot is used
  auto capture = std::make_shared<Recorder>();
  auto network = f.Prepare(capture, Request());
  ASSERT_TRUE(network.has_value());
  f.machine.Release();
  // The owner's prefix comes first, then the two joined errors on lines of their own.
  EXPECT_EQ(f.Reported(), std::vector<std::string>{
                              "read preferred native interface: preferred native interface unavailable\n"
                              "no such network interface"});
  EXPECT_EQ(f.preferences->Suspensions(), 1);
  EXPECT_TRUE(full->sources->excludes("en1", 4));
  // en1 is missing even though the old snapshot still lists it, because its sources now exclude
  // it.
  EXPECT_EQ(Names((*network)->services()), std::vector<std::string>{"en0"});
  EXPECT_EQ(capture->First("network_preference_decided")["origin"], "no_applicable_preference");
  // The full snapshot offered it, so a new discovery runs.
  EXPECT_TRUE(capture->WaitWorkFor("network_discovery", "interface_unavailable"));

  // Any other failure only costs the fallback.
  Fixture g;
  // This failure lacks the unavailable marker, so it says nothing about whether the interface
  // exists.
  Target other;
  other.failure = NewError("store hiccup");
  other.Install(*g.owner);
  g.preferences->path = Remembered("en1", "S1");
  ASSERT_TRUE(g.Prepare(std::make_shared<Recorder>(), Request()).has_value());
  EXPECT_EQ(g.preferences->Suspensions(), 0);
  EXPECT_EQ(g.Reported(), std::vector<std::string>{"read preferred native interface: store hiccup"});
}

// The interface answers but has no service. The targeted result is still used, while the stale
// service must disappear from the full snapshot as well.
TEST(TargetedPreparationTest, ATargetedReadWithoutServiceWithdrawsTheServiceForOthers) {
  Fixture f;
  Target target;
  target.with_service = false;
  target.Install(*f.owner);
  ASSERT_TRUE(f.Prepare(std::make_shared<Recorder>()).has_value());
  f.preferences->path = Remembered("en1", "S1");
  auto capture = std::make_shared<Recorder>();
  auto network = f.Prepare(capture, Request());
  ASSERT_TRUE(network.has_value());
  EXPECT_EQ(capture->First("network_preference_decided")["origin"], "targeted");
  // Without the withdrawal, en1's service from the full snapshot would come back here as a
  // standby.
  EXPECT_EQ(Names((*network)->services()), std::vector<std::string>{"en0"});
  // A plain preparation afterwards sees the withdrawal too, since it was made in the shared
  // sources.
  auto shared = f.Prepare(std::make_shared<Recorder>());
  EXPECT_EQ(Names((*shared)->services()), std::vector<std::string>{"en0"});
}

// Reports the same path failure twice and expects the effects of one: a single discovery, no
// preferred URLs and a withdrawal limited to the failed interface.
TEST(TargetedPreparationTest, FailureNotes) {
  Fixture f;
  Target target;
  target.Install(*f.owner);
  ASSERT_TRUE(f.Prepare(std::make_shared<Recorder>()).has_value());
  const std::string turn = "turn:turn.example.com:3478?transport=udp";
  // The path holds a reference made from the URL, and the same URL is among the servers below, so
  // the network finds a server to prefer.
  f.preferences->path = Remembered("en1", "S1", iceServiceReference(turn));
  protocol::P2PICEServer server;
  server.urls = {turn};
  auto capture = std::make_shared<Recorder>();
  auto network = f.Prepare(capture, Request(), nullptr, {server});
  ASSERT_TRUE(network.has_value());
  // Makes sure there is a preference to lose, as the check for an empty list further down would
  // otherwise prove nothing.
  ASSERT_FALSE((*network)->PreferredICEGather(4).PreferredURLs.empty());
  auto full = f.owner->standbySnapshot();

  // Twice: one withdrawal and one refresh; the network is stale from then on.
  (*network)->NotePathFailure();
  (*network)->NotePathFailure();
  ASSERT_TRUE(capture->WaitWorkFor("network_discovery", "confirmed_path_failed"));
  // The work list also holds records of later phases, so the starts alone are counted.
  auto discoveries = capture->WorkOf("network_discovery");
  EXPECT_EQ(std::count_if(discoveries.begin(), discoveries.end(), [](auto& op) { return op["phase"] == "started"; }),
            1);
  EXPECT_TRUE((*network)->PreferredICEGather(4).PreferredURLs.empty());
  EXPECT_TRUE(full->sources->excludesService(kTargetedScope, kEn1, iceServiceReference(turn)));
  // The same TURN server stays usable through en0.
  EXPECT_FALSE(full->sources->excludesService(kTargetedScope, kEn0, iceServiceReference(turn)));
}

// A phase control bound to an agent of its own, as the network's ICE agent
// would hold it.
struct BoundPhase {
  std::shared_ptr<ice::testing::PhasedNet> net = std::make_shared<ice::testing::PhasedNet>();
  std::shared_ptr<ice::PhaseControl> control = ice::NewPhaseControl(true, {});
  std::shared_ptr<ice::Agent> agent;

  BoundPhase() {
    net->Provide(control);
    // Host candidates alone and no multicast DNS keep the agent from needing a server or a name
    // lookup.
    ice::AgentConfig config;
    config.Net = net;
    config.IncludeLoopback = true;
    config.MulticastDNSMode = ice::MulticastDNSMode::kDisabled;
    config.CandidateTypes = {ice::CandidateType::kHost};
    agent = *ice::newAgentFromConfig(&config, {});
  }
  ~BoundPhase() { agent->Close(); }
};

// A handshake failure withdraws the remembered path and rediscovers only
// while the agent's phase could gather again: without a phase control, with
// nothing gathered yet, or once cancelled, nothing changes.
TEST(TargetedPreparationTest, HandshakeFailureRediscoversWhileThePhaseCan) {
  const std::string turn = "turn:turn.example.com:3478?transport=udp";
  protocol::P2PICEServer server;
  server.urls = {turn};
  // The started and cancelled flags have an effect only when control is set, since the control is
  // what they act on.
  struct Case {
    std::string name;
    bool control, started, cancelled, rediscovers;
  } cases[] = {
      {"no phase control", false, false, false, false},
      {"nothing gathered yet", true, false, false, false},
      {"cancelled", true, true, true, false},
      {"gathering started", true, true, false, true},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, because suspensions and withdrawals stay in the owner and would
    // spill into the next one.
    Fixture f;
    Target target;
    target.Install(*f.owner);
    ASSERT_TRUE(f.Prepare(std::make_shared<Recorder>()).has_value()) << c.name;
    f.preferences->path = Remembered("en1", "S1", iceServiceReference(turn));
    auto capture = std::make_shared<Recorder>();
    auto network = f.Prepare(capture, Request(), nullptr, {server});
    ASSERT_TRUE(network.has_value()) << c.name;
    // Held from before the failure, so that the withdrawal is checked on this snapshot even after
    // a discovery has replaced it.
    auto full = f.owner->standbySnapshot();
    BoundPhase phase;
    if (c.control) {
      ASSERT_FALSE(phase.control->Activate(4)) << c.name;
      if (c.started) phase.control->startFamily(Context::Background(), 4);
      // Comes after the start, so this case differs from the last one by the cancellation alone.
      if (c.cancelled) phase.control->Cancel();
      (*network)->SetICEPhaseControl(phase.control);
    }
    (*network)->NoteHandshakeFailure();
    if (c.rediscovers) {
      // Discovery is waited for by its reason, which also tells it apart from one started by a
      // path failure.
      ASSERT_TRUE(capture->WaitWorkFor("network_discovery", "handshake_path_failed")) << c.name;
      EXPECT_EQ(f.preferences->Suspensions(), 1) << c.name;
      EXPECT_TRUE(full->sources->excludesService(kTargetedScope, kEn1, iceServiceReference(turn))) << c.name;
      EXPECT_TRUE((*network)->PreferredICEGather(4).PreferredURLs.empty()) << c.name;
    } else {
      // The other three cases must leave the preference, the sources and the preferred URLs as
      // they were.
      EXPECT_EQ(f.preferences->Suspensions(), 0) << c.name;
      EXPECT_FALSE(full->sources->excludesService(kTargetedScope, kEn1, iceServiceReference(turn))) << c.name;
      EXPECT_FALSE((*network)->PreferredICEGather(4).PreferredURLs.empty()) << c.name;
    }
  }
}

// The agent's path facts, set by the test.
class FixedPath : public ice::NativePathSource {
 public:
  // The snapshot is constant, so the path cannot change between the confirmation and the failure.
  explicit FixedPath(ice::NativePathSnapshot snapshot) : snapshot_(std::move(snapshot)) {}
  ice::NativePathSnapshot NativePathSnapshot() const override { return snapshot_; }

 private:
  const ice::NativePathSnapshot snapshot_;
};

// A heartbeat failure after a confirmation withdraws the path the network
// confirmed, not the one it was prepared with.
TEST(TargetedPreparationTest, PathFailureWithdrawsTheConfirmedPath) {
  Fixture f;
  const std::string turn = "turn:turn.example.com:3478?transport=udp";
  // The preparation remembers en1 while the confirmation below is for en0, so the checks can tell
  // which of the two was withdrawn.
  f.preferences->path = Remembered("en1", "S1", iceServiceReference(turn));
  protocol::P2PICEServer server;
  server.urls = {turn};
  server.username = "user";
  server.credential = "secret";
  auto capture = std::make_shared<Recorder>();
  // Family 0 keeps the remembered path but uses the shared snapshot, so no target hook is needed
  // here.
  auto network = f.Prepare(capture, PreparationRequest{kTargetedScope, false, 0, false}, nullptr, {server});
  ASSERT_TRUE(network.has_value());
  auto full = f.owner->standbySnapshot();

  // The relay actually confirmed runs on en0.
  ice::NativePathSnapshot relay;
  relay.Certain = true;
  relay.Revision = 1;
  relay.Generation = 1;
  relay.Family = 4;
  relay.Local.Type = ice::CandidateType::kRelay;
  // The interface is given by index, and the network has to turn it into the name "en0" checked
  // below.
  relay.LocalInterface = kEn0.index;
  // Given as a URL, while the withdrawal is looked up by the reference made from that URL.
  relay.LocalService = turn;
  relay.LocalTransport = "udp";
  relay.LocalSocketAddress = "192.0.2.10:40000";
  auto source = std::make_shared<FixedPath>(relay);
  (*network)->SetNativePathSource(source);
  (*network)->ConfirmPath((*network)->NativePath());
  const auto [confirmed, version] = (*network)->preferenceAtFailure();
  // Checks that the confirmation has replaced the remembered path before the failure is noted.
  ASSERT_EQ(confirmed.interface_name, "en0");

  (*network)->NotePathFailure();
  ASSERT_TRUE(capture->WaitWorkFor("network_discovery", "confirmed_path_failed"));
  EXPECT_EQ(f.preferences->Suspensions(), 1);
  EXPECT_TRUE(full->sources->excludesService(kTargetedScope, kEn0, iceServiceReference(turn)));
  // The path the network was prepared with must remain available.
  EXPECT_FALSE(full->sources->excludesService(kTargetedScope, kEn1, iceServiceReference(turn)));
}

// Prepares a network, moves the owner on to a second snapshot and then reports failures on the old
// network. Its sources are no longer current, so neither kind of note may have an effect.
TEST(TargetedPreparationTest, NotesFromAnOlderGenerationChangeNothing) {
  Fixture f;
  const std::string turn = "turn:turn.example.com:3478?transport=udp";
  f.preferences->path = Remembered("en1", "S1", iceServiceReference(turn));
  protocol::P2PICEServer server;
  server.urls = {turn};
  auto old = f.Prepare(std::make_shared<Recorder>(), PreparationRequest{kTargetedScope, false, 0, false}, nullptr, {server});
  ASSERT_TRUE(old.has_value());
  f.owner->MarkNetworkChanged();
  ASSERT_TRUE(f.Prepare(std::make_shared<Recorder>()).has_value());
  // Shows that the second preparation really read the machine again. With the first snapshot still
  // in use, the notes below would be valid ones.
  ASSERT_EQ(f.machine.Listings(), 2);

  (*old)->NotePathFailure();
  (*old)->noteBindFailure(Context::Background(), kEn1, ErrnoFailure("bind", ENODEV));
  // The notes above used the remembered interface and an error that counts for a current network,
  // so the generation is what stops them.
  EXPECT_EQ(f.preferences->Suspensions(), 0);
  EXPECT_FALSE(f.owner->standbySnapshot()->sources->excludes("en1", 4));
  // The old network was not marked stale either and keeps its preferred URLs.
  EXPECT_FALSE((*old)->PreferredICEGather(4).PreferredURLs.empty());
  EXPECT_EQ(f.machine.Listings(), 2);
}

// First come failures that must not suspend or refresh, then one on the remembered interface that
// must do both.
TEST(TargetedPreparationTest, BindFailures) {
  Fixture f;
  f.preferences->path = Remembered("en1", "S1");
  auto network = f.Prepare(std::make_shared<Recorder>(), PreparationRequest{kTargetedScope, false, 0, false});
  ASSERT_TRUE(network.has_value());
  auto full = f.owner->standbySnapshot();
  // The withdrawn flag is the expected answer of the sources for the service's name after the
  // note.
  struct Case {
    std::string name;
    Service service;
    Error err;
    bool withdrawn;
  } cases[] = {
      {"another kind of failure is not noted", kEn0, ErrnoFailure("connect", ECONNREFUSED), false},
      {"a service without a name is not noted", Service{}, ErrnoFailure("bind", ENODEV), false},
      {"an interface the snapshot never offered is withdrawn without a refresh", Service{"S9", "en9", 19, {}, {}, ""},
       ErrnoFailure("bind", ENXIO), true},
  };
  for (const Case& c : cases) {
    (*network)->noteBindFailure(Context::Background(), c.service, c.err);
    // For en9 the exclusion is recorded although the snapshot has no such interface, which is also
    // why no discovery follows.
    EXPECT_EQ(full->sources->excludes(c.service.name, 4), c.withdrawn) << c.name;
  }
  // Checked after the whole loop: one listing and no suspension cover the three cases together.
  EXPECT_EQ(f.machine.Listings(), 1);
  EXPECT_EQ(f.preferences->Suspensions(), 0);
  // On the remembered interface: suspended, withdrawn and refreshed.
  (*network)->noteBindFailure(Context::Background(), kEn1,
                              Wrap("bind physical ICE socket", ErrnoFailure("bind", EADDRNOTAVAIL)));
  // The errno is found although the error is wrapped, as the suspension shows.
  EXPECT_EQ(f.preferences->Suspensions(), 1);
  EXPECT_TRUE(full->sources->excludes("en1", 4));
  // The refresh runs in the background, so the second listing is waited for.
  EXPECT_TRUE(f.machine.WaitListings(2));
}

// A macro because GTEST_SKIP returns from the function it stands in, which has to be the test
// itself.
#define SKIP_WITHOUT_NAMESPACES() \
  if (!testing::netns::Available()) GTEST_SKIP() << "network namespaces need root"

// The real targeted read through the stand-in store: the remembered veth
// leaves between two preparations.
TEST(TargetedPreparationNetnsTest, ARemovedVethFallsBackToTheSharedSnapshot) {
  SKIP_WITHOUT_NAMESPACES();
  auto made = testing::netns::Topology::Create();
  ASSERT_TRUE(made.has_value()) << made.error().text();
  auto& topo = **made;
  const std::string srv = topo.Namespace("srv");
  // The peer end goes straight into the srv namespace, so the other side sees up1 alone. The steps
  // depend on their order: the link must exist before it gets an address and is set up.
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "up1", "type", "veth", "peer", "name", "up1p", "netns", srv},
           {"ip", "addr", "add", "10.77.5.2/24", "dev", "up1"},
           {"ip", "link", "set", "up1", "up"}}) {
    ASSERT_FALSE(topo.Exec("a", step));
  }
  // Set before a reader runs, because the tool inherits the environment at its start.
  setenv("BRINDLEX_SCUTIL_VETH", "1", 1);
  // The machine's own DNS daemons know nothing of the namespace's links.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + topo.dir() + "/no-bus").c_str(), 1);
  // A failed ASSERT inside leaves this function only, and the code after RunIn still runs.
  ASSERT_FALSE(topo.RunIn("a", [&] {
    // Declared ahead of the owner so that both outlive it, as its report callback uses them.
    std::vector<std::string> reported;
    std::mutex mu;
    auto owner = NewPreparationOwner("/nonexistent", "desktop", [&](const Error& err) {
      std::lock_guard lock(mu);
      reported.push_back(err.text());
    });
    auto preferences = std::make_shared<Preferences>();
    owner->setPreferences(preferences);
    // The real readers, with time enough for a loaded machine.
    owner->setSnapshotReader([](const Context& ctx) { return readSnapshot(ctx, DefaultStoreTool(), std::chrono::seconds(120)); });
    owner->setTarget([](const Context& ctx, const SuccessfulPath& path, bool allow_loopback) {
      return readPreferredNetwork(ctx, path, allow_loopback, std::chrono::seconds(120));
    });
    auto first = owner->Prepare(Context::Background(), {}, {}, nullptr, std::make_shared<Recorder>());
    ASSERT_TRUE(first.has_value()) << first.error().text();
    // The order matters to the next line, which takes the second service as up1's.
    ASSERT_EQ(Names((*first)->services()), (std::vector<std::string>{"eth0", "up1"}));
    // Uses the id the real snapshot reported, so the targeted read looks for a service that
    // exists.
    preferences->path = Remembered("up1", (*first)->services()[1].id);

    auto targeted_capture = std::make_shared<Recorder>();
    auto targeted = owner->Prepare(Context::Background(), {}, Request(), nullptr, targeted_capture);
    ASSERT_TRUE(targeted.has_value());
    EXPECT_EQ(targeted_capture->First("network_preference_decided")["origin"], "targeted");
    // The remembered interface moves to the front and the rest of the full snapshot follows.
    EXPECT_EQ(Names((*targeted)->services()), (std::vector<std::string>{"up1", "eth0"}));
    // Compared with the kernel's index, looked up in the same namespace as the read.
    EXPECT_EQ((*targeted)->services()[0].index, static_cast<int>(if_nametoindex("up1")));

    // Deleting one end of a veth pair removes the other one too, so nothing of the link remains.
    ASSERT_FALSE(topo.Exec("a", {"ip", "link", "del", "up1"}));
    auto capture = std::make_shared<Recorder>();
    // The same request and remembered path as before, so the missing link is the one difference.
    auto fallback = owner->Prepare(Context::Background(), {}, Request(), nullptr, capture);
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ(Names((*fallback)->services()), std::vector<std::string>{"eth0"});
    auto read = capture->Of("targeted_interface_read");
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[1]["phase"], "failed");
    // rfind with position 0 matches at the start alone, so the marker has to come before the
    // lookup's own message.
    EXPECT_EQ(read[1]["error"].rfind("preferred native interface unavailable\n", 0), 0u) << read[1]["error"];
    EXPECT_EQ(capture->First("network_preference_decided")["origin"], "no_applicable_preference");
    EXPECT_EQ(preferences->Suspensions(), 1);
    EXPECT_TRUE(capture->WaitWorkFor("network_discovery", "interface_unavailable"));
    // Taken because a discovery may still be reporting errors while the list is read.
    std::lock_guard lock(mu);
    ASSERT_FALSE(reported.empty());
    // Only the first report is compared, as the discovery that follows may add others.
    EXPECT_EQ(reported[0].rfind("read preferred native interface: preferred native interface unavailable\n", 0), 0u)
        << reported[0];
    EXPECT_FALSE(owner->Close());
  }));
}

}  // namespace
}  // namespace brindlex::nativep2p
