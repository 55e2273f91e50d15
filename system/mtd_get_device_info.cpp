/*
 * Reads an MTD device's geometry into a caller's buffer through the MEMGETINFO ioctl, after
 * checking that the buffer can hold an mtd_info_user. Every failure logs under kRoutine and
 * returns -1.
 */
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "vexa.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("mtd_get_device_info")

namespace {
constexpr char kRoutine[] = "VEXAMTDGetDeviceInfo";
}  // namespace

// The build fails if the structure size or the request this code relies on ever differs.
static_assert(sizeof(mtd_info_user) == 32 && MEMGETINFO == 0x80204D01);

int VEXAMTDGetDeviceInfo(const char *szDevice, void *buffer, int size) {
  // A negative size is as short as a small one: the answer would not fit.
  if (szDevice == nullptr || buffer == nullptr || size < static_cast<int>(sizeof(mtd_info_user))) {
    VLOG_NAMED(LOG_ERR, kRoutine, "parameter error");
    return -1;
  }
  // The whole buffer is zeroed first, so any bytes past the 32 the ioctl fills read as zero.
  memset(buffer, 0, static_cast<size_t>(size));
  vexa::UniqueFd device(open(szDevice, O_RDONLY));
  if (!device) {
    VLOG_NAMED(LOG_ERR, kRoutine, "fail to open mtd device, errno = %d", errno);
    return -1;
  }
  if (ioctl(device.get(), MEMGETINFO, buffer) != 0) {
    VLOG_NAMED(LOG_ERR, kRoutine, "fail to get mtd size, errno = %d", errno);
    return -1;
  }
  return 0;
}
