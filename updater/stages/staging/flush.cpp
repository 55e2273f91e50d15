// The flushes of the post-action and its cleanup. Each file and directory
// is flushed by itself, never the whole file system: a flush of the file
// system would also report write-back errors of other users' files, and
// would wait for them.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "stages/staging/staging_internal.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("updater")

namespace staging {

bool SyncDescriptor(int fd, const char *path) {
  if (fsync(fd) == 0) return true;
  VLOG(LOG_ERR, "Failed to fsync %s [%m]", path);
  return false;
}

bool SyncDirectory(const char *path) {
  vexa::UniqueFd fd(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    VLOG(LOG_ERR, "Failed to open %s [%m]", path);
    return false;
  }
  return SyncDescriptor(fd.get(), path);
}

bool SyncPath(const char *path) {
  struct stat st{};
  if (lstat(path, &st) != 0) {
    VLOG(LOG_ERR, "Failed to stat %s [%m]", path);
    return false;
  }
  const bool isDir = (st.st_mode & S_IFMT) == S_IFDIR;
  if (!isDir && (st.st_mode & S_IFMT) != S_IFREG) return true;
  vexa::UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (isDir ? O_DIRECTORY : 0)));
  if (!fd) {
    VLOG(LOG_ERR, "Failed to open %s [%m]", path);
    return false;
  }
  return isDir ? SyncTree(std::move(fd), path) : SyncDescriptor(fd.get(), path);
}

}  // namespace staging
