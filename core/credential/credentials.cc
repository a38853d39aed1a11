#include "core/credential/credentials.h"

namespace brindlex::credential {

std::string KeychainError::Text() const {
  return "Desktop Keychain " + operation_ + " OSStatus " + std::to_string(status_);
}

Error NewKeychainError(std::string operation, int32_t status) {
  return MakeError<KeychainError>(std::move(operation), status);
}

}  // namespace brindlex::credential
