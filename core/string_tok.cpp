/*
 * Splits a private copy of text at any of the delimiters, skipping empty tokens, and appends each
 * token to *list; returns the number appended, e.g. 2 for "a,,b" with ",", or -1.
 */
#include <cstdlib>
#include <cstring>

#include "vexa_log.h"
#include "vexa_owners.h"
#include "vlibc.h"

VEXA_SOURCE("string_tok")

int VLIBCStringTok(const char *text, const char *delimiters, VLIBCList **list) {
  if (text == nullptr || delimiters == nullptr || list == nullptr || *list == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }
  vexa::UniqueHeap<char> copy(strdup(text));
  if (!copy) {
    VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  int count = 0;
  char *cursor = copy.get();
  while (const char *token = VLIBCStringSep(&cursor, delimiters)) {
    // The list keeps what it recorded for a failed append.
    if (VLIBCListInsert(list, token) < 0) return -1;
    ++count;
  }
  return count;
}
