#include "units/recovery/recovery.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vexa.h>
#include <vlibc.h>

#include "settings/settings.h"
#include "units/boot_files/boot_files.h"
#include "units/patch_files/patch_files.h"
#include "units/shell/shell.h"
#include "vexa_fixed_names.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("updater")

namespace {

constexpr size_t kPathSize = 1024;
constexpr int kNameSlots = 32;
constexpr int kDeviceSize = 32;
constexpr char kPatchList[] = "checksum.vexa";
// Copies keep the patch's relative names: no change to "/" first.
constexpr int kCopyFlags = 0xAB;
// grep's exit status for a file it cannot read.
constexpr int kGrepUnreadable = 2;

// Bounded formatting of the fixed command lines and paths.
__attribute__((format(printf, 3, 4))) void Format(char *buffer, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, size, format, args);
  va_end(args);
}

// The lines of the patch's list that name one file, appended to the
// collected lines. The file is made by the first append, exclusively and
// never through a link someone planted in /tmp.
class CollectedLines {
 public:
  // 0, or the grep exit status that failed (-1 when no status was had).
  int AppendLinesOf(const char *name, bool &appendFailed) {
    appendFailed = false;
    // grep would wait on a list that is no file; it counts as absent, which
    // grep answers with 2.
    if (UPDTPatchFileKind(kPatchList) == PatchFileKind::kOther) return kGrepUnreadable;
    FILE *grep = VLIBCProcPopen("/bin/grep", "r", "-i", "-e", name, kPatchList, nullptr);
    if (grep == nullptr) return -1;
    if (!out_) out_ = vexa::CreateFixedFile(kRecoveryCollectedLines, O_WRONLY | O_APPEND, 0644);
    char buffer[4096];
    size_t got;
    bool written = static_cast<bool>(out_);
    while ((got = fread(buffer, 1, sizeof buffer, grep)) > 0) {
      if (written && !WriteAll(buffer, got)) written = false;
    }
    const int writeError = errno;
    const int status = VLIBCProcPclose(grep);
    if (!written) {
      appendFailed = true;
      errno = writeError;
      return -1;
    }
    if (status == -1) return -1;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
  }

 private:
  bool WriteAll(const char *data, size_t size) {
    while (size > 0) {
      const ssize_t n = write(out_.get(), data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  vexa::UniqueFd out_;
};

// Only logs: the copy goes on whatever the room.
void CheckRoom(const struct statfs &fs, const char names[][VEXA_PATCH_FILE_NAME_SIZE], int count) {
  int64_t room = static_cast<int64_t>(fs.f_bsize) * static_cast<int64_t>(fs.f_bavail);
  for (int i = 0; i < count; ++i) {
    struct stat st{};
    if (stat(names[i], &st) != 0) return (void)VLOG(LOG_ERR, "can't stat file %s", names[i]);
    room -= static_cast<int64_t>(st.st_blocks) * 512;
  }
  if (room < 0) VLOG(LOG_ERR, "not enough space.");
}

// The copy into target; 0, or -1 after logging its own line. copyLine tells
// whether the failure came after the copying began.
int CopyInto(const char *target, const char names[][VEXA_PATCH_FILE_NAME_SIZE], int count,
             bool &copyLine) {
  copyLine = false;
  struct statfs fs{};
  if (statfs(kRootMountPoint, &fs) != 0) {
    VLOG(LOG_ERR, "failed to statfs %s", kRootMountPoint);
    VLOG(LOG_ERR, "not enough space for backup vexa image.");
    return -1;
  }
  CheckRoom(fs, names, count);

  char command[kPathSize];
  Format(command, sizeof command, "/bin/rm -rf %s", target);
  if (const int status = ShellExitStatus(system(command)); status != 0)
    VLOG(LOG_ERR, "fail to clear vexa boot folder (%s). WEXITSTATUS()=%d", target, status);
  Format(command, sizeof command, "/bin/mkdir -p %s", target);
  if (const int status = ShellExitStatus(system(command)); status != 0) {
    VLOG(LOG_ERR, "fail to create vexa boot folder (%s). WEXITSTATUS()=%d", target, status);
    VLOG(LOG_ERR, "fail to make vexa boot folder (%s).", target);
    return -1;
  }
  unlink(kRecoveryCollectedLines);

  copyLine = true;
  CollectedLines lines;
  for (int i = 0; i < count; ++i) {
    // Listed as a regular file, but it may have changed since: cp would
    // wait on a FIFO.
    if (UPDTPatchFileKind(names[i]) != PatchFileKind::kRegular ||
        VLIBCProcExecl("/bin/cp", kCopyFlags, "-f", names[i], target, nullptr) != 0) {
      VLOG(LOG_ERR, "fail to backup image files. file(%s), to path(%s)", names[i], target);
      return -1;
    }
    bool appendFailed = false;
    if (const int error = lines.AppendLinesOf(names[i], appendFailed); error != 0) {
      if (appendFailed) VLOG(LOG_ERR, "failed to append to %s [%m]", kRecoveryCollectedLines);
      VLOG(LOG_ERR, "failed to get checksum, file(%s), Error[%d]", names[i], error);
      return -1;
    }
  }

  char list[kPathSize];
  Format(list, sizeof list, "%s/%s", target, kPatchList);
  if (VLIBCProcExecl("/bin/cp", kCopyFlags, "-af", kRecoveryCollectedLines, list, nullptr) != 0) {
    VLOG(LOG_ERR, "failed to update recover patch checksum");
    return -1;
  }
  return 0;
}

}  // namespace

int UPDTRecoveryCopy() {
  char names[kNameSlots][VEXA_PATCH_FILE_NAME_SIZE] = {};
  int count = 0;
  char target[kPathSize];
  Format(target, sizeof target, "%s%s", kRootMountPoint, kRecoveryPatchDir);

  int result = 0;
  if (VEXASystemPatchFileGet(".", names, sizeof names, &count) < 0) {
    VLOG(LOG_ERR, "fail to get system patch file names");
    result = -1;
  } else {
    char device[kDeviceSize] = {};
    VEXADiskSysDevicePathGet(device, sizeof device);
    if (UPDTMountRootPartition(device) != 0) {
      VLOG(LOG_ERR, "fail to mount root partition at %s", kRootMountPoint);
      result = -1;
    } else {
      bool copyLine = false;
      result = CopyInto(target, names, count, copyLine);
      if (result == 0) {
        VLOG(LOG_ERR, "successfully backup image for System Migration in path (%s).", target);
      } else if (copyLine) {
        VLOG(LOG_ERR, "fail to back up image to %s", target);
      }
    }
  }

  // Also after a listing or a mount that failed: whatever is mounted there
  // now is not left behind.
  UPDTUmount(kRootMountPoint);
  if (result == 0) return 0;
  if (VLIBCConfSupportDualHead() == 1) {
    VLOG(LOG_ERR, "Failed to backup image");
    return kExitRecoveryCopyFailed;
  }
  return -1;
}

int UPDTRecoveryCheck() {
  char dir[kPathSize];
  Format(dir, sizeof dir, "%s%s", recoverRoot, kRecoveryPatchDir);
  if (VEXABootVerifyPatch(dir) == 0) return 0;
  VLOG(LOG_ERR, "fail to verify recover patch at %s", dir);
  return -1;
}
