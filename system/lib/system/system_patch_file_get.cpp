#include <dirent.h>
#include <string.h>

#include <algorithm>
#include <string_view>

#include "vexa.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("lib/system/system_patch_file_get")

namespace {

// The payloads the upgrade stages itself, its checksum list and the flash
// image: none of them is copied as a plain patch file.
constexpr std::string_view kExcluded[] = {
    "hda1.tgz", "indexdb.txz", "vexahdpack_img.txz", "checksum.vexa", "RedBoot.msys",
};

bool Excluded(std::string_view name) {
  return std::find(std::begin(kExcluded), std::end(kExcluded), name) != std::end(kExcluded);
}

}  // namespace

int VEXASystemPatchFileGet(const char *szDir, char rgszPathInfo[][VEXA_PATCH_FILE_NAME_SIZE],
                           int capacity, int *count) {
  if (szDir == nullptr || rgszPathInfo == nullptr || count == nullptr || capacity <= 0) {
    VLOG(LOG_ERR, "parameter cannot be NULL");
    return -1;
  }

  vexa::UniqueDir dir(opendir(szDir));
  if (!dir) {
    VLOG(LOG_ERR, "failed to open %s directory", szDir);
    return -5;
  }

  // Only whole slots hold a name; a capacity that ends inside a slot does not
  // give the caller a partial one to overrun.
  const int slots = capacity / VEXA_PATCH_FILE_NAME_SIZE;
  *count = 0;
  while (const dirent *entry = readdir(dir.get())) {
    // The type as the directory reports it: a link is never followed, and an
    // entry of unknown type is not worth a further look.
    if (entry->d_type != DT_REG) continue;
    const std::string_view name(entry->d_name);
    if (Excluded(name)) continue;
    // A name that cannot fit its slot is refused like a full array, so the
    // caller never copies a file under a cut name.
    if (*count >= slots || name.size() >= VEXA_PATCH_FILE_NAME_SIZE) {
      VLOG(LOG_ERR, "not enough space for rgszPathInfo[][]");
      return -7;
    }
    memcpy(rgszPathInfo[*count], name.data(), name.size());
    rgszPathInfo[*count][name.size()] = '\0';
    ++*count;
  }
  return 0;
}
