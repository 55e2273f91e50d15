// One call that turns a fresh simulated appliance into an installed system
// that a whole upgrade run can work on: boot partitions holding an earlier
// upgrade's boot files, the running version and model, a system disk whose
// first partition is large enough and holds the root file system, and a
// volume at /volume1.
//
// Usable from gtest and from a plain program alike: a problem is reported by
// throwing std::runtime_error (inside a TEST body gtest also records it).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "patch_builder.h"

namespace appliance {

// The running system's "/etc.defaults/VERSION" of the default appliance:
// 6.2 build 7321, phase "GM", product version "6.2".
KeyValues DefaultSystemVersion();

struct InstalledSystemRecipe {
  KeyValues version = DefaultSystemVersion();
  // "unique" of "/etc.defaults/vexainfo.conf" (empty: no such key); a
  // patch for another model is refused.
  std::string unique = "vexa_x86_64_vx1000";
  // Further lines of "vexainfo.conf" (e.g. {"support_dual_head", "yes"}).
  std::vector<std::pair<std::string, std::string>> platformKeys;
  // DefaultBootSet2() on /dev/vexaboot2, DefaultBootSet1() on /dev/vexaboot1.
  bool bootSets = true;
  // Size of partition 1 of "/dev/sda" as sfdisk reports it (512-byte
  // sectors; 0: no row, so its size cannot be read). Partitions 2 and 3
  // follow it.
  long long systemSectors = 4980480;
  // "/dev/sda1": an ext2 file system of so many MiB holding "/etc.defaults"
  // with the same "VERSION" and "vexainfo.conf" (0: no such device).
  int rootPartitionMiB = 32;
  // A tmpfs of so many MiB at /volume1. 0: keep what is mounted there (the
  // launcher's --volume1), or mount 512 MiB when nothing is.
  long volumeMiB = 0;
};

struct InstalledSystem {
  std::string volume = "/volume1";
  // Where a patch is unpacked when the tool is started by its bare name:
  // "upd@te" on the volume.
  std::string patchDir = "/volume1/upd@te";
};

InstalledSystem InstallSystem(const InstalledSystemRecipe &recipe = {});

}  // namespace appliance
