// A peer's address-family phase commands on a real peer connection and phase
// session in network namespace "a" (the agreement needs the namespace's
// IPv4 and IPv6 addresses): the offer identity checks, the family a renewal
// must keep, the callbacks of a replaced session, and the one adoption of
// the remembered IPv6 start-up path.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/base/encoding.h"
#include "core/nativep2p/network.h"
#include "core/nativep2p/path_capture_owner.h"
#include "core/nativep2p/preference_store.h"
#include "core/net/std_net.h"
#include "core/peer/native_peer.h"
#include "core/peer/peer_owner.h"
#include "tests/netns/netns.h"
#include "tests/netns/suite_topology.h"

namespace brindlex::peer {
namespace {

namespace netns = brindlex::testing::netns;
using protocol::P2PICEPhaseDescription;

// Serves as the connection id and as the identity of the initial offer. PhaseOfferSent compares
// the two, so adopting the start-up path depends on their being equal.
constexpr const char* kPhaseConnection = "4a1f0e52-3b6c-4d7e-8f90-a1b2c3d4e5f6";
// Travels as text inside an event, so the expected event JSON below holds it as an escaped string,
// not as a nested object.
constexpr const char* kRecord =
    R"({"brindlex_ice_phase":{"v":1,"op":"candidate","family":4,"seq":"1"},"candidate":"candidate:1 1 udp 2130706431 10.77.2.2 5000 typ host"})";

// Comparing the serialised event also checks the order of its keys and which fields are left out.
std::string PhaseEventJson(const PeerEvent& event) {
  json::Writer w;
  WriteJson(w, event);
  return w.Take();
}

// The last two fields stay empty. Modes that carry a reason, such as "v6-fallback" with "timeout",
// are written out in the cases.
P2PICEPhaseDescription Offer(std::string mode) { return {"offer", std::move(mode), "", ""}; }

class NativePeerPhaseTest : public netns::SuiteTopologyTest {
 protected:
  void TearDown() override {
    // Also reaches peers that a test has closed or failed itself, so the result is dropped.
    for (auto& peer : peers_) (void)peer->Close();
  }

  // A peer in "a" with an initial phase of mode and an installed peer
  // connection; answer_result agrees on the answer when not empty.
  std::shared_ptr<NativePeer> Phased(const std::string& mode, const std::string& answer_result = "accept",
                                     std::shared_ptr<nativep2p::PreparationOwner> preparation = nullptr) {
    std::shared_ptr<NativePeer> peer;
    Error run = topo_->RunIn("a", [&] {
      peer = std::make_shared<NativePeer>("1", nullptr, "", PeerObservationContext{});
      peer->setConnectionID(kPhaseConnection);
      nativep2p::NetworkSettings settings;
      settings.preparation = std::move(preparation);
      auto network = nativep2p::newNetwork(peer->lifetime(), {}, std::make_shared<net::StdNet>(), {}, settings);
      // Calls the internal preparePhase with renewal false, because the public PreparePhase
      // refuses a peer that has no phase yet. It runs before install, so the phase exists when the
      // peer connection is set up.
      ASSERT_FALSE(peer->preparePhase(network, Offer(mode), kPhaseConnection, false, std::nullopt));
      ASSERT_FALSE(peer->install(network, false));
      // An empty result skips the answer and leaves the phase without an agreement; the adoption
      // test works on such peers.
      if (!answer_result.empty()) {
        ASSERT_FALSE(peer->phaseSession()->AcceptAnswer("answer", mode, "", answer_result));
      }
    });
    // An ASSERT inside the function leaves just that function, so callers still receive the peer
    // and check what they need of it.
    EXPECT_FALSE(run) << run.text();
    peers_.push_back(peer);
    return peer;
  }

  std::vector<std::shared_ptr<NativePeer>> peers_;
};

TEST_F(NativePeerPhaseTest, RenewalKeepsTheActiveFamilyOrChangesNothing) {
  struct Case {
    const char* name;
    const char* initial;  // agreed as offered: v4-first runs in 4, the others in 6
    P2PICEPhaseDescription renewal;
    const char* id;
    const char* want;
  };
  // The refusals cover both directions of a family change and the two malformed requests. The last
  // two cases show that the family decides and not the mode: "v6-reuse" may be followed by
  // "v6-fallback", since both run in 6.
  const Case cases[] = {
      {"v4-first while in 6", "v6-reuse", Offer("v4-first"), "r2", "ICE renewal changed the active family"},
      {"v6-reuse while in 4", "v4-first", Offer("v6-reuse"), "r2", "ICE renewal changed the active family"},
      {"v6-fallback while in 4", "v4-first", {"offer", "v6-fallback", "timeout", ""}, "r2",
       "ICE renewal changed the active family"},
      {"an answer is no offer", "v4-first", {"answer", "v4-first", "", ""}, "r2",
       "ICE phase requires an exact offer identity"},
      {"an empty identity", "v4-first", Offer("v4-first"), "", "ICE phase requires an exact offer identity"},
      {"v4-first while in 4", "v4-first", Offer("v4-first"), "r2", ""},
      {"v6-fallback while in 6", "v6-reuse", {"offer", "v6-fallback", "timeout", ""}, "r2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer for each case, since an accepted renewal replaces the session the next case would
    // start from.
    auto peer = Phased(c.initial);
    auto before = peer->phaseSession();
    ASSERT_TRUE(before);
    Error err = peer->PreparePhase(c.renewal, c.id, std::nullopt);
    EXPECT_EQ(err.text(), c.want);
    // A refusal must leave three things alone: the stored session, its offer identity and its
    // being open. Success changes them together, and the old session is closed.
    if (err) {
      EXPECT_EQ(peer->phaseSession(), before);
      EXPECT_EQ(peer->phaseRequestID(), kPhaseConnection);
      EXPECT_FALSE(before->Closed());
    } else {
      EXPECT_NE(peer->phaseSession(), before);
      EXPECT_EQ(peer->phaseRequestID(), c.id);
      EXPECT_TRUE(before->Closed());
      EXPECT_FALSE(peer->phaseSession()->Closed());
    }
  }
}

TEST_F(NativePeerPhaseTest, ReplacedSessionsCallbacksAreRefusedAndPostNothing) {
  auto peer = Phased("v4-first");
  auto initial = peer->phaseSession();
  // While current, its record leaves with its offer and family.
  ASSERT_FALSE(peer->sendPhaseRecord(initial, kRecord));
  // Poll also takes the event off the queue, so the count of 0 checked further down shows that the
  // replaced session's calls added nothing.
  EXPECT_EQ(PhaseEventJson(peer->Poll().first), std::string(R"({"kind":"phase_signal","phase_signal":)") +
                                               nlohmann::json(kRecord).dump() + R"(,"phase_request_id":")" +
                                               kPhaseConnection + R"(","phase_family":4})");

  ASSERT_FALSE(peer->PreparePhase(Offer("v4-first"), "r2", std::nullopt));
  auto renewal = peer->phaseSession();
  EXPECT_EQ(peer->sendPhaseRecord(initial, kRecord).text(), "ICE phase offer retired");
  EXPECT_EQ(peer->applyPhaseCandidate(initial, {"candidate:1 1 udp 1 10.77.2.2 5000 typ host", "0", 0, {}}).text(),
            "ICE phase candidate belongs to a retired offer");
  // Passed as an initial failure, which would end the peer if the session were still current. The
  // running lifetime therefore shows that the identity check comes first.
  peer->phaseFailure(initial, false, NewError("late failure of the replaced offer"));
  EXPECT_EQ(peer->Observation().queued_events, 0);
  EXPECT_FALSE(peer->lifetime().Done());

  // The renewal's records name the renewal's offer.
  ASSERT_FALSE(peer->sendPhaseRecord(renewal, kRecord));
  // This renewal has had no answer, and its event carries no phase_family key, unlike the agreed
  // initial session's event, which carried 4.
  EXPECT_EQ(PhaseEventJson(peer->Poll().first),
            std::string(R"({"kind":"phase_signal","phase_signal":)") + nlohmann::json(kRecord).dump() +
                R"(,"phase_request_id":"r2"})");

  // A failing renewal closes itself and leaves the peer running.
  peer->phaseFailure(renewal, true, NewError("renewal failed"));
  // The failed renewal stays the peer's stored session, so the refusal two lines on comes from its
  // being closed and not from its being replaced.
  EXPECT_TRUE(renewal->Closed());
  EXPECT_FALSE(peer->lifetime().Done());
  EXPECT_EQ(peer->sendPhaseRecord(renewal, kRecord).text(), "ICE phase offer retired");
  EXPECT_EQ(peer->Observation().queued_events, 1);  // the renewal failure's diagnostic

  // The initial session's failure ends the peer.
  auto first = Phased("v4-first");
  // Same call as for the replaced session above, now with the current one: here the initial
  // failure does end the peer.
  first->phaseFailure(first->phaseSession(), false, NewError("ICE address-family is not available"));
  EXPECT_TRUE(first->lifetime().Done());
  EXPECT_EQ(first->Poll().first.error_summary, "Desktop native operation: ICE address-family is not available");
}

TEST_F(NativePeerPhaseTest, CommandsOfAnotherOfferAndOfAPeerWithoutPhase) {
  auto peer = Phased("v4-first");
  // The commands differ in how they treat a foreign identity: three return an error of their own,
  // while RetirePhase says nothing and leaves the session open.
  EXPECT_EQ(peer->ReceivePhaseSignal(kRecord, "other").text(), "ICE phase record belongs to another offer");
  EXPECT_EQ(peer->PhaseSignalSent("other", kRecord).text(), "ICE phase write belongs to another offer");
  EXPECT_EQ(peer->PhaseOfferSent("other", "v=0\r\n", std::nullopt).text(), "ICE phase offer identity mismatch");
  peer->RetirePhase("other");
  EXPECT_FALSE(peer->phaseSession()->Closed());

  // Retired: still enabled, its snapshot closed, and a late record fails in
  // the session itself.
  peer->RetirePhase(kPhaseConnection);
  const nlohmann::json reception = nlohmann::json::parse(peer->PhaseReception().text);
  EXPECT_EQ(reception["enabled"], true);
  // The description is a separate member that preparing a phase does not fill, so it is null here
  // although a phase exists.
  EXPECT_TRUE(reception["description"].is_null());
  EXPECT_EQ(reception["phase"]["Closed"], true);
  EXPECT_EQ(reception["family"], 4);
  EXPECT_FALSE(reception.contains("issue"));
  // The identity still matches after retiring, so the record gets past the peer's check and the
  // closed session itself refuses it.
  EXPECT_EQ(peer->ReceivePhaseSignal(kRecord, kPhaseConnection).text(), "ICE address-family phase is not ready");

  // Without a phase, an empty identity passes the identity check.
  auto plain = std::make_shared<NativePeer>("2", nullptr, "", PeerObservationContext{});
  peers_.push_back(plain);
  // The first two rows differ in the text alone and the third in the identity alone, which shows
  // that the identity is checked before the text is read.
  const struct {
    const char* text;
    const char* id;
    const char* want;
  } unphased[] = {
      {"{}", "", "native phase entry requires a phase record"},
      {kRecord, "", "native ICE phase protocol is not negotiated"},
      {kRecord, "x", "ICE phase record belongs to another offer"},
      {"[]", "", "decode ICE signal: "},
  };
  for (const auto& u : unphased) {
    // Compares just the leading part, because the decoding error for "[]" continues with details
    // after the expected words.
    EXPECT_EQ(plain->ReceivePhaseSignal(u.text, u.id).text().substr(0, std::string_view(u.want).size()), u.want)
        << u.text;
  }
  // This peer has neither a network nor a phase session; lacking either one gives this error.
  EXPECT_EQ(plain->PreparePhase(Offer("v4-first"), "r", std::nullopt).text(), "ICE phase was not negotiated on this peer");
  EXPECT_EQ(plain->PhaseReception().text, R"({"enabled":false,"description":null})");
}

TEST_F(NativePeerPhaseTest, FirstV6ReuseOfferAdoptsTheStartupPathOnce) {
  char pattern[] = "/tmp/peer-phase-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  const nativep2p::PreferenceScope scope{"acct_1", "https://cloud.example.test", "dev_0123456789abcdefghijklmnop"};
  {
    // Scoped so that the writer is gone before the preparation owner opens the same directory.
    nativep2p::PreferenceStore writer(root, "desktop");
    ASSERT_TRUE(writer.record({scope.key(), "eth0", "", "", "udp", "matched_heartbeat", 6}, 0, 1).accepted);
  }
  auto preparation = std::make_shared<nativep2p::PreparationOwner>(root, "desktop", nullptr);
  // Shows adoption from outside: the remembered path yields 6 until a peer adopts it, and 4
  // afterwards.
  auto startup = [&] { return preparation->StartupFamily(scope, false, 0, false, {}); };
  ASSERT_EQ(startup(), 6);

  const P2PICEPhaseDescription reuse = Offer("v6-reuse");
  // A closed peer takes the preference without adopting it.
  auto closed = Phased("v6-reuse", "", preparation);
  closed->setStartupPreference(scope);
  ASSERT_FALSE(closed->Close());
  // The call succeeds on a closed peer because the write itself is still recorded; the 6 on the
  // next line shows that the path was not adopted.
  EXPECT_FALSE(closed->PhaseOfferSent(kPhaseConnection, "v=0\r\n", reuse));
  EXPECT_EQ(startup(), 6);

  auto peer = Phased("v6-reuse", "", preparation);
  peer->setStartupPreference(scope);
  // Another written mode, or none, adopts nothing.
  EXPECT_FALSE(peer->PhaseOfferSent(kPhaseConnection, "v=0\r\n", Offer("v4-first")));
  EXPECT_FALSE(peer->PhaseOfferSent(kPhaseConnection, "v=0\r\n", std::nullopt));
  EXPECT_EQ(startup(), 6);
  EXPECT_FALSE(peer->PhaseOfferSent(kPhaseConnection, "v=0\r\n", reuse));
  EXPECT_EQ(startup(), 4);
  // The same offer reported again still succeeds; with the preference gone there is nothing left
  // to adopt.
  EXPECT_FALSE(peer->PhaseOfferSent(kPhaseConnection, "v=0\r\n", reuse));

  (void)preparation->Close();
  std::filesystem::remove_all(root);
}

// The phase evidence in the attempt's capture: creation opens the initial
// phase's under its authorization (kept only as a digest), each renewal
// opens its own with the attempt as parent; without an authorization
// neither records anything.
TEST_F(NativePeerPhaseTest, CreationAndRenewalsOpenPhaseEvidenceInTheCapture) {
  const std::string renewal = "0a1b2c3d-0000-4000-8000-000000000001";
  // Used for the renewal that is refused, so this identity must not turn up in the evidence.
  const std::string later = "0a1b2c3d-0000-4000-8000-000000000002";
  const std::string reference = [] {
    // The zero byte between identity and token is added as a string of length one, since the
    // literal "\0" would end at once and append nothing. Without a separator, different splits of
    // the same characters would give the same digest.
    const std::string input = std::string(kPhaseConnection) + std::string(1, '\0') + "secret-token";
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha256(), nullptr);
    return encoding::HexLower(std::string_view(reinterpret_cast<const char*>(digest), size));
  }();
  // Stops inside the reference's string value; each case adds the closing quote and the fields it
  // expects after it.
  const std::string first = R"({"offer_id":")" + std::string(kPhaseConnection) + R"(","authorization_ref":")" + reference;
  const std::string renewed = R"({"offer_id":")" + renewal + R"(","parent_offer_id":")" + kPhaseConnection +
                              R"(","authorization_ref":")" + reference;
  struct Case {
    const char* name;
    std::string authorization;
    bool phase;
    std::optional<bool> peer_support;
    std::vector<std::string> want;  // "kind fact" of the phase evidence opened, in order
  };
  // In the first case creation says true for peer support and the renewal says false, so the two
  // records show that each keeps its own value. Without a phase and without a stated support, both
  // the support and the enabled field are missing.
  const Case cases[] = {
      {"authorized phase and its renewal", "secret-token", true, true,
       {"ice_phase_authorization " + first + R"(","peer_support":true,"enabled":true})",
        "ice_phase_authorization " + renewed + R"(","peer_support":false,"enabled":true})"}},
      {"authorized without a phase", "secret-token", false, std::nullopt,
       {"ice_phase_authorization " + first + R"("})"}},
      {"phase without an authorization", "", true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char pattern[] = "/tmp/peer-phase-capture-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
    ::setenv("BRINDLEX_P2P_PATH_CAPTURE", root.c_str(), 1);

    PeerOwnerOptions options;
    options.path_captures = nativep2p::NewPathCaptureOwner();
    auto owner = NewPeerOwner(options);
    PeerConfig config;
    config.ice_phase_authorization = c.authorization;
    config.ice_phase_peer_support = c.peer_support;
    config.observation_context.p2p_attempt_id = kPhaseConnection;
    if (c.phase) config.ice_phase = Offer("v4-first");
    // Starts as an error so that a creation that never ran cannot pass for a successful one.
    Result<std::string> id = Fail(NewError("not run"));
    Error run = topo_->RunIn("a", [&] { id = owner->Create(config); });
    ASSERT_FALSE(run) << run.text();
    ASSERT_TRUE(id.has_value()) << id.error().text();
    if (c.phase) {
      // Agreement looks at the namespace's addresses.
      run = topo_->RunIn("a", [&] {
        // The owner hands out its peers through a more general type; the cast reaches the session,
        // which the test needs to give the answer.
        auto peer = std::dynamic_pointer_cast<NativePeer>(*owner->Get(*id));
        ASSERT_TRUE(peer);
        ASSERT_FALSE(peer->phaseSession()->AcceptAnswer("answer", "v4-first", "", "accept"));
        // Succeeds because the accepted answer put the initial session in family 4, which
        // "v4-first" keeps.
        ASSERT_FALSE(peer->PreparePhase(Offer("v4-first"), renewal, false));
        // A renewal refused for its family opens no evidence.
        EXPECT_EQ(peer->PreparePhase(Offer("v6-reuse"), later, true).text(), "ICE renewal changed the active family");
      });
      ASSERT_FALSE(run) << run.text();
    }
    EXPECT_FALSE(owner->Close());
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
    // Close alone does not show that the capture files are finished. Reading starts after this
    // wait, which gives up after twenty seconds.
    ASSERT_FALSE(options.path_captures->Wait(ctx));
    cancel(Error());

    std::vector<std::string> got;
    std::string text;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      if (e.path().extension() != ".json" || e.path().filename() == "manifest.json") continue;
      std::ifstream in(e.path());
      text.assign(std::istreambuf_iterator<char>(in), {});
      // Parsing without exceptions yields a discarded value for unreadable text, which the next
      // line skips. The ordered type keeps the keys as written, so dump can be compared with the
      // expected text.
      const auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
      if (!doc.is_object() || !doc.contains("events")) continue;
      for (const auto& event : doc["events"]) {
        const std::string kind = event.value("kind", "");
        // Incomplete phase records are collected as well. No case expects one, so its presence
        // fails the comparison.
        if (kind == "ice_phase_authorization" || kind == "ice_phase_incomplete") {
          got.push_back(kind + " " + event["ice_phase"].dump());
        }
      }
    }
    EXPECT_EQ(got, c.want) << text;
    EXPECT_EQ(text.find("secret-token"), std::string::npos);
    ::unsetenv("BRINDLEX_P2P_PATH_CAPTURE");
    std::filesystem::remove_all(root);
  }
}

}  // namespace
}  // namespace brindlex::peer
