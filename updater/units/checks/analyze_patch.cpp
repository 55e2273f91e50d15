#include <string.h>
#include <strings.h>

#include <vexa.h>

#include "report/report.h"
#include "settings/settings.h"
#include "units/checks/checks.h"
#include "units/shell/shell.h"
#include "vexa_log.h"

VEXA_SOURCE("updater")

namespace {

// Up to this build the packages are repacked on a volume during the upgrade.
constexpr int kLastBuildRepackingPackages = 7277;
constexpr size_t kModelCompareLength = 128;

// The checks on the running system; 0 or a result code.
int CheckOverRunningSystem(int isNetInstall, PatchVersionInfo *patch) {
  int err = 0;
  if (UPDTGetPatchVersionInfo(updaterDir, patch, &err) != 0) return err;
  if (!UPDTIsSysPartitionSufficient(patch->extractsize)) {
    if (UPDTSetMessageKey("extramsg",
                          "System volume is insufficient to extract upgrade patch, please backup all files and "
                          "restore to factory default.") != 1)
      VLOG(LOG_ERR, "Failed to VLIBCFileSetKeyValue" VEXA_ERR_FMT, VEXA_ERR_ARGS);
    return kErrNoRoom;
  }
  SystemInfo running{};
  if (UPDTGetSystemInfo("/", &running, &err) != 0) return err;
  if (UPDTCheckVersion(&running, patch, isNetInstall, 0, &err) != 0) return err;
  if (strncasecmp(running.unique, patch->unique, kModelCompareLength) != 0) {
    VLOG(LOG_ERR, "Org Unique = [%s], New Unique=[%s]", running.unique, patch->unique);
    return kErrModel;
  }
  if (running.build <= kLastBuildRepackingPackages && CheckPackageSize(patch) != 0) return kErrNoRoom;
  return 0;
}

// The system installed on the disk, mounted at "/tmpRoot": a disk without a
// readable system passes.
int CheckOverDiskSystem(PatchVersionInfo *patch) {
  char device[32] = {};
  VEXADiskSysDevicePathGet(device, sizeof device);
  if (UPDTMountRootPartition(device) != 0) {
    VLOG(LOG_ERR, "fail to mount root partition at %s", kRootMountPoint);
    return kErrRootMount;
  }
  SystemInfo disk{};
  int err = 0;
  if (UPDTGetSystemInfo(kRootMountPoint, &disk, &err) != 0) return 0;
  if (UPDTCheckVersion(&disk, patch, 1, 1, &err) != 0) return err;
  return 0;
}

}  // namespace

int UPDTAnalyzePatch(int isNetInstall, PatchVersionInfo *patch) {
  if (patch == nullptr) {
    VLOG(LOG_ERR, "bad parameters");
    return -1;
  }
  memset(patch, 0, sizeof *patch);
  int result = CheckOverRunningSystem(isNetInstall, patch);
  if (!isNetInstall) return result;
  if (result == 0) result = CheckOverDiskSystem(patch);
  // Whatever happened, nothing stays mounted at "/tmpRoot".
  UPDTUmount(kRootMountPoint);
  return result;
}
