/*
 * Measures the system partition against the room a patch needs to unpack. On RAID models the size
 * of the md0 device decides. On other models the size comes from partition 1 of "/dev/sda", where
 * two known layouts count at their grown size, provided partition 3 starts late enough to leave
 * room for them to grow. Any read failure counts as too small.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <vexa.h>

#include "units/checks/checks.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("updater")

namespace {

constexpr char kRaidDevice[] = "/dev/md0";
constexpr char kSystemDisk[] = "/dev/sda";
// Partition 3 starting after this sector leaves room to grow partition 1.
constexpr uint64_t kLastFixedDataStart = 1333331;
// The two layouts whose partition 1 can be grown, and the size it gets.
constexpr uint64_t kGrowableSectors[] = {530082, 273042};
constexpr uint64_t kGrownCapacityKB = 361431;
constexpr uint64_t kSpareKB = 10240;

}  // namespace

int UPDTIsSysPartitionResizable(uint64_t sda1Sectors) {
  uint64_t start = 0, id = 0;
  // Only partition 3's start sector is used here; id is read but not looked at.
  if (RCPartitionConfigs(3, kSystemDisk, &start, &id) < 0) {
    VLOG(LOG_ERR, "RCPartitionConfigs(/dev/sda3) failed");
    return 0;
  }
  // A start at or below 1333331 means the layout is fixed; the test setup uses 1333332, the first
  // start that passes this test.
  if (start <= kLastFixedDataStart) {
    VLOG(LOG_ERR, "System Partition is not resizeable. (%llu)",
         static_cast<unsigned long long>(start));
    return 0;
  }
  for (uint64_t growable : kGrowableSectors)
    if (sda1Sectors == growable) return 1;
  return 0;
}

int UPDTIsSysPartitionSufficient(int64_t needKB) {
  uint64_t capacityKB = 0;
  if (VLIBCConfSupportRaid()) {
    // The descriptor is owned by UniqueFd, so both failure returns close it.
    vexa::UniqueFd device(open(kRaidDevice, O_RDONLY | O_CLOEXEC));
    if (!device) {
      VLOG(LOG_ERR, "Failed to open [%s]", kRaidDevice);
      return 0;
    }
    uint64_t bytes = 0;
    if (ioctl(device.get(), BLKGETSIZE64, &bytes) != 0) {
      VLOG(LOG_ERR, "Failed to ioctl get size [BLKGETSIZE64]");
      return 0;
    }
    capacityKB = bytes / 1024;
  } else {
    uint64_t start = 0, id = 0;
    // A negative result means the partition table could not be read.
    const int64_t sectors = RCPartitionConfigs(1, kSystemDisk, &start, &id);
    if (sectors < 0) {
      VLOG(LOG_ERR, "RCPartitionConfigs(/dev/sda1) failed");
      return 0;
    }
    const uint64_t count = static_cast<uint64_t>(sectors);
    // Sectors are halved into KB: the test's 4980480 sectors give 2490240 KB. A growable layout
    // counts as 361431 KB instead.
    capacityKB = UPDTIsSysPartitionResizable(count) ? kGrownCapacityKB : count / 2;
  }
  // Unsigned, as the sizes are compared: a huge need wraps instead of
  // overflowing.
  const uint64_t wantedKB = static_cast<uint64_t>(needKB) + kSpareKB;
  // Example: a need of 2480000 KB plus the 10240 KB spare is exactly 2490240 KB, so it passes; one
  // KB more fails.
  if (capacityKB >= wantedKB) return 1;
  VLOG(LOG_ERR, "System Partition is not sufficient. (%lu < %lld)", static_cast<unsigned long>(capacityKB),
       static_cast<long long>(wantedKB));
  return 0;
}
