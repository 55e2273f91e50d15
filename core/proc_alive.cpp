#include <signal.h>

#include <cerrno>

#include "vlibc.h"

int VLIBCProcAlive(pid_t pid) {
  // EPERM: the process exists but belongs to someone we may not signal.
  return kill(pid, 0) == 0 || errno == EPERM ? 1 : 0;
}
