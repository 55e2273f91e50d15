/*
 * Upper-cases a NUL-terminated UTF-16 text into a malloc'd buffer using ICU's root-locale full
 * case mapping, and returns the length in units, or -1 with the error recorded. When the result
 * does not fit, the buffer is grown with realloc and the mapping runs again, so *destination may
 * change and the caller must keep the pointer left there.
 */
#include <climits>
#include <cstdlib>

#include <unicode/ustring.h>

#include "vexa_log.h"
#include "vlibc.h"

VEXA_SOURCE("unicode_utf16str_upper")

int VLIBCUnicodeUTF16StrUpper(const UChar *source, UChar **destination, int capacity) {
  if (destination == nullptr || *destination == nullptr || capacity <= 0 ||
      source == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }

  UErrorCode status = U_ZERO_ERROR;
  int32_t length = u_strToUpper(*destination, capacity, source, -1, "", &status);
  // A length equal to capacity leaves no room for the NUL, so it is refused here and retried below
  // with one more unit.
  if (U_SUCCESS(status) && status != U_STRING_NOT_TERMINATED_WARNING && length < capacity) {
    return length;
  }

  // Full case mapping may need more units than the caller guessed: grow the
  // buffer to the length ICU asked for and map again.
  const bool tooSmall =
      status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING;
  if (!tooSmall || length < capacity) {
    VLIBC_ERR_SET(VLIBC_ERR_UNICODE);
    return -1;
  }
  if (length >= INT32_MAX) {
    VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  const int32_t grown = length + 1;
  auto *buffer =
      static_cast<UChar *>(realloc(*destination, static_cast<size_t>(grown) * sizeof(UChar)));
  if (buffer == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  *destination = buffer;

  status = U_ZERO_ERROR;
  length = u_strToUpper(*destination, grown, source, -1, "", &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) {
    VLIBC_ERR_SET(VLIBC_ERR_UNICODE);
    return -1;
  }
  return length;
}
