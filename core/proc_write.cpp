/*
 * Wraps write so that the caller's errno survives every return, and retries an interrupted write
 * up to three times; a zero count, null buffer or negative descriptor is rejected with -1.
 */
#include <unistd.h>

#include <cerrno>

#include "vexa_log.h"
#include "vlibc.h"

VEXA_SOURCE("proc_write")

namespace {
constexpr int kAttempts = 3;
}

ssize_t VLIBCProcWrite(int fd, const void *buffer, size_t count) {
  const int savedErrno = errno;
  if (buffer == nullptr || count == 0 || fd < 0) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    errno = savedErrno;
    return -1;
  }
  ssize_t result = -1;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    errno = 0;
    result = write(fd, buffer, count);
    if (result != -1 || errno != EINTR) {
      break;
    }
  }
  // A short write is the caller's to finish.
  errno = savedErrno;
  return result;
}
