#include <climits>
#include <cstdint>
#include <cstring>

#include "key_value_lines.h"
#include "vexa_log.h"
#include "vexa_owners.h"
#include "vlibc.h"

VEXA_SOURCE("file_get_key_value")

int VLIBCFileGetKeyValue(const char *path, const char *key, char *buffer, int size, int flags) {
  if (flags < 0 || path == nullptr || key == nullptr || size < 0 ||
      (buffer == nullptr && size != 0)) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }
  vexa::UniqueFile file(vlibc_key_value::OpenRegular(path));
  if (!file) {
    VLIBC_ERR_SET(VLIBC_ERR_OPEN_FAILED);
    return -1;
  }

  const bool lastMatch = (flags & VLIBC_KEY_VALUE_LAST_MATCH) != 0;
  vlibc_key_value::LineBuffer line;
  vlibc_key_value::LineBuffer probe;
  uint64_t needed = 0;  // the value's length plus one; 0 while no value is known
  ssize_t length;
  // A read error ends the scan like the end of the file.
  while ((length = line.Read(file.get())) != -1) {
    if (!probe.Assign(line.data(), static_cast<size_t>(length)) ||
        !VLIBCFileLineKeyMatch(probe.data(), key)) {
      continue;
    }
    char *cursor = line.data();
    VLIBCStringSep(&cursor, "=");
    char *value = VLIBCStringSep(&cursor, "\n");
    if (value == nullptr) {
      // "key=" or a bare "key": absent. With the last match winning, such a
      // line makes the key absent again unless a later line gives a value.
      needed = 0;
      if (!lastMatch) break;
      continue;
    }
    VLIBCStringTrimSpace(value, nullptr);
    needed = strlen(value) + 1;
    if (buffer != nullptr && needed <= static_cast<uint64_t>(size)) memcpy(buffer, value, needed);
    if (!lastMatch) break;
  }
  file.reset();

  if (needed > INT_MAX || (buffer != nullptr && needed > static_cast<uint64_t>(size))) {
    VLIBC_ERR_SET(VLIBC_ERR_BUF_TOO_SMALL);
    return -1;
  }
  if (needed == 0) {
    VLIBC_ERR_SET(VLIBC_ERR_KEY_NOT_FOUND);
    return 0;
  }
  return static_cast<int>(needed);
}
