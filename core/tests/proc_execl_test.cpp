/*
 * Starts programs through VLIBCProcExecl and processes through VLIBCProcFork and
 * VLIBCProcForkCloseIO, then checks what the child saw. Most cases run /bin/sh -c with a script
 * that writes what it sees into a scratch-directory file the test reads back. This covers the
 * working directory, descriptors, environment and /proc stat fields. The flags decide the child's
 * directory, standard streams, session, priority, environment, descriptors, detachment and
 * credentials. Return values and the recorded error code are checked for exits, signals and
 * programs that cannot run.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include "scratch_dir.h"
#include "vlibc.h"

namespace fs = std::filesystem;
using vexa_test::ReadAll;

namespace {

void ClearErrState() { VLIBCErrSet(0, nullptr, 0); }

// A fork child handler that the tests can arm to kill the middle process of
// a detach before it does anything.
bool gKillForkedChildren = false;
void KillIfArmed() {
  if (gKillForkedChildren) raise(SIGKILL);
}

class ProcExecl : public vexa_test::ScratchDirTest {
 protected:
  // The working directory is saved here and restored in TearDown, because some tests chdir into
  // the scratch directory.
  void SetUp() override {
    ScratchDirTest::SetUp();
    ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(cwd_), 0);
    ScratchDirTest::TearDown();
  }
  // Scripts overwrite the same "out" file, so each ReadAll sees only the latest run.
  std::string Out(const char *name = "out") const { return (dir_ / name).string(); }

  // Runs body with the process's standard output going to a file and
  // returns what was written there.
  std::string CapturingStdout(const std::function<void()> &body) {
    const std::string path = Out("stdout");
    // Flushing first keeps earlier buffered output out of the file. Descriptor 1 itself is
    // swapped, so a child started by body inherits the file.
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    body();
    // Flushed again before the saved descriptor is put back.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return ReadAll(path);
  }

  char cwd_[4096];
};

}  // namespace

// Exit codes 0 to 255 come back unchanged, and nothing is recorded.
TEST_F(ProcExecl, ReturnsTheProgramsExitCode) {
  struct Case {
    const char *script;
    int expected;
  } cases[] = {{"exit 0", 0}, {"exit 1", 1}, {"exit 42", 42}, {"exit 255", 255}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.script);
    ClearErrState();
    EXPECT_EQ(VLIBCProcExecl("/bin/sh", 0, "-c", c.script, nullptr), c.expected);
    EXPECT_EQ(VLIBCErrGet(), 0);
  }
}

// A missing program, a file without execute permission and a directory all give 255, the same as a
// program's own exit 255, and the error code stays 0.
TEST_F(ProcExecl, ProgramThatCannotRunGives255AndRecordsNothing) {
  const std::string notExecutable = Out("plain");
  std::ofstream(notExecutable) << "data\n";
  for (const char *path : {"/nonexistent/program", notExecutable.c_str(), dir_.c_str()}) {
    SCOPED_TRACE(path);
    ClearErrState();
    EXPECT_EQ(VLIBCProcExecl(path, 0, nullptr), 255);
    EXPECT_EQ(VLIBCErrGet(), 0);
  }
}

// Death by signal gives -1 and records OPERATION_FAILED with the file name "proc_execl".
TEST_F(ProcExecl, ProgramKilledBySignalIsAFailure) {
  ClearErrState();
  EXPECT_EQ(VLIBCProcExecl("/bin/sh", 0, "-c", "kill -9 $$", nullptr), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_OPERATION_FAILED);
  EXPECT_STREQ(VLIBCErrFileGet(), "proc_execl");
}

// The script prints $0, $# and each argument, each followed by "|". "zero" becomes $0 and "one
// two" stays one argument. The default form stops at its null, so $0 falls back to "/bin/sh" and
// "extra" never arrives.
TEST_F(ProcExecl, ArgumentsEndAtTheFirstNull) {
  const std::string script = "printf '%s|' \"$0\" \"$#\" \"$@\" > " + Out();
  ASSERT_EQ(VLIBCProcExecl("/bin/sh", 0, "-c", script.c_str(), "zero", "one two", nullptr), 0);
  EXPECT_EQ(ReadAll(Out()), "zero|1|one two|");

  // The short form: a null second argument drops the ones after it.
  ASSERT_EQ(VLIBCProcExeclDefault("/bin/sh", "-c", script.c_str(), nullptr, "extra"), 0);
  EXPECT_EQ(ReadAll(Out()), "/bin/sh|0|");
}

// With flags 0xAB the child keeps the test's directory, so the relative "bin/sh" is looked up
// under the scratch directory, is not found and gives 255.
TEST_F(ProcExecl, DefaultFlagsRunFromTheRootDirectoryAndAB_DoesNot) {
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  const std::string script = "pwd > " + Out();
  ASSERT_EQ(VLIBCProcExeclDefault("/bin/sh", "-c", script.c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(ReadAll(Out()), "/\n");
  ASSERT_EQ(VLIBCProcExecl("/bin/sh", 0xAB, "-c", script.c_str(), nullptr), 0);
  EXPECT_EQ(ReadAll(Out()), dir_.string() + "\n");

  // A relative program path is taken from "/" as well.
  EXPECT_EQ(VLIBCProcExeclDefault("bin/sh", "-c", "exit 7", nullptr, nullptr), 7);
  EXPECT_EQ(VLIBCProcExecl("bin/sh", 0xAB, "-c", "exit 7", nullptr), 255);
}

// The test's priority is raised to 5, which children inherit unless it is reset. Fields 1, 6 and
// 19 of /proc/PID/stat are the process id, session id and nice value, and equal first two fields
// mean a session leader.
TEST_F(ProcExecl, DefaultFlagsGiveNullStdioNewSessionAndPriorityZero) {
  ASSERT_EQ(setpriority(PRIO_PROCESS, 0, 5), 0);
  const std::string script =
      "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo \"$fds\" > " + Out() +
      "; cut -d' ' -f1,6,19 /proc/$$/stat >> " + Out();
  const int rc = VLIBCProcExeclDefault("/bin/sh", "-c", script.c_str(), nullptr, nullptr);
  const std::string defaultRun = ReadAll(Out());
  ASSERT_EQ(VLIBCProcExecl("/bin/sh", 0, "-c", script.c_str(), nullptr), 0);
  const std::string plainRun = ReadAll(Out());
  // Restored before any assertion can end the test with priority 5.
  ASSERT_EQ(setpriority(PRIO_PROCESS, 0, 0), 0);

  ASSERT_EQ(rc, 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(defaultRun, m,
                               std::regex("/dev/null\n/dev/null\n/dev/null\n(\\d+) (\\d+) (-?\\d+)\n")))
      << defaultRun;
  EXPECT_EQ(m[1], m[2]) << "not a session leader";
  EXPECT_EQ(m[3], "0") << "priority";

  ASSERT_TRUE(std::regex_search(plainRun, m, std::regex("(\\d+) (\\d+) (-?\\d+)\n$"))) << plainRun;
  EXPECT_NE(m[1], m[2]);
  EXPECT_EQ(m[3], "5");
}

// Entries in /proc environ end in NUL, so a clean run shows only "PATH=" with the test's value and
// a NUL. With PATH unset, nothing is passed. The environment is put back before asserting.
TEST_F(ProcExecl, CleanEnvironmentKeepsOnlyPath) {
  const std::string script = "cat /proc/$$/environ > " + Out();
  setenv("VEXA_EXECL_TEST", "1", 1);
  const char *path = getenv("PATH");
  const std::string savedPath = path ? path : "";
  ASSERT_EQ(VLIBCProcExecl("/bin/sh", VLIBC_FORK_CLEAN_ENV, "-c", script.c_str(), nullptr), 0);
  EXPECT_EQ(ReadAll(Out()), std::string("PATH=") + savedPath + '\0');

  unsetenv("PATH");
  const int rc = VLIBCProcExecl("/bin/sh", VLIBC_FORK_CLEAN_ENV, "-c", script.c_str(), nullptr);
  setenv("PATH", savedPath.c_str(), 1);
  unsetenv("VEXA_EXECL_TEST");
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(ReadAll(Out()), "");
}

// Opened without O_CLOEXEC, so the child inherits it unless it is closed. test -e exits 0 while
// the descriptor exists and 1 once VLIBC_FORK_CLOSE_FDS has closed it.
TEST_F(ProcExecl, CloseFdsClosesInheritedDescriptors) {
  const int fd = open("/dev/null", O_RDONLY);  // inheritable
  ASSERT_GE(fd, 3);
  const std::string script = "test -e /proc/$$/fd/" + std::to_string(fd);
  EXPECT_EQ(VLIBCProcExecl("/bin/sh", 0, "-c", script.c_str(), nullptr), 0);
  EXPECT_EQ(VLIBCProcExecl("/bin/sh", VLIBC_FORK_CLOSE_FDS, "-c", script.c_str(), nullptr), 1);
  close(fd);
}

// With SIGCHLD ignored, the script's exit 3 is not reported and the call answers 0. The handler is
// restored before the check.
TEST_F(ProcExecl, IgnoredSigchldGivesZero) {
  struct sigaction ignore{}, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &saved), 0);
  const int rc = VLIBCProcExecl("/bin/sh", 0, "-c", "exit 3", nullptr);
  sigaction(SIGCHLD, &saved, nullptr);
  EXPECT_EQ(rc, 0);
}

// The call returns the script's 3 even though SA_NOCLDWAIT was set. The flag is back on after that
// run and also after a run that could not start.
TEST_F(ProcExecl, NoCldWaitIsLiftedForTheRunAndRestored) {
  struct sigaction noWait{}, saved{}, after{};
  noWait.sa_handler = SIG_DFL;
  noWait.sa_flags = SA_NOCLDWAIT;
  ASSERT_EQ(sigaction(SIGCHLD, &noWait, &saved), 0);
  const int ok = VLIBCProcExecl("/bin/sh", 0, "-c", "exit 3", nullptr);
  sigaction(SIGCHLD, nullptr, &after);
  const int failed = VLIBCProcExecl("/nonexistent/program", 0, nullptr);
  struct sigaction afterFailure{};
  sigaction(SIGCHLD, nullptr, &afterFailure);
  sigaction(SIGCHLD, &saved, nullptr);
  EXPECT_EQ(ok, 3);
  EXPECT_TRUE(after.sa_flags & SA_NOCLDWAIT);
  EXPECT_EQ(failed, 255);
  EXPECT_TRUE(afterFailure.sa_flags & SA_NOCLDWAIT);
}

TEST_F(ProcExecl, DetachedProgramRunsAndIsNotWaitedFor) {
  // The program waits for a go-ahead file, so that the call can only return
  // while it still runs.
  const std::string go = Out("go");
  const std::string script = "while [ ! -e " + go + " ]; do sleep 0.01; done; echo $PPID > " + Out();
  ClearErrState();
  // Returns 0 while the script still waits, since the detached program is not waited for.
  EXPECT_EQ(VLIBCProcExecl("/bin/sh", VLIBC_FORK_DETACH, "-c", script.c_str(), nullptr), 0);
  EXPECT_EQ(VLIBCErrGet(), 0);
  std::ofstream(go) << "";
  // Polls for up to 500 times 10 ms.
  for (int i = 0; i < 500 && ReadAll(Out()).empty(); ++i) usleep(10000);
  const std::string parent = ReadAll(Out());
  ASSERT_FALSE(parent.empty());
  // The script's parent is not the test process, because the middle process has gone.
  EXPECT_NE(std::stoi(parent), getpid());
}

TEST_F(ProcExecl, DetachedProgramLeadsItsOwnSessionFromTheRootDirectory) {
  // The new session and the directory change come after the second fork:
  // the program itself, not the process that left, leads the session.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  const std::string partial = Out("partial");
  // Written to a partial file and renamed, so the polled file appears only once complete.
  const std::string script = "{ cut -d' ' -f1,6 /proc/$$/stat; pwd; } > " + partial +
                             " && mv " + partial + " " + Out();
  ASSERT_EQ(VLIBCProcExecl("/bin/sh", VLIBC_FORK_DETACH | VLIBC_FORK_SETSID | VLIBC_FORK_CHDIR_ROOT,
                           "-c", script.c_str(), nullptr),
            0);
  for (int i = 0; i < 500 && !fs::exists(Out()); ++i) usleep(10000);
  std::smatch m;
  const std::string seen = ReadAll(Out());
  ASSERT_TRUE(std::regex_match(seen, m, std::regex("(\\d+) (\\d+)\n(.*)\n"))) << seen;
  EXPECT_EQ(m[1], m[2]) << "not a session leader";
  EXPECT_EQ(m[3], "/");
}

// Needs root, and the directory is opened to others so the programs' owners can reach it. Copies
// of id owned by users 1 and 2 show which ids the program ran with.
TEST_F(ProcExecl, RunsAsTheProgramFilesOwner) {
  ASSERT_EQ(geteuid(), 0u);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  struct Case {
    const char *name;
    uid_t owner;
    gid_t group;
    const char *expected;
  } cases[] = {
      // Group 1: only the effective ids change.
      {"id-daemon", 1, 1, "uid=0(root) gid=0(root) euid=1(daemon) egid=1(daemon)"},
      {"id-bin", 2, 2, "uid=2(bin) gid=2(bin) groups=2(bin)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path program = dir_ / c.name;
    fs::copy_file("/usr/bin/id", program);
    ASSERT_EQ(chown(program.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    int rc = -2;
    const std::string out = CapturingStdout(
        [&] { rc = VLIBCProcExecl(program.c_str(), VLIBC_EXEC_CREDENTIALS, nullptr); });
    EXPECT_EQ(rc, 0);
    // rfind from position 0 tests only that the output starts with the expected text.
    EXPECT_EQ(out.rfind(c.expected, 0), 0u) << out;
  }
  // An owner the password file does not know: the program does not run.
  const fs::path unknown = dir_ / "id-unknown";
  fs::copy_file("/usr/bin/id", unknown);
  ASSERT_EQ(chown(unknown.c_str(), 54321, 1), 0);
  // Owner 54321 has no password entry, so the program is not run and the call gives 255.
  EXPECT_EQ(VLIBCProcExecl(unknown.c_str(), VLIBC_EXEC_CREDENTIALS, nullptr), 255);
}

TEST(ProcFork, ChildGetsZeroParentTheChildsId) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The child sends its own pid through the pipe, and the parent's result must equal it. waitpid
  // then reaps the child.
  const int pid = VLIBCProcFork(0);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const pid_t me = getpid();
    (void)!write(fds[1], &me, sizeof me);
    _exit(0);
  }
  close(fds[1]);
  pid_t reported = 0;
  ASSERT_EQ(read(fds[0], &reported, sizeof reported), static_cast<ssize_t>(sizeof reported));
  close(fds[0]);
  EXPECT_EQ(reported, pid);
  int status;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
}

// With detach, the caller gets 1 and the grandchild 0. The grandchild waits 100 ms, then reports
// its parent, which is no longer the test process.
TEST(ProcFork, DetachGivesOneAndAnotherParent) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int result = VLIBCProcFork(VLIBC_FORK_DETACH);
  if (result == 0) {
    usleep(100000);  // let the middle process be gone
    const pid_t parent = getppid();
    (void)!write(fds[1], &parent, sizeof parent);
    _exit(0);
  }
  close(fds[1]);
  EXPECT_EQ(result, 1);
  pid_t parent = 0;
  ASSERT_EQ(read(fds[0], &parent, sizeof parent), static_cast<ssize_t>(sizeof parent));
  close(fds[0]);
  EXPECT_NE(parent, getpid());
}

// While armed, the handler kills the first fork's child before it can fork again, so detach fails
// with -1. VLIBCProcFork records nothing, while VLIBCProcExecl records OPERATION_FAILED.
TEST(ProcFork, DetachWhoseMiddleProcessIsKilledFails) {
  ASSERT_EQ(pthread_atfork(nullptr, nullptr, KillIfArmed), 0);
  gKillForkedChildren = true;
  ClearErrState();
  const int result = VLIBCProcFork(VLIBC_FORK_DETACH);
  gKillForkedChildren = false;
  EXPECT_EQ(result, -1);
  EXPECT_EQ(VLIBCErrGet(), 0);

  gKillForkedChildren = true;
  const int execl = VLIBCProcExecl("/bin/true", VLIBC_FORK_DETACH, nullptr);
  gKillForkedChildren = false;
  EXPECT_EQ(execl, -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_OPERATION_FAILED);
}

// The child sets one bit for each standard descriptor not linked to /dev/null, e.g. 5 for stdin
// and stderr, so exit 0 means all three are.
TEST(ProcForkCloseIO, ChildHasNullStdio) {
  const int pid = VLIBCProcForkCloseIO();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int bad = 0;
    for (int fd = 0; fd <= 2; ++fd) {
      char link[64], target[256] = {};
      snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      if (readlink(link, target, sizeof target - 1) < 0 || strcmp(target, "/dev/null") != 0) {
        bad |= 1 << fd;
      }
    }
    _exit(bad);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
