// Upgrade hooks in a fresh appliance per test case, with tables of the
// tests' own: what a hook's child reports, which rows run for a running
// build, and what a failing row does to the rest of its table.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <appliance.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "appliance_log_matchers.h"
#include "questions/hooks/hooks.h"

using updater_test::CountSyslogAt;
using updater_test::Exists;

namespace {

// Regular expression that every hook line starts with: the source name, a process number and a
// space. Count puts it in front of its text, so that text is a regular expression too.
constexpr char kLog[] = "updater_hook:[0-9]+ ";
// The running system's version file, from which HookRunTable reads the build number that the rows'
// limits are compared with.
constexpr char kVersion[] = "/etc.defaults/VERSION";
// SleepUntilKilled's child writes its own process number here, so that the killer thread knows
// which process to signal.
constexpr char kPidFile[] = "/tmp/hook.pid";

// Counts the hook lines at LOG_ERR whose remainder matches text.
int Count(const std::string &text) { return CountSyslogAt(std::string(kLog) + text, LOG_ERR); }
int AllHookLines() { return Count(".*"); }

// Takes the build as text, so that cases can also write a number that is too long, or one that is
// not a number at all.
void SetBuild(const std::string &build) {
  appliance::WriteFile(kVersion, "majorversion=\"6\"\nminorversion=\"2\"\nbuildnumber=\"" + build + "\"\n");
}

// Actions. They run in the hook's child; the marks they leave are files.
int Return0() { return 0; }
int Return7() { return 7; }
// The child's exit status keeps only the low byte, so 256 arrives as 0 and counts as success.
int Return256() { return 256; }
// 300 keeps its low byte, 300 - 256 = 44.
int Return300() { return 300; }
// -1 keeps its low byte, 255.
int ReturnMinus1() { return -1; }
// The child dies of SIGABRT and has no exit status at all.
int Abort() { abort(); }
int Throw() { throw std::runtime_error("a hook gone wrong"); }
// The child writes its process number and then waits. It ends only when the killer thread's
// SIGTERM takes its default action. If the write fails it returns 1, so the test fails instead of
// hanging.
int SleepUntilKilled() {
  const std::string pid = std::to_string(getpid());
  // O_TRUNC keeps a longer number from an earlier write out of the file's tail.
  const int fd = open(kPidFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (write(fd, pid.data(), pid.size()) < 0) return 1;
  close(fd);
  // pause returns only after a handled signal, and the loop goes back to waiting, so the function
  // never returns.
  for (;;) pause();
}
// Sleeps 400 ms, restarting nanosleep with the time left after each interruption, and only then
// reports 9.
int SleepThen9() {
  timespec rest{0, 400 * 1000 * 1000};
  while (nanosleep(&rest, &rest) != 0) {
  }
  return 9;
}
// Appends one byte per run, so the file's size counts how often the action ran. It returns 1 when
// the file cannot be opened or written.
int Mark(const char *path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0 || write(fd, "x", 1) != 1) return 1;
  close(fd);
  return 0;
}
int MarkA() { return Mark("/tmp/hook-a"); }
int MarkB() { return Mark("/tmp/hook-b"); }
int MarkC() { return Mark("/tmp/hook-c"); }
// Writes through stdio to both streams and then raw to descriptor 1. The fflush puts the stdio
// text out before the raw write.
int Talk() {
  printf("to stdout through stdio\n");
  fflush(stdout);
  fprintf(stderr, "to stderr\n");
  return write(STDOUT_FILENO, "raw\n", 4) == 4 ? 0 : 1;
}

// The number of runs recorded, or 0 when the action never ran.
int Marks(const char *path) { return Exists(path) ? static_cast<int>(appliance::ReadFile(path).size()) : 0; }

// Counts the SIGALRM deliveries in the test process. It is atomic because the handler changes it.
std::atomic<int> alarms{0};
void OnAlarm(int) { alarms.fetch_add(1); }

}  // namespace

// ---------------------------------------------------------------------------
// One action in a child

TEST(HookChild, ReportsTheLowByteOfTheActionsResult) {
  const struct {
    const char *name;
    int (*action)();
    int result;
  } cases[] = {
      {"success", Return0, 0},
      {"a failure", Return7, 7},
      {"256 is seen as success", Return256, 0},
      {"300 fails with 44", Return300, 44},
      {"-1 fails with 255", ReturnMinus1, 255},
      {"an exception fails as -1 does, and the child ends there", Throw, 255},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HookRunInChild(c.action), c.result);
  }
  // None of these results, success or failure, makes the child code log a line.
  EXPECT_EQ(AllHookLines(), 0);
}

TEST(HookChild, AnActionEndedByASignalHasFailed) {
  EXPECT_EQ(HookRunInChild(Abort), -1);

  // Removes a number left by an earlier run, so the thread cannot signal a stale process.
  unlink(kPidFile);
  std::thread killer([] {
    std::string pid;
    // Polls every 5 ms, at most 1000 times (about 5 s). A file that exists but is not yet written
    // reads as empty, so polling goes on until the number is there.
    for (int i = 0; i < 1000 && pid.empty(); ++i) {
      usleep(5000);
      if (Exists(kPidFile)) pid = appliance::ReadFile(kPidFile);
    }
    if (!pid.empty()) kill(atoi(pid.c_str()), SIGTERM);
  });
  EXPECT_EQ(HookRunInChild(SleepUntilKilled), -1);
  killer.join();

  // Through a row: logged as a failed action, and a hard pre-hook's -1
  // becomes the invocation's 255.
  const HookEntry table[] = {{0, Abort, kHookTypeHard}, {0, nullptr, 0}};
  // The row with a null action ends the table. The hard row's -1 stops the table and becomes its
  // result.
  EXPECT_EQ(HookRunTable(table, kHookKindPre), -1);
  // The 0 in this line is the row's version limit.
  EXPECT_EQ(Count("failed to execute action: 0"), 1);
  EXPECT_EQ(Count("upgrade flow is interruptted by hard type pre-hook, err=-1"), 1);
}

TEST(HookChild, ASignalCaughtByTheToolDuringTheWaitChangesNothing) {
  struct sigaction action {};
  action.sa_handler = OnAlarm;  // no SA_RESTART: the wait is interrupted
  sigemptyset(&action.sa_mask);
  // Installed without SA_RESTART, so each alarm makes the wait return EINTR.
  ASSERT_EQ(sigaction(SIGALRM, &action, nullptr), 0);
  // First alarm after 50 ms, then one every 50 ms. The child's 400 ms sleep covers several alarms.
  itimerval timer{{0, 50 * 1000}, {0, 50 * 1000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);

  EXPECT_EQ(HookRunInChild(SleepThen9), 9);

  // Disarms the timer, so later tests are not interrupted.
  timer = {};
  setitimer(ITIMER_REAL, &timer, nullptr);
  // Shows that the wait really was interrupted at least once.
  EXPECT_GT(alarms.load(), 0);
}

TEST(HookChild, TheChildsOutputNeverReachesTheCaller) {
  appliance::WriteFile("/tmp/caller-out", "");
  const int saved1 = dup(STDOUT_FILENO), saved2 = dup(STDERR_FILENO);
  const int out = open("/tmp/caller-out", O_WRONLY | O_APPEND);
  ASSERT_GE(out, 0);
  // Flushes every output stream first, so text buffered before the test does not land in the file.
  fflush(nullptr);
  dup2(out, STDOUT_FILENO);
  dup2(out, STDERR_FILENO);
  const int result = HookRunInChild(Talk);
  // Restores the caller's own descriptors before anything is checked, so gtest's output reaches
  // the terminal again.
  dup2(saved1, STDOUT_FILENO);
  dup2(saved2, STDERR_FILENO);
  close(saved1);
  close(saved2);
  close(out);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(appliance::ReadFile("/tmp/caller-out"), "");
}

// A regular file is fully buffered, so the line is still only in the process's buffer when the
// hooks fork. A child that flushed its copy on exit would add the line again.
TEST(HookChild, ACallersUnflushedStreamIsWrittenOnce) {
  FILE *stream = fopen("/tmp/caller-stream", "w");
  ASSERT_NE(stream, nullptr);
  fputs("written before the hook\n", stream);  // still in the buffer
  EXPECT_EQ(HookRunInChild(Return0), 0);
  EXPECT_EQ(HookRunInChild(Return7), 7);
  fclose(stream);
  EXPECT_EQ(appliance::ReadFile("/tmp/caller-stream"), "written before the hook\n");
}

TEST(HookChild, ANullActionIsRefused) {
  EXPECT_EQ(HookRunInChild(nullptr), -1);
  EXPECT_EQ(HookExecute(nullptr, 7000), -1);
  // Each refused call logs its own line, so there are two.
  EXPECT_EQ(Count("bad parameter"), 2);
}

// ---------------------------------------------------------------------------
// Which rows run

TEST(HookRow, ALimitAdmitsBuildsUpToItselfAndSkipsLaterOnesSilently) {
  const struct {
    const char *name;
    uint32_t limit, build;
    bool runs, line;
  } cases[] = {
      {"limit 0: every build, without a line", 0, 4000000000U, true, false},
      {"build at the limit", 7000, 7000, true, true},
      {"build below the limit", 7000, 12, true, true},
      {"build one past the limit", 7000, 7001, false, false},
      {"limits compare unsigned", 0x80000000U, 7000, true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    appliance::ClearSyslog();
    unlink("/tmp/hook-a");
    const HookEntry row{c.limit, MarkA, kHookTypeHard};
    EXPECT_EQ(HookExecute(&row, c.build), 0);
    EXPECT_EQ(Marks("/tmp/hook-a"), c.runs ? 1 : 0);
    // The expected text prints the limit through int, so 0x80000000 is searched for as
    // -2147483648.
    EXPECT_EQ(Count("execute hook action for version: " + std::to_string(static_cast<int>(c.limit))),
              c.line ? 1 : 0);
    EXPECT_EQ(AllHookLines(), c.line ? 1 : 0);
  }
}

TEST(HookRow, AFailedRowLogsItsLimitAndReturnsTheResult) {
  // Build 7000 is below the limit 7100, so the row runs. Its result of 7 is returned, and both
  // lines carry the limit.
  const HookEntry row{7100, Return7, 1};
  EXPECT_EQ(HookExecute(&row, 7000), 7);
  EXPECT_EQ(Count("execute hook action for version: 7100"), 1);
  EXPECT_EQ(Count("failed to execute action: 7100"), 1);
}

// ---------------------------------------------------------------------------
// Tables

TEST(HookTable, AFailingHardPreHookStopsTheTable) {
  SetBuild("7000");
  const HookEntry table[] = {
      {0, MarkA, kHookTypeHard}, {7000, Return7, kHookTypeHard}, {0, MarkB, kHookTypeHard}, {0, nullptr, 0}};
  EXPECT_EQ(HookRunTable(table, kHookKindPre), 7);
  EXPECT_EQ(Marks("/tmp/hook-a"), 1);
  EXPECT_EQ(Marks("/tmp/hook-b"), 0);
  EXPECT_EQ(Count("failed to execute action: 7000"), 1);
  EXPECT_EQ(Count("upgrade flow is interruptted by hard type pre-hook, err=7"), 1);
}

TEST(HookTable, SoftPreHooksAndPostHooksOnlyLogTheirFailures) {
  SetBuild("7000");
  // Return300 fails with 44 but the table goes on to MarkA. The end row's hard type is ignored,
  // because its null action alone ends the table.
  const HookEntry soft[] = {{0, Return300, 1}, {0, MarkA, 0}, {0, nullptr, kHookTypeHard}};
  EXPECT_EQ(HookRunTable(soft, kHookKindPre), 0);
  EXPECT_EQ(Marks("/tmp/hook-a"), 1);
  EXPECT_EQ(Count("failed to execute action: 0"), 1);
  EXPECT_EQ(Count("upgrade flow is interruptted.*"), 0);

  // Cleared so that the counts below see only the post rows' lines.
  appliance::ClearSyslog();
  // Post rows: the type does not count; every row runs.
  const HookEntry post[] = {{7000, Return7, kHookTypeHard}, {0, MarkB, 1}, {9000, ReturnMinus1, 0}, {0, nullptr, 0}};
  EXPECT_EQ(HookRunTable(post, kHookKindPost), 0);
  EXPECT_EQ(Marks("/tmp/hook-b"), 1);
  EXPECT_EQ(Count("post-hook of version 7000 failed, err=7"), 1);
  EXPECT_EQ(Count("post-hook of version 9000 failed, err=255"), 1);
  // Any kind but 1 walks a table as post hooks.
  EXPECT_EQ(HookRunTable(post, 5), 0);
}

TEST(HookTable, AnUnreadableBuildNumberLetsEveryRowRun) {
  const struct {
    const char *name;
    bool file;
    const char *build;
    bool line;
  } cases[] = {
      {"no version file", false, "", true},
      {"a build number of 16 characters", true, "1234567890123456", true},
      {"no build number", true, nullptr, false},
      {"a build number that is not a number", true, "abc", false},
  };
  // Limit 10 is below every numeric build in the cases, so a build that was read would skip this
  // row. MarkC running proves that the build was not read.
  const HookEntry table[] = {{10, MarkC, kHookTypeHard}, {0, nullptr, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    appliance::ClearSyslog();
    unlink("/tmp/hook-c");
    // Each case starts with no version file, then writes its own.
    unlink(kVersion);
    if (c.file && c.build != nullptr) SetBuild(c.build);
    if (c.file && c.build == nullptr) appliance::WriteFile(kVersion, "majorversion=\"6\"\n");
    EXPECT_EQ(HookRunTable(table, kHookKindPre), 0);
    EXPECT_EQ(Marks("/tmp/hook-c"), 1);
    EXPECT_EQ(Count("Failed to get buildnum from /etc.defaults/VERSION"), c.line ? 1 : 0);
  }
}

TEST(HookTable, TheToolsOwnTablesSucceed) {
  EXPECT_EQ(HookRunAll(kHookKindPre), 0);
  EXPECT_EQ(HookRunAll(kHookKindPost), 0);
  EXPECT_EQ(AllHookLines(), 0);
  // The tool's pre table is a single hard HookNoop row with limit 0 and then its end row. The post
  // table is only its end row.
  EXPECT_EQ(preHookTable[0].version, 0U);
  EXPECT_EQ(preHookTable[0].action, HookNoop);
  EXPECT_EQ(preHookTable[0].type, kHookTypeHard);
  EXPECT_EQ(preHookTable[1].action, nullptr);
  EXPECT_EQ(postHookTable[0].action, nullptr);

  unlink(kVersion);
  // Without a version file the pre table still succeeds but logs the failed read once.
  EXPECT_EQ(HookRunAll(kHookKindPre), 0);
  EXPECT_EQ(Count("Failed to get buildnum from /etc.defaults/VERSION"), 1);
}
