#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "list_block.h"
#include "vexa_log.h"
#include "vexa_owners.h"
#include "vlibc.h"

VEXA_SOURCE("list_insert")

namespace {

bool InsideBlock(const VLIBCList *list, const char *string) {
  const auto start = reinterpret_cast<uintptr_t>(list);
  const auto at = reinterpret_cast<uintptr_t>(string);
  return at >= start && at < start + static_cast<uintptr_t>(list->cbSize);
}

// The most free bytes the list can reach by doubling without its size
// passing INT_MAX (counting every used byte, as if nothing were compacted).
uint64_t RoomAfterGrowing(const VLIBCList *list) {
  uint64_t size = static_cast<uint64_t>(list->cbSize);
  while (size <= INT_MAX / 2) size *= 2;
  const uint64_t used = static_cast<uint64_t>(list->cbSize - vlibc_list::kHeaderSize - list->cbFree);
  return size - vlibc_list::kHeaderSize - used;
}

}  // namespace

int VLIBCListInsertIdx(VLIBCList **plist, int index, const char *string) {
  if (plist == nullptr || *plist == nullptr || string == nullptr || index < 0) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }
  VLIBCList *list = *plist;

  if (list->sortMode == VLIBC_LIST_SORTED || list->sortMode == VLIBC_LIST_SORTED_NOCASE) {
    const int found = VLIBCListBSearch(list, list->nItem - 1, 0, string,
                                       list->sortMode == VLIBC_LIST_SORTED_NOCASE);
    index = found < 0 ? ~found : found;
  }

  // Bytes for the string, and one pointer slot, or a slot for every index
  // from the end of the list up to the new one (the gaps before it).
  const size_t length = strlen(string);
  const uint64_t slots = index < list->nItem ? 1 : static_cast<uint64_t>(index) - list->nItem + 1;
  const uint64_t cost = length + 1 + slots * vlibc_list::kSlotSize;
  if (cost > RoomAfterGrowing(list)) {
    VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }

  // A string taken from this very list (VLIBCListGet) would be freed with
  // the old block: keep a copy of it while the list grows.
  vexa::UniqueHeap<char> copy;
  if (cost > static_cast<uint64_t>(list->cbFree) && InsideBlock(list, string)) {
    copy.reset(strdup(string));
    if (!copy) {
      VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
      return -1;
    }
    string = copy.get();
  }
  while (static_cast<uint64_t>(list->cbFree) < cost) {
    VLIBCList *grown = VLIBCListExpand(list);
    if (grown == nullptr) {
      VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
      return -1;
    }
    list = grown;
    *plist = grown;
  }

  char *stored = vlibc_list::PushString(list, string, length);
  if (index < list->nItem) {
    memmove(&list->rgpszItem[index + 1], &list->rgpszItem[index],
            static_cast<size_t>(list->nItem - index) * sizeof(char *));
    ++list->nItem;
  } else {
    for (int i = list->nItem; i < index; ++i) list->rgpszItem[i] = list->pszEmpty;
    list->nItem = index + 1;
  }
  list->rgpszItem[index] = stored;
  list->cbFree -= static_cast<int>(cost);
  return index;
}

int VLIBCListInsert(VLIBCList **plist, const char *string) {
  const int count = (plist != nullptr && *plist != nullptr) ? (*plist)->nItem : 0;
  return VLIBCListInsertIdx(plist, count, string);
}

int VLIBCListInsertHead(VLIBCList **plist, const char *string) {
  return VLIBCListInsertIdx(plist, 0, string);
}
