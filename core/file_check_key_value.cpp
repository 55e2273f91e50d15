/*
 * Compares a key's value in a configuration file with expected, ignoring case: 1 on a match, 0 on
 * a mismatch, bad arguments or a failed read, and ifAbsent when the key has no value.
 */
#include <strings.h>

#include "vexa_log.h"
#include "vlibc.h"

VEXA_SOURCE("file_check_key_value")

int VLIBCFileCheckKeyValue(const char *path, const char *key, const char *expected,
                           int ifAbsent) {
  if (path == nullptr || key == nullptr || expected == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return 0;
  }
  char value[512] = {};
  const int rc = VLIBCFileGetKeyValue(path, key, value, sizeof value, 0);
  // A value of 512 characters or more does not fit the buffer and fails the read, so it counts as
  // a mismatch.
  if (rc < 0) {
    const char *errFile = VLIBCErrFileGet();
    VLOG(LOG_DEBUG, "VLIBCFileGetKeyValue(%s) failed [0x%04X %s:%d]", key, VLIBCErrGet(),
         errFile != nullptr ? errFile : "", VLIBCErrLineGet());
    return 0;
  }
  if (rc == 0) return ifAbsent;
  return strcasecmp(value, expected) == 0 ? 1 : 0;
}
