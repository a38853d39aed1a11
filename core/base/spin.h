// A short busy wait before a blocking one. Waking a thread that sleeps on a
// futex costs the waker a system call and the sleeper a trip through the
// scheduler, which on a virtual machine is tens of microseconds; when the
// awaited change usually comes within that time, watching for it on the CPU
// is cheaper for both sides.
#pragma once

#include <chrono>

namespace brindlex {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Calls ready() until it returns true or budget passes; returns the last
// answer. The clock is read only every few dozen tries.
template <class Ready>
bool SpinFor(std::chrono::nanoseconds budget, Ready&& ready) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (ready()) return true;
      CpuRelax();
    }
    if (std::chrono::steady_clock::now() >= deadline) return ready();
  }
}

}  // namespace brindlex
