/*
 * Reports the bytes unprivileged users may still write on the file system holding a path: free
 * blocks times block size, 0 on failure.
 */
#include <sys/vfs.h>

#include "vexa.h"
#include "vexa_log.h"

VEXA_SOURCE("fs_get_fs_avail_size")

uint64_t VEXAFSGetFSAvailSize(const char *szPath) {
  if (szPath == nullptr) {
    VLOG_TIGHT(LOG_ERR, "bad parameter");
    return 0;
  }
  struct statfs info {};
  if (statfs(szPath, &info) != 0) return 0;
  return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_bsize);
}
