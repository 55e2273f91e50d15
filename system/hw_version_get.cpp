/*
 * Reads the first line of the kernel's hardware version entry into the caller's buffer, zeroed
 * first, and ends the text where a "-j" suffix begins.
 */
#include <cstdio>
#include <cstring>

#include "vexa.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("hw_version_get")

int VEXAHWVersionGet(char *szBuf, int size) {
  if (szBuf == nullptr || size <= 0) return -1;
  vexa::UniqueFile version(fopen("/proc/sys/kernel/vexa_hw_version", "re"));
  if (!version) return -1;
  memset(szBuf, 0, static_cast<size_t>(size));
  if (VLIBCProcFgets(szBuf, size, version.get()) == nullptr) return -1;
  // Build suffixes ("-j...") are not part of the version.
  if (char *suffix = strstr(szBuf, "-j"); suffix != nullptr) *suffix = '\0';
  return 0;
}
