#include <cstring>

#include "vlibc.h"

char *VLIBCStringSep(char **cursor, const char *delimiters) {
  if (cursor == nullptr || *cursor == nullptr || delimiters == nullptr) return nullptr;
  // Runs of delimiters, and delimiters at either end, give empty tokens:
  // skip them.
  char *token;
  while ((token = strsep(cursor, delimiters)) != nullptr) {
    if (token[0] != '\0') return token;
  }
  return nullptr;
}
