// Proves that the library's static initialisers are linked into a program
// that never names the routines of their source files: this file refers to
// them only weakly, and a weak reference does not pull a member out of a
// static archive.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_status.h"
#include "vlibc.h"

VLIBCFileLockEntry *VLIBCFileLockTableGet() __attribute__((weak));
void VLIBCProcPopenListLock() __attribute__((weak));
void VLIBCProcPopenListUnlock() __attribute__((weak));

namespace {

}  // namespace

TEST(StartupLink, LockTableKeyExistsBeforeMain) {
  ASSERT_NE(&VLIBCFileLockTableGet, nullptr) << "lock-table object was not linked";
  // Without the initialiser there would be no key, and the lookup fails.
  EXPECT_NE(VLIBCFileLockTableGet(), nullptr);
}

TEST(StartupLink, ChildOfAForkStartsWithTheStreamLockFree) {
  ASSERT_NE(&VLIBCProcPopenListLock, nullptr) << "program-stream object was not linked";
  VLIBCProcPopenListLock();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(10);  // a lock left held would spin for ever
    VLIBCProcPopenListLock();
    VLIBCProcPopenListUnlock();
    _exit(0);
  }
  VLIBCProcPopenListUnlock();
  EXPECT_EQ(vexa_test::WaitExitCode(pid), 0);
}
