// The boot partition stage. A failure reported as success here, or a
// restore that deletes what was just installed, leaves an appliance that
// does not boot; so every road out of the stage says plainly what happened,
// and every mount is matched by exactly one unmount.
#include "stages/boot/boot_stage.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "report/report.h"
#include "settings/settings.h"
#include "units/boot_files/boot_files.h"
#include "units/factory/factory.h"
#include "units/patch_files/patch_files.h"
#include "units/shell/shell.h"
#include "vexa.h"
#include "vexa_fixed_names.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("updater")

namespace {

constexpr char kEmmcDevice[] = "/dev/sda4";

// Files of the patch directory that steer the stage.
constexpr char kSkipMarker[] = "noflashupdate";
constexpr char kBootLoaderScript[] = "uboot_do_upd.sh";
constexpr char kFactoryCopyMarker[] = ".update_vexaboot1";

// Old network tools that must not stay on the boot partition.
constexpr const char *kI211Archives[] = {"i211Tools.tgz", "i211-tools.txz"};

// The boot-loader script step logs under its own name.
constexpr char kScriptStep[] = "VEXARedBootUpdCheckAndApply";

// The boot code works on the template's rows only.
constexpr int kRows = kBootFileTemplateRows;
constexpr int kInstallAttempts = 5;
constexpr int kFactoryCopyAttempts = 5;
constexpr int kVerifyPauseSeconds = 5;
constexpr size_t kCommandSize = 4096;
constexpr size_t kFactoryPathSize = 128;

constexpr int kExitScriptFailed = 19;
constexpr int kExitInitFailed = 19;
constexpr int kExitBackupFailed = 15;
constexpr int kExitInstallFailed = 16;
constexpr int kExitBootFailed = 21;

BootStageResult Done() { return {0, kStagePatch, false}; }

// A failure that ends the run without the rollback test.
BootStageResult Failure(int exitCode, ProgressStage stage = kStagePatch) {
  return {exitCode, stage, false};
}

// A failure that reaches the rollback test: the boot partition may hold a
// half-verified set that only the backup can undo.
BootStageResult RollbackFailure(int exitCode) {
  noRollback = 0;
  return {exitCode, kStagePatch, true};
}

// The whole pause, even when a signal cuts a sleep short: the partition must
// have settled before it is read back.
void Pause(int seconds) {
  timespec left{seconds, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// The patch's boot-loader script, judged only by whether it could be run:
// its own exit status says whether the boot loader needed an update.
bool RunBootLoaderScript() {
  // sh would wait on a script that is no file: such a one counts as absent.
  const PatchFileKind kind = UPDTPatchFileKind(kBootLoaderScript);
  if (kind == PatchFileKind::kAbsent || kind == PatchFileKind::kOther) {
    VLOG(LOG_ERR, "%s(%d): Skip bootloader update, no %s exists", kScriptStep, __LINE__,
         kBootLoaderScript);
    return true;
  }
  char command[kCommandSize];
  snprintf(command, sizeof(command), "/bin/sh %s", kBootLoaderScript);
  if (system(command) < 0) {
    VLOG(LOG_ERR, "%s(%d):Execute %s Error", kScriptStep, __LINE__, command);
    return false;
  }
  return true;
}

// Install and verify, up to five attempts (one in a group update). Entered
// with boot partition 2 mounted; a success leaves it mounted, a failure has
// unmounted it (or holds nothing after a failed remount).
BootStageResult InstallAndVerify() {
  for (int attempt = 0;;) {
    if (VEXABootInstallPatch(bootFileTable, kRows, smallUpdate) != 0) {
      VLOG(LOG_ERR, "failed to install images");
      // A group update has no backup: a restore would delete every file
      // just installed.
      if (!groupUpdate) VEXABootRestorePatch(bootFileTable, kRows);
      VEXABoot2Umount();
      return Failure(kExitInstallFailed);
    }
    UPDTSetProgress(kStagePatch, 60);
    if (smallUpdate) return Done();

    // Read back what reached the device, not what a cache still holds.
    VEXABoot2Umount();
    Pause(kVerifyPauseSeconds);
    if (VEXABoot2Mount() != 0) {
      VLOG(LOG_ERR, "fail to unlock boot partition");
      return Failure(kExitBootFailed);
    }
    if (VEXABootVerifyPatch(kBootMountPoint) == 0) return Done();

    VLOG(LOG_ERR, "failed to verify images, retry %d", attempt);
    if (groupUpdate) {
      VEXABoot2Umount();
      return Failure(kExitBootFailed);
    }
    if (++attempt == kInstallAttempts) {
      VEXABoot2Umount();
      return RollbackFailure(kExitBootFailed);
    }
    // Still mounted: the next install writes onto it at once.
  }
}

// Copies source onto the mounted factory partition as destination. The copy
// goes to a temporary name beside the target and replaces it only once it
// is complete and on the device, so that no attempt leaves a truncated boot
// file behind.
bool CopyOntoFactoryFile(const char *source, const char *destination) {
  char temporary[kFactoryPathSize];
  const int length = snprintf(temporary, sizeof(temporary), "%s.XXXXXX", destination);
  bool copied = false;
  // A source that is no file fails like a missing one: cp -a would put a
  // FIFO or a device node onto the factory partition.
  const bool copyable = UPDTPatchFileKind(source) != PatchFileKind::kOther;
  if (copyable && length > 0 && static_cast<size_t>(length) < sizeof(temporary)) {
    vexa::UniqueFd placeholder(mkstemp(temporary));
    if (placeholder) {
      placeholder.reset();
      vexa::UniqueFd mount(open(kBootMountPoint, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      copied = VLIBCProcExecl("/bin/cp", 0xAB, "-af", source, temporary, nullptr) == 0 &&
               mount && syncfs(mount.get()) == 0 && rename(temporary, destination) == 0;
      if (!copied) {
        unlink(temporary);
      } else {
        syncfs(mount.get());
      }
    }
  }
  if (!copied) VLOG(LOG_ERR, "Failed to update %s on vexaboot1", source);
  return copied;
}

// One attempt of the copy onto the factory partition.
bool CopyOntoFactoryAttempt() {
  // A failed mount has given the boot lock back itself.
  if (VEXABoot1Mount() != 0) {
    VLOG(LOG_ERR, "Failed to mount factory partition");
    return false;
  }
  char destination[kFactoryPathSize];
  bool copied = true;
  for (const char *name : {"rd.gz", "zImage"}) {
    snprintf(destination, sizeof(destination), "%s/%s", kBootMountPoint, name);
    if (!CopyOntoFactoryFile(name, destination)) {
      copied = false;
      break;
    }
  }
  if (copied) {
    snprintf(destination, sizeof(destination), "%s/%s%s", kBootMountPoint, "boot/grub/", "grub.conf");
    copied = CopyOntoFactoryFile("grub.conf", destination);
  }
  VEXABoot1Umount();
  return copied;
}

bool CopyOntoFactory() {
  for (int attempt = 0; attempt < kFactoryCopyAttempts; ++attempt) {
    if (CopyOntoFactoryAttempt()) return true;
    VLOG(LOG_INFO, "failed to specially update factory partition, retry %d", attempt);
  }
  VLOG(LOG_ERR, "fail to specially upgrade factory partition");
  return false;
}

// Boot partition 2, then the factory partition (boot partition 1). The two
// are never mounted at once: they share one lock.
BootStageResult PatchBootPartitions() {
  if (VEXABoot2Mount() != 0) {
    VLOG(LOG_ERR, "fail to unlock boot partition");
    return Failure(kExitBootFailed);
  }
  UPDTSetProgress(kStagePatch, 10);
  if (VEXABootInitPatch(bootFileTable, kRows) != 0) {
    VLOG(LOG_ERR, "fail to initialize patch info");
    VEXABoot2Umount();
    return Failure(kExitInitFailed);
  }
  UPDTSetProgress(kStagePatch, 30);
  if (!groupUpdate && VEXABootBackupPatch(bootFileTable, kRows) != 0) {
    VLOG(LOG_ERR, "failed to backup images");
    VEXABoot2Umount();
    return Failure(kExitBackupFailed);
  }
  UPDTSetProgress(kStagePatch, 40);
  if (const BootStageResult installed = InstallAndVerify(); installed.exitCode != 0) {
    return installed;
  }
  UPDTSetProgress(kStagePatch, 70);
  VEXABoot2Umount();
  UPDTSetProgress(kStagePatch, 80);

  int groupVerifyFailed = 0;
  const int factory = VEXAFactoryUpdate(&groupVerifyFailed);
  if (groupVerifyFailed) return Failure(factory);
  if (factory != 0) {
    VLOG(LOG_ERR, "fail to upgrade factory partition");
    return RollbackFailure(kExitBootFailed);
  }
  if (groupUpdate && access(kFactoryCopyMarker, F_OK) == 0 && !CopyOntoFactory()) {
    return RollbackFailure(kExitBootFailed);
  }
  VEXABiosUpdate();
  UPDTSetProgress(kStagePatch, 100);
  return Done();
}

bool MountEmmc() {
  char command[kCommandSize];
  snprintf(command, sizeof(command), "/bin/mkdir -p %s > /dev/null 2>&1", kBootMountPoint);
  if (ShellExitStatus(system(command)) != 0) {
    VLOG(LOG_ERR, "Fail to make directory [%s]", kBootMountPoint);
  }
  // The mount point is used only when it is root's own directory: /tmp is
  // world-writable, and a planted link would carry the boot partition, and
  // the recursive unmount after it, onto any place of the system. Anything
  // else planted there is removed, or moved aside when it cannot be, so it
  // cannot stop the patching.
  if (!vexa::ReadyMountPoint(kBootMountPoint, 0777)) {
    VLOG(LOG_ERR, "Fail to mount volume [%s] on [%s]", kEmmcDevice, kBootMountPoint);
    return false;
  }
  FS_INFO *info = nullptr;
  const bool mounted = VEXAFSInfoGet(kBootMountPoint, &info) == 1 && info != nullptr &&
                       strcmp(info->szDevice, kEmmcDevice) == 0;
  VEXAFSInfoFree(info);
  if (mounted) {
    VLOG(LOG_ERR, "root [%s] is already mounted on [%s]", kEmmcDevice, kBootMountPoint);
    return true;
  }
  snprintf(command, sizeof(command), "/bin/mount %s %s %s", "", kEmmcDevice, kBootMountPoint);
  if (ShellExitStatus(system(command)) != 0) {
    // Installing into the bare directory on /tmp would report a boot
    // partition patched that was never touched.
    VLOG(LOG_ERR, "Fail to mount volume [%s] on [%s]", kEmmcDevice, kBootMountPoint);
    return false;
  }
  return true;
}

// The eMMC boot partition: no boot lock, no factory partition, one attempt.
BootStageResult PatchEmmc() {
  if (!MountEmmc()) return Failure(kExitBootFailed);
  UPDTSetProgress(kStagePatch, 10);
  if (VEXABootInitPatch(emmcBootFileTable, kRows) != 0) {
    VLOG(LOG_ERR, "Fail to initialize patch info");
    UPDTUmount(kBootMountPoint);
    return Failure(kExitInitFailed);
  }
  UPDTSetProgress(kStagePatch, 20);
  if (!groupUpdate && VEXABootBackupPatch(emmcBootFileTable, kRows) != 0) {
    VLOG(LOG_ERR, "failed to backup images");
    UPDTUmount(kBootMountPoint);
    return Failure(kExitBackupFailed);
  }
  UPDTSetProgress(kStagePatch, 30);
  if (VEXABootInstallPatch(emmcBootFileTable, kRows, smallUpdate) != 0) {
    VLOG(LOG_ERR, "failed to install images");
    // A group update made no backup: a restore would delete what it installed.
    if (!groupUpdate) VEXABootRestorePatch(emmcBootFileTable, kRows);
    UPDTUmount(kBootMountPoint);
    return Failure(kExitInstallFailed);
  }
  UPDTSetProgress(kStagePatch, 40);
  // A small update leaves the partition's old list in place, which the new
  // files can never match.
  if (!smallUpdate && VEXABootVerifyPatch(kBootMountPoint) != 0) {
    VLOG(LOG_ERR, "failed to verify images");
    if (!groupUpdate) VEXABootRestorePatch(emmcBootFileTable, kRows);
    UPDTUmount(kBootMountPoint);
    return Failure(kExitBootFailed);
  }
  UPDTSetProgress(kStagePatch, 50);
  UPDTUmount(kBootMountPoint);
  return Done();
}

}  // namespace

BootStageResult UPDTBootStage() {
  char marker[kCommandSize];
  snprintf(marker, sizeof(marker), "%s/%s", updaterDir, kSkipMarker);
  if (access(marker, F_OK) == 0) {
    VLOG(LOG_ERR, "==== Skip flash update ====");
    noRollback = 1;
    return Done();
  }
  VLOG(LOG_ERR, "==== Start flash update ====");
  VLOG(LOG_ERR, "This is X86 platform");

  if (hasBootPartitions) {
    for (const char *archive : kI211Archives) {
      // A removal command that failed is no reason to stop; a partition that
      // cannot be mounted, or a shell that cannot start, is.
      if (UPDTRemoveBootFile(archive) < 0) return Failure(kExitBootFailed, kStageArguments);
    }
    UPDTLoadBootFileTemplate(bootFileTable, &bootFileTableCount);
    VLOG(LOG_ERR, "The VexaBoot partitions exist.");
  } else if (emmcBootSupported) {
    UPDTLoadBootFileTemplate(emmcBootFileTable, &emmcBootFileTableCount);
    VLOG(LOG_ERR, "The Emmc exist.");
  }
  UPDTSetProgress(kStageArguments, 10);
  UPDTSetProgress(kStagePatch, 0);

  if (!RunBootLoaderScript()) {
    VLOG(LOG_ERR, "fail to check if the uboot update is needed");
    return Failure(kExitScriptFailed);
  }
  if (hasBootPartitions) {
    if (const BootStageResult patched = PatchBootPartitions(); patched.exitCode != 0) {
      return patched;
    }
  } else if (emmcBootSupported) {
    if (const BootStageResult patched = PatchEmmc(); patched.exitCode != 0) return patched;
  }
  VLOG(LOG_ERR, "==== Finish flash update ====");
  noRollback = 0;
  return Done();
}
