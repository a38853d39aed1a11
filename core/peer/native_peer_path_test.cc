// Heartbeat confirmations of a peer's native path: a peer with an installed
// peer connection whose network reports a certain path of the agent (the
// path source is replaced by a fixed one after the agent registered), and
// the isolated acceptance conditions of the owner.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

#include "core/nativep2p/network.h"
#include "core/nativep2p/path_capture_owner.h"
#include "core/net/std_net.h"
#include "core/peer/native_peer.h"

namespace brindlex::peer {
namespace {

// Plays two roles: the connection identity that confirmations must carry, and the attempt id of
// the acceptance cases, where leaving it out makes creation report that no capture was opened.
constexpr const char* kConnection = "4a1f0e52-3b6c-4d7e-8f90-a1b2c3d4e5f6";

// Returns the same snapshot on every call, so a confirmation copied from one reading still matches
// when the peer reads its path again. The fixed Generation of 1 is what the "another generation"
// case departs from by sending "2".
class FixedPath final : public ice::NativePathSource {
 public:
  ice::NativePathSnapshot NativePathSnapshot() const override {
    ice::NativePathSnapshot s;
    s.Revision = 3;
    s.Generation = 1;
    s.Family = 4;
    s.Certain = true;
    s.LocalTransport = "direct";
    return s;
  }
};

TEST(NativePeerPathTest, ConfirmationsMatchTheOpenPeersOwnPathAndConnection) {
  auto peer = std::make_shared<NativePeer>("1", nullptr, "", PeerObservationContext{});
  peer->setConnectionID(kConnection);
  auto network = nativep2p::newNetwork(peer->lifetime(), {}, std::make_shared<net::StdNet>(), {}, {});
  ASSERT_FALSE(peer->install(network, false));
  // Installing alone yields no path. The source is therefore replaced after this check: before it
  // the pointer must be empty, after it the confirmations need a path to copy.
  EXPECT_FALSE(peer->nativePathPointer());
  auto source = std::make_shared<FixedPath>();
  network->SetNativePathSource(source);
  const std::optional<protocol::P2PNativePath> path = peer->nativePathPointer();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->family, 4);

  // Copies the peer's own path, so a confirmation made here matches in everything but the sequence
  // the caller picks.
  const auto confirmation = [&](std::string sequence) {
    return protocol::P2PPathConfirmation{kConnection, std::move(sequence), *path};
  };
  // Reads the stored confirmation through PhaseReception, which leaves the key out when nothing is
  // stored; an empty string therefore means that no confirmation was kept.
  const auto stored_sequence = [&] {
    const nlohmann::json reception = nlohmann::json::parse(peer->PhaseReception().text);
    return reception.contains("path_confirmation") ? reception["path_confirmation"]["sequence"].get<std::string>()
                                                   : std::string();
  };
  // Each of the three spoils a single field and keeps the usable sequence "5", so a refusal can
  // come from that field alone.
  protocol::P2PPathConfirmation other_generation = confirmation("5");
  other_generation.path.generation = "2";
  protocol::P2PPathConfirmation other_connection = confirmation("5");
  other_connection.connection_id = "another";
  protocol::P2PPathConfirmation zero_owner = confirmation("5");
  zero_owner.path.owner = "0";

  struct Case {
    const char* name;
    protocol::P2PPathConfirmation confirmation;
    bool observe;
    bool want;
    const char* want_stored;  // the stored confirmation's sequence afterwards
  };
  // The cases share one peer, so their order matters. The refused ones run while nothing is stored
  // yet; then "1" is accepted as an observation without being stored, "2" is stored, and "3" is
  // accepted for the same path while "2" stays.
  const Case cases[] = {
      {"sequence 0", confirmation("0"), false, false, ""},
      {"sequence not decimal", confirmation("1a"), false, false, ""},
      {"another connection", other_connection, false, false, ""},
      {"another generation", other_generation, false, false, ""},
      {"owner 0", zero_owner, false, false, ""},
      {"observed only", confirmation("1"), true, true, ""},
      {"confirmed", confirmation("2"), false, true, "2"},
      {"the same path again stores nothing", confirmation("3"), false, true, "2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(peer->confirmHeartbeat(c.confirmation, c.observe), c.want) << c.name;
    EXPECT_EQ(stored_sequence(), c.want_stored) << c.name;
  }

  // An ended peer confirms nothing, however well the confirmation matches.
  peer->fail(NewError("native data channel closed"));
  EXPECT_FALSE(peer->nativePathPointer());
  EXPECT_FALSE(peer->confirmHeartbeat(confirmation("4"), false));
  EXPECT_FALSE(peer->confirmHeartbeat(confirmation("4"), true));
  // The failure does not erase what was confirmed earlier: the reception still shows "2" and not
  // the refused "4".
  EXPECT_EQ(stored_sequence(), "2");
  EXPECT_FALSE(peer->Close());
}

// BRINDLEX_P2P_PATH_CAPTURE set for the test's life; restored afterwards.
class PathCaptureRoot {
 public:
  explicit PathCaptureRoot(mode_t mode) {
    // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
    // array. It creates the directory with mode 0700, and the chmod below then applies the mode
    // the case asks for.
    char pattern[] = "/tmp/peer-capture-XXXXXX";
    EXPECT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ::chmod(dir_.c_str(), mode);
    // Copied into a string before setenv runs, because the pointer from getenv may stop being
    // valid once the variable changes.
    if (const char* old = std::getenv("BRINDLEX_P2P_PATH_CAPTURE")) old_ = old;
    ::setenv("BRINDLEX_P2P_PATH_CAPTURE", dir_.c_str(), 1);
  }
  ~PathCaptureRoot() {
    if (old_) {
      ::setenv("BRINDLEX_P2P_PATH_CAPTURE", old_->c_str(), 1);
    } else {
      ::unsetenv("BRINDLEX_P2P_PATH_CAPTURE");
    }
    std::filesystem::remove_all(dir_);
  }

 private:
  std::string dir_;
  // Empty when the variable did not exist, which differs from an existing but empty value: the
  // first is unset again, the second is written back.
  std::optional<std::string> old_;
};

TEST(PeerAcceptanceTest, ConditionsNeedAnOwnedCaptureRootAndAnAuthorisedRelay) {
  protocol::P2PICEServer stun;
  stun.urls = {"stun:stun.example.test:3478"};
  protocol::P2PICEServer relay;
  relay.urls = {"turns:relay.example.test:443?transport=tcp"};
  relay.username = "u";
  relay.credential = "c";

  const std::string invalid = "invalid or conflicting isolated Desktop P2P condition";
  // Without a usable root no attempt capture opens, which creation finds first.
  const std::string uncaptured = "isolated Desktop P2P condition requires an owned attempt capture";
  struct Case {
    const char* name;
    const char* condition;
    std::optional<mode_t> root;  // none: the variable is unset
    bool capture_owner;
    bool relay_only;
    bool uuid_attempt;
    bool with_relay;
    // Creation and StartupFamily are expected separately because they can disagree. With condition
    // "A", a good root and no attempt id, creation fails for want of a capture while StartupFamily
    // still answers 4.
    std::string want_create;
    std::string want_family;  // StartupFamily's error, "" for 4
  };
  // Apart from the last, the cases start from a working set-up and change one or two inputs. The
  // last shows that relay_only conflicts with a condition but is accepted without one, even with
  // no capture owner.
  const Case cases[] = {
      {"no capture root", "A", std::nullopt, true, false, true, true, uncaptured, invalid},
      {"a capture root others may read", "A", 0755, true, false, true, true, uncaptured, invalid},
      {"no capture owner", "A", 0700, false, false, true, true, invalid, invalid},
      {"relay only asked for as well", "A", 0700, true, true, true, true, invalid, invalid},
      {"an unknown condition", "Z", 0700, true, false, true, true, "invalid isolated P2P condition",
       "invalid isolated P2P condition"},
      {"C without an authorised relay", "C", 0700, true, false, true, false,
       "isolated P2P condition requires an authorized TURN TLS/TCP 443 service",
       "isolated P2P condition requires an authorized TURN TLS/TCP 443 service"},
      {"an attempt that opens no capture", "A", 0700, true, false, false, true, uncaptured, ""},
      {"C with an authorised relay", "C", 0700, true, false, true, true, "", ""},
      {"no condition needs nothing", "", std::nullopt, false, true, false, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the options and the owner, so it is destroyed after them: the directory and
    // the variable outlast whatever uses them in this round.
    std::optional<PathCaptureRoot> root;
    if (c.root) root.emplace(*c.root);
    PeerOwnerOptions options;
    if (c.capture_owner) options.path_captures = nativep2p::NewPathCaptureOwner();
    auto owner = NewPeerOwner(options);
    PeerConfig config;
    config.acceptance_condition = c.condition;
    config.relay_only = c.relay_only;
    config.ice_servers = {stun};
    if (c.with_relay) config.ice_servers.push_back(relay);
    if (c.uuid_attempt) config.observation_context.p2p_attempt_id = kConnection;

    Result<std::string> created = owner->Create(config);
    EXPECT_EQ(created ? "" : created.error().text(), c.want_create);
    Result<int> family = owner->StartupFamily(config);
    EXPECT_EQ(family ? "" : family.error().text(), c.want_family);
    if (family) EXPECT_EQ(*family, 4);
    // The page's configuration is never narrowed in place.
    EXPECT_EQ(config.ice_servers.size(), c.with_relay ? 2u : 1u);
    EXPECT_FALSE(owner->Close());
    if (c.capture_owner) {
      // Waiting follows Close so that the capture work has ended before the directory is removed;
      // the ten second limit turns a stuck capture into a failed check instead of a hanging test.
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
      EXPECT_FALSE(options.path_captures->Wait(ctx));
    }
  }
}

}  // namespace
}  // namespace brindlex::peer
