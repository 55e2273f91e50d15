#include <string.h>

#include <string_view>

#include "vexa_log.h"
#include "vexa_owners.h"
#include "vlibc.h"

VEXA_SOURCE("file_line_match")

namespace {

// A working copy of text: plain, or upper-cased into a buffer of the same
// size. Null when it cannot be had; an upper-cased form longer than the
// text does not fit and counts as no copy.
vexa::UniqueHeap<char> WorkingCopy(const char *text, bool upperCase, bool &allocFailed) {
  const size_t size = strlen(text) + 1;
  vexa::UniqueHeap<char> copy(static_cast<char *>(malloc(size)));
  if (!copy) {
    allocFailed = true;
    return copy;
  }
  if (!upperCase) {
    memcpy(copy.get(), text, size);
    return copy;
  }
  const int length = VLIBCUnicodeUTF8StrUpper(text, copy.get(), static_cast<int>(size));
  if (length < 0 || static_cast<size_t>(length) >= size) {
    copy.reset();
  }
  return copy;
}

}  // namespace

int VLIBCFileLineMatch(const char *line, const char *pattern, int flags) {
  if (pattern == nullptr || flags < 0 || line == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return 0;
  }
  if (line[0] == ';' || line[0] == '#') {
    return 0;
  }
  const bool noCase = flags & VLIBC_FILE_MATCH_NOCASE;
  bool allocFailed = false;
  vexa::UniqueHeap<char> text = WorkingCopy(line, noCase, allocFailed);
  vexa::UniqueHeap<char> wanted;
  if (text) {
    wanted = WorkingCopy(pattern, noCase, allocFailed);
  }
  if (allocFailed) {
    VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
    return 0;
  }
  if (!text || !wanted) {
    return 0;
  }

  const std::string_view haystack(text.get());
  const std::string_view needle(wanted.get());
  if (flags & VLIBC_FILE_MATCH_PREFIX) {
    return strstr(text.get(), wanted.get()) == text.get() ? 1 : 0;
  }
  if (flags & VLIBC_FILE_MATCH_SUFFIX) {
    const size_t lastNewline = haystack.rfind('\n');
    const std::string_view body =
        lastNewline == std::string_view::npos ? haystack : haystack.substr(0, lastNewline);
    return body.ends_with(needle) ? 1 : 0;
  }
  return haystack.find(needle) != std::string_view::npos ? 1 : 0;
}
