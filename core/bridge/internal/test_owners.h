// Owners whose behaviour the bridge's tests control, and the fixture that
// puts them into the host. Header-only; used by the tests alone.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/json.h"
#include "core/bridge/desktop_bridge.h"
#include "core/bridge/host_state.h"

namespace brindlex::bridge::testing {

// Records what the host asked of it; answers what the test set.
class FakeHTTPOwner final : public http::HTTPOwner {
 public:
  FakeHTTPOwner(std::string name, std::shared_ptr<std::vector<std::string>> journal)
      : name_(std::move(name)), journal_(std::move(journal)) {}

  Error Request(const http::HTTPRequest& /*request*/) override { return {}; }
  std::pair<std::optional<http::StreamEvent>, Error> Poll(std::string_view /*request_id*/) override {
    std::lock_guard<std::mutex> lock(mu_);
    return poll_answer;
  }
  void Cancel(std::string_view /*request_id*/) override {}
  void Close() override {
    ++closes;
    Note("close " + name_);
  }
  size_t PendingRequests() override { return pending.load(); }
  Error WaitClosed(std::chrono::steady_clock::time_point deadline) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      wait_deadline = deadline;
    }
    Note("wait " + name_);
    if (size_t n = pending.load()) {
      return NewError("wait for " + std::to_string(n) + " native HTTP workers: " + ErrTimeout().text());
    }
    return {};
  }
  std::pair<std::optional<http::ClearOutcome>, Error> ClearCredential(std::string_view /*environment*/,
                                                                      uint64_t /*generation*/) override {
    std::lock_guard<std::mutex> lock(mu_);
    return clear_answer;
  }

  std::mutex mu_;
  std::pair<std::optional<http::StreamEvent>, Error> poll_answer;    // guarded by mu_
  std::pair<std::optional<http::ClearOutcome>, Error> clear_answer;  // guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> wait_deadline;  // guarded by mu_; the last one given
  std::atomic<size_t> pending{0};
  std::atomic<int> closes{0};

 private:
  void Note(std::string entry) {
    static std::mutex journal_mu;
    std::lock_guard<std::mutex> lock(journal_mu);
    journal_->push_back(std::move(entry));
  }

  const std::string name_;
  const std::shared_ptr<std::vector<std::string>> journal_;
};

// A real empty peer owner whose first close_failures closes fail.
class FlakyPeerOwner final : public peer::PeerOwner {
 public:
  FlakyPeerOwner(std::shared_ptr<peer::PeerOwner> real, int close_failures)
      : real_(std::move(real)), close_failures_(close_failures) {}

  Error Close() override {
    Error err = real_->Close();
    if (close_failures_.fetch_sub(1) > 0) return NewError("close peer 7: transport stuck");
    return err;
  }
  std::vector<peer::PeerRuntimeObservation> RuntimeObservations() override { return real_->RuntimeObservations(); }
  std::pair<peer::TURNProbeStatus, Error> SyncTURNProbe(std::string_view account,
                                                        const std::vector<protocol::P2PTurnNodeAddresses>& nodes,
                                                        bool online, bool changed, bool failed) override {
    return real_->SyncTURNProbe(account, nodes, online, changed, failed);
  }
  Error ForgetTURNProbe(std::string_view account) override { return real_->ForgetTURNProbe(account); }
  Result<std::string> Create(const peer::PeerConfig& config) override { return real_->Create(config); }
  Result<int> StartupFamily(const peer::PeerConfig& config) override { return real_->StartupFamily(config); }
  void ForgetSuccessfulPath(const peer::PeerConfig& config) override { real_->ForgetSuccessfulPath(config); }
  std::pair<peer::PeerObservation, Error> RemoveObserved(std::string_view id) override {
    return real_->RemoveObserved(id);
  }
  Result<std::shared_ptr<peer::Peer>> Get(std::string_view id) override { return real_->Get(id); }

 private:
  const std::shared_ptr<peer::PeerOwner> real_;
  std::atomic<int> close_failures_;
};

// A reply, parsed, with its text kept for exact comparisons.
struct Reply {
  std::string text;
  json::Document doc;

  bool Has(std::string_view key) const { return doc.root().Find(key) != nullptr; }
  std::string String(std::string_view key) const {
    const json::Value* v = doc.root().Find(key);
    return v != nullptr && v->kind() == json::Kind::kString ? v->string_value() : std::string();
  }
  std::string Raw(std::string_view key) const {
    const json::Value* v = doc.root().Find(key);
    return v != nullptr ? std::string(v->raw()) : std::string();
  }
  // The raw text of result.<key>.
  std::string ResultRaw(std::string_view key) const {
    const json::Value* result = doc.root().Find("result");
    const json::Value* v = result != nullptr ? result->Find(key) : nullptr;
    return v != nullptr ? std::string(v->raw()) : std::string();
  }
};

inline Reply Call(std::string_view command) {
  char* raw = DesktopCall(std::string(command).c_str());
  Reply reply{raw, {}};
  DesktopFree(raw);
  Result<json::Document> doc = json::Document::Parse(reply.text);
  EXPECT_TRUE(doc.has_value()) << reply.text;
  if (doc) reply.doc = *doc;
  return reply;
}

// A private HOME with an empty desktop.toml, the fake owners in the host,
// and the owners the host made, in order.
class HostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/bridge-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    home_ = dir_template;
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("BRINDLEX_P2P_PATH_CAPTURE");
    config_path_ = home_ + "/desktop.toml";
    WriteConfig("");
    OwnerFactories factories;
    factories.http = [this](std::shared_ptr<credential::Credentials>, const config::Config&)
        -> Result<std::shared_ptr<http::HTTPOwner>> {
      std::lock_guard<std::mutex> lock(made_mu_);
      if (http_failures_ > 0) {
        --http_failures_;
        return Fail(NewError("native HTTP owner cannot start"));
      }
      auto owner = std::make_shared<FakeHTTPOwner>("http" + std::to_string(made_.size()), journal_);
      made_.push_back(owner);
      return std::shared_ptr<http::HTTPOwner>(owner);
    };
    factories.peers = [this](peer::PeerOwnerOptions options) -> std::shared_ptr<peer::PeerOwner> {
      std::lock_guard<std::mutex> lock(made_mu_);
      auto real = peer::NewPeerOwner(std::move(options));
      int failures = peer_close_failures_;
      peer_close_failures_ = 0;
      return failures > 0 ? std::make_shared<FlakyPeerOwner>(real, failures) : real;
    };
    SetOwnerFactoriesForTesting(std::move(factories));
  }

  // Stops the host as the application does before it ends: threads the core
  // started (a TURN probe's network watch, say) would otherwise still run
  // while the test process exits and its libraries clean up.
  void TearDown() override {
    Call(R"({"operation":"shutdown"})");
    std::system(("rm -rf '" + home_ + "'").c_str());
  }

  void WriteConfig(const std::string& toml) { std::ofstream(config_path_) << toml; }

  Reply Initialize() {
    return Call(R"({"operation":"initialize","config_path":")" + config_path_ + R"("})");
  }

  std::shared_ptr<FakeHTTPOwner> MadeHTTP(size_t i) {
    std::lock_guard<std::mutex> lock(made_mu_);
    return i < made_.size() ? made_[i] : nullptr;
  }
  size_t MadeHTTPCount() {
    std::lock_guard<std::mutex> lock(made_mu_);
    return made_.size();
  }

  std::string home_;
  std::string config_path_;
  std::shared_ptr<std::vector<std::string>> journal_ = std::make_shared<std::vector<std::string>>();
  std::mutex made_mu_;
  std::vector<std::shared_ptr<FakeHTTPOwner>> made_;  // guarded by made_mu_
  int http_failures_ = 0;                            // guarded by made_mu_
  int peer_close_failures_ = 0;                      // guarded by made_mu_; given to the next peer owner
};

}  // namespace brindlex::bridge::testing
