/*
 * Tests the library's error record (code, function name, line) and the log appender
 * VLIBCErrorLogSet. VLIBCErrSet writes the record and three getters read it back. Tests clear it
 * with VLIBCErrSet(0, nullptr, 0) before checking that a failing call fills it. Successful calls
 * leave the record alone, so a failure stays visible after later successes. The log cases cover a
 * scratch directory, a missing parent, null arguments, and two devices that differ in how writing
 * and syncing fail.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "scratch_dir.h"
#include "vlibc.h"

namespace fs = std::filesystem;
using vexa_test::ReadAll;


TEST(ErrorStateDeathTest, FreshProcessHasNoRecord) {
  // The record must be empty at program start; a re-executed child shows
  // the state of a process that has recorded nothing yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child, and std::_Exit ends it without running exit handlers, so only the
  // exit code carries the result back.
  EXPECT_EXIT(
      {
        const bool empty = VLIBCErrGet() == 0 && VLIBCErrFileGet() == nullptr &&
                           VLIBCErrLineGet() == 0;
        std::_Exit(empty ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Two successful writes to /dev/null come between the failure and the reads, which shows that
// success does not clear the record.
TEST(ErrorState, LaterSuccessesKeepTheLastFailure) {
  VLIBCErrSet(VLIBC_ERR_OPEN_FAILED, "file_get_key_value", 42);
  ASSERT_EQ(VLIBCErrorLogSet("/dev/null", "ok"), 0);
  ASSERT_EQ(VLIBCErrorLogSet("/dev/null", "again"), 0);
  // The check uses the literal 0x0900 rather than the constant, which pins the public value that
  // VLIBC_ERR_OPEN_FAILED reports.
  EXPECT_EQ(VLIBCErrGet(), 0x0900);
  EXPECT_STREQ(VLIBCErrFileGet(), "file_get_key_value");
  EXPECT_EQ(VLIBCErrLineGet(), 42);
}

TEST(ErrorState, SecondFailureReplacesAllFields) {
  VLIBCErrSet(VLIBC_ERR_OPEN_FAILED, "first", 1);
  // The second call overwrites code, name and line together, so no field of the first call
  // survives.
  VLIBCErrSet(VLIBC_ERR_KEY_NOT_FOUND, "second", 2);
  EXPECT_EQ(VLIBCErrGet(), 0x2000);
  EXPECT_STREQ(VLIBCErrFileGet(), "second");
  EXPECT_EQ(VLIBCErrLineGet(), 2);
}

TEST(ErrorState, SetterLeavesErrnoAlone) {
  // If the setter changed errno in any way, errno would no longer read ENOSPC afterwards.
  errno = ENOSPC;
  VLIBCErrSet(VLIBC_ERR_WRITE_FAILED, "x", 3);
  EXPECT_EQ(errno, ENOSPC);
}

// Every listed code must keep its low byte zero and fit in 16 bits. For example, 0x0900 and 0x2000
// pass, while 0x0901 would fail the first check and 0x10000 the second.
TEST(ErrorState, CodesHaveAZeroLowByte) {
  for (int code : {VLIBC_ERR_BUF_TOO_SMALL, VLIBC_ERR_OUT_OF_MEMORY, VLIBC_ERR_NO_SUCH_FILE,
                   VLIBC_ERR_EXISTS, VLIBC_ERR_OPEN_FAILED, VLIBC_ERR_READ_FAILED,
                   VLIBC_ERR_WRITE_FAILED, VLIBC_ERR_BAD_PARAMETER, VLIBC_ERR_KEY_NOT_FOUND,
                   VLIBC_ERR_SEEK_FAILED, VLIBC_ERR_STAT_FAILED, VLIBC_ERR_RENAME_FAILED,
                   VLIBC_ERR_OPERATION_FAILED, VLIBC_ERR_NO_PATH, VLIBC_ERR_BAD_OFFSET,
                   VLIBC_ERR_CHECKSUM_MISMATCH, VLIBC_ERR_MKDIR_FAILED, VLIBC_ERR_BAD_CONFIG,
                   VLIBC_ERR_UNICODE, VLIBC_ERR_SYSTEM, VLIBC_ERR_FORK_FAILED,
                   VLIBC_ERR_NOT_DIRECTORY, VLIBC_ERR_LIST_DUMP_OVERFLOW,
                   VLIBC_ERR_PCLOSE_FAILED}) {
    // std::hex makes the failure message print the offending code in hexadecimal.
    EXPECT_EQ(code & 0xFF, 0) << std::hex << code;
    EXPECT_LE(code, 0xFFFF) << std::hex << code;
  }
}

using ErrorLogSet = vexa_test::ScratchDirTest;

// The second line holds printf conversions and a bare percent sign, which must come out literally.
// The empty text still adds a newline, so each call appends exactly its text plus one newline.
TEST_F(ErrorLogSet, CreatesMissingFileAndAppendsLines) {
  const fs::path log = dir_ / "update.log";
  ASSERT_EQ(VLIBCErrorLogSet(log.c_str(), "first"), 0);
  ASSERT_EQ(VLIBCErrorLogSet(log.c_str(), "100% done %d %s"), 0);
  ASSERT_EQ(VLIBCErrorLogSet(log.c_str(), ""), 0);
  EXPECT_EQ(ReadAll(log), "first\n100% done %d %s\n\n");
}

// The parent directory does not exist, so the open fails. The record must name error_log_set, and
// the line only has to be positive, not one exact value.
TEST_F(ErrorLogSet, MissingDirectoryIsAnOpenFailure) {
  VLIBCErrSet(0, nullptr, 0);
  const fs::path log = dir_ / "absent" / "update.log";
  EXPECT_EQ(VLIBCErrorLogSet(log.c_str(), "line"), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_OPEN_FAILED);
  EXPECT_STREQ(VLIBCErrFileGet(), "error_log_set");
  EXPECT_GT(VLIBCErrLineGet(), 0);
}

// Each null combination is rejected with a bad-parameter code before anything is created, so the
// log file never appears.
TEST_F(ErrorLogSet, NullArgumentsTouchNothing) {
  const fs::path log = dir_ / "update.log";
  struct Case {
    const char *path;
    const char *text;
  } cases[] = {{nullptr, "text"}, {log.c_str(), nullptr}, {nullptr, nullptr}};
  for (const auto &c : cases) {
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCErrorLogSet(c.path, c.text), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_FALSE(fs::exists(log));
  }
}

TEST(ErrorLogSetDevice, FailedFlushIsAWriteFailure) {
  // /dev/full accepts the buffered write and fails the flush: the line is
  // lost and must not be reported as written.
  VLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(VLIBCErrorLogSet("/dev/full", "line"), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_WRITE_FAILED);
}

TEST(ErrorLogSetDevice, UnsyncableFileStillCountsAsWritten) {
  // fsync on /dev/null fails with EINVAL; the line was still delivered.
  EXPECT_EQ(VLIBCErrorLogSet("/dev/null", "line"), 0);
}
