// A test's own child processes: waiting for them, and a step run in one
// with no right but a local user's.
#pragma once

#include <errno.h>
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vexa_test {

// The child's exit code, 128 + the signal that ended it, or -1 when it
// cannot be waited for.
inline int WaitExitCode(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// In a child: takes the user's rights alone (its uid and a group of the
// same number, real, effective and saved; no supplementary group); false
// when they could not be taken.
inline bool BecomeUser(uid_t uid) {
  return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
}

// Runs step in a child of its own as the user (BecomeUser); the child's
// exit code: 0 when step returned true, 1 when false, what step gave
// _exit, 125 when the rights could not be taken, -1 when no child started.
// The child is a fork of the test: a step that makes system calls only
// does not depend on what the test process held at the fork.
template <typename Step>
int RunAsUser(uid_t uid, Step step) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!BecomeUser(uid)) _exit(125);
    _exit(step() ? 0 : 1);
  }
  return pid > 0 ? WaitExitCode(pid) : -1;
}

}  // namespace vexa_test
