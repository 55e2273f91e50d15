#include <cstring>

#include "list_block.h"
#include "vexa_log.h"
#include "vlibc.h"

VEXA_SOURCE("list_remove")

const char *VLIBCListRemove(VLIBCList *list, int index) {
  if (list == nullptr || index < 0 || index >= list->nItem) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return nullptr;
  }
  // Only the pointer slot is given back; the string bytes stay until the
  // block is next compacted or cleared, so the result remains readable.
  const char *removed = list->rgpszItem[index];
  --list->nItem;
  list->cbFree += vlibc_list::kSlotSize;
  memmove(&list->rgpszItem[index], &list->rgpszItem[index + 1],
          static_cast<size_t>(list->nItem - index) * sizeof(char *));
  return removed;
}

const char *VLIBCListRemoveHead(VLIBCList *list) {
  if (list == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return nullptr;
  }
  return VLIBCListRemove(list, 0);
}

const char *VLIBCListRemoveTail(VLIBCList *list) {
  if (list == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return nullptr;
  }
  return VLIBCListRemove(list, list->nItem - 1);
}
