#include <pthread.h>
#include <sched.h>

#include <atomic>

#include "vexa_log.h"
#include "vlibc.h"

VEXA_SOURCE("proc_popen")

namespace {

// 0 free, 1 held. Guards the list of open streams.
int VLIBCProcPopenSpinLock = 0;

constexpr int kSpinsBeforeYield = 0x10000;

}  // namespace

void VLIBCProcPopenListLock() {
  std::atomic_ref<int> lock(VLIBCProcPopenSpinLock);
  for (;;) {
    for (int attempt = 0; attempt < kSpinsBeforeYield; ++attempt) {
      if (lock.exchange(1, std::memory_order_acquire) == 0) {
        return;
      }
    }
    sched_yield();
  }
}

void VLIBCProcPopenListUnlock() {
  std::atomic_ref<int>(VLIBCProcPopenSpinLock).store(0, std::memory_order_release);
}

// A fork made while another thread holds the lock (or by
// VLIBCProcPopenArgv itself, which forks with the lock held) must not leave
// the child with a lock nobody will ever release.
__attribute__((constructor)) void VLIBCPopenInit() {
  pthread_atfork(nullptr, nullptr, VLIBCProcPopenListUnlock);
}
