// The application handle: copyable, usable from any thread, never waiting for
// the main thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>

#include "core/base/error.h"

namespace brindlex::framework {

class TaskRuntime;
class Window;

namespace internal {
struct AppCore;
}

// The application's record as the page's "app" commands report it.
struct AppInfo {
  std::string name;
  std::string version;
  std::string identifier;
  // The language the application's own texts are written in, as a language
  // tag ("en", "zh-Hans", "zh_CN"): the bundle's development region. The
  // framework's predefined menu items are labelled in it; empty means "en".
  std::string development_region = "en";
};

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<internal::AppCore> core) : core_(std::move(core)) {}

  // Sends an event to every listener of every web view; payload_json is one
  // JSON value. Names are non-empty and made of ASCII letters, digits and
  // "-", "/", ":", "_". Never waits; delivery happens on the main thread.
  Error Emit(std::string_view event, std::string_view payload_json) const;

  // Ends the application: on the main thread, raises ExitRequested (which a
  // handler may prevent), quits the run loop, raises Exit, flushes the
  // standard streams and ends the process with code through _exit.
  void Exit(int code) const;

  // Queues task on the main thread; never runs it inline, never blocks.
  void RunOnMain(std::function<void()> task) const;
  // Queues task to run once delay has passed (sub-millisecond wake-up).
  // Keeps FIFO order with RunOnMain for equal due times.
  void RunOnMainAfter(std::chrono::steady_clock::duration delay, std::function<void()> task) const;
  // Whether the caller is on the main thread.
  bool IsMainThread() const;

  // The live window with that label, if any.
  std::optional<Window> GetWindow(std::string_view label) const;

  // The managed state of type T, or null when none was registered.
  template <typename T>
  std::shared_ptr<T> State() const {
    return std::static_pointer_cast<T>(StateByType(std::type_index(typeid(T))));
  }

  // $XDG_CACHE_HOME/<identifier> and $XDG_DATA_HOME/<identifier>; not created.
  const std::string& CacheDir() const;
  const std::string& DataDir() const;

  const AppInfo& Info() const;
  TaskRuntime& Runtime() const;

  const std::shared_ptr<internal::AppCore>& core() const { return core_; }

 private:
  std::shared_ptr<void> StateByType(std::type_index type) const;
  std::shared_ptr<internal::AppCore> core_;
};

}  // namespace brindlex::framework
