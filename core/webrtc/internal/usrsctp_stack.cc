#include "core/webrtc/internal/usrsctp_stack.h"

#include <sys/timerfd.h>
#include <unistd.h>
#include <usrsctp.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "core/base/thread.h"
#include "core/net/internal/io_loop.h"
#include "core/webrtc/internal/output_batch.h"

namespace brindlex::webrtc::internal {

namespace {

struct Entry {
  std::shared_ptr<PacketTransport> outlet;
  std::shared_ptr<Signal> signal;
};

std::mutex registry_mu;
std::map<uintptr_t, Entry> registry;  // guarded by registry_mu
uintptr_t next_id = 1;                // guarded by registry_mu

thread_local InputScope* current_input = nullptr;

Entry Find(uintptr_t id) {
  std::lock_guard lock(registry_mu);
  auto it = registry.find(id);
  return it == registry.end() ? Entry{} : it->second;
}

int ConnOutput(void* addr, void* buffer, size_t length, uint8_t /*tos*/, uint8_t /*set_df*/) {
  // Within a send or input on this thread, the packet joins its batch.
  if (OutputBatch::Add(reinterpret_cast<uintptr_t>(addr), buffer, length)) return 0;
  Entry entry = Find(reinterpret_cast<uintptr_t>(addr));
  if (!entry.outlet) return -1;
  // A lost SCTP packet is retransmitted by SCTP itself.
  (void)entry.outlet->Send(std::span<const uint8_t>(static_cast<const uint8_t*>(buffer), length));
  return 0;
}

// usrsctp's timers run when told how much time has passed. The ticks come
// every kTickInterval, each with the time since the one before, so a late
// tick (a busy thread) still moves the timers on by what passed.
constexpr auto kTickInterval = std::chrono::milliseconds(10);

class TimerTicks {
 public:
  void Tick() {
    const auto now = std::chrono::steady_clock::now();
    const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_);
    if (passed.count() <= 0) return;
    last_ += passed;  // what is under a millisecond goes to the next tick
    usrsctp_handle_timers(static_cast<uint32_t>(std::min<int64_t>(passed.count(), UINT32_MAX)));
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// The ticks come from a timer descriptor on the process's input thread,
// which handles SCTP input already; failing that, from a thread of their own.
void StartTimerTicks() {
  auto* ticks = new TimerTicks();  // lives as long as the stack does
  const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd >= 0) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kTickInterval).count();
    itimerspec every{};
    every.it_interval.tv_nsec = ns;
    every.it_value.tv_nsec = ns;
    if (timerfd_settime(fd, 0, &every, nullptr) == 0 &&
        net::internal::IoLoop::Shared().Watch(fd, [fd, ticks] {
          uint64_t expirations;
          (void)read(fd, &expirations, sizeof expirations);
          ticks->Tick();
        })) {
      return;
    }
    close(fd);
  }
  StartNamedThread("webrtc.sctp.timers", [ticks] {
    for (;;) {
      std::this_thread::sleep_for(kTickInterval);
      ticks->Tick();
    }
  }).detach();
}

}  // namespace

InputScope::InputScope(uintptr_t id) : id_(id), outer_(current_input) { current_input = this; }

InputScope::~InputScope() { current_input = outer_; }

InputScope* InputScope::For(uintptr_t id) {
  for (InputScope* scope = current_input; scope != nullptr; scope = scope->outer_) {
    if (scope->id_ == id) return scope;
  }
  return nullptr;
}

void EnsureUsrsctp() {
  static std::once_flag once;
  std::call_once(once, [] {
    // No receive threads of usrsctp's own (they serve raw IP sockets, which
    // a data channel never uses, and open them when the process may) and no
    // timer thread: the timers tick as StartTimerTicks says.
    usrsctp_init_nothreads(0, ConnOutput, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    StartTimerTicks();
  });
}

uintptr_t RegisterAssociation(std::shared_ptr<PacketTransport> outlet, std::shared_ptr<Signal> signal) {
  std::lock_guard lock(registry_mu);
  const uintptr_t id = next_id++;
  registry[id] = Entry{std::move(outlet), std::move(signal)};
  return id;
}

void UnregisterAssociation(uintptr_t id) {
  Entry gone;
  {
    std::lock_guard lock(registry_mu);
    auto it = registry.find(id);
    if (it == registry.end()) return;
    gone = std::move(it->second);
    registry.erase(it);
  }
}

void SocketUpcall(struct socket* sock, void* arg, int) {
  const uintptr_t id = reinterpret_cast<uintptr_t>(arg);
  Entry entry = Find(id);
  if (!entry.signal) return;
  const int events = usrsctp_get_events(sock);
  InputScope* input = InputScope::For(id);
  bool wake = false;
  if ((events & (SCTP_EVENT_READ | SCTP_EVENT_ERROR)) != 0) {
    if (input != nullptr) {
      input->NoteReadable();
    } else {
      wake = true;
    }
  }
  // Room is noted even when something waits to be read as well: an unread
  // notice (sender dry) keeps the read event up for as long as the delivery
  // thread is busy, and the input's thread must still take up the room.
  if (entry.signal->wants_room.load()) {
    if (input != nullptr) {
      input->NoteRoom();
    } else {
      wake = true;
    }
  }
  if (wake) entry.signal->Raise();
}

}  // namespace brindlex::webrtc::internal
