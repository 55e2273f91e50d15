// Shared by the exec and popen routines of the core library.
#pragma once

#include <cstdarg>
#include <cstdlib>

#include "vexa_owners.h"

namespace vexa {

// The vector {path, the arguments up to the first null, null} of a
// variadic call, built before the fork so that the child only has to exec.
// Null when it cannot be allocated. args is consumed.
inline UniqueHeap<char *> ArgvFromVarargs(const char *path, va_list args) {
  size_t count = 1;
  va_list counting;
  va_copy(counting, args);
  while (va_arg(counting, const char *) != nullptr) {
    ++count;
  }
  va_end(counting);
  UniqueHeap<char *> argv(static_cast<char **>(calloc(count + 1, sizeof(char *))));
  if (argv) {
    argv.get()[0] = const_cast<char *>(path);
    for (size_t i = 1; i < count; ++i) {
      argv.get()[i] = const_cast<char *>(va_arg(args, const char *));
    }
  }
  return argv;
}

}  // namespace vexa
