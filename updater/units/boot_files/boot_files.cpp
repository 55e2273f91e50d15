#include "units/boot_files/boot_files.h"

#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include <vexa.h>

#include "settings/settings.h"
#include "units/patch_files/patch_files.h"
#include "units/shell/shell.h"
#include "units/versions/versions.h"
#include "vexa_fixed_names.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("updater")

PATCHINFO bootFileTable[kBootFileTableRows];
int bootFileTableCount;
PATCHINFO emmcBootFileTable[kBootFileTableRows];
int emmcBootFileTableCount;

namespace {

constexpr size_t kLineSize = 4096;
constexpr char kListName[] = "checksum.vexa";

void UPDTLoadBootFileTemplateRows(PATCHINFO *table) {
  for (int i = 0; i < kBootFileTableRows; ++i) table[i] = PATCHINFO{};
  for (int i = 0; i < kBootFileTemplateRows; ++i) table[i] = kBootFileTemplate[i];
}

// Bounded formatting; a line cut at the buffer's size is part of the
// behaviour (the logs show the line as it was run).
__attribute__((format(printf, 3, 4))) void Format(char *buffer, size_t size,
                                                  const char *format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, size, format, args);
  va_end(args);
}

bool Exists(const char *path) { return access(path, F_OK) == 0; }

// As many bytes as fit, up to the end of the file; -1 on a read error.
ssize_t ReadFull(int fd, char *buffer, size_t size) {
  size_t total = 0;
  while (total < size) {
    const ssize_t got = read(fd, buffer + total, size - total);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    total += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(total);
}

// Whether two regular files hold the same bytes; false when either cannot
// be read.
bool SameContent(const char *a, const char *b) {
  struct stat stA, stB;
  if (stat(a, &stA) != 0 || stat(b, &stB) != 0) return false;
  if (!S_ISREG(stA.st_mode) || !S_ISREG(stB.st_mode) || stA.st_size != stB.st_size) return false;
  vexa::UniqueFd fa(open(a, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  vexa::UniqueFd fb(open(b, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fa || !fb) return false;
  std::vector<char> bufA(1 << 16), bufB(1 << 16);
  for (;;) {
    const ssize_t na = ReadFull(fa.get(), bufA.data(), bufA.size());
    const ssize_t nb = ReadFull(fb.get(), bufB.data(), bufB.size());
    if (na < 0 || na != nb) return false;
    if (na == 0) return true;
    if (memcmp(bufA.data(), bufB.data(), static_cast<size_t>(na)) != 0) return false;
  }
}

// The backup's path of a row: "<volume>/vexab@ckup/<part>".
void BackupPath(char (&buffer)[kLineSize], const PATCHINFO &row) {
  Format(buffer, sizeof(buffer), "%s/%s/%s", volumePath, kBootBackupDir, row.part);
}

// The partition's path of a name: "/tmp/bootmnt/<name>".
void PartitionPath(char (&buffer)[kLineSize], const char *name) {
  Format(buffer, sizeof(buffer), "%s/%s", kBootMountPoint, name);
}

// Whether the install of the carried rows is done: every file it copies is
// on the partition, under its patch name, with the patch's bytes.
bool HoldsThePatch(const PATCHINFO *rows, int count) {
  bool any = false;
  for (int i = 0; i < count; ++i) {
    const PATCHINFO &row = rows[i];
    if (row.fneedupdate != 1 || std::string_view(row.part) == kListName) continue;
    const std::string_view file = row.file;
    if (file == "updater" || file == "VERSION" || file == "hda1.tgz") continue;
    char onPartition[kLineSize];
    PartitionPath(onPartition, row.file);
    if (!SameContent(onPartition, row.file)) return false;
    any = true;
  }
  return any;
}

// Copies a backup over its row's file on the partition; the raw status.
int CopyBack(const PATCHINFO &row) {
  char backup[kLineSize];
  char target[kLineSize];
  char command[kLineSize];
  BackupPath(backup, row);
  PartitionPath(target, row.part);
  Format(command, sizeof(command), "/bin/cp -f \"%s\" \"%s\"", backup, target);
  const int status = system(command);
  VLOG(LOG_ERR, "Copying file [%s] as [%s], result[%d]", backup, target, status);
  return status;
}

}  // namespace

void UPDTLoadBootFileTemplate(PATCHINFO *table, int *count) {
  if (table != nullptr) UPDTLoadBootFileTemplateRows(table);
  if (count != nullptr) *count = kBootFileTemplateRows;
}

int VEXABootInitPatch(PATCHINFO *rows, int count) {
  if (rows == nullptr) return -1;
  for (int i = 0; i < count; ++i) {
    PATCHINFO &row = rows[i];
    struct stat st;
    const PatchFileKind kind = UPDTPatchFileKind(row.file);
    if (kind == PatchFileKind::kOther) {
      VLOG(LOG_ERR, "%s is not a regular file, taken as absent", row.file);
    }
    if (kind == PatchFileKind::kAbsent || kind == PatchFileKind::kOther) {
      row.fneedupdate = 0;
      if (row.frequired == 1) {
        VLOG(LOG_ERR, "Lake of %s for upgrade", row.file);
        return -1;
      }
      char onPartition[kLineSize];
      PartitionPath(onPartition, row.part);
      if (stat(onPartition, &st) == 0) {
        row.datalen = static_cast<int64_t>(st.st_blocks) * 512;
      } else if (errno == ENOENT) {
        row.datalen = 0;
      } else {
        VLOG(LOG_ERR, "Failed to stat file %s", onPartition);
        return -1;
      }
      continue;
    }
    if (stat(row.file, &st) != 0) {
      VLOG_NAMED(LOG_ERR, "VEXABootInitPatch", "failed to stat file %s", row.file);
      return -1;
    }
    row.fneedupdate = 1;
    row.datalen = static_cast<int64_t>(st.st_blocks) * 512;
  }
  return 0;
}

namespace {

// fsync of path (a file, or a directory with O_DIRECTORY in flags); false
// (logged) when it cannot be opened or flushed.
bool Flush(const char *path, int flags) {
  const vexa::UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags));
  if (fd && fsync(fd.get()) == 0) return true;
  VLOG(LOG_ERR, "Failed to fsync %s [%m]", path);
  return false;
}

// The install overwrites the partition's files in place, and a power cut
// in its middle leaves the partition half new: the backup must be on the
// volume's disk before the first of them is touched, not only by the sync
// at the end of the install.
bool FlushBackup(const PATCHINFO *rows, int count) {
  for (int i = 0; i < count; ++i) {
    if (rows[i].fneedupdate != 1) continue;
    char backup[kLineSize];
    BackupPath(backup, rows[i]);
    struct stat st{};
    if (lstat(backup, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!Flush(backup, 0)) return false;
  }
  char dir[kLineSize];
  Format(dir, sizeof(dir), "%s/%s", volumePath, kBootBackupDir);
  return Flush(dir, O_DIRECTORY) && Flush(volumePath, O_DIRECTORY);
}

}  // namespace

int VEXABootBackupPatch(PATCHINFO *rows, int count) {
  if (rows == nullptr) return -1;
  char command[kLineSize];
  Format(command, sizeof(command), "/bin/mkdir -p %s/%s", volumePath, kBootBackupDir);
  if (system(command) != 0) {
    VLOG(LOG_ERR, "fail to create %s.", kBootBackupDir);
    return -1;
  }

  // A partition that fails its own list holds a set a killed install left
  // half replaced: the backup already made of it is the only copy of the old
  // files, so it must not be overwritten by the new ones.
  const bool consistent = VEXACksumDirCheck(kBootMountPoint) == 0;
  if (!consistent) {
    VLOG(LOG_ERR, "%s does not match its %s, earlier backups in %s/%s are kept",
         kBootMountPoint, kListName, volumePath, kBootBackupDir);
  }
  // A run killed after its install (in the pause before the verification)
  // leaves a partition that matches its new list: the earlier backup is
  // again the only copy of the old files.
  const bool holdsThePatch = HoldsThePatch(rows, count);
  const bool installed = consistent && holdsThePatch;
  if (installed) {
    VLOG(LOG_ERR, "%s already holds this patch, earlier backups in %s/%s are kept",
         kBootMountPoint, volumePath, kBootBackupDir);
  }

  for (int i = 0; i < count; ++i) {
    const PATCHINFO &row = rows[i];
    if (row.fneedupdate != 1) continue;
    char backup[kLineSize];
    BackupPath(backup, row);
    if ((!consistent || installed) && Exists(backup)) {
      VLOG(LOG_ERR, "keep the earlier backup [%s]", backup);
      continue;
    }
    Format(command, sizeof(command), "cp -f %s/%s %s/%s", kBootMountPoint, row.part,
             volumePath, kBootBackupDir);
    if (system(command) == 0) continue;
    // Only a file the partition lacks may go without a backup: a restore then
    // removes the installed one. A partial or missing copy of a file that is
    // there would be put back broken, or the file deleted.
    char onPartition[kLineSize];
    PartitionPath(onPartition, row.part);
    if (row.frequired == 1 || Exists(onPartition)) {
      VLOG(LOG_ERR, "fail to backup images. %s", command);
      return -1;
    }
  }
  if (!FlushBackup(rows, count)) return -1;
  return 0;
}

int VEXABootInstallPatch(PATCHINFO *rows, int count, int smallUpdate) {
  if (rows == nullptr) return -1;
  int err = 0;
  SystemInfo system_info{};
  if (UPDTGetSystemInfo("/", &system_info, &err) != 0) {
    VLOG(LOG_ERR, "Failed to get sys (/) info");
    return err;
  }
  PatchVersionInfo patch_info{};
  if (UPDTGetPatchVersionInfo(updaterDir, &patch_info, &err) != 0) {
    VLOG(LOG_ERR, "Failed to get patch (%s) info", updaterDir);
    return err;
  }

  char listTmp[kLineSize];
  Format(listTmp, sizeof(listTmp), "/tmp/%s.tmp", kListName);
  char command[kLineSize];
  Format(command, sizeof(command), "/bin/rm -f %s", listTmp);
  (void)system(command);
  // The collected lines go to a fixed name in /tmp: start from a file of our
  // own, never one planted there (a link would have grep write through it,
  // a directory that rm leaves would stop the install).
  {
    const vexa::UniqueFd fd = vexa::CreateFixedFile(listTmp, O_WRONLY, 0644);
    if (!fd) {
      VLOG(LOG_ERR, "Failed to create %s [%m]", listTmp);
      return -1;
    }
  }

  // grep reads the patch's list: one that is no file would hold it.
  const bool listReadable = UPDTPatchFileKind(kListName) != PatchFileKind::kOther;
  for (int i = 0; i < count; ++i) {
    const PATCHINFO &row = rows[i];
    if (row.fneedupdate != 1 || std::string_view(row.part) == kListName) continue;
    const std::string_view file = row.file;
    const bool removed = file == "updater" || file == "VERSION" ||
                         (file == "hda1.tgz" && emmcBootSupported == 0);
    if (!removed && !smallUpdate) {
      Format(command, sizeof(command), "/bin/grep -i %s %s >> /tmp/%s.tmp", row.part,
               kListName, kListName);
      if (!listReadable || system(command) != 0) {
        VLOG(LOG_ERR, "Fail to get checksum. [%s]", command);
        return -1;
      }
      VLOG(LOG_ERR, "checksum generated by [%s]", command);
    }
    // The file may have changed since the table was filled; cp would wait
    // on anything but a file or a directory.
    if (!removed && UPDTPatchFileKind(row.file) == PatchFileKind::kOther) {
      VLOG(LOG_ERR, "%s is not a regular file", row.file);
      VLOG(LOG_ERR, "fail to install patch.");
      return -1;
    }
    if (removed) {
      VLOG(LOG_ERR, "file [%s/%s] is being removed", kBootMountPoint, row.file);
      Format(command, sizeof(command), "/bin/rm -f %s/%s", kBootMountPoint, row.file);
    } else {
      VLOG(LOG_ERR, "file [%s] is being copied to [%s]", row.file, kBootMountPoint);
      Format(command, sizeof(command), "/bin/cp -f %s %s", row.file, kBootMountPoint);
    }
    if (system(command) != 0) {
      VLOG(LOG_ERR, "fail to install patch.");
      return -1;
    }
    VLOG(LOG_ERR, "file [%s/%s] process done.", kBootMountPoint, row.file);
  }

  if (!smallUpdate) {
    Format(command, sizeof(command), "/bin/cp -f /tmp/%s.tmp %s/%s", kListName,
             kBootMountPoint, kListName);
    const int result = UPDTExecute(command);
    if (result < 0) {
      VLOG(LOG_ERR, "Cmd [%s] fail, ret = %d [%m]", command, result);
      return -1;
    }
    VLOG(LOG_ERR, "checksum file updated by [%s]", command);
  }

  const int status = system("/bin/sync");
  if (status != 0) {
    VLOG(LOG_ERR, "Cmd [%s] fail, ret = %d", "/bin/sync", ShellExitStatus(status));
    return -1;
  }
  return 0;
}

int VEXABootRestorePatch(PATCHINFO *rows, int count) {
  if (rows == nullptr) return -1;
  int result = 0;
  // A copy back can fail for want of room that a later row frees.
  std::vector<int> retry;
  for (int i = 0; i < count; ++i) {
    const PATCHINFO &row = rows[i];
    if (row.fneedupdate != 1) {
      VLOG(LOG_ERR, "Skip restoring [%s]", row.part);
      continue;
    }
    VLOG(LOG_ERR, "Restoring [%s]", row.part);
    char backup[kLineSize];
    BackupPath(backup, row);
    if (Exists(backup)) {
      if (CopyBack(row) != 0) retry.push_back(i);
      continue;
    }
    char target[kLineSize];
    PartitionPath(target, row.part);
    const int removed = unlink(target);
    VLOG(LOG_ERR, "Removing file [%s], result[%d]", target, removed);
    if (removed != 0) {
      VLOG(LOG_ERR, "Restore [%s] fail, remove it from vexaboot", row.part);
      result = -1;
    }
  }
  for (const int i : retry) {
    VLOG(LOG_ERR, "Restoring [%s] again", rows[i].part);
    if (CopyBack(rows[i]) != 0) {
      VLOG(LOG_ERR, "Restore [%s] fail, remove it from vexaboot", rows[i].part);
      result = -1;
    }
  }
  return result;
}

int VEXABootVerifyPatch(const char *dir) {
  if (VEXACksumDirCheck(dir) != 0) {
    VLOG_NAMED(LOG_ERR, "VEXABootVerifyPatch", "fail to copy checksum file.");
    return -1;
  }
  return 0;
}

int UPDTRemoveBootFile(const char *name) {
  if (name == nullptr) return -1;
  if (VEXABoot2Mount() != 0) {
    VLOG(LOG_ERR, "Failed to mount boot partition");
    return -1;
  }
  char path[kLineSize];
  PartitionPath(path, name);
  int result = 0;
  if (Exists(path)) {
    char command[kLineSize];
    Format(command, sizeof(command), "/bin/rm -f %s", path);
    const int status = system(command);
    // A signal leaves the exit bits 0 but removed nothing for sure.
    if (status != 0) {
      VLOG(LOG_ERR, "Failed to remove file:%s, Err[%d]", path, ShellExitStatus(status));
      result = status;
    }
  }
  VEXABoot2Umount();
  return result;
}

int UPDTBackupOnPartition() {
  char dirPath[kLineSize];
  Format(dirPath, sizeof(dirPath), "%s/%s", volumePath, kBootBackupDir);
  vexa::UniqueDir dir(opendir(dirPath));
  if (!dir) return errno == ENOENT ? 0 : -1;
  while (const dirent *entry = readdir(dir.get())) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    char saved[kLineSize], onPartition[kLineSize];
    Format(saved, sizeof(saved), "%s/%s", dirPath, entry->d_name);
    PartitionPath(onPartition, entry->d_name);
    if (!SameContent(saved, onPartition)) return -1;
  }
  return 0;
}
