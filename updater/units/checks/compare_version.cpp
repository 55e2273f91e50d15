/*
 * Compares two dotted version texts field by field. Each Fields object holds a copy of one text
 * and hands out its fields in turn. UPDTCompareVersionString walks both texts in step and stops at
 * the first field that differs, or when neither text has any field left.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "units/checks/checks.h"

namespace {

// The two flags let the caller tell "1." from "1" and "1.5" when one text runs out first.
struct Field {
  long value;
  bool endedInDot;  // a "." ended it
  bool hasFurther;  // ... and text follows that "."
};

// Pre-release names sort below every release of the same place.
long NamedValue(const char *text, size_t length) {
  struct Named {
    const char *name;
    long value;
  };
  static constexpr Named kNamed[] = {{"alpha", -30}, {"beta", -20}, {"rc", -10}};
  for (const Named &named : kNamed)
    if (length == strlen(named.name) && strncasecmp(text, named.name, length) == 0) return named.value;
  return 0;
}

class Fields {
 public:
  // Texts longer than 31 characters are truncated, so any difference past that point is not seen.
  explicit Fields(const char *text) { snprintf(text_, sizeof text_, "%s", text); }
  Fields(const Fields &) = delete;
  Fields &operator=(const Fields &) = delete;

  // The next field; past the end an empty one.
  Field Next() {
    const char *start = next_;
    const char *end = start;
    while (*end != '\0' && *end != '.') ++end;
    const size_t length = static_cast<size_t>(end - start);
    char number[sizeof text_] = {};
    snprintf(number, sizeof number, "%.*s", static_cast<int>(length), start);
    // strtol reads the leading digits, so "3rc" counts as 3; a field with no digits counts as 0.
    Field field{strtol(number, nullptr, 10), *end == '.', false};
    // A field whose number is 0 then gets its pre-release value: "RC" gives -10, while "0" and "x"
    // stay at 0.
    if (field.value == 0) field.value = NamedValue(start, length);
    next_ = field.endedInDot ? end + 1 : end;
    field.hasFurther = field.endedInDot && *next_ != '\0';
    return field;
  }

 private:
  char text_[32];
  const char *next_ = text_;
};

}  // namespace

int UPDTCompareVersionString(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return 0;
  // An empty text sorts below any non-empty one.
  if (*a == '\0' || *b == '\0') return *a != '\0' ? 1 : *b != '\0' ? -1 : 0;
  Fields first(a), second(b);
  for (;;) {
    // Example: for "1.2" against "1.2.1", the first and second fields match. The second field of a
    // has no further text, but b does, and a did not end in a dot, so the result is -1.
    const Field x = first.Next(), y = second.Next();
    if (x.value != y.value) return x.value > y.value ? 1 : -1;
    if (x.hasFurther) {
      if (y.endedInDot) continue;
      return 1;
    }
    if (!y.hasFurther) return 0;
    // "1." against "1.5": a's missing field counts as an empty one.
    if (x.endedInDot) continue;
    return -1;
  }
}
