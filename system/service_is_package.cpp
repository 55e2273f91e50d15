/*
 * Returns 1 only when the service's merged config holds the string "yes" under "is_package", and 0
 * for a null name, an absent or other value, or a failed lookup.
 */
#include <cstring>

#include "vexa.h"
#include "vexa_log.h"

VEXA_SOURCE("service_is_package")

int VEXAServiceIsPackage(const char *szService) {
  if (szService == nullptr) {
    VLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "((void *)0) != szService", 0);
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return 0;
  }
  char value[32] = {};
  return VEXAServiceCfgStringValueGet(szService, "is_package", value, sizeof value) == 1 &&
                 strcmp(value, "yes") == 0
             ? 1
             : 0;
}
