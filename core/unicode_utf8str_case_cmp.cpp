/*
 * Compares two UTF-8 texts without regard to case. Each text is converted to UTF-16 and
 * upper-cased through VLIBCUnicodeUTF16StrUpper, and the two results are ordered by the shared
 * root collator from VLIBCUnicodeOpenCollator. It returns -1, 0 or 1, or -2 after a null argument
 * or a failed conversion, allocation or collator opening.
 */
#include <climits>
#include <cstdlib>
#include <cstring>

#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include "vexa_log.h"
#include "vexa_owners.h"
#include "vlibc.h"

VEXA_SOURCE("unicode_utf8str_case_cmp")

namespace {

// Returns twice the units plus a terminator, or 0 when that would not fit an int32_t; callers
// treat 0 as an allocation failure. For example, n = 5 gives 11.
size_t BufferUnits(size_t n) {
  if (n > (static_cast<size_t>(INT32_MAX) - 1) / 2) return 0;
  return 2 * n + 1;
}

// The upper-cased UTF-16 form of a UTF-8 text; empty owner on failure, with
// the error recorded.
vexa::UniqueHeap<UChar> UpperUtf16(const char *text) {
  const size_t units = BufferUnits(strlen(text));
  vexa::UniqueHeap<UChar> utf16(units ? static_cast<UChar *>(malloc(units * sizeof(UChar)))
                                      : nullptr);
  if (!utf16) {
    VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
    return {};
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(utf16.get(), static_cast<int32_t>(units), &length, text, -1, &status);
  if (U_FAILURE(status)) {
    VLIBC_ERR_SET(VLIBC_ERR_UNICODE);
    return {};
  }

  const size_t upperUnits = BufferUnits(static_cast<size_t>(length));
  vexa::UniqueHeap<UChar> upper(
      upperUnits ? static_cast<UChar *>(malloc(upperUnits * sizeof(UChar))) : nullptr);
  if (!upper) {
    VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
    return {};
  }
  // The buffer is lent as a raw pointer because the UTF-16 routine may realloc it; reset takes
  // back whatever pointer is left, even on failure.
  UChar *upperText = upper.release();
  const int upperLength =
      VLIBCUnicodeUTF16StrUpper(utf16.get(), &upperText, static_cast<int>(upperUnits));
  upper.reset(upperText);
  if (upperLength < 0) return {};
  return upper;
}

}  // namespace

int VLIBCUnicodeUTF8StrCaseCmp(const char *first, const char *second) {
  if (first == nullptr || second == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -2;
  }
  UCollator *collator = VLIBCUnicodeOpenCollator();
  if (collator == nullptr) return -2;

  const vexa::UniqueHeap<UChar> upperFirst = UpperUtf16(first);
  if (!upperFirst) return -2;
  const vexa::UniqueHeap<UChar> upperSecond = UpperUtf16(second);
  if (!upperSecond) return -2;

  switch (ucol_strcoll(collator, upperFirst.get(), -1, upperSecond.get(), -1)) {
    case UCOL_LESS:
      return -1;
    case UCOL_EQUAL:
      return 0;
    default:
      return 1;
  }
}
