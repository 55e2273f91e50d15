/*
 * Tests the library's line-read and write wrappers when signals interrupt them, and also tests its
 * pid-file reader and process liveness check. The Interrupted fixture installs a SIGALRM handler
 * and starts a repeating 20 ms timer, so a read or write blocked on the fixture's pipe fails with
 * EINTR. The g* globals tell the handler on which signal to feed a line or drain the pipe, so that
 * the wrapper's next retry succeeds. Each test sets the globals after SetUp resets them and before
 * StartTimer. Errors are checked through errno, which the wrappers must leave as the caller set
 * it, and through the library's recorded error code and file name.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "vlibc.h"

namespace fs = std::filesystem;

namespace {

// Interrupts blocked reads and writes with SIGALRM every 20 ms. After
// `unblockAfter` signals the handler unblocks the call (writes a line into
// an empty pipe, or drains a full one); 0 never unblocks.
volatile sig_atomic_t gSignals = 0;
// The handler acts only on the signal whose count equals this value. With 2, the first and second
// attempts are interrupted, the second signal unblocks, and the third attempt succeeds.
volatile sig_atomic_t gUnblockAfter = 0;
// Write end of the pipe that the handler feeds with one line; -1 turns feeding off.
volatile sig_atomic_t gFeedFd = -1;
// Read end of the pipe that the handler empties; -1 turns draining off.
volatile sig_atomic_t gDrainFd = -1;

// The handler only increments a sig_atomic_t counter and calls read and write.
void OnAlarm(int) {
  gSignals = gSignals + 1;
  if (gUnblockAfter == 0 || gSignals != gUnblockAfter) return;
  // The (void)! form discards write's result without a warning about an unused return value.
  if (gFeedFd >= 0) (void)!write(gFeedFd, "line\n", 5);
  if (gDrainFd >= 0) {
    char buffer[4096];
    // The drain loop ends only when read returns 0 or -1, so the test must make this descriptor
    // non-blocking first. A blocking descriptor would hang inside the handler once the pipe is
    // empty.
    while (read(gDrainFd, buffer, sizeof buffer) > 0) {
    }
  }
}

class Interrupted : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh pipe: fds_[0] is the read end and fds_[1] is the write end.
    ASSERT_EQ(pipe(fds_), 0);
    gSignals = 0;
    gUnblockAfter = 0;
    gFeedFd = -1;
    gDrainFd = -1;
    // The struct is zero-initialised, so sa_flags and sa_mask are empty.
    struct sigaction action{};
    action.sa_handler = OnAlarm;  // no SA_RESTART: calls fail with EINTR
    // The previous disposition is kept in saved_ so that TearDown can restore it.
    ASSERT_EQ(sigaction(SIGALRM, &action, &saved_), 0);
  }
  void TearDown() override {
    // The timer is stopped before the old disposition comes back, so a late SIGALRM cannot reach a
    // default handler, which would end the process.
    StopTimer();
    sigaction(SIGALRM, &saved_, nullptr);
    close(fds_[0]);
    close(fds_[1]);
  }
  static void StartTimer() {
    // The first expiry comes after 20 ms, and later ones repeat at the same interval.
    itimerval every20ms{{0, 20000}, {0, 20000}};
    setitimer(ITIMER_REAL, &every20ms, nullptr);
  }
  static void StopTimer() {
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
  }
  // FillPipe writes non-blocking until write fails because the pipe is full, then clears the
  // status flags so the next write blocks.
  void FillPipe() {
    fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    char block[4096] = {};
    while (write(fds_[1], block, sizeof block) > 0) {
    }
    fcntl(fds_[1], F_SETFL, 0);
  }

  int fds_[2];
  struct sigaction saved_{};
};

}  // namespace

TEST_F(Interrupted, FgetsRetriesAfterASignal) {
  // The stream owns a duplicate, so fclose closes only the copy and TearDown still closes fds_[0].
  FILE *in = fdopen(dup(fds_[0]), "r");
  ASSERT_NE(in, nullptr);
  gFeedFd = fds_[1];
  gUnblockAfter = 2;  // the third attempt finds a line
  char buffer[32];
  // This sentinel errno value shows that an EINTR from a retried call does not leak to the caller.
  errno = 1234;
  StartTimer();
  char *line = VLIBCProcFgets(buffer, sizeof buffer, in);
  StopTimer();
  EXPECT_EQ(errno, 1234);
  EXPECT_EQ(line, buffer);
  EXPECT_STREQ(buffer, "line\n");
  fclose(in);
}

TEST_F(Interrupted, FgetsGivesUpAfterThreeInterruptions) {
  FILE *in = fdopen(dup(fds_[0]), "r");
  ASSERT_NE(in, nullptr);
  gFeedFd = fds_[1];
  // The line would only arrive on the fourth signal, after the wrapper has already given up on its
  // third interrupted attempt.
  gUnblockAfter = 4;  // too late
  char buffer[32];
  errno = 1234;
  StartTimer();
  char *line = VLIBCProcFgets(buffer, sizeof buffer, in);
  // The count is read as soon as the call returns, before any later ticks can add to it.
  const int signals = gSignals;
  StopTimer();
  EXPECT_EQ(line, nullptr);
  EXPECT_EQ(errno, 1234);
  EXPECT_EQ(signals, 3);
  fclose(in);
}

TEST_F(Interrupted, WriteRetriesAfterASignal) {
  FillPipe();
  gDrainFd = fds_[0];
  // The read end is made non-blocking so that the handler's drain loop stops once the pipe is
  // empty.
  fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  gUnblockAfter = 2;
  errno = 1234;
  StartTimer();
  const ssize_t written = VLIBCProcWrite(fds_[1], "abc", 3);
  StopTimer();
  EXPECT_EQ(written, 3);
  EXPECT_EQ(errno, 1234);
}

// gUnblockAfter stays 0 from SetUp, so the pipe is never drained and every attempt blocks until a
// signal interrupts it.
TEST_F(Interrupted, WriteGivesUpAfterThreeInterruptions) {
  FillPipe();
  errno = 1234;
  StartTimer();
  const ssize_t written = VLIBCProcWrite(fds_[1], "abc", 3);
  const int signals = gSignals;
  StopTimer();
  EXPECT_EQ(written, -1);
  EXPECT_EQ(errno, 1234);
  EXPECT_EQ(signals, 3);
}

// /dev/null reaches end of file at once, which gives nullptr with errno unchanged.
TEST(ProcFgets, EndOfFileKeepsErrno) {
  FILE *empty = fopen("/dev/null", "r");
  ASSERT_NE(empty, nullptr);
  char buffer[8];
  errno = 77;
  EXPECT_EQ(VLIBCProcFgets(buffer, sizeof buffer, empty), nullptr);
  EXPECT_EQ(errno, 77);
  fclose(empty);
}

// Each case holds exactly one bad argument: a null buffer, a zero size, a negative size or a null
// stream.
TEST(ProcFgets, BadArgumentsAreRecorded) {
  FILE *in = fopen("/dev/null", "r");
  ASSERT_NE(in, nullptr);
  char buffer[8];
  struct Case {
    char *buffer;
    int size;
    FILE *stream;
  } cases[] = {{nullptr, 8, in}, {buffer, 0, in}, {buffer, -1, in}, {buffer, 8, nullptr}};
  for (const Case &c : cases) {
    // The recorded error is cleared before each case, so each check sees only that case's record.
    VLIBCErrSet(0, nullptr, 0);
    errno = 55;
    EXPECT_EQ(VLIBCProcFgets(c.buffer, c.size, c.stream), nullptr);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_STREQ(VLIBCErrFileGet(), "proc_fgets");
    EXPECT_EQ(errno, 55);
  }
  fclose(in);
}

// The three cases are a null buffer, a zero count and a negative descriptor; a count of 0 counts
// as a bad parameter too.
TEST(ProcWrite, BadArgumentsAreRecorded) {
  const int fd = open("/dev/null", O_WRONLY);
  struct Case {
    int fd;
    const void *buffer;
    size_t count;
  } cases[] = {{fd, nullptr, 1}, {fd, "x", 0}, {-1, "x", 1}};
  for (const Case &c : cases) {
    VLIBCErrSet(0, nullptr, 0);
    errno = 55;
    EXPECT_EQ(VLIBCProcWrite(c.fd, c.buffer, c.count), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_STREQ(VLIBCErrFileGet(), "proc_write");
    EXPECT_EQ(errno, 55);
  }
  close(fd);
}

// Writes to /dev/full fail. Unlike a bad argument, such a failure returns -1 without recording an
// error, and errno keeps the caller's value.
TEST(ProcWrite, FailedWriteKeepsErrnoAndRecordsNothing) {
  const int fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  VLIBCErrSet(0, nullptr, 0);
  errno = 55;
  EXPECT_EQ(VLIBCProcWrite(fd, "x", 1), -1);
  EXPECT_EQ(errno, 55);
  EXPECT_EQ(VLIBCErrGet(), 0);
  close(fd);
}

// The cases cover leading blanks, trailing text, a sign, and content that does not start with a
// number, which gives 0. A missing file or a null path gives -1.
TEST(PidFileRead, ReadsTheLeadingNumber) {
  char pattern[] = "/tmp/pid_file_read_test.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  struct Case {
    const char *content;
    int expected;
  } cases[] = {
      {"1234\n", 1234}, {"  1234\n", 1234}, {"\t77 trailing", 77}, {"abc\n", 0},
      {"", 0},          {"-5\n", -5},        {"x12", 0},
  };
  const fs::path file = dir / "pid";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.content);
    // This temporary stream truncates and rewrites the file, and it is closed at the end of the
    // statement, before the read.
    std::ofstream(file, std::ios::trunc) << c.content;
    EXPECT_EQ(VLIBCPidFileRead(file.c_str()), c.expected);
  }
  EXPECT_EQ(VLIBCPidFileRead((dir / "missing").c_str()), -1);
  EXPECT_EQ(VLIBCPidFileRead(nullptr), -1);
  fs::remove_all(dir);
}

TEST(ProcAlive, ExistingMissingAndForeignProcesses) {
  EXPECT_EQ(VLIBCProcAlive(getpid()), 1);

  const pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  int status;
  // The child is waited for, so its pid no longer names a process when the check runs.
  ASSERT_EQ(waitpid(gone, &status, 0), gone);
  EXPECT_EQ(VLIBCProcAlive(gone), 0);

  // A process this one may not signal still counts as alive.
  ASSERT_EQ(geteuid(), 0u);
  const pid_t checker = fork();
  ASSERT_GE(checker, 0);
  if (checker == 0) {
    // getppid here is the root-owned test process.
    const pid_t rootOwned = getppid();
    // The group ids are changed before the user ids, because once the uid is no longer root the
    // group change would be refused. Exit code 2 marks a setup failure rather than a wrong answer.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    _exit(VLIBCProcAlive(rootOwned) == 1 ? 0 : 1);
  }
  ASSERT_EQ(waitpid(checker, &status, 0), checker);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
