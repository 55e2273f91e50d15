/*
 * Tests the per-thread lock table. VLIBCFileLockTableGet gives each thread its own array of
 * VLIBC_FILE_LOCK_ROWS entries followed by an empty terminator row. Each entry holds a path, a
 * bit, an optional stream, a hold count and a second count. VLIBCFileLockTableClose closes the
 * open streams, clears their pointers and hold counts, and keeps the second counts; a failed
 * fclose makes it return -1 but does not stop the remaining rows from closing. A forked child sees
 * the same address with everything reset, and thread exit closes that thread's streams.
 * WatchedStream makes a close visible from outside through a pipe.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "child_status.h"
#include "vlibc.h"

namespace {

struct Row {
  const char *path;
  uint32_t bit;
};

// The expected rows in their exact order. Row order does not follow bit order: row 0 has 0x800 and
// row 1 has 0x10.
constexpr Row kExpected[VLIBC_FILE_LOCK_ROWS] = {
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

// A lock-file stream stand-in whose closing can be observed: the write end
// of a pipe. Once every copy of it is closed, the read end sees end of file.
struct WatchedStream {
  FILE *stream = nullptr;
  int readEnd = -1;
  int writeFd = -1;

  // If pipe fails, every member keeps its default, so the tests check stream before relying on it.
  WatchedStream() {
    int fds[2];
    if (pipe(fds) == 0) {
      readEnd = fds[0];
      writeFd = fds[1];
      stream = fdopen(fds[1], "w");
    }
  }
  // Only the read end is closed here. The write end goes with stream, which the lock table or the
  // test closes.
  ~WatchedStream() {
    if (readEnd >= 0) close(readEnd);
  }
  // True when the write end is closed everywhere.
  bool ClosedEverywhere() const {
    // Non-blocking, so a write end still open anywhere makes read fail with EAGAIN instead of
    // hanging. Only a zero-byte read, meaning end of file, returns true.
    fcntl(readEnd, F_SETFL, O_NONBLOCK);
    char byte;
    return read(readEnd, &byte, 1) == 0;
  }
};

}  // namespace

TEST(FileLockTable, NewTableHasTheRowsInOrder) {
  VLIBCFileLockEntry *table = nullptr;
  // A fresh thread, so that the table is certainly new.
  std::thread([&] { table = VLIBCFileLockTableGet(); 
    // An ASSERT inside the lambda returns from the lambda only, which skips the row checks when no
    // table came back.
    ASSERT_NE(table, nullptr);
    for (int row = 0; row < VLIBC_FILE_LOCK_ROWS; ++row) {
      SCOPED_TRACE(row + 1);
      EXPECT_STREQ(table[row].path, kExpected[row].path);
      EXPECT_EQ(table[row].bit, kExpected[row].bit);
      EXPECT_EQ(table[row].stream, nullptr);
      EXPECT_EQ(table[row].holdCount, 0);
      EXPECT_EQ(table[row].secondCount, 0);
    }
    // The row just past the last real one is the terminator, with an empty path and a zero bit.
    EXPECT_STREQ(table[VLIBC_FILE_LOCK_ROWS].path, "");
    EXPECT_EQ(table[VLIBC_FILE_LOCK_ROWS].bit, 0u);
  }).join();
}

TEST(FileLockTable, SameTableWithinAThreadAnotherInAnother) {
  VLIBCFileLockEntry *mine = VLIBCFileLockTableGet();
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(VLIBCFileLockTableGet(), mine);
  VLIBCFileLockEntry *theirs = nullptr;
  std::thread([&] { theirs = VLIBCFileLockTableGet(); }).join();
  EXPECT_NE(theirs, nullptr);
  EXPECT_NE(theirs, mine);
}

TEST(FileLockTable, CloseOnAThreadWithoutTableCreatesOne) {
  int result = -2;
  bool hadTable = false;
  std::thread([&] {
    // Close on a thread that has no table yet returns 0. The Get that follows still yields a table
    // set up in full, seen through its first row's bit 0x800.
    result = VLIBCFileLockTableClose();
    VLIBCFileLockEntry *table = VLIBCFileLockTableGet();
    hadTable = table != nullptr && table[0].bit == 0x800;
  }).join();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(hadTable);
}

TEST(FileLockTable, CloseClosesOpenStreamsAndKeepsSecondCounters) {
  VLIBCFileLockEntry *table = VLIBCFileLockTableGet();
  ASSERT_NE(table, nullptr);
  WatchedStream first, last;
  ASSERT_NE(first.stream, nullptr);
  ASSERT_NE(last.stream, nullptr);
  // Aggregate assignment in member order: stream, path, bit, hold count, second count. Row 27
  // carries the last listed path.
  table[1] = {first.stream, table[1].path, table[1].bit, 2, 5};
  table[27] = {last.stream, table[27].path, table[27].bit, 1, 7};

  EXPECT_EQ(VLIBCFileLockTableClose(), 0);
  EXPECT_EQ(table[1].stream, nullptr);
  EXPECT_EQ(table[27].stream, nullptr);
  EXPECT_EQ(table[1].holdCount, 0);
  EXPECT_EQ(table[27].holdCount, 0);
  EXPECT_EQ(table[1].secondCount, 5);
  EXPECT_EQ(table[27].secondCount, 7);
  // Seeing end of file means the table's fclose dropped the only open copy of the pipe's write
  // end.
  EXPECT_TRUE(first.ClosedEverywhere());
  EXPECT_TRUE(last.ClosedEverywhere());
}

TEST(FileLockTable, FailedCloseIsReportedAndTheRestStillClosed) {
  VLIBCFileLockEntry *table = VLIBCFileLockTableGet();
  ASSERT_NE(table, nullptr);
  // Buffered data that cannot be flushed makes fclose fail.
  FILE *full = fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  fputs("pending", full);
  WatchedStream later;
  // The failing stream sits in row 0 and a good one in row 5, which shows the close goes on past a
  // failure instead of stopping there.
  table[0].stream = full;
  table[5].stream = later.stream;

  // -1 reports the failed fclose, yet both pointers are cleared, so a stream whose close failed is
  // not left in the table.
  EXPECT_EQ(VLIBCFileLockTableClose(), -1);
  EXPECT_EQ(table[0].stream, nullptr);
  EXPECT_EQ(table[5].stream, nullptr);
  EXPECT_TRUE(later.ClosedEverywhere());
}

TEST(FileLockTable, ForkedChildStartsWithClosedStreamsAndZeroCounters) {
  VLIBCFileLockEntry *table = VLIBCFileLockTableGet();
  ASSERT_NE(table, nullptr);
  WatchedStream held;
  ASSERT_NE(held.stream, nullptr);
  for (int row = 0; row < VLIBC_FILE_LOCK_ROWS; ++row) {
    // Each row gets distinct nonzero counters, so any counter carried into the child shows up.
    table[row].holdCount = row + 1;
    table[row].secondCount = row + 2;
  }
  table[3].stream = held.stream;

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    VLIBCFileLockEntry *child = VLIBCFileLockTableGet();
    // The child's exit status is a bit set: 1 for a different table address, 2 for any row not
    // reset, 4 if the pipe's write descriptor is still open. A status of 0 means all three held.
    int bad = child == table ? 0 : 1;
    for (int row = 0; row < VLIBC_FILE_LOCK_ROWS; ++row) {
      if (child[row].stream != nullptr || child[row].holdCount != 0 ||
          child[row].secondCount != 0) {
        bad |= 2;
      }
    }
    // F_GETFD fails on a descriptor that is not open, so this checks that the stream's descriptor
    // itself is gone in the child, not just the pointer.
    if (fcntl(held.writeFd, F_GETFD) != -1) bad |= 4;  // descriptor closed too
    _exit(bad);
  }
  EXPECT_EQ(vexa_test::WaitExitCode(pid), 0);
  // The parent's table is untouched.
  EXPECT_EQ(table[3].stream, held.stream);
  EXPECT_EQ(table[3].holdCount, 4);
  EXPECT_EQ(table[3].secondCount, 5);
  // The parent's write end is still open, so the pipe shows no end of file.
  EXPECT_FALSE(held.ClosedEverywhere());
  // Closed by hand and cleared from the row, so that a later close or thread exit does not close
  // it a second time.
  fclose(held.stream);
  table[3].stream = nullptr;
}

TEST(FileLockTable, ThreadExitClosesItsStreams) {
  WatchedStream held;
  ASSERT_NE(held.stream, nullptr);
  std::thread([&] {
    VLIBCFileLockEntry *table = VLIBCFileLockTableGet();
    ASSERT_NE(table, nullptr);
    // The stream is left in a row when the thread ends. End of file after the join shows the
    // thread's exit closed it.
    table[10].stream = held.stream;
  }).join();
  EXPECT_TRUE(held.ClosedEverywhere());
}
