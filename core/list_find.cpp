#include <cstring>

#include "vexa_log.h"
#include "vlibc.h"

VEXA_SOURCE("list_find")

int VLIBCListFind(const VLIBCList *list, const char *string) {
  // A list kept in case-insensitive order cannot be searched for an exact
  // string by its order.
  if (list == nullptr || string == nullptr || list->sortMode == VLIBC_LIST_SORTED_NOCASE) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }
  if (list->sortMode == VLIBC_LIST_SORTED) {
    const int found = VLIBCListBSearch(list, list->nItem - 1, 0, string, 0);
    return found < 0 ? -1 : found;
  }
  for (int i = 0; i < list->nItem; ++i) {
    const char *item = list->rgpszItem[i];
    if (item != list->pszEmpty && strcmp(item, string) == 0) return i;
  }
  return -1;
}
