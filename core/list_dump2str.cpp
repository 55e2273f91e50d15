/*
 * Joins a list's items with a separator into a caller's buffer, returning the joined length, or -1
 * for a bad parameter or text that does not fit.
 */
#include <cstdint>
#include <cstring>

#include "vexa_log.h"
#include "vlibc.h"

VEXA_SOURCE("list_dump2str")

int VLIBCListDump2Str(const VLIBCList *list, const char *separator, char *buffer, int size) {
  if (list == nullptr || separator == nullptr || buffer == nullptr || size <= 0) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    VLOG(LOG_ERR, "Parameter error");
    return -1;
  }
  // Zeroing the whole buffer is what terminates the text, whether the loop ends or stops early.
  memset(buffer, 0, static_cast<size_t>(size));
  const size_t separatorLength = strlen(separator);
  uint64_t total = 0;
  char *end = buffer;
  for (int i = 0; i < list->nItem; ++i) {
    const char *item = list->rgpszItem[i];
    const size_t itemLength = strlen(item);
    const size_t gap = i > 0 ? separatorLength : 0;
    total += gap + itemLength;
    // One byte stays free for the NUL: with size 8, a total of 7 fits and a total of 8 fails.
    if (total >= static_cast<uint64_t>(size)) {
      // The buffer keeps the items joined so far, terminated.
      VLIBC_ERR_SET(VLIBC_ERR_LIST_DUMP_OVERFLOW);
      return -1;
    }
    memcpy(end, separator, gap);
    end += gap;
    memcpy(end, item, itemLength);
    end += itemLength;
  }
  return static_cast<int>(total);
}
