#include <climits>
#include <cstdlib>
#include <cstring>

#include "list_block.h"
#include "vexa_log.h"
#include "vlibc.h"

VEXA_SOURCE("list_expand")

VLIBCList *VLIBCListExpand(VLIBCList *list) {
  // A block never grows past what its int size can describe.
  if (list == nullptr || list->cbSize > INT_MAX / 2) {
    VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  const int size = list->cbSize * 2;
  auto *grown = static_cast<VLIBCList *>(malloc(static_cast<size_t>(size)));
  if (grown == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  grown->nItem = list->nItem;
  grown->sortMode = list->sortMode;
  vlibc_list::InitBlock(grown, size);

  // Only live strings move, in item order: the bytes of removed items are
  // dropped and item 0 ends at the top of the new block.
  for (int i = 0; i < list->nItem; ++i) {
    const char *item = list->rgpszItem[i];
    if (item == list->pszEmpty) {
      grown->rgpszItem[i] = grown->pszEmpty;
      grown->cbFree -= vlibc_list::kSlotSize;
      continue;
    }
    const size_t length = strlen(item);
    grown->rgpszItem[i] = vlibc_list::PushString(grown, item, length);
    grown->cbFree -= static_cast<int>(length + 1) + vlibc_list::kSlotSize;
  }
  VLIBCListFree(list);
  return grown;
}
