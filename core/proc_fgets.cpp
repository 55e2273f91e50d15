/*
 * Wraps fgets so that the caller's errno is unchanged on every return, and retries a read that a
 * signal interrupted, up to three attempts, before returning null.
 */
#include <cerrno>
#include <cstdio>

#include "vexa_log.h"
#include "vlibc.h"

VEXA_SOURCE("proc_fgets")

namespace {
constexpr int kAttempts = 3;
}

char *VLIBCProcFgets(char *buffer, int size, FILE *stream) {
  const int savedErrno = errno;
  if (buffer == nullptr || size <= 0 || stream == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    errno = savedErrno;
    return nullptr;
  }
  char *result = nullptr;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    errno = 0;
    result = fgets(buffer, size, stream);
    if (result != nullptr || errno != EINTR) {
      break;
    }
  }
  errno = savedErrno;
  return result;
}
