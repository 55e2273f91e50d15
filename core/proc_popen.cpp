#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>

#include "proc_argv.h"
#include "vexa_log.h"
#include "vexa_owners.h"
#include "vlibc.h"

VEXA_SOURCE("proc_popen")

namespace {

// One open program stream.
struct VLIBCProcPopenNode {
  FILE *stream;
  pid_t pid;
  VLIBCProcPopenNode *next;  // the next older stream
};

// Newest stream first. Guarded by the spin lock below.
VLIBCProcPopenNode *VLIBCProcPopenList = nullptr;
// 0 free, 1 held.
int VLIBCProcPopenSpinLock = 0;

constexpr int kSpinsBeforeYield = 0x10000;

struct Mode {
  bool read = false;
  bool write = false;
  bool outputToPipe = true;  // r: descriptor 1 is the pipe
  bool errorToPipe = false;  // r: descriptor 2 is the pipe
  bool keepCloexec = false;
  bool ownerCredentials = false;
};

bool ParseMode(const char *letters, Mode &mode) {
  for (const char *c = letters; *c != '\0'; ++c) {
    switch (*c) {
      case 'r': mode.read = true; break;
      case 'w': mode.write = true; break;
      case 'B': mode.outputToPipe = true; mode.errorToPipe = true; break;
      case 'E': mode.outputToPipe = false; mode.errorToPipe = true; break;
      case 'e': mode.keepCloexec = true; break;
      case 'p': mode.ownerCredentials = true; break;
      default: return false;
    }
  }
  return mode.read != mode.write;
}

// Puts the child's end of the pipe on descriptor target. An end that
// already has that number only loses its close-on-exec flag.
void PlaceChildEnd(int end, int target) {
  if (end == target) {
    if (fcntl(end, F_SETFD, 0) != 0) {
      VLOG(LOG_ERR, "fcntl failed, %m");
    }
  } else {
    dup2(end, target);
  }
}

// Runs in the child between fork and exec; never returns.
[[noreturn]] void RunProgram(const Mode &mode, int childEnd, const char *path,
                             char *const argv[], VLIBCProcPopenNode *streams) {
  bool onPipe[3] = {false, false, false};
  if (mode.write) {
    PlaceChildEnd(childEnd, STDIN_FILENO);
    onPipe[STDIN_FILENO] = true;
  } else {
    if (mode.outputToPipe) {
      PlaceChildEnd(childEnd, STDOUT_FILENO);
      onPipe[STDOUT_FILENO] = true;
    }
    if (mode.errorToPipe) {
      PlaceChildEnd(childEnd, STDERR_FILENO);
      onPipe[STDERR_FILENO] = true;
    }
  }
  const int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
      if (!onPipe[fd]) {
        dup2(null, fd);
      }
    }
    if (null > STDERR_FILENO) {
      close(null);
    }
  }
  // Other programs' streams must not stay open in this one: a writer's
  // program would never see end of input while this one runs.
  for (VLIBCProcPopenNode *node = streams; node != nullptr; node = node->next) {
    const int fd = fileno(node->stream);
    if (fd > STDERR_FILENO) {
      close(fd);
    }
  }
  if (mode.ownerCredentials && !ApplyCredentialsByExecutable(path, true)) {
    _exit(127);
  }
  execv(path, argv);
  _exit(127);
}

}  // namespace

void VLIBCProcPopenListLock() {
  std::atomic_ref<int> lock(VLIBCProcPopenSpinLock);
  for (;;) {
    for (int attempt = 0; attempt < kSpinsBeforeYield; ++attempt) {
      if (lock.exchange(1, std::memory_order_acquire) == 0) {
        return;
      }
    }
    sched_yield();
  }
}

void VLIBCProcPopenListUnlock() {
  std::atomic_ref<int>(VLIBCProcPopenSpinLock).store(0, std::memory_order_release);
}

// A fork made while the lock is held (VLIBCProcPopenArgv forks with it held)
// must not leave the child with a lock nobody will ever release.
__attribute__((constructor)) void VLIBCPopenInit() {
  pthread_atfork(nullptr, nullptr, VLIBCProcPopenListUnlock);
}

FILE *VLIBCProcPopenArgv(const char *path, const char *mode, char *const argv[]) {
  if (path == nullptr || mode == nullptr || argv == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return nullptr;
  }
  Mode parsed;
  if (!ParseMode(mode, parsed)) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return nullptr;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    VLIBC_ERR_SET(VLIBC_ERR_SYSTEM);
    return nullptr;
  }
  vexa::UniqueFd callerEnd(parsed.read ? fds[0] : fds[1]);
  vexa::UniqueFd childEnd(parsed.read ? fds[1] : fds[0]);

  vexa::UniqueHeap<VLIBCProcPopenNode> node(
      static_cast<VLIBCProcPopenNode *>(calloc(1, sizeof(VLIBCProcPopenNode))));
  if (!node) {
    VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }

  VLIBCProcPopenListLock();
  const pid_t pid = fork();
  node.get()->pid = pid;
  VLIBCProcPopenListUnlock();
  if (pid == 0) {
    RunProgram(parsed, childEnd.get(), path, argv, VLIBCProcPopenList);
  }
  childEnd.reset();
  if (pid < 0) {
    VLIBC_ERR_SET(VLIBC_ERR_FORK_FAILED);
    return nullptr;
  }

  if (!parsed.keepCloexec && fcntl(callerEnd.get(), F_SETFD, 0) != 0) {
    VLOG(LOG_ERR, "fcntl failed, %m");
  }
  FILE *stream = fdopen(callerEnd.get(), parsed.read ? "r" : "w");
  if (stream == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_OPEN_FAILED);
    // Nobody could ever close this program's stream, so it must not be
    // left running (or unreaped) behind the caller's back.
    callerEnd.reset();
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
  }
  callerEnd.release();

  node.get()->stream = stream;
  VLIBCProcPopenListLock();
  node.get()->next = VLIBCProcPopenList;
  VLIBCProcPopenList = node.release();
  VLIBCProcPopenListUnlock();
  return stream;
}

FILE *VLIBCProcPopen(const char *path, const char *mode, ...) {
  if (path == nullptr || mode == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return nullptr;
  }
  va_list args;
  va_start(args, mode);
  vexa::UniqueHeap<char *> argv = vexa::ArgvFromVarargs(path, args);
  va_end(args);
  if (!argv) {
    VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  return VLIBCProcPopenArgv(path, mode, argv.get());
}

int VLIBCProcPclose(FILE *stream) {
  if (stream == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }
  pid_t pid = -1;
  bool found = false;
  VLIBCProcPopenListLock();
  for (VLIBCProcPopenNode **link = &VLIBCProcPopenList; *link != nullptr;
       link = &(*link)->next) {
    VLIBCProcPopenNode *node = *link;
    if (node->stream == stream) {
      fclose(stream);
      pid = node->pid;
      *link = node->next;
      free(node);
      found = true;
      break;
    }
  }
  VLIBCProcPopenListUnlock();
  if (!found) {
    VLIBC_ERR_SET(VLIBC_ERR_PCLOSE_FAILED);
    return -1;
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno == EINTR) {
      continue;
    }
    if (errno == ECHILD) {
      return status;  // reaped elsewhere: counts as exit code 0
    }
    VLIBC_ERR_SET(VLIBC_ERR_PCLOSE_FAILED);
    return -1;
  }
  return status;
}
