#include <unistd.h>

#include "vexa_log.h"
#include "vlibc.h"

VEXA_SOURCE("conf_support_dual_head")

namespace {

constexpr const char kPlatformConf[] = "/etc.defaults/vexainfo.conf";
constexpr const char kDualHeadMarker[] = "/tmp/.dualhead";
constexpr const char kNotDualHeadMarker[] = "/tmp/.not.dualhead";

// -1 until known in this process.
int gDualHead = -1;

int DecideDualHead() {
  // The dual-head marker is looked at first, so it wins when both exist.
  if (access(kDualHeadMarker, F_OK) == 0) {
    return 1;
  }
  if (access(kNotDualHeadMarker, F_OK) == 0) {
    return 0;
  }
  const int dualHead = VLIBCFileCheckKeyValue(kPlatformConf, "support_dual_head", "yes", 0) > 0;
  const char *marker = dualHead ? kDualHeadMarker : kNotDualHeadMarker;
  if (VLIBCFileTouch(marker) != 0) {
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
