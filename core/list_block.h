// Block arithmetic shared by the string-list routines.
#pragma once

#include <cstring>

#include "vlibc.h"

namespace vlibc_list {

inline constexpr int kHeaderSize = static_cast<int>(sizeof(VLIBCList));
inline constexpr int kSlotSize = static_cast<int>(sizeof(char *));

static_assert(kHeaderSize == 32, "the header size decides how many strings fit a block");

inline char *BlockEnd(VLIBCList *list) { return reinterpret_cast<char *>(list) + list->cbSize; }

// Sets up an empty block of size bytes; count and sort mode are the caller's.
inline void InitBlock(VLIBCList *list, int size) {
  list->cbSize = size;
  list->cbFree = size - kHeaderSize;
  list->pszStrLow = BlockEnd(list);
  list->pszEmpty = BlockEnd(list) - 1;
  *list->pszEmpty = '\0';
}

// Copies string (length bytes and its NUL) just below the lowest string.
// The caller has made sure the room is there and accounts for it.
inline char *PushString(VLIBCList *list, const char *string, size_t length) {
  list->pszStrLow -= length + 1;
  memcpy(list->pszStrLow, string, length + 1);
  return list->pszStrLow;
}

}  // namespace vlibc_list
