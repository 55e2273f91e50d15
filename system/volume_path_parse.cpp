/*
 * Classifies a path by its text alone, without touching the file system. VEXAVolumePathParse
 * matches the path against a prefix table to give a volume type and number. VEXAVolumeRootPathGet
 * tries a fixed sequence of sscanf forms to find the root of the volume, snapshot or share that
 * holds the path. Both functions record a bad-parameter error and return -1 on a null argument,
 * and they write their output record only on success. The parser also logs each refused path at
 * debug level.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "vexa.h"
#include "vexa_log.h"

VEXA_SOURCE("volume_path_parse")

namespace {

struct VolumePrefix {
  std::string_view prefix;
  int type;
};

// Longer prefixes first: every one of them also begins with "/volume".
constexpr VolumePrefix kPrefixes[] = {
    {"/volumeX", VEXA_VOLUME_TYPE_X},
    {"/volumeUSB", VEXA_VOLUME_TYPE_USB},
    {"/volumeSATA", VEXA_VOLUME_TYPE_SATA},
    {"/volumeGluster", VEXA_VOLUME_TYPE_GLUSTER},
    {"/volume", VEXA_VOLUME_TYPE_INTERNAL},
};

// Internal volumes and X volumes are numbered: nothing but digits up to the
// end of the path or the next component.
bool NumberedOnly(const char *rest) {
  // Stops at the terminator or the first slash, so only the component right after the prefix is
  // checked. An empty component, as in /volume or /volume/, passes.
  for (; *rest != '\0' && *rest != '/'; ++rest)
    if (*rest < '0' || *rest > '9') return false;
  return true;
}

constexpr char kSataShares[] = "/volumeSATA/satashare";

// Roots longer than the record's field are cut there.
__attribute__((format(printf, 2, 3))) void FormatRoot(char (&root)[128], const char *format, ...) {
  va_list args;
  va_start(args, format);
  // vsnprintf writes at most 127 characters and a terminator, so a longer root is cut and still
  // terminated.
  vsnprintf(root, sizeof root, format, args);
  va_end(args);
}

}  // namespace

int VEXAVolumePathParse(const char *szPath, VEXAVolumePathInfo *pInfo) {
  if (szPath == nullptr || pInfo == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }
  const std::string_view path = szPath;
  for (const VolumePrefix &known : kPrefixes) {
    if (!path.starts_with(known.prefix)) continue;
    const char *rest = szPath + known.prefix.size();
    const bool numbered = known.type == VEXA_VOLUME_TYPE_INTERNAL || known.type == VEXA_VOLUME_TYPE_X;
    // break ends the search with 0 instead of trying shorter prefixes, so /volumeXyz is not
    // retried as a /volume path.
    if (numbered && !NumberedOnly(rest)) break;
    // atoi reads the leading digits and gives 0 when there are none: /volumeUSB3x gives 3, while
    // /volumeUSB and /volumeUSBabc give 0.
    pInfo->number = atoi(rest);
    pInfo->type = known.type;
    return 1;
  }
  VLOG(LOG_DEBUG, "NOT supported volume path: %s", szPath);
  return 0;
}

int VEXAVolumeRootPathGet(const char *szPath, VEXAVolumeRootPathInfo *pInfo) {
  if (szPath == nullptr || pInfo == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }
  // Filled locally and copied out only after a form matches, so a refused path leaves *pInfo
  // unchanged.
  char root[128];
  static_assert(sizeof root == sizeof pInfo->szRootPath);
  int type = 0;
  int volume = 0, first = 0, second = 0;
  char component[4096] = {};

  // A form fits on the count of its conversions alone: what follows the
  // last conversion need not match.
  if (sscanf(szPath, "/volume%d.snap_%d/%*s", &volume, &first) == 2) {
    type = VEXA_VOLUME_TYPE_INTERNAL;
    FormatRoot(root, "%s%d.snap_%d", "/volume", volume, first);
  } else if (sscanf(szPath, "/volume%d/%*s", &volume) == 1) {
    // Reached only after the snapshot form, which already took paths such as /volume1.snap_3 with
    // both of their numbers.
    type = VEXA_VOLUME_TYPE_INTERNAL;
    FormatRoot(root, "%s%d", "/volume", volume);
  } else if (sscanf(szPath, "/volumeGluster%d/%*s", &volume) == 1) {
    type = VEXA_VOLUME_TYPE_GLUSTER;
    FormatRoot(root, "%s%d", "/volumeGluster", volume);
  } else if (sscanf(szPath, "/volumeX%d/%*s", &volume) == 1) {
    type = VEXA_VOLUME_TYPE_X;
    FormatRoot(root, "%s%d", "/volumeX", volume);
  } else if (sscanf(szPath, "/volumeUSB%d/usbshare%d-%d/%*s", &volume, &first, &second) == 3) {
    type = VEXA_VOLUME_TYPE_USB;
    FormatRoot(root, "%s%d/%s%d-%d", "/volumeUSB", volume, "usbshare", first, second);
  } else if (sscanf(szPath, "/volumeUSB%d/%4095[^/]*/%*s", &volume, component) == 2 &&
             strncmp(component, "usbshare", 8) == 0) {
    // A USB share is any component named usbshare...; it stays as it is.
    type = VEXA_VOLUME_TYPE_USB;
    FormatRoot(root, "%s%d/%s", "/volumeUSB", volume, component);
  } else if (sscanf(szPath, "/volumeSATA%d/satashare%d-%d/%*s", &volume, &first, &second) == 3) {
    type = VEXA_VOLUME_TYPE_SATA;
    FormatRoot(root, "%s%d/%s%d-%d", "/volumeSATA", volume, "satashare", first, second);
  } else if (sscanf(szPath, "/volumeSATA%d/%4095[^/]*/%*s", &volume, component) == 2 &&
             strcmp(component, "satashare") == 0) {
    type = VEXA_VOLUME_TYPE_SATA;
    // Only a component exactly equal to satashare fits. /volumeSATA1/satashareABC goes on to the
    // later forms and is refused, since it lacks the unnumbered prefix.
    FormatRoot(root, "%s%d/%s", "/volumeSATA", volume, "satashare");
  } else if (sscanf(szPath, "/volumeSATA/satashare%d-%d/%*s", &first, &second) == 2 &&
             strncmp(szPath, kSataShares, strlen(kSataShares)) == 0) {
    type = VEXA_VOLUME_TYPE_SATA;
    FormatRoot(root, "%s/%s%d-%d", "/volumeSATA", "satashare", first, second);
  } else if (strncmp(szPath, kSataShares, strlen(kSataShares)) == 0) {
    type = VEXA_VOLUME_TYPE_SATA;
    // Any path beginning with /volumeSATA/satashare lands here whatever follows, so
    // /volumeSATA/satashareABC gets the bare root /volumeSATA/satashare.
    FormatRoot(root, "%s/%s", "/volumeSATA", "satashare");
  } else {
    return -1;
  }
  // Copies all 128 bytes of the buffer; the static_assert keeps this size equal to the record's
  // field.
  memcpy(pInfo->szRootPath, root, sizeof root);
  pInfo->type = type;
  return 0;
}
