#include "core/webrtc/internal/usrsctp_stack.h"

#include <usrsctp.h>

#include <map>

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
    usrsctp_init(0, ConnOutput, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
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
