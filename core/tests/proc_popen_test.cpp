/*
 * Tests the library's program streams: starting a program with a pipe on its input or output, the
 * mode letters that choose which descriptors join the pipe, argument passing and checking, and the
 * status VLIBCProcPclose returns. Most tests run /bin/sh with a script and compare what it prints
 * or what it writes into the fixture's scratch directory dir_. kShowDescriptors makes the shell
 * describe its descriptors 0, 1 and 2, writing any pipe simply as "pipe", so expectations read
 * like "/dev/null,pipe,/dev/null". Other tests check streams across fork, across other programs,
 * with closed standard descriptors, and in owner mode.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "scratch_dir.h"
#include "vlibc.h"

namespace fs = std::filesystem;
using vexa_test::ReadAll;

namespace {

// Prints, on the descriptors that the mode sends into the pipe, what the
// program's descriptors 0, 1 and 2 are.
constexpr const char kShowDescriptors[] =
    "l() { readlink /proc/$$/fd/$1 | sed 's/^pipe:.*/pipe/'; }; "
    "s=\"$(l 0),$(l 1),$(l 2)\"; echo \"out:$s\"; echo \"err:$s\" >&2";

// ReadStream gathers the stream's lines until fgets returns null; a line longer than the buffer
// arrives in several pieces.
std::string ReadStream(FILE *stream) {
  std::string text;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, stream) != nullptr) text += buffer;
  return text;
}

// OpenDescriptors also counts "." and ".." and the descriptor opendir holds, so only the
// difference between two calls means anything.
int OpenDescriptors() {
  int count = 0;
  DIR *dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// Any status other than a normal exit, such as death by a signal, maps to -1.
int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

class ProcPopen : public vexa_test::ScratchDirTest {
 protected:
};

}  // namespace

// Plain r pipes only stdout, B adds stderr, and E pipes only stderr; descriptors not piped are
// /dev/null. The letters may come in any order, an extra r is accepted, and e does not change the
// program's descriptors.
TEST_F(ProcPopen, ReadModesAndTheDescriptorsTheyGive) {
  struct Case {
    const char *mode;
    const char *expected;
  } cases[] = {
      {"r", "out:/dev/null,pipe,/dev/null\n"},
      {"rB", "out:/dev/null,pipe,pipe\nerr:/dev/null,pipe,pipe\n"},
      {"Er", "err:/dev/null,/dev/null,pipe\n"},
      {"rBE", "err:/dev/null,/dev/null,pipe\n"},  // the last of B and E counts
      {"rEB", "out:/dev/null,pipe,pipe\nerr:/dev/null,pipe,pipe\n"},
      {"rre", "out:/dev/null,pipe,/dev/null\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    // The list form ends with nullptr, and the path becomes the program's argv[0].
    FILE *stream = VLIBCProcPopen("/bin/sh", c.mode, "-c", kShowDescriptors, nullptr);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(ReadStream(stream), c.expected);
    // VLIBCProcPclose waits for the shell, so exit code 0 means the script ran to its end.
    EXPECT_EQ(ExitCodeOf(VLIBCProcPclose(stream)), 0);
  }
}

// In every write mode only stdin is the pipe, whatever B or E says. The program's output is
// therefore not readable, so the script records into a file instead.
TEST_F(ProcPopen, WriteModeFeedsTheProgramsInput) {
  const std::string out = (dir_ / "out").string();
  // cat copies the fed text until end of input, which comes only when VLIBCProcPclose closes the
  // stream; the descriptor line is then appended.
  const std::string script =
      "l() { readlink /proc/$$/fd/$1 | sed 's/^pipe:.*/pipe/'; }; s=\"$(l 0),$(l 1),$(l 2)\"; "
      "cat > " + out + "; echo \"$s\" >> " + out;
  for (const char *mode : {"w", "wB", "wE"}) {
    SCOPED_TRACE(mode);
    FILE *stream = VLIBCProcPopen("/bin/sh", mode, "-c", script.c_str(), nullptr);
    ASSERT_NE(stream, nullptr);
    fputs("fed\n", stream);
    EXPECT_EQ(ExitCodeOf(VLIBCProcPclose(stream)), 0);
    // cat > rewrites the file on each iteration, so nothing carries over between modes.
    EXPECT_EQ(ReadAll(out), "fed\npipe,/dev/null,/dev/null\n");
  }
}

// sh -c uses the words after the script as $0 and $1, so "name-for-itself" is consumed as argv[0]
// and never printed.
TEST_F(ProcPopen, ArgvIsPassedUnchanged) {
  char *argv[] = {const_cast<char *>("name-for-itself"), const_cast<char *>("-c"),
                  const_cast<char *>("echo \"$0 $1\""), const_cast<char *>("zero"),
                  const_cast<char *>("one"), nullptr};
  FILE *stream = VLIBCProcPopenArgv("/bin/sh", "r", argv);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(ReadStream(stream), "zero one\n");
  EXPECT_EQ(ExitCodeOf(VLIBCProcPclose(stream)), 0);

  // The list form puts the path first and stops at the first null.
  stream = VLIBCProcPopen("/bin/echo", "r", "a", "b", nullptr, "c", nullptr);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(ReadStream(stream), "a b\n");
  EXPECT_EQ(ExitCodeOf(VLIBCProcPclose(stream)), 0);

  // With no arguments, echo prints only a newline.
  stream = VLIBCProcPopen("/bin/echo", "r", nullptr);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(ReadStream(stream), "\n");
  EXPECT_EQ(ExitCodeOf(VLIBCProcPclose(stream)), 0);
}

// Every mode here is refused: both directions, an empty mode, unknown letters, a modifier without
// a direction, a trailing space and an upper-case R. The equal descriptor count at the end shows
// that no pipe was left open.
TEST_F(ProcPopen, BadArgumentsFailBeforeAnyPipe) {
  char *argv[] = {const_cast<char *>("/bin/true"), nullptr};
  const char *modes[] = {"rw", "", "x", "B", "e", "rx", "w ", "R"};
  const int before = OpenDescriptors();
  for (const char *mode : modes) {
    SCOPED_TRACE(mode);
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCProcPopenArgv("/bin/true", mode, argv), nullptr);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_STREQ(VLIBCErrFileGet(), "proc_popen");
  }
  struct Case {
    const char *path, *mode;
    char **argv;
  } nulls[] = {{nullptr, "r", argv}, {"/bin/true", nullptr, argv}, {"/bin/true", "r", nullptr}};
  for (const Case &c : nulls) {
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCProcPopenArgv(c.path, c.mode, c.argv), nullptr);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
  }
  VLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(VLIBCProcPopen(nullptr, "r", nullptr), nullptr);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
  VLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(VLIBCProcPopen("/bin/true", nullptr, nullptr), nullptr);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
  EXPECT_EQ(OpenDescriptors(), before);
}

// A program that cannot start is not an open failure. The stream is returned, reads end of file at
// once, and the status is exit code 127.
TEST_F(ProcPopen, ProgramThatCannotRunExitsWith127) {
  FILE *stream = VLIBCProcPopen("/nonexistent/program", "r", nullptr);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(fgetc(stream), EOF);
  EXPECT_EQ(ExitCodeOf(VLIBCProcPclose(stream)), 127);
}

TEST_F(ProcPopen, PcloseGivesTheRawStatus) {
  FILE *stream = VLIBCProcPopen("/bin/sh", "r", "-c", "exit 3", nullptr);
  ASSERT_NE(stream, nullptr);
  // The status is the raw wait status, with the exit code in the second byte: 3 << 8 = 768.
  EXPECT_EQ(VLIBCProcPclose(stream), 3 << 8);
  // The shell kills itself, so the status reports termination by SIGKILL rather than an exit.
  stream = VLIBCProcPopen("/bin/sh", "r", "-c", "kill -9 $$", nullptr);
  ASSERT_NE(stream, nullptr);
  const int status = VLIBCProcPclose(stream);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// VLIBCProcPclose accepts only streams it opened and still lists. Any other stream gets
// VLIBC_ERR_PCLOSE_FAILED and is left open.
TEST_F(ProcPopen, PcloseOfAStreamItDidNotOpen) {
  FILE *stream = VLIBCProcPopen("/bin/true", "r", nullptr);
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(ExitCodeOf(VLIBCProcPclose(stream)), 0);
  // The same pointer again: no longer listed, nothing is touched.
  VLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(VLIBCProcPclose(stream), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PCLOSE_FAILED);

  FILE *plain = fopen("/dev/null", "r");
  ASSERT_NE(plain, nullptr);
  VLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(VLIBCProcPclose(plain), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PCLOSE_FAILED);
  // fclose succeeds, which shows the rejected stream was not closed.
  EXPECT_EQ(fclose(plain), 0);  // still open and ours

  VLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(VLIBCProcPclose(nullptr), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
}

// With SIGCHLD ignored, the kernel reaps children itself and no exit status can be collected, so 0
// comes back instead of 3 << 8.
TEST_F(ProcPopen, IgnoredSigchldGivesZero) {
  struct sigaction ignore{}, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &saved), 0);
  FILE *stream = VLIBCProcPopen("/bin/sh", "r", "-c", "exit 3", nullptr);
  // The value -2 stands for a failed open so it cannot be taken for 0, and the disposition is
  // restored before the result is checked.
  const int status = stream != nullptr ? VLIBCProcPclose(stream) : -2;
  sigaction(SIGCHLD, &saved, nullptr);
  EXPECT_EQ(status, 0);
}

TEST_F(ProcPopen, LaterProgramsDoNotHoldEarlierStreams) {
  // The default action of SIGALRM ends the test process after 20 seconds.
  alarm(20);  // a program that never sees end of input would hang the test
  const std::string first = (dir_ / "first").string();
  FILE *one = VLIBCProcPopen("/bin/sh", "w", "-c", ("cat > " + first).c_str(), nullptr);
  ASSERT_NE(one, nullptr);
  // The second program starts while the first stream is open. Had it inherited that stream's write
  // end, the first cat would never see end of input.
  FILE *two = VLIBCProcPopen("/bin/sh", "w", "-c", "cat > /dev/null", nullptr);
  ASSERT_NE(two, nullptr);
  fputs("one\n", one);
  // The second program is still running, but the first sees end of input.
  EXPECT_EQ(ExitCodeOf(VLIBCProcPclose(one)), 0);
  EXPECT_EQ(ReadAll(first), "one\n");
  EXPECT_EQ(ExitCodeOf(VLIBCProcPclose(two)), 0);
  alarm(0);
}

// With r, the stream's descriptor number is still open in a program started later; with re, it is
// closed on exec. test -e exits 0 when the descriptor exists and 1 when it does not.
TEST_F(ProcPopen, StreamIsInheritedByOtherProgramsUnlessKeptCloseOnExec) {
  for (const char *mode : {"r", "re"}) {
    SCOPED_TRACE(mode);
    FILE *stream = VLIBCProcPopen("/bin/sh", mode, "-c", "read x", nullptr);
    ASSERT_NE(stream, nullptr);
    const std::string test = "test -e /proc/$$/fd/" + std::to_string(fileno(stream));
    EXPECT_EQ(VLIBCProcExecl("/bin/sh", 0, "-c", test.c_str(), nullptr),
              mode[1] == 'e' ? 1 : 0);
    VLIBCProcPclose(stream);
  }
}

// With 0 and 1 closed, new pipe descriptors can take the numbers that the program's standard
// descriptors use. The child checks both directions in that state.
TEST_F(ProcPopen, WorksWithStandardDescriptorsClosed) {
  // In a child, so that the test process keeps its own descriptors.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The alarm makes a hang kill the child rather than block waitpid for ever.
    alarm(20);
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    FILE *reader = VLIBCProcPopen("/bin/echo", "r", "hello", nullptr);
    // Each failing step exits with its own code, so the parent's status shows where the child
    // stopped.
    if (reader == nullptr) _exit(1);
    char line[32] = {};
    if (fgets(line, sizeof line, reader) == nullptr || strcmp(line, "hello\n") != 0) _exit(2);
    if (VLIBCProcPclose(reader) != 0) _exit(3);

    const std::string out = (dir_ / "out").string();
    FILE *writer = VLIBCProcPopen("/bin/sh", "w", "-c", ("cat > " + out).c_str(), nullptr);
    if (writer == nullptr) _exit(4);
    fputs("fed\n", writer);
    if (VLIBCProcPclose(writer) != 0) _exit(5);
    // The file is read after VLIBCProcPclose, so cat has finished writing.
    _exit(ReadAll(out) == "fed\n" ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(ExitCodeOf(status), 0);
}

// The parent holds the stream-list lock across fork. The child can still open and close a stream
// only if the lock is free in the child.
TEST_F(ProcPopen, ChildForkedWhileTheListIsLockedCanOpenStreams) {
  VLIBCProcPopenListLock();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(20);
    FILE *stream = VLIBCProcPopen("/bin/echo", "r", "child", nullptr);
    if (stream == nullptr) _exit(1);
    char line[32] = {};
    const bool ok = fgets(line, sizeof line, stream) != nullptr && strcmp(line, "child\n") == 0;
    _exit(ok && VLIBCProcPclose(stream) == 0 ? 0 : 2);
  }
  // Only the parent unlocks, after the fork.
  VLIBCProcPopenListUnlock();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(ExitCodeOf(status), 0);
}

// Mode p runs the program as its file's owner, which needs root. The directory is made 0755 so the
// lower-privileged program can still reach the copy.
TEST_F(ProcPopen, OwnerModeRunsAsTheProgramFilesOwner) {
  ASSERT_EQ(geteuid(), 0u);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const fs::path bin = dir_ / "id-bin";
  fs::copy_file("/usr/bin/id", bin);
  ASSERT_EQ(chown(bin.c_str(), 2, 2), 0);
  FILE *stream = VLIBCProcPopen(bin.c_str(), "rp", nullptr);
  ASSERT_NE(stream, nullptr);
  // rfind with position 0 checks that the output starts with the expected ids.
  EXPECT_EQ(ReadStream(stream).rfind("uid=2(bin) gid=2(bin)", 0), 0u);
  EXPECT_EQ(ExitCodeOf(VLIBCProcPclose(stream)), 0);

  const fs::path unknown = dir_ / "id-unknown";
  fs::copy_file("/usr/bin/id", unknown);
  // The test expects this owner id to have no account: the program then prints nothing and its
  // status is 127, as for a start that failed.
  ASSERT_EQ(chown(unknown.c_str(), 54321, 54321), 0);
  stream = VLIBCProcPopen(unknown.c_str(), "rp", nullptr);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(ReadStream(stream), "");
  EXPECT_EQ(ExitCodeOf(VLIBCProcPclose(stream)), 127);
}
