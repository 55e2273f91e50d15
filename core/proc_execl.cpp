#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

#include "proc_argv.h"
#include "vexa_log.h"
#include "vexa_owners.h"
#include "vlibc.h"

VEXA_SOURCE("proc_execl")

namespace {

// While a program runs, SIGCHLD must not carry SA_NOCLDWAIT: the kernel
// would then reap the child itself and its exit code would be lost.
class NoCldWaitSuspended {
 public:
  NoCldWaitSuspended() {
    struct sigaction current{};
    if (sigaction(SIGCHLD, nullptr, &current) == 0 && (current.sa_flags & SA_NOCLDWAIT)) {
      current.sa_flags &= ~SA_NOCLDWAIT;
      suspended_ = sigaction(SIGCHLD, &current, nullptr) == 0;
    }
  }
  ~NoCldWaitSuspended() {
    struct sigaction current{};
    if (suspended_ && sigaction(SIGCHLD, nullptr, &current) == 0) {
      current.sa_flags |= SA_NOCLDWAIT;
      sigaction(SIGCHLD, &current, nullptr);
    }
  }
  NoCldWaitSuspended(const NoCldWaitSuspended &) = delete;
  NoCldWaitSuspended &operator=(const NoCldWaitSuspended &) = delete;

 private:
  bool suspended_ = false;
};

int WaitForExitCode(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno == EINTR) {
      continue;
    }
    // Reaped by someone else (SIGCHLD ignored): the code is unknown.
    return errno == ECHILD ? 0 : -1;
  }
  if (WTERMSIG(status) != 0) {
    return -1;
  }
  return WEXITSTATUS(status);
}

}  // namespace

int VLIBCProcExecl(const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  vexa::UniqueHeap<char *> argv = vexa::ArgvFromVarargs(path, args);
  va_end(args);

  int result = -1;
  if (argv) {
    NoCldWaitSuspended sigchld;
    const int pid = VLIBCProcFork(flags);
    if (pid == 0) {
      const bool mayRun = path != nullptr && (!(flags & VLIBC_EXEC_CREDENTIALS) ||
                                              ApplyCredentialsByExecutable(path, true));
      if (mayRun) {
        execv(path, argv.get());
      }
      _exit(255);
    }
    if (flags & VLIBC_FORK_DETACH) {
      // The program runs in a grandchild nobody waits for; the fork routine
      // reports only whether the detach worked.
      result = pid == 1 ? 0 : -1;
    } else if (pid > 0) {
      result = WaitForExitCode(pid);
    }
  }
  if (result == -1) {
    VLIBC_ERR_SET(VLIBC_ERR_OPERATION_FAILED);
  }
  return result;
}

int VLIBCProcExeclDefault(const char *path, const char *arg1, const char *arg2,
                          const char *arg3, const char *arg4) {
  return VLIBCProcExecl(path, VLIBC_EXECL_DEFAULT_FLAGS, arg1, arg2, arg3, arg4, nullptr);
}
