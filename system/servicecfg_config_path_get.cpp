/*
 * Builds the file path of one layer of a service's config by indexing the format table with the
 * layer type. It refuses null arguments, a non-positive size, an out-of-range type and any path
 * that would be cut.
 */
#include <cstdio>

#include "vexa.h"
#include "vexa_log.h"

VEXA_SOURCE("servicecfg_config_path_get")

namespace {

// Indexed directly by the type, so these entries must follow the enum's order, with the base layer
// at index zero.
constexpr const char *kLayerPathFormats[] = {
    "/usr/vexa/etc/vexaservice.d/%s.cfg",
    "/usr/vexa/etc/vexaservice.override/%s.cfg",
    "/run/vexaservice/service/%s.cfg",
};

}  // namespace

int VEXAServiceCfgConfigPathGet(VEXAServiceCfgType type, const char *szServ, char *szPath,
                                int cbPath) {
  if (szServ == nullptr) {
    VLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "((void *)0) != szServ", 0);
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }
  if (szPath == nullptr) {
    VLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "((void *)0) != szPath", 0);
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }
  if (cbPath <= 0) {
    VLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "0 < cbPath", 0);
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }
  if (type < VEXA_SERVICECFG_BASE || type > VEXA_SERVICECFG_RUNTIME) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }
  // A cut path would name another service's file.
  const int length = snprintf(szPath, static_cast<size_t>(cbPath), kLayerPathFormats[type], szServ);
  // A length equal to cbPath means the terminator did not fit. For example, a 4095-byte buffer
  // takes paths of up to 4094 characters. On this error szPath still holds the cut text.
  if (length < 0 || length >= cbPath) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }
  return 0;
}
