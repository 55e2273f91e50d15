// One way of splitting text into fields for everything the checksum lists
// read: list entries, the totals line and cksum's output. A field ends at a
// separator (TAB, SPACE, LF, NUL) or at its width; an over-long field runs
// on into the next one, so a widened column never slips through unnoticed.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

namespace vexa::cksum {

inline constexpr char kScratchPath[] = "/tmp/cksum.tmp";
inline constexpr size_t kLineSize = 512;

class FieldReader {
 public:
  explicit FieldReader(const char *line) : next_(line) {}

  // Skips blanks and takes the next field, at most N - 1 characters. False
  // when the line ends where a field must begin.
  template <size_t N>
  bool Next(char (&field)[N]) {
    return Take(field, N - 1);
  }

 private:
  static bool IsBlank(char c) { return c == ' ' || c == '\t'; }
  static bool IsSeparator(char c) { return IsBlank(c) || c == '\n' || c == '\0'; }

  bool Take(char *field, size_t width) {
    while (IsBlank(*next_)) ++next_;
    if (*next_ == '\n' || *next_ == '\0') return false;
    size_t length = 0;
    while (length < width && !IsSeparator(*next_)) field[length++] = *next_++;
    field[length] = '\0';
    return true;
  }

  const char *next_;
};

// A decimal field as a signed 64-bit number, read up to its first
// non-digit.
inline int64_t FieldNumber(const char *field) { return strtoll(field, nullptr, 10); }

// Checks an open list against the files below dir (the list's directory).
int CheckList(FILE *list, const char *dir, int flag);

}  // namespace vexa::cksum
