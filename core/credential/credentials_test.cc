/*
 * Checks the error type, the key prefixing and the key-chain store, each at its own level. The
 * scoped store is tested over a store in memory, whose contents can be read by full key; the
 * key-chain tests run the production store against a keyring started for each test and look into
 * that keyring directly. Seeing the item from below is what proves which key was used, as a round
 * trip through the same store would not.
 */
#include "core/credential/credentials.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/credential/memory_credentials.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/test_session_keyring.h"

namespace brindlex::credential {
namespace {

using keychain_test::TestSessionKeyring;

TEST(KeychainErrorTest, TextAndStatusThroughWrapsAndJoins) {
  const Error keychain = NewKeychainError("write", -25308);
  EXPECT_EQ(keychain.text(), "Desktop Keychain write OSStatus -25308");
  // The key-chain error sits second in a join inside a wrap, so finding it takes a search of the
  // branches and not just of a single chain.
  const Error chained = Wrap("save Desktop refresh credential", Join({NewError("first"), keychain}));
  EXPECT_EQ(chained.text(), "save Desktop refresh credential: first\nDesktop Keychain write OSStatus -25308");
  const auto* found = As<KeychainError>(chained);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->operation(), "write");
  EXPECT_EQ(found->status(), -25308);
}

TEST(ScopedCredentialsTest, EveryCallUsesTheScopedKey) {
  auto base = std::make_shared<MemoryCredentials>();
  std::shared_ptr<Credentials> scoped = NewScopedCredentials(base, "run-7");
  ASSERT_TRUE(scoped->Save("realm:prod", "v1").ok());
  EXPECT_EQ(base->Get("test/run-7/realm:prod"), "v1");
  EXPECT_EQ(base->Get("realm:prod"), std::nullopt);
  // Placed below the scoped store under the full key, so the read must build the same name,
  // slashes and colon of the inner key included.
  base->Put("test/run-7/https://example.test/api/v1", "v2");
  EXPECT_EQ(scoped->Read("https://example.test/api/v1").value_or("?"), "v2");
  ASSERT_TRUE(scoped->Delete("realm:prod").ok());
  EXPECT_EQ(base->Get("test/run-7/realm:prod"), std::nullopt);
}

class KeychainCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    keyring_ = TestSessionKeyring::Start(&error);
    ASSERT_NE(keyring_, nullptr) << error;
  }

  std::unique_ptr<TestSessionKeyring> keyring_;
};

TEST_F(KeychainCredentialsTest, ScopedProductionCredentialLivesUnderTheScopedAccount) {
  std::shared_ptr<Credentials> store = NewScopedCredentials(KeychainCredentials(), "it");
  // The "?" stands for a failed read, which would otherwise look the same as a missing item.
  EXPECT_EQ(store->Read("realm:prod").value_or("?"), "") << "no item reads as the empty text";
  ASSERT_TRUE(store->Save("realm:prod", "abc").ok());
  EXPECT_EQ(keyring_->Lookup(keychain::Service(), "test/it/realm:prod"), "abc");
  EXPECT_EQ(keyring_->Lookup(keychain::Service(), "realm:prod"), std::nullopt);
  EXPECT_EQ(store->Read("realm:prod").value_or("?"), "abc");
  ASSERT_TRUE(store->Delete("realm:prod").ok());
  EXPECT_EQ(keyring_->Lookup(keychain::Service(), "test/it/realm:prod"), std::nullopt);
}

TEST_F(KeychainCredentialsTest, FailuresAreKeychainErrorsOfTheirOperation) {
  std::shared_ptr<Credentials> store = KeychainCredentials();
  ASSERT_TRUE(store->Save("realm:prod", "abc").ok());
  // The item is saved first and then locked away, so the failures come from the lock and not from
  // a missing item.
  ASSERT_TRUE(keyring_->LockLoginCollection());
  struct Case {
    std::string name;
    Error err;
    std::string text;
  };
  Result<std::string> read = store->Read("realm:prod");
  ASSERT_FALSE(read.has_value());
  // All calls run while the collection is locked. The two NUL cases still give -50 and not -25308,
  // which shows that they are refused before the key-chain is asked. The lengths 12 and 3 keep the
  // bytes after the NUL in the string.
  const Case cases[] = {
      {"read", read.error(), "Desktop Keychain read OSStatus -25308"},
      {"write", store->Save("realm:prod", "new"), "Desktop Keychain write OSStatus -25308"},
      {"delete", store->Delete("realm:prod"), "Desktop Keychain delete OSStatus -25308"},
      {"NUL in a key", store->Delete(std::string("realm:prod\0x", 12)), "Desktop Keychain delete OSStatus -50"},
      {"NUL in a value", store->Save("k", std::string("a\0b", 3)), "Desktop Keychain write OSStatus -50"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.text(), c.text) << c.name;
    EXPECT_NE(As<KeychainError>(c.err), nullptr) << c.name;
  }
}

}  // namespace
}  // namespace brindlex::credential
