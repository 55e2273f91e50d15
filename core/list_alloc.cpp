/*
 * Makes, frees and empties string lists that each live in one malloc block: a header at the start,
 * item pointers after it, and strings laid down from the block's top end.
 */
#include <cstdlib>

#include "list_block.h"
#include "vexa_log.h"
#include "vlibc.h"

VEXA_SOURCE("list_alloc")

VLIBCList *VLIBCListAlloc(int size) {
  if (size < VLIBC_LIST_MIN_SIZE) size = VLIBC_LIST_MIN_SIZE;
  auto *list = static_cast<VLIBCList *>(malloc(static_cast<size_t>(size)));
  if (list == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  list->nItem = 0;
  list->sortMode = VLIBC_LIST_UNSORTED;
  vlibc_list::InitBlock(list, size);
  return list;
}

void VLIBCListFree(VLIBCList *list) { free(list); }

void VLIBCListClear(VLIBCList *list) {
  if (list == nullptr) return;
  list->nItem = 0;
  // Clearing keeps the block and its size; only the count, free bytes and string area start over.
  vlibc_list::InitBlock(list, list->cbSize);
}
