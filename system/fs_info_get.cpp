#include <errno.h>
#include <mntent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/vfs.h>

#include <utility>

#include "fs_classify.h"
#include "vexa.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("fs_info_get")

namespace {

// The slot array under construction: every record in it, and the array
// itself, go back on any road that does not hand them to the caller.
class SlotArray {
 public:
  explicit SlotArray(int slots)
      : slots_(slots), array_(static_cast<FS_INFO **>(calloc(static_cast<size_t>(slots > 0 ? slots : 1),
                                                             sizeof(FS_INFO *)))) {}
  SlotArray(const SlotArray &) = delete;
  SlotArray &operator=(const SlotArray &) = delete;
  ~SlotArray() {
    if (array_ == nullptr) return;
    for (int i = 0; i < slots_; ++i) VEXAFSInfoFree(array_[i]);
    free(array_);
  }

  explicit operator bool() const { return array_ != nullptr; }
  FS_INFO *&operator[](int i) { return array_[i]; }
  FS_INFO **Release() { return std::exchange(array_, nullptr); }

 private:
  int slots_;
  FS_INFO **array_;
};

// The position of mountPoint in the request list, searched from position
// on and wrapping around, or -1.
int FindRequest(const VLIBCList *list, int position, const char *mountPoint) {
  const int count = list->nItem;
  for (int tried = 0; tried < count; ++tried) {
    const int i = (position + tried) % count;
    const char *path = VLIBCListGet(list, i);
    if (path != nullptr && strcmp(path, mountPoint) == 0) return i;
  }
  return -1;
}

// Fills a record from a mount table entry; false when the entry gives none.
bool Fill(const mntent &entry, const char *requested, FS_INFO *record) {
  snprintf(record->szMountPath, sizeof record->szMountPath, "%s", requested);
  snprintf(record->szDevice, sizeof record->szDevice, "%s", entry.mnt_fsname);
  record->state = vexa::fs::State(entry.mnt_opts);

  // The full mount point: the record's copy may have been cut.
  struct statfs info {};
  if (statfs(entry.mnt_dir, &info) != 0) {
    VLOG(LOG_ERR, "Failed to statfs %s", entry.mnt_dir);
    return false;
  }
  record->availBytes = static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_bsize);
  record->totalBytes = static_cast<uint64_t>(info.f_blocks) * static_cast<uint64_t>(info.f_bsize);
  record->freeInodes = info.f_ffree;
  record->totalInodes = info.f_files;

  const auto code = vexa::fs::TypeCode(entry.mnt_type, static_cast<uint64_t>(info.f_type));
  if (!code) return false;
  record->type = *code;
  return true;
}

}  // namespace

int FSInfoGetAll(const VLIBCList *pList, FS_INFO ***rgpFSInfo) {
  if (pList == nullptr || rgpFSInfo == nullptr) {
    if (rgpFSInfo != nullptr) *rgpFSInfo = nullptr;
    VLOG(LOG_ERR, "null input found in FSInfoGetAll()");
    return -1;
  }
  *rgpFSInfo = nullptr;
  vexa::UniqueMountTable table(setmntent("/proc/mounts", "r"));
  if (!table) {
    VLOG(LOG_ERR, "Failed to open /proc/mounts, errno=%m");
    return -1;
  }
  SlotArray slots(pList->nItem);
  if (!slots) {
    VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
    VLOG(LOG_ERR, "Failed to calloc for FS_INFO pointer array");
    return -1;
  }

  int position = 0;
  int count = 0;
  mntent entry{};
  char line[4096];
  while (getmntent_r(table.get(), &entry, line, sizeof line) != nullptr) {
    if (vexa::fs::Hidden(entry.mnt_type)) continue;
    // A request list in the table's order costs one comparison per entry.
    const int hit = FindRequest(pList, position, entry.mnt_dir);
    if (hit < 0) continue;
    position = hit;

    vexa::UniqueHeap<FS_INFO> record(static_cast<FS_INFO *>(calloc(1, sizeof(FS_INFO))));
    if (!record) {
      VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
      VLOG(LOG_ERR, "Failed to calloc for %s", VLIBCListGet(pList, hit));
      return -1;
    }
    if (!Fill(entry, VLIBCListGet(pList, hit), record.get())) continue;
    // A mount point the table lists again was mounted over: the later entry
    // is what the path shows now.
    if (slots[hit] == nullptr)
      ++count;
    else
      VEXAFSInfoFree(slots[hit]);
    slots[hit] = record.release();
  }
  *rgpFSInfo = slots.Release();
  return count;
}

int VEXAFSInfoGet(const char *szPath, FS_INFO **ppInfo) {
  if (szPath == nullptr || ppInfo == nullptr) {
    VLOG(LOG_ERR, "bad parameter");
    return -1;
  }
  struct ListOwner {
    VLIBCList *list;
    ~ListOwner() { VLIBCListFree(list); }
  } request{VLIBCListAlloc(1024)};
  // A list that could not be made is refused by FSInfoGetAll.
  if (request.list != nullptr && VLIBCListInsert(&request.list, szPath) < 0) {
    VLOG(LOG_ERR, "Failed to add %s to the request list", szPath);
    return -1;
  }

  FS_INFO **slots = nullptr;
  const int found = FSInfoGetAll(request.list, &slots);
  if (slots == nullptr) {
    VLOG(LOG_ERR, "FSInfoGetAll(): rgpFSInfo is NULL");
    return found;
  }
  *ppInfo = slots[0];
  free(slots);
  return found;
}

void VEXAFSInfoFree(FS_INFO *pInfo) { free(pInfo); }
