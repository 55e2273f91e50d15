/*
 * Forks and puts /dev/null on the child's descriptors 0 to 2; returns fork's result, or -1 on
 * failure.
 */
#include <unistd.h>

#include "proc_null_stdio.h"
#include "vexa_log.h"
#include "vlibc.h"

VEXA_SOURCE("proc_fork_close_io")

int VLIBCProcForkCloseIO() {
  const pid_t pid = fork();
  if (pid < 0) {
    VLOG(LOG_ERR, "fork error, errno=%m");
    return -1;
  }
  if (pid == 0) {
    vexa::NullStdio();
  }
  return pid;
}
