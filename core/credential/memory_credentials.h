// Tests only: a credential store in memory, with the key-chain's failures on
// demand and a hook that runs inside Read (to change the world while a read
// is in flight).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/credential/credentials.h"

namespace brindlex::credential {

class MemoryCredentials final : public Credentials {
 public:
  Result<std::string> Read(std::string_view key) override {
    std::function<void()> during_read;
    {
      std::lock_guard lock(mu_);
      ++reads_;
      if (read_status_ != 0) return Fail(NewKeychainError("read", read_status_));
      during_read = during_read_;
    }
    if (during_read) during_read();
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    return it == items_.end() ? std::string() : it->second;
  }

  Error Save(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    if (write_status_ != 0) return NewKeychainError("write", write_status_);
    items_.insert_or_assign(std::string(key), std::string(value));
    return {};
  }

  Error Delete(std::string_view key) override {
    std::lock_guard lock(mu_);
    if (delete_status_ != 0) return NewKeychainError("delete", delete_status_);
    auto it = items_.find(key);
    if (it != items_.end()) items_.erase(it);
    return {};
  }

  // The stored value, or nothing.
  std::optional<std::string> Get(std::string_view key) const {
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  void Put(std::string key, std::string value) {
    std::lock_guard lock(mu_);
    items_.insert_or_assign(std::move(key), std::move(value));
  }
  int reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

  // Later calls of that operation fail with a KeychainError of this status
  // (0 lets them succeed again).
  void FailReads(int32_t status) { Set(read_status_, status); }
  void FailWrites(int32_t status) { Set(write_status_, status); }
  void FailDeletes(int32_t status) { Set(delete_status_, status); }

  // Runs inside every later Read, after its failure check and before it
  // looks the key up, without the store's lock.
  void DuringRead(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    during_read_ = std::move(hook);
  }

 private:
  void Set(int32_t& field, int32_t status) {
    std::lock_guard lock(mu_);
    field = status;
  }

  mutable std::mutex mu_;  // guards every field below
  std::map<std::string, std::string, std::less<>> items_;
  int32_t read_status_ = 0;
  int32_t write_status_ = 0;
  int32_t delete_status_ = 0;
  int reads_ = 0;
  std::function<void()> during_read_;
};

}  // namespace brindlex::credential
