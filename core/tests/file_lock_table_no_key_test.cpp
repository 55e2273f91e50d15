// A process whose lock-table key could not be made before main: the table
// is then unavailable instead of being kept under a key that does not
// exist. pthread_key_create is replaced in this executable and fails when
// the lock table's start-up calls it (others, such as the test framework
// and the sanitizers, get real keys).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "vlibc.h"

namespace {
int gRefusedKeys = 0;

// Whether the return address lies in the start-up routine of the table.
bool CalledByLockTableInit(const void *returnAddress) {
  const auto init = reinterpret_cast<uintptr_t>(&VLIBCFileLockTableInit);
  const auto from = reinterpret_cast<uintptr_t>(returnAddress);
  return from > init && from < init + 1024;
}
}  // namespace

extern "C" int pthread_key_create(pthread_key_t *key, void (*destructor)(void *)) {
  if (CalledByLockTableInit(__builtin_return_address(0))) {
    ++gRefusedKeys;
    return EAGAIN;
  }
  using Create = int (*)(pthread_key_t *, void (*)(void *));
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_key_create"));
  return real(key, destructor);
}

TEST(FileLockTableWithoutKey, TableIsUnavailable) {
  ASSERT_EQ(gRefusedKeys, 1);
  VLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(VLIBCFileLockTableGet(), nullptr);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_OPERATION_FAILED);
  EXPECT_STREQ(VLIBCErrFileGet(), "file_lock_table_get");
  EXPECT_EQ(VLIBCFileLockTableClose(), -1);
}

TEST(FileLockTableWithoutKey, ProgramsStillRun) {
  // The fork handler and the lock-closing flags cope with the missing table.
  EXPECT_EQ(VLIBCProcExecl("/bin/sh", VLIBC_FORK_CLOSE_LOCKS | VLIBC_FORK_CLOSE_FDS, "-c",
                           "exit 4", nullptr),
            4);
}
