#include <cstring>
#include <functional>

#include "vexa_log.h"
#include "vlibc.h"

VEXA_SOURCE("string_trim_space")

namespace {

// Exactly these four: vertical tab and form feed are kept.
constexpr bool IsBlank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

}  // namespace

int VLIBCStringTrimSpace(char *source, char *destination) {
  if (source == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }
  const size_t length = strlen(source);
  if (destination == source) destination = nullptr;
  // A destination inside the source would be overwritten while it is read.
  if (destination != nullptr && std::less<const char *>()(source, destination) &&
      !std::less<const char *>()(source + length, destination)) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }
  char *const out = destination != nullptr ? destination : source;

  const char *first = source;
  const char *end = source + length;
  while (first < end && IsBlank(*first)) ++first;
  while (end > first && IsBlank(end[-1])) --end;
  if (end - first > 1 && *first == '"' && end[-1] == '"') {
    ++first;
    --end;
  }
  const size_t kept = static_cast<size_t>(end - first);
  memmove(out, first, kept);
  out[kept] = '\0';
  return static_cast<int>(kept);
}
