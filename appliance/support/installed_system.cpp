/*
 * Prepares the simulated appliance to look like an installed system, as a recipe describes.
 * InstallSystem writes the version and platform text into the running system's /etc.defaults, and
 * can put default boot sets on both boot partitions. It also sets sfdisk rows for sda and creates
 * a root file system on sda1 holding the same two files. Finally it makes sure a volume is
 * mounted. Each step is skipped when its recipe field is off or zero, and failures throw
 * runtime_error.
 */
#include "installed_system.h"

#include <errno.h>
#include <string.h>
#include <sys/mount.h>

#include <stdexcept>

#include "appliance.h"
#include "appliance_disks.h"
#include "appliance_sfdisk.h"
#include "appliance_volumes.h"
#include "files.h"

namespace appliance {
namespace {

[[noreturn]] void Throw(const std::string &what) { throw std::runtime_error("installed system: " + what); }

std::string PlatformText(const InstalledSystemRecipe &recipe) {
  KeyValues platform;
  // An empty unique is left out. platformKeys come last, and since Set replaces a key in place,
  // they can override unique or os_name while keeping its position.
  if (!recipe.unique.empty()) platform.Set("unique", recipe.unique);
  platform.Set("os_name", "NXO");
  for (const auto &[key, value] : recipe.platformKeys) platform.Set(key, value);
  return platform.Text();
}

// The disk's root file system carries the same version files as the
// running system, below its own /etc.defaults.
void FillRootPartition(const std::string &version, const std::string &platform) {
  const std::string top = "/run/installed-system-root";
  if (!files::MakeDirs(top)) Throw("mkdir -p " + top + ": " + strerror(errno));
  if (mount("/dev/sda1", top.c_str(), "ext2", 0, nullptr) != 0) Throw("mount /dev/sda1: " + std::string(strerror(errno)));
  try {
    WriteFile(top + "/etc.defaults/VERSION", version);
    WriteFile(top + "/etc.defaults/vexainfo.conf", platform);
  } catch (...) {
    // Unmounting before rethrowing means a failed write leaves nothing mounted at top.
    umount2(top.c_str(), 0);
    throw;
  }
  if (umount2(top.c_str(), 0) != 0) Throw("umount " + top + ": " + strerror(errno));
}

}  // namespace

KeyValues DefaultSystemVersion() {
  KeyValues version;
  version.Set("majorversion", "6")
      .Set("minorversion", "2")
      .Set("productversion", "6.2")
      .Set("buildphase", "GM")
      .Set("buildnumber", "7321");
  return version;
}

InstalledSystem InstallSystem(const InstalledSystemRecipe &recipe) {
  // This check comes before any write, so nothing is changed outside the appliance.
  if (!Inside()) Throw("works only inside the simulated appliance (appliance-run -- PROGRAM)");
  const std::string version = recipe.version.Text();
  const std::string platform = PlatformText(recipe);
  WriteFile("/etc.defaults/VERSION", version);
  WriteFile("/etc.defaults/vexainfo.conf", platform);

  if (recipe.bootSets) {
    InstallBootSet(2);
    InstallBootSet(1);
  }

  if (recipe.systemSectors > 0) {
    // Example: systemSectors 1000000 puts swap at sector 1002048 and the third partition at
    // 5196352.
    const unsigned long long start = 2048;
    const unsigned long long swapStart = start + static_cast<unsigned long long>(recipe.systemSectors);
    const long long swapSectors = 4194304;
    // The type codes are sfdisk's for Linux, swap and RAID autodetect.
    SetSfdiskRow("sda", 1, SfdiskRow("sda", 1, start, recipe.systemSectors, "83"));
    SetSfdiskRow("sda", 2, SfdiskRow("sda", 2, swapStart, swapSectors, "82"));
    SetSfdiskRow("sda", 3, SfdiskRow("sda", 3, swapStart + swapSectors, 1953000000LL, "fd"));
  }

  if (recipe.rootPartitionMiB > 0) {
    AddFileSystemDevice("sda1", recipe.rootPartitionMiB, "ext2");
    FillRootPartition(version, platform);
  }

  InstalledSystem system;
  if (recipe.volumeMiB > 0) {
    MountTmpfs(system.volume, recipe.volumeMiB * 1024);
  } else if (!IsMounted(system.volume)) {
    MountTmpfs(system.volume, 512 * 1024);
  }
  return system;
}

}  // namespace appliance
