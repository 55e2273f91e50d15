// Waiting for a test's own child processes.
#pragma once

#include <errno.h>
#include <sys/types.h>
#include <sys/wait.h>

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

}  // namespace vexa_test
