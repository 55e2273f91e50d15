#include <cstdlib>
#include <cstring>

#include "vexa_log.h"
#include "vexa_owners.h"
#include "vlibc.h"

VEXA_SOURCE("file_line_key_match")

int VLIBCFileLineKeyMatch(char *line, const char *key) {
  if (line == nullptr || key == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return 0;
  }
  vexa::UniqueHeap<char> trimmed(static_cast<char *>(malloc(strlen(line) + 1)));
  if (!trimmed) return 0;
  // Only the first column makes a comment.
  if (line[0] == ';' || line[0] == '#') return 0;
  // Leading '=' are skipped: the key part is the first non-empty piece.
  char *cursor = line;
  char *keyPart = VLIBCStringSep(&cursor, "=");
  if (keyPart == nullptr) return 0;
  VLIBCStringTrimSpace(keyPart, trimmed.get());
  return strcmp(trimmed.get(), key) == 0 ? 1 : 0;
}
