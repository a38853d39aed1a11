// A stand-in for the core's three C functions, for the plugin's tests: it
// answers each command through a handler, remembers what it was sent, and
// counts the strings it handed out and got back.
#pragma once

#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugins/native_platform/plugin/bridge_client.h"

namespace brindlex::native_platform::testing {

class FakeCore : public CoreEntryPoints {
 public:
  // The reply text for a command, or nullopt for a null pointer.
  using Handler = std::function<std::optional<std::string>(const std::string& command)>;

  void set_handler(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  void set_emergency_answer(std::optional<std::string> answer) {
    std::lock_guard lock(mu_);
    emergency_answer_ = std::move(answer);
  }

  char* Call(const char* command) override {
    Handler handler;
    {
      std::lock_guard lock(mu_);
      commands_.emplace_back(command);
      handler = handler_;
    }
    // The handler runs unlocked: it may block, or change the document.
    std::optional<std::string> reply = handler ? handler(command) : std::optional<std::string>("{}");
    return reply ? Hand(*reply) : nullptr;
  }
  void Free(char* text) override {
    if (text == nullptr) return;
    std::free(text);
    std::lock_guard lock(mu_);
    ++freed_;
  }
  char* EmergencyRecord(const char* text) override {
    std::optional<std::string> answer;
    {
      std::lock_guard lock(mu_);
      emergency_texts_.emplace_back(text);
      answer = emergency_answer_;
    }
    return answer ? Hand(*answer) : nullptr;
  }

  std::vector<std::string> commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }
  // The commands whose text contains needle.
  std::vector<std::string> commands_with(const std::string& needle) const {
    std::vector<std::string> out;
    for (const std::string& c : commands()) {
      if (c.find(needle) != std::string::npos) out.push_back(c);
    }
    return out;
  }
  std::vector<std::string> emergency_texts() const {
    std::lock_guard lock(mu_);
    return emergency_texts_;
  }
  int handed_out() const {
    std::lock_guard lock(mu_);
    return handed_;
  }
  int freed() const {
    std::lock_guard lock(mu_);
    return freed_;
  }

 private:
  char* Hand(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(out, text.c_str(), text.size() + 1);
    std::lock_guard lock(mu_);
    ++handed_;
    return out;
  }

  mutable std::mutex mu_;
  Handler handler_;
  std::optional<std::string> emergency_answer_ = std::string();
  std::vector<std::string> commands_;
  std::vector<std::string> emergency_texts_;
  int handed_ = 0;
  int freed_ = 0;
};

}  // namespace brindlex::native_platform::testing
