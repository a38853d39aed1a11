/*
 * Starts threads under a full name and keeps a map from OS thread id to that name while they run.
 * The new thread sets its own short OS name, registers itself, runs the body and is removed when
 * the Registration leaves scope. The lookup functions read the same map under its mutex and return
 * copies.
 */
#include "core/base/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace brindlex {

namespace {

constexpr size_t kMaxOSNameBytes = 15;

class Registry {
 public:
  // The object is left allocated on purpose of lifetime: a thread that ends while the process
  // exits can still remove its entry.
  static Registry& Get() {
    static Registry* registry = new Registry();
    return *registry;
  }

  void Add(pid_t tid, std::string name) {
    std::lock_guard lock(mu_);
    names_[tid] = std::move(name);
  }

  void Remove(pid_t tid) {
    std::lock_guard lock(mu_);
    names_.erase(tid);
  }

  std::string Find(pid_t tid) {
    std::lock_guard lock(mu_);
    auto it = names_.find(tid);
    return it == names_.end() ? std::string() : it->second;
  }

  std::vector<std::pair<pid_t, std::string>> All() {
    std::lock_guard lock(mu_);
    return {names_.begin(), names_.end()};
  }

 private:
  std::mutex mu_;
  std::map<pid_t, std::string> names_;  // guarded by mu_
};

// Keeps the registry entry exactly as long as the body runs, also when the
// body ends by an exception.
class Registration {
 public:
  // Reads the id of the calling thread, so it must be constructed on the thread it describes.
  explicit Registration(std::string name) : tid_(gettid()) { Registry::Get().Add(tid_, std::move(name)); }
  ~Registration() { Registry::Get().Remove(tid_); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  pid_t tid_;
};

}  // namespace

std::string ShortThreadName(std::string_view full_name) {
  if (full_name.size() <= kMaxOSNameBytes) return std::string(full_name);
  // full_name[cut] is the first byte left out. If it is a continuation byte, its character began
  // before the cut and has to go as a whole.
  size_t cut = kMaxOSNameBytes;
  // Step back over continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(full_name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(full_name.substr(0, cut));
}

std::thread StartNamedThread(std::string full_name, std::function<void()> body) {
  return std::thread([name = std::move(full_name), body = std::move(body)]() mutable {
    // Must come before name is moved into the registration. The name is shortened first because
    // Linux refuses a longer one instead of cutting it.
    pthread_setname_np(pthread_self(), ShortThreadName(name).c_str());
    Registration registration(std::move(name));
    body();
  });
}

std::string CurrentThreadName() { return Registry::Get().Find(gettid()); }

std::vector<std::pair<pid_t, std::string>> NamedThreads() { return Registry::Get().All(); }

}  // namespace brindlex
