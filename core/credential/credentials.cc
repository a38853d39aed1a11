/*
 * Implements the credential store twice: once over the platform key-chain, and once as a wrapper
 * that puts a prefix before each key and hands the call to another store. The key-chain store
 * turns every status other than success into a KeychainError naming the operation. Wrappers hold a
 * shared reference to their base and add no checks of their own, so errors and refusals of NUL
 * bytes come from the store below.
 */
#include "core/credential/credentials.h"

#include <cstdlib>
#include <string>

#include "platform/keychain/keychain.h"

namespace brindlex::credential {

namespace {

// The key-chain calls take NUL-terminated texts: a NUL inside would cut the
// key (reaching another item) or the value (storing less than given).
bool HoldsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

class Keychain final : public Credentials {
 public:
  Result<std::string> Read(std::string_view key) override {
    // Checked before the call, so a key with a NUL never reaches the key-chain.
    if (HoldsNul(key)) return Fail(NewKeychainError("read", keychain::kStatusParam));
    char* data = nullptr;
    const int32_t status = keychain::desktop_read(std::string(key).c_str(), &data);
    if (status != keychain::kStatusSuccess) return Fail(NewKeychainError("read", status));
    // Success without data is how a missing item becomes the empty text.
    std::string value = data != nullptr ? std::string(data) : std::string();
    // The buffer belongs to the caller and is released once its text has been copied.
    std::free(data);
    return value;
  }

  Error Save(std::string_view key, std::string_view value) override {
    if (HoldsNul(key) || HoldsNul(value)) return NewKeychainError("write", keychain::kStatusParam);
    const int32_t status = keychain::desktop_save(std::string(key).c_str(), std::string(value).c_str());
    return status == keychain::kStatusSuccess ? Error() : NewKeychainError("write", status);
  }

  Error Delete(std::string_view key) override {
    if (HoldsNul(key)) return NewKeychainError("delete", keychain::kStatusParam);
    const int32_t status = keychain::desktop_delete(std::string(key).c_str());
    return status == keychain::kStatusSuccess ? Error() : NewKeychainError("delete", status);
  }
};

// Scopes nest: a store of scope "b" over one of scope "a" turns the key "k" into
// "test/a/test/b/k".
class ScopedCredentials final : public Credentials {
 public:
  ScopedCredentials(std::shared_ptr<Credentials> base, std::string scope)
      : base_(std::move(base)), prefix_("test/" + scope + "/") {}

  Result<std::string> Read(std::string_view key) override { return base_->Read(Scoped(key)); }
  Error Save(std::string_view key, std::string_view value) override { return base_->Save(Scoped(key), value); }
  Error Delete(std::string_view key) override { return base_->Delete(Scoped(key)); }

 private:
  std::string Scoped(std::string_view key) const { return prefix_ + std::string(key); }

  const std::shared_ptr<Credentials> base_;
  const std::string prefix_;
};

}  // namespace

std::string KeychainError::Text() const {
  return "Desktop Keychain " + operation_ + " OSStatus " + std::to_string(status_);
}

Error NewKeychainError(std::string operation, int32_t status) {
  return MakeError<KeychainError>(std::move(operation), status);
}

std::shared_ptr<Credentials> KeychainCredentials() {
  // The pointer is never deleted, so the store stays usable while other static objects are
  // destroyed at exit.
  static auto* const store = new std::shared_ptr<Credentials>(std::make_shared<Keychain>());
  return *store;
}

std::shared_ptr<Credentials> NewScopedCredentials(std::shared_ptr<Credentials> base, std::string scope) {
  return std::make_shared<ScopedCredentials>(std::move(base), std::move(scope));
}

}  // namespace brindlex::credential
