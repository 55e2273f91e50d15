/*
 * Answers two system-disk questions: which block device holds the system partition, chosen by RAID
 * support, and what sfdisk says about one partition. RCPartitionConfigs builds sfdisk's arguments,
 * reads the first output line and has SplitRow cut it into blank-separated fields to parse.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "vexa.h"
#include "vexa_log.h"

VEXA_SOURCE("disk_sys_device_path_get")

namespace {

// Every return after the pipe opens closes it here.
struct StreamCloser {
  FILE *stream;
  ~StreamCloser() {
    if (stream != nullptr) VLIBCProcPclose(stream);
  }
};

constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The fields of an sfdisk row, by position; "*" is a field like any other.
// False unless the fifth field is followed by a blank.
bool SplitRow(const char *line, const char *(&fields)[5]) {
  // For "/dev/sda1 2048 4096 2048 83 Linux" the fields begin at the device, 2048, 4096, 2048 and
  // 83; they point into line and are not cut off.
  const char *p = line;
  fields[0] = p;
  for (int field = 1; field < 5; ++field) {
    while (*p != '\0' && !IsBlank(*p)) ++p;
    if (*p == '\0') return false;
    while (IsBlank(*p)) ++p;
    fields[field] = p;
  }
  while (*p != '\0' && !IsBlank(*p)) ++p;
  return *p != '\0';
}

}  // namespace

int VEXADiskSysDevicePathGet(char *szDevPath, int length) {
  const bool raid = VLIBCConfSupportRaid() != 0;
  if (szDevPath == nullptr || length <= 0) {
    VLOG(LOG_ERR, "out put szDevPath can not be NULL and path length can't be zero");
    return -1;
  }
  const size_t size = static_cast<size_t>(length);
  if (raid)
    snprintf(szDevPath, size, "%s", "/dev/md0");
  else
    snprintf(szDevPath, size, "%s/%sa1", "/dev", "sd");
  return 0;
}

int64_t RCPartitionConfigs(int partition, const char *szDisk, uint64_t *pStart, uint64_t *pId) {
  if (partition <= 0 || szDisk == nullptr || pStart == nullptr || pId == nullptr) return -1;
  std::string_view disk = szDisk;
  if (disk.starts_with("/dev/")) disk.remove_prefix(5);
  // A cut argument would ask about another partition or device.
  char number[64], device[64];
  const int numberLength = snprintf(number, sizeof number, "-N%d", partition);
  const int deviceLength = snprintf(device, sizeof device, "/dev/%.*s", static_cast<int>(disk.size()), disk.data());
  // E.g. partition 2 of "sda" gives "-N2" and "/dev/sda"; a disk name of 59 bytes or more does not
  // fit and is refused.
  if (numberLength < 0 || numberLength >= static_cast<int>(sizeof number) || deviceLength < 0 ||
      deviceLength >= static_cast<int>(sizeof device))
    return -1;

  StreamCloser sfdisk{VLIBCProcPopen("/sbin/sfdisk", "r", "-l", "-uS", number, device, nullptr)};
  if (sfdisk.stream == nullptr) return -1;
  char line[256] = {};
  if (VLIBCProcFgets(line, sizeof line, sfdisk.stream) == nullptr) return -1;
  const char *fields[5];
  if (!SplitRow(line, fields)) return -1;
  const int64_t sectors = strtol(fields[3], nullptr, 10);
  *pStart = strtoul(fields[1], nullptr, 10);
  *pId = strtoul(fields[4], nullptr, 16);
  return sectors;
}
