/*
 * Copies a string value from a service's merged config into a caller's buffer. Returns 1 when
 * found, 0 when the key is absent, and -1 for bad arguments, an unloadable config or a non-string
 * value.
 */
#include <json-c/json.h>

#include <cstdio>

#include "vexa.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("servicecfg_string_value_get")

int VEXAServiceCfgStringValueGet(const char *szServ, const char *szKey, char *szBuf, int size) {
  if (szServ == nullptr || szKey == nullptr || szBuf == nullptr || size <= 0) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }
  const vexa::UniqueJson root(VEXAServiceCfgRootObjectGet(szServ));
  if (!root) return -1;
  json_object *value = nullptr;
  if (!json_object_object_get_ex(root.get(), szKey, &value) || value == nullptr) return 0;
  if (!json_object_is_type(value, json_type_string)) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_CONFIG);
    return -1;
  }
  // A longer value is cut to size-1 characters and still terminated; for example, size 4 turns
  // "true" into "tru".
  snprintf(szBuf, static_cast<size_t>(size), "%s", json_object_get_string(value));
  return 1;
}
