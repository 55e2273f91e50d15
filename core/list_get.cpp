/*
 * Returns the item at index, or null for a missing list or an index out of range.
 */
#include "vexa_log.h"
#include "vlibc.h"

VEXA_SOURCE("list_get")

const char *VLIBCListGet(const VLIBCList *list, int index) {
  if (list == nullptr || index < 0 || index >= list->nItem) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return nullptr;
  }
  return list->rgpszItem[index];
}
