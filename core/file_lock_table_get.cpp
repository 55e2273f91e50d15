/*
 * Gives each thread its own table of the platform's lock files, stored under a pthread key that a
 * constructor creates before main. VLIBCFileLockTableGet builds the table on a thread's first call
 * from kLockFiles plus a terminating row whose bit is 0, and returns the same block on later
 * calls. When the thread exits, the key's destructor frees the table and closes any streams still
 * open. In a forked child, the registered handler closes the forking thread's streams and zeroes
 * its counters.
 */
#include <pthread.h>
#include <stdlib.h>

#include <cerrno>
#include <utility>

#include "vexa_log.h"
#include "vlibc.h"

VEXA_SOURCE("file_lock_table_get")

namespace {

struct LockFile {
  const char *path;
  uint32_t bit;
};

// The platform's lock files, in the order the table keeps them (not bit
// order; bits 0x1 to 0x8 belong to no lock file).
constexpr LockFile kLockFiles[VLIBC_FILE_LOCK_ROWS] = {
    {"/run/vexasdk/lock/lock_vexainfo", 0x800},
    {"/run/vexasdk/lock/lock_pw", 0x10},
    {"/run/vexasdk/lock/lock_gr", 0x20},
    {"/run/vexasdk/lock/lock_rc", 0x80},
    {"/run/vexasdk/lock/lock_host", 0x100},
    {"/run/vexasdk/lock/lock_smb", 0x40},
    {"/run/vexasdk/lock/lock_exports", 0x200},
    {"/run/vexasdk/lock/lock_nw", 0x400},
    {"/run/vexasdk/lock/lock_apple", 0x1000},
    {"/run/vexasdk/lock/lock_snmp", 0x2000},
    {"/run/vexasdk/lock/lock_win", 0x4000},
    {"/run/vexasdk/lock/lock_tapebkp", 0x8000},
    {"/run/vexasdk/lock/lock_connect", 0x10000},
    {"/run/vexasdk/lock/lock_usbidmap", 0x20000},
    {"/run/vexasdk/lock/lock_duseruid", 0x40000},
    {"/run/vexasdk/lock/lock_dusergid", 0x80000},
    {"/run/vexasdk/lock/lock_fstab", 0x100000},
    {"/run/vexasdk/lock/lock_hotswap", 0x200000},
    {"/run/vexasdk/lock/lock_space", 0x400000},
    {"/run/vexasdk/lock/lock_ttys1", 0x800000},
    {"/run/vexasdk/lock/lock_srvmgr", 0x1000000},
    {"/run/vexasdk/lock/lock_vexamount", 0x2000000},
    {"/run/vexasdk/lock/lock_lunbkptask", 0x4000000},
    {"/run/vexasdk/lock/lock_lunbkp_env", 0x8000000},
    {"/run/vexasdk/lock/lock_pkg", 0x10000000},
    {"/run/vexasdk/lock/lock_ftp_currlog", 0x20000000},
    {"/run/vexasdk/lock/lock_sshd_refernce", 0x40000000},
    {"/run/vexasdk/lock/lock_sftp_currlog", 0x80000000},
};

// The key under which each thread keeps its table. Without a key there is
// nowhere to keep a table, so the lookup then fails instead of using a key
// number that belongs to no one (or to someone else).
pthread_key_t gLockTableKey;
// Set only when pthread_key_create succeeds; every entry point checks it before touching
// gLockTableKey.
bool gLockTableKeyCreated = false;

// Closes and nulls each open stream, ignoring fclose failures, so the rows stay usable afterwards.
void CloseStreams(VLIBCFileLockEntry *table) {
  for (int row = 0; row < VLIBC_FILE_LOCK_ROWS; ++row) {
    if (table[row].stream != nullptr) {
      fclose(table[row].stream);
      table[row].stream = nullptr;
    }
  }
}

}  // namespace

__attribute__((constructor)) void VLIBCFileLockTableInit() {
  static bool done = false;
  // std::exchange returns the old value, so only the first call goes on and the key is never
  // created twice.
  if (std::exchange(done, true)) {
    return;
  }
  // A lambda without captures converts to the plain destructor pointer pthread expects; pthread
  // calls it at thread exit only for a non-null value.
  const int rc = pthread_key_create(&gLockTableKey, [](void *table) {
    VLIBCFileLockTableFree(static_cast<VLIBCFileLockEntry *>(table));
  });
  if (rc != 0) {
    errno = rc;
    VLOG(LOG_ERR, "Failed to create key (%m)");
  } else {
    gLockTableKeyCreated = true;
  }
  // Only a child handler is registered; a failure is logged and initialisation goes on.
  const int atforkRc = pthread_atfork(nullptr, nullptr, VLIBCFileLockTableForkChild);
  if (atforkRc != 0) {
    errno = atforkRc;
    VLOG(LOG_ERR, "Failed to register fork handler (%m)");
  }
}

VLIBCFileLockEntry *VLIBCFileLockTableGet() {
  if (!gLockTableKeyCreated) {
    VLIBC_ERR_SET(VLIBC_ERR_OPERATION_FAILED);
    return nullptr;
  }
  // A thread that already has a table gets the same block back.
  if (void *existing = pthread_getspecific(gLockTableKey); existing != nullptr) {
    return static_cast<VLIBCFileLockEntry *>(existing);
  }
  // calloc zeroes stream and both counters, so every row starts closed; the extra entry (29 in all
  // for 28 rows) is the terminator.
  auto *table = static_cast<VLIBCFileLockEntry *>(
      calloc(VLIBC_FILE_LOCK_ROWS + 1, sizeof(VLIBCFileLockEntry)));
  if (table == nullptr) {
    VLOG(LOG_ERR, "Failed to create lock table (%m)");
    VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  for (int row = 0; row < VLIBC_FILE_LOCK_ROWS; ++row) {
    table[row].path = kLockFiles[row].path;
    table[row].bit = kLockFiles[row].bit;
  }
  // A bit of 0 marks the end for loops such as the one in VLIBCFileLockTableClose.
  table[VLIBC_FILE_LOCK_ROWS].path = "";
  table[VLIBC_FILE_LOCK_ROWS].bit = 0;

  // If storing fails, the key destructor will never see this block, so it is freed here.
  if (const int rc = pthread_setspecific(gLockTableKey, table); rc != 0) {
    errno = rc;
    VLOG(LOG_ERR, "Failed to set thread specific data (%m)");
    if (rc == ENOMEM) {
      VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
    } else {
      VLIBC_ERR_SET(VLIBC_ERR_OPERATION_FAILED);
    }
    VLIBCFileLockTableFree(table);
    return nullptr;
  }
  return table;
}

int VLIBCFileLockTableClose() {
  VLIBCFileLockEntry *table = VLIBCFileLockTableGet();
  if (table == nullptr) {
    return -1;
  }
  int result = 0;
  // Every kLockFiles bit is non-zero, so the walk covers all 28 rows; a failed fclose sets the
  // result but the loop still nulls that stream and goes on.
  for (VLIBCFileLockEntry *row = table; row->bit != 0; ++row) {
    row->holdCount = 0;
    if (row->stream != nullptr) {
      if (fclose(row->stream) != 0) {
        result = -1;
      }
      row->stream = nullptr;
    }
  }
  return result;
}

void VLIBCFileLockTableForkChild() {
  if (!gLockTableKeyCreated) {
    return;
  }
  // In the child only the thread that called fork exists, so only its table is reached.
  auto *table = static_cast<VLIBCFileLockEntry *>(pthread_getspecific(gLockTableKey));
  if (table == nullptr) {
    return;
  }
  // The child must not keep holding the parent's locks through inherited
  // streams; the parent's own table is untouched.
  CloseStreams(table);
  for (int row = 0; row < VLIBC_FILE_LOCK_ROWS; ++row) {
    table[row].holdCount = 0;
    table[row].secondCount = 0;
  }
}

// Streams are closed without being nulled because the whole block is freed next.
void VLIBCFileLockTableFree(VLIBCFileLockEntry *table) {
  if (table == nullptr) {
    return;
  }
  for (int row = 0; row < VLIBC_FILE_LOCK_ROWS; ++row) {
    if (table[row].stream != nullptr) {
      fclose(table[row].stream);
    }
  }
  free(table);
}
