// The store of refresh credentials: one text value per key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace brindlex::credential {

// A failed key-chain call: "Desktop Keychain <operation> OSStatus <status>".
// Wherever it sits in a failure's chain, its status goes out as os_status.
class KeychainError : public ErrorNode {
 public:
  KeychainError(std::string operation, int32_t status)
      : operation_(std::move(operation)), status_(status) {}
  std::string Text() const override;
  const std::string& operation() const { return operation_; }  // "read", "write" or "delete"
  int32_t status() const { return status_; }

 private:
  std::string operation_;
  int32_t status_;
};

Error NewKeychainError(std::string operation, int32_t status);

// Thread-safe; calls may block briefly (a key-chain round trip) but are
// bounded in time.
class Credentials {
 public:
  virtual ~Credentials() = default;
  // The stored value, or the empty text when no item exists.
  virtual Result<std::string> Read(std::string_view key) = 0;
  virtual Error Save(std::string_view key, std::string_view value) = 0;
  // Deleting a missing item succeeds.
  virtual Error Delete(std::string_view key) = 0;
};

// The store in the user's key-chain, one item per key (platform/keychain):
// a failed call is a KeychainError with the operation "read", "write" or
// "delete" and the key-chain's status. Keys and values holding a NUL byte,
// which cannot cross to the key-chain whole, fail with status -50. Every call
// returns within the key-chain's budget (about two seconds). One for the
// process, never destroyed.
std::shared_ptr<Credentials> KeychainCredentials();

// A store that passes every call to base under the key "test/" + scope + "/"
// + key, so that a test run keeps its credentials apart from the user's.
std::shared_ptr<Credentials> NewScopedCredentials(std::shared_ptr<Credentials> base, std::string scope);

}  // namespace brindlex::credential
