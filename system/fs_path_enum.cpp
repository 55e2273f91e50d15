#include <mntent.h>
#include <stdio.h>
#include <string.h>

#include <string_view>

#include "fs_classify.h"
#include "vexa.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("fs_path_enum")

namespace {

bool Takes(const VEXAFSPathFilter *filter, const mntent &entry) {
  if (filter == nullptr) return true;
  if (filter->szPrefix != nullptr && strncmp(entry.mnt_dir, filter->szPrefix, strlen(filter->szPrefix)) != 0)
    return false;
  if (filter->flags == 0) return true;
  const std::string_view options = entry.mnt_opts;
  if (options.starts_with("ro")) return (filter->flags & VEXA_FS_PATH_RO) != 0;
  if (options.starts_with("rw")) return (filter->flags & VEXA_FS_PATH_RW) != 0;
  return false;
}

}  // namespace

int VEXAFSPathEnum(const VEXAFSPathFilter *pFilter, VLIBCList **ppList) {
  if (ppList == nullptr || *ppList == nullptr) return VLOG(LOG_DEBUG, "bad parameter"), -1;
  vexa::UniqueMountTable table(setmntent("/proc/mounts", "r"));
  if (!table) return VLOG(LOG_DEBUG, "Failed to open /proc/mounts, errno=%m"), -1;

  // The caller gets the whole answer or the list as it was.
  const int before = (*ppList)->nItem;
  mntent entry{};
  char line[4096];
  while (getmntent_r(table.get(), &entry, line, sizeof line) != nullptr) {
    if (vexa::fs::Hidden(entry.mnt_type) || !Takes(pFilter, entry)) continue;
    if (VLIBCListInsert(ppList, entry.mnt_dir) < 0) {
      while ((*ppList)->nItem > before) VLIBCListRemoveTail(*ppList);
      return VLOG(LOG_DEBUG, "Failed to append %s to list", entry.mnt_dir), -1;
    }
  }
  return 0;
}
