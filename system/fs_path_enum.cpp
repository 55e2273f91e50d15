#include <mntent.h>
#include <stdio.h>
#include <stdlib.h>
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

struct ListOwner {
  VLIBCList *list;
  ~ListOwner() { VLIBCListFree(list); }
};

// Takes the first count insertions out of list again, last first: each
// comes out at the index it went in at, which leaves the list exactly as it
// was before it, in every sort mode.
void TakeOut(VLIBCList *list, const int *indices, int count) {
  for (int i = count - 1; i >= 0; --i) VLIBCListRemove(list, indices[i]);
}

}  // namespace

int VEXAFSPathEnum(const VEXAFSPathFilter *pFilter, VLIBCList **ppList) {
  if (ppList == nullptr || *ppList == nullptr) {
    VLOG(LOG_DEBUG, "bad parameter");
    return -1;
  }
  vexa::UniqueMountTable table(setmntent("/proc/mounts", "r"));
  if (!table) {
    VLOG(LOG_DEBUG, "Failed to open /proc/mounts, errno=%m");
    return -1;
  }

  // The caller gets the whole answer or the list as it was: the answer is
  // gathered apart first, and what cannot be added is taken out again.
  ListOwner found{VLIBCListAlloc(VLIBC_LIST_MIN_SIZE)};
  if (found.list == nullptr) {
    VLOG(LOG_DEBUG, "Failed to allocate list");
    return -1;
  }
  mntent entry{};
  char line[4096];
  while (getmntent_r(table.get(), &entry, line, sizeof line) != nullptr) {
    if (vexa::fs::Hidden(entry.mnt_type) || !Takes(pFilter, entry)) continue;
    if (VLIBCListInsert(&found.list, entry.mnt_dir) < 0) {
      VLOG(LOG_DEBUG, "Failed to append %s to list", entry.mnt_dir);
      return -1;
    }
  }

  const int count = found.list->nItem;
  vexa::UniqueHeap<int> indices(static_cast<int *>(malloc(sizeof(int) * static_cast<size_t>(count > 0 ? count : 1))));
  if (!indices) {
    VLOG(LOG_DEBUG, "Failed to allocate list");
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    const char *path = VLIBCListGet(found.list, i);
    indices.get()[i] = VLIBCListInsert(ppList, path);
    if (indices.get()[i] >= 0) continue;
    TakeOut(*ppList, indices.get(), i);
    VLOG(LOG_DEBUG, "Failed to append %s to list", path);
    return -1;
  }
  return 0;
}
