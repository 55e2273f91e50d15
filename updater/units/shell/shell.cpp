/*
 * Runs shell command lines through system(), turns each wait status into an exit code with
 * ShellExitStatus, and mounts or unmounts the root partition at kRootMountPoint. The mount first
 * asks VEXAFSInfoGet what is mounted there and skips the mount only for that same device; the
 * unmount picks its flag from the netInstall setting.
 */
#include "units/shell/shell.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include <vexa.h>

#include "settings/settings.h"
#include "vexa_log.h"

VEXA_SOURCE("updater_util")

namespace {

constexpr size_t kCommandSize = 1024;

struct FSInfoDeleter {
  void operator()(FS_INFO *info) const { VEXAFSInfoFree(info); }
};

}  // namespace

int UPDTExecute(const char *command) {
  if (command == nullptr) return -1;
  const int status = system(command);
  if (status == -1) {
    VLOG(LOG_ERR, "%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, command,
         -1);
    return -1;
  }
  // A signal fails the command even when the exit bits read 0; the log then shows 128 plus the
  // signal, e.g. 137 for SIGKILL.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    VLOG(LOG_ERR, "%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, command,
         ShellExitStatus(status));
    return -1;
  }
  return 0;
}

int UPDTMountRootPartition(const char *device) {
  if (device == nullptr) return -1;
  char command[kCommandSize];
  // mkdir -p also succeeds when the directory is already there.
  snprintf(command, sizeof(command), "/bin/mkdir -p %s > /dev/null 2>&1", kRootMountPoint);
  int status = ShellExitStatus(system(command));
  if (status != 0) {
    VLOG(LOG_ERR, "fail to make directory :%s", kRootMountPoint);
    return status;
  }

  FS_INFO *raw = nullptr;
  const int mounted = VEXAFSInfoGet(kRootMountPoint, &raw);
  // The record is only there after a result of 1.
  const std::unique_ptr<FS_INFO, FSInfoDeleter> info(mounted == 1 ? raw : nullptr);
  if (info && strcmp(info->szDevice, device) == 0) {
    VLOG(LOG_ERR, "already mounted. dev=%s, path=%s", device, kRootMountPoint);
    return 0;
  }

  snprintf(command, sizeof(command), "/bin/mount %s %s", device, kRootMountPoint);
  status = ShellExitStatus(system(command));
  if (status != 0) {
    VLOG(LOG_ERR, "mount root partition failed. devPath=%s, path=%s", device, kRootMountPoint);
    return status;
  }
  return 0;
}

int UPDTUmount(const char *path) {
  if (path == nullptr) return -1;
  char command[kCommandSize];
  snprintf(command, sizeof(command), netInstall ? "/bin/umount -f %s" : "/bin/umount -R %s",
           path);
  return ShellExitStatus(system(command));
}
