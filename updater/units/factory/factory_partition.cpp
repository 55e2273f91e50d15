/*
 * Decides whether the factory partition needs an upgrade and checks its checksum lists when it
 * does. VEXAFactoryUpdate passes VEXAFactoryNeedUpgrade to VEXAFactoryUpdateByNeed, which asks for
 * the need on each of up to five attempts. When the need is positive it mounts boot partition 1 at
 * /tmp/bootmnt, runs VEXAFactoryVerifyPatch and unmounts before acting on the result. The shared
 * groupUpdate setting cuts the retries to one attempt and raises the caller's flag.
 * VEXAFactoryNeedUpgrade always answers 0 here, so through VEXAFactoryUpdate the mount and verify
 * path never runs.
 */
#include <stdio.h>

#include "units/factory/factory.h"
#include "report/report.h"
#include "settings/settings.h"
#include "vexa.h"
#include "vexa_log.h"

// Log lines from this file carry "updater:" and the process number.
VEXA_SOURCE("updater")

namespace {

constexpr char kBootMountPoint[] = "/tmp/bootmnt";
constexpr char kBootLoaderDir[] = "boot/grub/";
// Tested with &, so any odd need includes the boot loader directory.
constexpr int kNeedBootLoaderDir = 1;  // bit 0
// Tested with >=, so need 3 checks both the boot loader directory and the root.
constexpr int kNeedRoot = 2;           // this value or more
constexpr int kFactoryAttempts = 5;
constexpr size_t kHWVersionSize = 32;
constexpr size_t kPathSize = 4096;

}  // namespace

// Returns 0 whether or not the hardware version can be read; the only difference is the log line.
int VEXAFactoryNeedUpgrade() {
  char hwVersion[kHWVersionSize] = {};
  if (VEXAHWVersionGet(hwVersion, sizeof(hwVersion)) != 0) {
    VLOG(LOG_ERR, "Failed to get HW version");
    return 0;
  }
  // No model of this platform has factory parts that an upgrade replaces.
  VLOG(LOG_ERR, "This model %s needs no factory upgrade", hwVersion);
  return 0;
}

// Need 1 checks only boot/grub/, need 2 only the root and need 3 both. The first failing list
// returns -1, so the root is not checked after boot/grub/ fails.
int VEXAFactoryVerifyPatch(int need) {
  if (need == 0) {
    VLOG_NAMED(LOG_ERR, __func__, "invalid parameters.");
    return -1;
  }
  if (need & kNeedBootLoaderDir) {
    char path[kPathSize];
    snprintf(path, sizeof(path), "%s/%s", kBootMountPoint, kBootLoaderDir);
    if (VEXACksumDirCheck(path) != 0) {
      VLOG_NAMED(LOG_ERR, __func__, "fail to verify checksum.");
      return -1;
    }
  }
  if (need >= kNeedRoot && VEXACksumDirCheck(kBootMountPoint) != 0) {
    VLOG_NAMED(LOG_ERR, __func__, "fail to verify checksum.");
    return -1;
  }
  return 0;
}

int VEXAFactoryUpdate(int *groupVerifyFailed) {
  return VEXAFactoryUpdateByNeed(VEXAFactoryNeedUpgrade, groupVerifyFailed);
}

int VEXAFactoryUpdateByNeed(int (*needUpgrade)(), int *groupVerifyFailed) {
  if (needUpgrade == nullptr || groupVerifyFailed == nullptr) {
    VLOG(LOG_ERR, "Error parameter");
    // kExitFactoryFailed is 21, as the header and tests give it; a null flag pointer is left
    // unwritten.
    return kExitFactoryFailed;
  }
  *groupVerifyFailed = 0;

  int result = 0;
  // result holds the last failed attempt's code: a negative need, or 21 for a mount or verify
  // failure.
  for (int attempt = 0; attempt < kFactoryAttempts; ++attempt) {
    // The need is asked again on every attempt, so a later 0 still ends in success.
    const int need = needUpgrade();
    if (need == 0) return 0;
    // A negative need skips the mount entirely and is returned as it is if all five attempts give
    // it.
    if (need < 0) {
      VLOG(LOG_INFO, "failed to update factory partition, retry %d", attempt);
      result = need;
      continue;
    }
    // A failed mount has given the boot lock back itself.
    if (VEXABoot1Mount() != 0) {
      VLOG(LOG_ERR, "Failed to mount factory partition");
      result = kExitFactoryFailed;
      continue;
    }
    const int verified = VEXAFactoryVerifyPatch(need);
    // Unmounted before the result is looked at, so the partition is released on success and
    // failure alike.
    VEXABoot1Umount();
    if (verified == 0) return 0;

    VLOG(LOG_ERR, "failed to verify images, retry %d", attempt);
    result = kExitFactoryFailed;
    // groupUpdate is the shared setting; tests reset it with UPDTSettingsReset.
    if (groupUpdate) {
      // A group update makes one attempt; its caller decides what follows.
      *groupVerifyFailed = 1;
      return result;
    }
  }
  return result;
}

int VEXABiosUpdate() {
  VLOG(LOG_ERR, "Skip BIOS upgrade with this platform.");
  return 0;
}
