// The key-chain calls against a real gnome-keyring on a private session bus.
#include "platform/keychain/keychain.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/keychain/test_session_keyring.h"

namespace brindlex::keychain {
namespace {

using keychain_test::TestSessionKeyring;

// desktop_read as a value: the status and the data, if any.
struct ReadResult {
  int32_t status = 0;
  std::optional<std::string> data;
};

ReadResult Read(const std::string& key) {
  char* data = nullptr;
  ReadResult result;
  result.status = desktop_read(key.c_str(), &data);
  if (data != nullptr) {
    result.data = std::string(data);
    std::free(data);
  }
  return result;
}

class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    keyring_ = TestSessionKeyring::Start(&error);
    ASSERT_NE(keyring_, nullptr) << error;
  }

  std::unique_ptr<TestSessionKeyring> keyring_;
};

TEST_F(KeychainTest, SaveReadUpdateDeleteOneItem) {
  const std::string key = "realm:prod";
  ReadResult missing = Read(key);
  EXPECT_EQ(missing.status, kStatusSuccess);
  EXPECT_FALSE(missing.data.has_value());

  ASSERT_EQ(desktop_save(key.c_str(), "first"), kStatusSuccess);
  EXPECT_EQ(keyring_->Lookup(Service(), key), "first");
  ASSERT_EQ(desktop_save(key.c_str(), "second"), kStatusSuccess);
  EXPECT_EQ(keyring_->Lookup(Service(), key), "second");
  EXPECT_EQ(keyring_->Count(Service(), key), 1) << "an update must replace the data, not add an item";
  ReadResult stored = Read(key);
  EXPECT_EQ(stored.status, kStatusSuccess);
  EXPECT_EQ(stored.data, "second");

  EXPECT_EQ(desktop_delete(key.c_str()), kStatusSuccess);
  EXPECT_EQ(keyring_->Lookup(Service(), key), std::nullopt);
  EXPECT_FALSE(Read(key).data.has_value());
  EXPECT_EQ(desktop_delete(key.c_str()), kStatusSuccess) << "deleting a missing item succeeds";
}

TEST_F(KeychainTest, ItemsAreKeyedByServiceAndAccountOnly) {
  // Another client's item with the same attributes is the same item; one
  // under another service is not.
  ASSERT_TRUE(keyring_->Store(Service(), "test/a/realm:prod", "planted"));
  ASSERT_TRUE(keyring_->Store("other.service", "realm:prod", "foreign"));
  EXPECT_EQ(Read("test/a/realm:prod").data, "planted");
  EXPECT_FALSE(Read("realm:prod").data.has_value());
  ASSERT_EQ(desktop_save("test/a/realm:prod", "mine"), kStatusSuccess);
  EXPECT_EQ(keyring_->Count(Service(), "test/a/realm:prod"), 1);
  EXPECT_EQ(desktop_delete("realm:prod"), kStatusSuccess);
  EXPECT_EQ(keyring_->Lookup("other.service", "realm:prod"), "foreign");
}

TEST(KeychainServiceTest, ServiceIsTheBundleIdentifierWithRefresh) {
  EXPECT_EQ(Service(), "com.brindlex.desktopapp.refresh");
}

// The key in two collections, one unlocked and one locked: the delete is
// refused as a whole and both copies stay. Each way round, since the
// service lists the collections in an order of its own.
void DeleteWithOneCopyLocked(bool login_locked) {
  std::string error;
  auto keyring = TestSessionKeyring::Start(&error, true, {{Service(), "realm:prod", "second copy"}});
  ASSERT_NE(keyring, nullptr) << error;
  if (login_locked) ASSERT_TRUE(keyring->UnlockSecondCollection());
  ASSERT_TRUE(keyring->Store(Service(), "realm:prod", "login copy"));
  ASSERT_EQ(keyring->Count(Service(), "realm:prod"), 2);
  if (login_locked) ASSERT_TRUE(keyring->LockLoginCollection());
  EXPECT_EQ(desktop_delete("realm:prod"), kStatusInteractionNotAllowed);
  EXPECT_EQ(keyring->Count(Service(), "realm:prod"), 2) << "a copy was deleted";
  if (login_locked) EXPECT_EQ(keyring->Lookup(Service(), "realm:prod"), "second copy");
}

TEST(KeychainTwoCollectionsTest, DeleteKeepsTheUnlockedSecondCopyWhileTheLoginCopyIsLocked) {
  DeleteWithOneCopyLocked(true);
}

TEST(KeychainTwoCollectionsTest, DeleteKeepsTheUnlockedLoginCopyWhileTheSecondCopyIsLocked) {
  DeleteWithOneCopyLocked(false);
}

TEST_F(KeychainTest, LockedCollectionRefusesWithoutPrompting) {
  ASSERT_EQ(desktop_save("kept", "value"), kStatusSuccess);
  ASSERT_TRUE(keyring_->LockLoginCollection());
  struct Case {
    const char* name;
    int32_t status;
  };
  const Case cases[] = {
      {"read of a locked item", Read("kept").status},
      {"update of a locked item", desktop_save("kept", "other")},
      {"add to a locked collection", desktop_save("new", "value")},
      {"delete of a locked item", desktop_delete("kept")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status, kStatusInteractionNotAllowed) << c.name;
}

TEST_F(KeychainTest, KeysMustBeUtf8) {
  char* data = nullptr;
  EXPECT_EQ(desktop_read("\xff", &data), kStatusParam);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(desktop_save("\xff", "value"), kStatusParam);
  EXPECT_EQ(desktop_delete("\xff"), kStatusParam);
}

// A call that passes its budget answers kStatusTimedOut, which a loaded
// machine can bring about for any call; it is made again, a bounded number
// of times. Every other status is final.
int32_t RetriedOnTimeout(const std::function<int32_t()>& call) {
  int32_t status = call();
  for (int attempt = 1; attempt < 5 && status == kStatusTimedOut; ++attempt) status = call();
  return status;
}

TEST_F(KeychainTest, ConcurrentCallsOnSeveralKeys) {
  // The calls race to open the service, then save and read their own keys:
  // each key ends with its own value, and no call fails or crosses another.
  constexpr int kThreads = 8;
  std::vector<int32_t> statuses(kThreads, -1);
  std::vector<ReadResult> read_back(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const std::string key = "key-" + std::to_string(i);
      statuses[i] = RetriedOnTimeout([&] { return desktop_save(key.c_str(), key.c_str()); });
      RetriedOnTimeout([&] {
        read_back[i] = Read(key);
        return read_back[i].status;
      });
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    const std::string key = "key-" + std::to_string(i);
    EXPECT_EQ(statuses[i], kStatusSuccess) << i;
    EXPECT_EQ(read_back[i].status, kStatusSuccess) << i;
    EXPECT_EQ(read_back[i].data, key) << i;
    EXPECT_EQ(keyring_->Lookup(Service(), key), key) << i;
  }
}

TEST(KeychainUnavailableTest, NoSessionBusAnswersNotAvailable) {
  unsetenv("DISPLAY");
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/brindlex-test-bus", 1);
  const int32_t statuses[] = {Read("realm:prod").status, desktop_save("realm:prod", "v"),
                              desktop_delete("realm:prod")};
  for (int32_t status : statuses) EXPECT_EQ(status, kStatusNotAvailable);
}

// A connection that owns the Secret Service's name on the bus and never
// answers what it is sent.
GDBusMessage* DropIncoming(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (!incoming) return message;
  g_object_unref(message);
  return nullptr;
}

TEST(KeychainNoLoginKeyringTest, ActivatedServiceWithoutCollectionRefusesToAdd) {
  // The bus starts the service on demand, as a desktop without a login
  // keyring would; creating the collection would need the user.
  std::string error;
  std::unique_ptr<TestSessionKeyring> bus = TestSessionKeyring::Start(&error, /*with_keyring=*/false);
  ASSERT_NE(bus, nullptr) << error;
  ReadResult missing = Read("realm:prod");
  EXPECT_EQ(missing.status, kStatusSuccess);
  EXPECT_FALSE(missing.data.has_value());
  EXPECT_EQ(desktop_save("realm:prod", "v"), kStatusNoDefaultKeychain);
  EXPECT_EQ(desktop_delete("realm:prod"), kStatusSuccess);
}

TEST(KeychainUnresponsiveTest, SilentServiceTimesOut) {
  std::string error;
  std::unique_ptr<TestSessionKeyring> bus = TestSessionKeyring::Start(&error, /*with_keyring=*/false);
  ASSERT_NE(bus, nullptr) << error;
  GError* raw = nullptr;
  GDBusConnection* silent = g_dbus_connection_new_for_address_sync(
      getenv("DBUS_SESSION_BUS_ADDRESS"),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  ASSERT_NE(silent, nullptr) << (raw ? raw->message : "");
  GVariant* owned = g_dbus_connection_call_sync(
      silent, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.secrets", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw);
  ASSERT_NE(owned, nullptr) << (raw ? raw->message : "");
  g_variant_unref(owned);
  g_dbus_connection_add_filter(silent, DropIncoming, nullptr, nullptr);

  // Without the budget the call would wait for the bus's own reply timeout.
  EXPECT_EQ(Read("realm:prod").status, kStatusTimedOut);
  EXPECT_EQ(desktop_save("realm:prod", "v"), kStatusTimedOut);
  g_object_unref(silent);
}

}  // namespace
}  // namespace brindlex::keychain
