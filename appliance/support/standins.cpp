#include "failure.h"
#include "appliance_standins.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>

#include "appliance.h"
#include "files.h"
#include "layout.h"

namespace appliance {
namespace {

using support::ErrnoText;
using support::Fail;

std::string StubDir(const std::string &path) {
  const std::string dir = layout::StubDataDir(path);
  struct stat st {};
  // This fails rather than creating the directory, so an answer can be set only for a stub that
  // was installed first.
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) Fail("no stub installed at " + path);
  return dir;
}

// In the daemon: everything with raw calls, since it is a fork of a test.
[[noreturn]] void RunDaemon(const std::string &name, const std::string &pidFile,
                            std::chrono::milliseconds lifetime, int ready) {
  // The kernel keeps at most 15 bytes of this name.
  prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
  const std::string text = std::to_string(getpid()) + "\n";
  const bool written = files::WriteFile(pidFile, text, 0644, O_TRUNC);
  const char answer = written ? 'y' : 'n';
  // 'n' is still sent before exiting, so the test sees a failed start as an answer and not only as
  // end of file.
  if (write(ready, &answer, 1) != 1) _exit(1);
  close(ready);
  if (!written) _exit(1);
  // A negative lifetime keeps the daemon alive until a signal ends it.
  if (lifetime.count() < 0) {
    for (;;) pause();
  }
  // Milliseconds are split into seconds and nanoseconds: 1500 ms gives {1, 500000000}.
  timespec rest{static_cast<time_t>(lifetime.count() / 1000),
                static_cast<long>(lifetime.count() % 1000) * 1000000L};
  // nanosleep writes the time still left back into rest, so a signal that interrupts the sleep
  // does not lengthen the total.
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
  _exit(0);
}

}  // namespace

void SetStubAnswer(const std::string &path, std::string_view firstArg, const StubAnswer &answer) {
  // Answers are keyed by the hex form of the first argument only, so calls that differ only in
  // later arguments share one answer.
  const std::string dir = StubDir(path) + "/by-arg/" + layout::HexName(firstArg);
  if (!files::MakeDirs(dir)) Fail("mkdir -p " + dir + ": " + strerror(errno));
  WriteFile(dir + "/exit", std::to_string(answer.exitCode) + "\n");
  WriteFile(dir + "/out", answer.out);
  WriteFile(dir + "/signal", std::to_string(answer.signal) + "\n");
}

void SetStubSignal(const std::string &path, int signal) {
  WriteFile(StubDir(path) + "/signal", std::to_string(signal) + "\n");
}

pid_t StartDaemon(const std::string &name, const std::string &pidFile,
                  std::chrono::milliseconds lifetime) {
  // slash > 0 skips a pid file directly under /, whose parent is the root itself.
  size_t slash = pidFile.rfind('/');
  if (slash != std::string::npos && slash > 0 && !files::MakeDirs(pidFile.substr(0, slash)))
    Fail("mkdir -p for " + pidFile + ": " + strerror(errno));
  int ready[2];
  // Close-on-exec keeps these ends out of any program exec'd later, where an open write end would
  // stop end of file from arriving.
  if (pipe2(ready, O_CLOEXEC) != 0) Fail(std::string("pipe: ") + strerror(errno));
  const pid_t middle = fork();
  if (middle < 0) Fail(std::string("fork: ") + strerror(errno));
  if (middle == 0) {
    close(ready[0]);
    // The new session and process group take the daemon out of the test's group, so signals sent
    // to that group miss it.
    setsid();
    const pid_t daemon = fork();
    if (daemon == 0) RunDaemon(name, pidFile, lifetime, ready[1]);
    _exit(daemon < 0 ? 1 : 0);
  }
  // With its own write end closed, the test's read sees end of file once the middle process and
  // the daemon have both let go of theirs.
  close(ready[1]);
  int status = 0;
  // The middle process is reaped at once so it does not linger as a zombie.
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  char answer = 0;
  ssize_t got;
  while ((got = read(ready[0], &answer, 1)) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  // A short read means the daemon ended before answering, and 'n' means it could not write the pid
  // file.
  if (got != 1 || answer != 'y') Fail("the daemon stand-in " + name + " did not start");
  std::string text;
  if (!files::ReadFile(pidFile, text)) Fail("read " + pidFile + ": " + strerror(errno));
  // atoi gives 0 for text that is not a number.
  return static_cast<pid_t>(atoi(text.c_str()));
}

bool ProcessRunning(pid_t pid) {
  std::string stat;
  if (!files::ReadFile("/proc/" + std::to_string(pid) + "/stat", stat)) return false;
  // The state letter follows the last ')' and a space, because the command name in parentheses may
  // itself hold ')' or spaces; 'Z' (zombie) counts as not running.
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace appliance
