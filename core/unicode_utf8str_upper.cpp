#include <climits>
#include <cstdlib>
#include <cstring>

#include <unicode/ustring.h>

#include "vexa_log.h"
#include "vexa_owners.h"
#include "vlibc.h"

VEXA_SOURCE("unicode_utf8str_upper")

namespace {

// Units of working buffer for a text of n units, as a count ICU accepts;
// 0 when it cannot be expressed.
size_t BufferUnits(size_t n, size_t perUnit) {
  if (n > (static_cast<size_t>(INT32_MAX) - 1) / perUnit) return 0;
  return perUnit * n + 1;
}

}  // namespace

int VLIBCUnicodeUTF8StrUpper(const char *source, char *destination, int size) {
  if (source == nullptr || size < 0 || (size > 0 && destination == nullptr)) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }
  if (source[0] == '\0') {
    if (size != 0) destination[0] = '\0';
    return 0;
  }

  // UTF-8 to UTF-16: n bytes never need more than n units.
  const size_t utf16Units = BufferUnits(strlen(source), 2);
  vexa::UniqueHeap<UChar> utf16(
      utf16Units ? static_cast<UChar *>(malloc(utf16Units * sizeof(UChar))) : nullptr);
  if (!utf16) {
    VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t utf16Length = 0;
  u_strFromUTF8(utf16.get(), static_cast<int32_t>(utf16Units), &utf16Length, source, -1,
                &status);
  if (U_FAILURE(status)) {
    VLIBC_ERR_SET(VLIBC_ERR_UNICODE);
    return -1;
  }

  // Upper-casing may lengthen the text; the UTF-16 routine grows its buffer
  // when this first guess is too small.
  const size_t upperUnits = BufferUnits(static_cast<size_t>(utf16Length), 2);
  vexa::UniqueHeap<UChar> upper(
      upperUnits ? static_cast<UChar *>(malloc(upperUnits * sizeof(UChar))) : nullptr);
  if (!upper) {
    VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  UChar *upperText = upper.release();
  const int upperLength =
      VLIBCUnicodeUTF16StrUpper(utf16.get(), &upperText, static_cast<int>(upperUnits));
  upper.reset(upperText);
  if (upperLength < 0) return -1;

  const size_t utf8Bytes = BufferUnits(static_cast<size_t>(upperLength), 6);
  vexa::UniqueHeap<char> utf8(utf8Bytes ? static_cast<char *>(malloc(utf8Bytes)) : nullptr);
  if (!utf8) {
    VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  status = U_ZERO_ERROR;
  int32_t utf8Length = 0;
  u_strToUTF8(utf8.get(), static_cast<int32_t>(utf8Bytes), &utf8Length, upper.get(), -1,
              &status);
  if (U_FAILURE(status)) {
    VLIBC_ERR_SET(VLIBC_ERR_UNICODE);
    return -1;
  }

  if (size != 0) {
    if (utf8Length < size) {
      memcpy(destination, utf8.get(), static_cast<size_t>(utf8Length) + 1);
    } else {
      destination[0] = '\0';
    }
  }
  return utf8Length;
}
