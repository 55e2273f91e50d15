/*
 * Forks and then prepares the child according to flag bits, in a fixed order: priority,
 * environment cut down to PATH, the file lock table call, /dev/null on descriptors 0 to 2,
 * descriptors from 3 closed, a second fork to detach, a new session and the root directory. With
 * VLIBC_FORK_DETACH the parent gets 1 or -1 from the middle process's exit rather than a pid, and
 * only the grandchild returns 0.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "proc_null_stdio.h"
#include "vexa_log.h"
#include "vlibc.h"

VEXA_SOURCE("proc_fork")

namespace {

// The middle process of a detach: 1 only when it ended normally with 0.
// A middle process that a signal killed never confirmed the detach.
int WaitForMiddleProcess(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno == EINTR) {
      continue;
    }
    // Reaped elsewhere (SIGCHLD ignored): it exited at once, as it does.
    return errno == ECHILD ? 1 : -1;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : -1;
}

void KeepOnlyPath() {
  const char *path = getenv("PATH");
  // clearenv may release the storage the value lives in.
  const std::string kept = path != nullptr ? path : "";
  clearenv();
  if (path != nullptr) {
    setenv("PATH", kept.c_str(), 1);
  }
}

void CloseDescriptorsFrom3() {
  const long limit = sysconf(_SC_OPEN_MAX);
  if (limit <= 3) {
    return;
  }
  if (close_range(3, static_cast<unsigned>(limit - 1), 0) == 0) {
    return;
  }
  // When close_range fails, each number is closed one by one, e.g. 3 to 1023 for a limit of 1024.
  for (long fd = 3; fd < limit; ++fd) {
    close(static_cast<int>(fd));
  }
}

}  // namespace

void vexa::NullStdio() {
  const int null = open("/dev/null", O_RDWR);
  if (null < 0) {
    return;
  }
  dup2(null, STDIN_FILENO);
  dup2(null, STDOUT_FILENO);
  dup2(null, STDERR_FILENO);
  // If open returned 0, 1 or 2, that descriptor is now one of the standard ones and must stay
  // open.
  if (null > STDERR_FILENO) {
    close(null);
  }
}

int VLIBCProcFork(int flags) {
  // Flushing every stdio stream first keeps buffered output from being written once by the parent
  // and again by the child.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    VLIBC_ERR_SET(VLIBC_ERR_FORK_FAILED);
    return -1;
  }
  if (pid > 0) {
    return (flags & VLIBC_FORK_DETACH) ? WaitForMiddleProcess(pid) : pid;
  }

  if (flags & VLIBC_FORK_PRIORITY) {
    setpriority(PRIO_PROCESS, 0, 0);
  }
  if (flags & VLIBC_FORK_CLEAN_ENV) {
    KeepOnlyPath();
  }
  if (flags & (VLIBC_FORK_CLOSE_LOCKS | VLIBC_FORK_CLOSE_FDS)) {
    VLIBCFileLockTableClose();
  }
  if (flags & VLIBC_FORK_NULL_STDIO) {
    vexa::NullStdio();
  }
  if (flags & VLIBC_FORK_CLOSE_FDS) {
    CloseDescriptorsFrom3();
  }
  if (flags & VLIBC_FORK_DETACH) {
    const pid_t grandchild = fork();
    if (grandchild < 0) {
      VLOG(LOG_ERR, "Failed to fork(). errno=[%d/%m]", errno);
      _exit(255);
    }
    if (grandchild > 0) {
      _exit(0);
    }
    usleep(1);
  }
  if (flags & VLIBC_FORK_SETSID) {
    setsid();
  }
  if (flags & VLIBC_FORK_CHDIR_ROOT) {
    (void)!chdir("/");
  }
  return 0;
}
