// Records the events a driver sends to the page, in order, and can be told
// to refuse them the way the framework refuses a bad event.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/page_events.h"

namespace brindlex::shell::testing {

class EventRecorder {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  // An emitter that records into this recorder; the recorder must outlive it.
  EmitEvent emitter() {
    return [this](std::string_view name, std::string_view payload) -> Error {
      std::lock_guard lock(mu_);
      if (!refusal_.empty()) return NewError(refusal_);
      events_.push_back({std::string(name), std::string(payload)});
      return {};
    };
  }
  void refuse_with(std::string text) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(text);
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> payloads(std::string_view name) const {
    std::vector<std::string> out;
    for (const Event& e : events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;  // guarded by mu_
  std::string refusal_;        // guarded by mu_
};

}  // namespace brindlex::shell::testing
