#include <stdio.h>
#include <syslog.h>

#include "run/run.h"
#include "settings/settings.h"
#include "vexa_log.h"

VEXA_SOURCE("updater")

namespace {

// Until runs exist, an invocation that needs one fails openly.
constexpr int kExitRunsNotBuilt = 1;

}  // namespace

int UPDTRunDriver(int, char **) {
  VLOG(LOG_ERR, "updater runs are not built yet; nothing was changed (volume %s, language %s)",
       volumePath, languageCode);
  fprintf(stderr, "updater: runs are not built yet; nothing was changed\n");
  return kExitRunsNotBuilt;
}
