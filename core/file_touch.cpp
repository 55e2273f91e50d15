#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "vexa_log.h"
#include "vlibc.h"

VEXA_SOURCE("file_touch")

int VLIBCFileTouch(const char *path) {
  if (path == nullptr) {
    VLOG(LOG_ERR, "Bad parameters");
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }
  if (VLIBCFileExist(path)) {
    return 0;
  }
  // Markers are touched in /tmp: never follow a link planted there, and
  // never truncate or take over a file that appeared meanwhile.
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    // The second look must not replace the reason creation failed.
    const int createErrno = errno;
    if (createErrno == EEXIST && VLIBCFileExist(path)) {
      return 0;
    }
    errno = createErrno;
    VLOG(LOG_ERR, "file exist: %s, errno=%m", path);
    return -1;
  }
  close(fd);
  return 0;
}
