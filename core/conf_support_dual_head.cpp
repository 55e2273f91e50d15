#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vexa_fixed_names.h"
#include "vexa_log.h"
#include "vlibc.h"

VEXA_SOURCE("conf_support_dual_head")

namespace {

constexpr const char kPlatformConf[] = "/etc.defaults/vexainfo.conf";
constexpr const char kDualHeadMarker[] = "/tmp/.dualhead";
constexpr const char kNotDualHeadMarker[] = "/tmp/.not.dualhead";

// -1 until known in this process.
int gDualHead = -1;

// A marker counts only when root made it: anyone may put a file, a link or
// a directory under its name in /tmp, and one that counted would turn a
// single-head system dual-head (or back) for every later process. Anything
// else there is cleared away, so that the marker made below can take the
// name.
bool MarkerCounts(const char *marker) {
  struct stat st{};
  if (lstat(marker, &st) != 0) return false;
  if (S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1) return true;
  vexa::ClearFixedName(marker);
  return false;
}

int DecideDualHead() {
  // The dual-head marker is looked at first, so it wins when both count.
  if (MarkerCounts(kDualHeadMarker)) {
    return 1;
  }
  if (MarkerCounts(kNotDualHeadMarker)) {
    return 0;
  }
  const int dualHead = VLIBCFileCheckKeyValue(kPlatformConf, "support_dual_head", "yes", 0) > 0;
  const char *marker = dualHead ? kDualHeadMarker : kNotDualHeadMarker;
  // Made in one step: a user racing the clearing above never keeps the name.
  if (!vexa::CreateFixedFile(marker, O_WRONLY, 0666)) {
    VLOG(LOG_ERR, "Failed to touch '%s'", marker);
  }
  return dualHead;
}

}  // namespace

int VLIBCConfSupportDualHead() {
  if (gDualHead == -1) {
    gDualHead = DecideDualHead();
  }
  return gDualHead;
}
