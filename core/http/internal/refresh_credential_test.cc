/*
 * Drives attaching, capturing and clearing of the refresh credential against an in-memory store.
 * The fixture holds one owner whose generation and closed flag the tests set under its mutex, and
 * the store can be told to fail or to run a hook in the middle of a read. Most tests put a value
 * in, perform one step, and compare both the returned error and what the store holds afterwards.
 * The hook is what makes the race between a read and a clear repeatable without threads.
 */
#include "core/http/internal/refresh_credential.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/credential/memory_credentials.h"
#include "core/http/internal/request_rules.h"

namespace brindlex::http::internal {
namespace {

using credential::KeychainError;
using credential::MemoryCredentials;

// Serves both as the environment the requests name and as the store key, which outside the
// production realm is the owner's origin text.
constexpr char kCredentialEnvironment[] = "https://api.example.test/api/v1";
// The status the store is told to fail with; it has to come back unchanged in the error text and
// in the KeychainError.
constexpr int32_t kLocked = -25308;

class RefreshCredentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    owner_.origin = OwnerOrigin("https://api.example.test").value();
    owner_.origin_text = owner_.origin.String();
    // The tests put values under kCredentialEnvironment while the code looks under origin_text. If
    // the two differed, every lookup would miss, so a mismatch ends the test here.
    ASSERT_EQ(owner_.origin_text, kCredentialEnvironment);
    owner_.credentials = store_;
  }

  // The result refers to request_url_ and to context and copies neither. It is therefore built
  // inside the call that uses it; kept in a variable, it could outlive a temporary default
  // context.
  CredentialRequest Request(uint64_t generation, const Context& context = Context::Background()) {
    return CredentialRequest{request_url_, generation, kCredentialEnvironment, context};
  }

  // The lock ends with this helper, before the test calls a credential step that locks the same
  // non-recursive mutex.
  void SetGeneration(uint64_t generation) {
    std::lock_guard lock(owner_.mu);
    owner_.generation = generation;
  }

  OwnerState owner_;
  // Held here as well as in the owner, so a test can still inspect the store through its own type.
  std::shared_ptr<MemoryCredentials> store_ = std::make_shared<MemoryCredentials>();
  url::URL request_url_ = url::Parse("https://api.example.test/api/v1/auth/refresh").value();
};

TEST_F(RefreshCredentialTest, AttachReadsTheStoredValue) {
  SetGeneration(3);
  // An empty store is no failure: the empty value means that no cookie is sent.
  Result<std::string> nothing = AttachCredential(owner_, Request(3));
  ASSERT_TRUE(nothing.has_value()) << nothing.error().text();
  EXPECT_EQ(*nothing, "");
  store_->Put(kCredentialEnvironment, "secret");
  EXPECT_EQ(AttachCredential(owner_, Request(3)).value_or("?"), "secret");
}

TEST_F(RefreshCredentialTest, AttachRefusesAnOldGenerationOrAClosedOwner) {
  store_->Put(kCredentialEnvironment, "secret");
  SetGeneration(5);
  // Generation 4 fails the first check against 5, before the store is touched, which the read
  // count of 0 confirms.
  Result<std::string> old = AttachCredential(owner_, Request(4));
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error().text(), "native authentication generation superseded");
  EXPECT_EQ(store_->reads(), 0) << "an old request must not even read the credential";
  {
    // The inner scope frees the mutex before AttachCredential takes it. Generation 5 matches the
    // owner's, so only the closed flag can cause the refusal that follows.
    std::lock_guard lock(owner_.mu);
    owner_.closed = true;
  }
  EXPECT_FALSE(AttachCredential(owner_, Request(5)).has_value());
}

TEST_F(RefreshCredentialTest, ClearDuringTheReadSupersedesTheAttach) {
  store_->Put(kCredentialEnvironment, "secret");
  SetGeneration(3);
  // The clear runs after the attach has passed its first check. It raises the generation from 3 to
  // 4, and the second check then refuses request 3. If the attach held the mutex during the read,
  // the clear inside this hook could not take it.
  store_->DuringRead([this] {
    store_->DuringRead(nullptr);
    auto [outcome, err] = ClearCredential(owner_, kCredentialEnvironment, 4);
    EXPECT_TRUE(err.ok()) << err.text();
  });
  Result<std::string> attached = AttachCredential(owner_, Request(3));
  ASSERT_FALSE(attached.has_value()) << "sent a credential read before the clear: " << *attached;
  EXPECT_EQ(attached.error().text(), "native authentication generation superseded");
}

TEST_F(RefreshCredentialTest, AttachFailures) {
  SetGeneration(1);
  auto [context, cancel] = Context::WithCancel(Context::Background());
  // The cancellation arrives during the read, which takes no context, so it is the check after the
  // read that notices it.
  store_->DuringRead([cancel] { cancel(Error()); });
  Result<std::string> cancelled = AttachCredential(owner_, Request(1, context));
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(Is(cancelled.error(), ErrCancelled()));

  store_->DuringRead(nullptr);
  store_->FailReads(kLocked);
  Result<std::string> failed = AttachCredential(owner_, Request(1));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "read Desktop refresh credential: Desktop Keychain read OSStatus -25308");
  // The prefix added to the message must not hide the cause: callers can still find the
  // KeychainError beneath it.
  ASSERT_NE(As<KeychainError>(failed.error()), nullptr);

  // The key is worked out before the store is read, so the foreign environment is reported
  // whatever the store was told to do.
  const CredentialRequest other{request_url_, 1, "https://other.example.test/api/v1", Context::Background()};
  Result<std::string> foreign = AttachCredential(owner_, other);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().text(), "native credential environment differs from configured Cloud origin");
}

TEST_F(RefreshCredentialTest, CaptureStoresRefusesOrDeletes) {
  struct Case {
    const char* name;
    std::vector<std::string> set_cookies;
    std::optional<std::string> stored;  // after capture over the value "old"
  };
  // A result of "old" means the cookie was neither saved nor taken as a deletion. With both names
  // present the newer one wins although it comes second. Once a cookie is picked, its refusal is
  // final, so the valid "ok" behind "a b" is not tried. Deletion is decided before validity, which
  // is why Max-Age=0 works without Secure.
  const Case cases[] = {
      {"secure, path /, no domain", {"brindlex_refresh=new; Secure; HttpOnly; Path=/"}, "new"},
      {"both names", {"rizev_remote_refresh=legacy; Secure; Path=/", "brindlex_refresh=new; Secure; Path=/"}, "new"},
      {"older name alone", {"rizev_remote_refresh=legacy; Secure; Path=/api/v1/auth"}, "legacy"},
      {"no refresh cookie", {"session=x; Secure; Path=/"}, "old"},
      {"no Secure", {"brindlex_refresh=new; Path=/"}, "old"},
      {"foreign domain", {"brindlex_refresh=new; Secure; Path=/; Domain=evil.test"}, "old"},
      {"parent domain", {"brindlex_refresh=new; Secure; Path=/; Domain=.example.test"}, "new"},
      {"no path", {"brindlex_refresh=new; Secure"}, "old"},
      {"path below the auth path", {"brindlex_refresh=new; Secure; Path=/api/v1/auth/refresh"}, "old"},
      {"value with white space", {"brindlex_refresh=a b; Secure; Path=/"}, "old"},
      {"value with a comma", {"brindlex_refresh=a,b; Secure; Path=/"}, "old"},
      {"refused value does not fall through", {"brindlex_refresh=a b; Secure; Path=/", "brindlex_refresh=ok; Secure; Path=/"}, "old"},
      {"Max-Age=0 without Secure", {"brindlex_refresh=new; Max-Age=0"}, std::nullopt},
      {"empty value", {"brindlex_refresh=; Secure; Path=/"}, std::nullopt},
      {"past Expires", {"brindlex_refresh=new; Path=/; Expires=Sun, 06 Nov 1994 08:49:37 GMT"}, std::nullopt},
      {"future Expires", {"brindlex_refresh=new; Secure; Path=/; Expires=Fri, 31 Dec 9999 23:59:59 GMT"}, "new"},
      {"deletion under the older name", {"rizev_remote_refresh=; Path=/"}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each row starts from "old" again, so a deletion in one row cannot pass for a result in the
    // next.
    store_->Put(kCredentialEnvironment, "old");
    // Generation 0 is the owner's initial one. A refused cookie is not an error, so every row
    // expects success and the store alone shows the difference.
    Error err = CaptureCredential(owner_, Request(0), c.set_cookies);
    EXPECT_TRUE(err.ok()) << c.name << ": " << err.text();
    EXPECT_EQ(store_->Get(kCredentialEnvironment), c.stored) << c.name;
  }
}

TEST_F(RefreshCredentialTest, CaptureFailuresLeaveTheCredential) {
  store_->Put(kCredentialEnvironment, "old");
  SetGeneration(4);
  const std::vector<std::string> save = {"brindlex_refresh=new; Secure; Path=/"};
  // Generation 3 is behind the owner's 4, so the response is turned away before its cookie is
  // looked at.
  EXPECT_EQ(CaptureCredential(owner_, Request(3), save).text(), "native authentication response superseded");

  store_->FailWrites(kLocked);
  Error saved = CaptureCredential(owner_, Request(4), save);
  EXPECT_EQ(saved.text(), "save Desktop refresh credential: Desktop Keychain write OSStatus -25308");
  EXPECT_NE(As<KeychainError>(saved), nullptr);

  store_->FailDeletes(kLocked);
  Error deleted = CaptureCredential(owner_, Request(4), {"brindlex_refresh=; Path=/"});
  EXPECT_EQ(deleted.text(), "delete Desktop refresh credential: Desktop Keychain delete OSStatus -25308");
  // Neither the late response nor the failed save or delete may cost the user the value already
  // stored.
  EXPECT_EQ(store_->Get(kCredentialEnvironment), "old");
}

TEST_F(RefreshCredentialTest, ClearByGeneration) {
  store_->Put(kCredentialEnvironment, "kept");
  SetGeneration(5);
  struct Case {
    const char* name;
    std::string environment;
    uint64_t generation;
    std::string outcome;
    std::string error;
    std::optional<std::string> stored;
    uint64_t owner_generation;
  };
  // The rows build on each other: the owner's generation goes from 5 to 6 to 9, and "kept" is gone
  // after the first successful clear. An invalid scope leaves the generation at 5 even when it
  // asks for 9. An equal generation may clear, a lower one is superseded without an error, and
  // clearing an empty store still raises the generation.
  const Case cases[] = {
      {"generation 0", kCredentialEnvironment, 0, "", "invalid native credential cleanup scope", "kept", 5},
      {"foreign environment", "https://other.test/api/v1", 9, "", "invalid native credential cleanup scope", "kept", 5},
      {"older generation", kCredentialEnvironment, 2, "superseded", "", "kept", 5},
      {"same generation", kCredentialEnvironment, 5, "cleared", "", std::nullopt, 5},
      {"nothing stored", kCredentialEnvironment, 6, "cleared", "", std::nullopt, 6},
      {"newer generation", kCredentialEnvironment, 9, "cleared", "", std::nullopt, 9},
  };
  for (const Case& c : cases) {
    auto [outcome, err] = ClearCredential(owner_, c.environment, c.generation);
    ASSERT_TRUE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome->outcome, c.outcome) << c.name;
    EXPECT_EQ(err.text(), c.error) << c.name;
    EXPECT_EQ(store_->Get(kCredentialEnvironment), c.stored) << c.name;
    // Taken only after ClearCredential has returned, since that locks the same mutex, and released
    // before the next row.
    std::lock_guard lock(owner_.mu);
    EXPECT_EQ(owner_.generation, c.owner_generation) << c.name;
  }
}

TEST_F(RefreshCredentialTest, ClearOnAClosedOwnerIsSuperseded) {
  store_->Put(kCredentialEnvironment, "kept");
  {
    std::lock_guard lock(owner_.mu);
    owner_.closed = true;
  }
  // Generation 7 is newer than the owner's 0, so it is the closed flag that makes this superseded.
  // That is an outcome and not an error, and the credential stays.
  auto [outcome, err] = ClearCredential(owner_, kCredentialEnvironment, 7);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(outcome.value_or(ClearOutcome{}).outcome, "superseded");
  EXPECT_EQ(store_->Get(kCredentialEnvironment), "kept");
}

TEST_F(RefreshCredentialTest, ClearFailureCarriesTheKeychainStatus) {
  store_->FailDeletes(kLocked);
  // Generation 1 passes the checks, so the call reaches the failing delete. The generation is
  // raised before that delete, so requests of generation 0 stay shut out despite the failure.
  auto [outcome, err] = ClearCredential(owner_, kCredentialEnvironment, 1);
  EXPECT_EQ(err.text(), "clear Desktop refresh credential: Desktop Keychain delete OSStatus -25308");
  const auto* keychain = As<KeychainError>(err);
  ASSERT_NE(keychain, nullptr);
  EXPECT_EQ(keychain->status(), kLocked);
}

TEST_F(RefreshCredentialTest, WithoutAStoreTheAuthenticationStepsFail) {
  owner_.credentials = nullptr;
  const std::string want = "Desktop refresh credential store is not available";
  Result<std::string> attached = AttachCredential(owner_, Request(0));
  ASSERT_FALSE(attached.has_value());
  EXPECT_EQ(attached.error().text(), want);
  // Even a response without cookies fails here, because the store is checked before the cookies
  // are searched.
  EXPECT_EQ(CaptureCredential(owner_, Request(0), {}).text(), want);
  EXPECT_EQ(ClearCredential(owner_, kCredentialEnvironment, 1).second.text(), "clear Desktop refresh credential: " + want);
}

TEST_F(RefreshCredentialTest, ProductionRealmSharesOneKey) {
  // A separate owner with the realm flag set. It shares the fixture's store, but its credential
  // goes under the realm key and not under its origin text.
  OwnerState prod;
  prod.origin = OwnerOrigin("https://app.brindlex.cn").value();
  prod.origin_text = prod.origin.String();
  prod.prod_realm = true;
  prod.credentials = store_;
  const url::URL login = url::Parse("https://app.brindlex.com/api/v1/auth/login").value();
  // The environment names a different host from the owner's origin; in the production realm both
  // lead to the same key.
  const CredentialRequest request{login, 0, "https://app.brindlex.com/api/v1", Context::Background()};
  ASSERT_TRUE(CaptureCredential(prod, request, {"brindlex_refresh=p; Secure; Path=/"}).ok());
  EXPECT_EQ(store_->Get("realm:prod"), "p");
  // The realm name itself is accepted as the environment and reaches the entry that was captured
  // under the URL form.
  auto [outcome, err] = ClearCredential(prod, "realm:prod", 1);
  EXPECT_EQ(outcome.value_or(ClearOutcome{}).outcome, "cleared");
  EXPECT_EQ(store_->Get("realm:prod"), std::nullopt);
}

}  // namespace
}  // namespace brindlex::http::internal
