#include <algorithm>
#include <cstring>

#include "vexa_log.h"
#include "vlibc.h"

VEXA_SOURCE("list_bsearch")

int VLIBCListBSearch(const VLIBCList *list, int last, int first, const char *string,
                     int caseInsensitive) {
  if (list == nullptr || string == nullptr) return ~0;
  if (last == -1) return -1;  // an empty range, wherever it starts
  // Never look outside the items, whatever range the caller gives.
  first = std::max(first, 0);
  last = std::min(last, list->nItem - 1);
  while (first <= last) {
    const int middle = first + (last - first) / 2;
    const char *item = list->rgpszItem[middle];
    const int order = caseInsensitive ? VLIBCUnicodeUTF8StrCaseCmp(string, item)
                                      : strcmp(string, item);
    if (order == -2 && caseInsensitive) break;  // the comparison failed
    if (order == 0) return middle;
    if (order < 0) {
      last = middle - 1;
    } else {
      first = middle + 1;
    }
  }
  return ~first;
}
