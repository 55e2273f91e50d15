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

namespace {

// The regular file or directory tree open as fd (st its fstat).
bool SyncOpened(vexa::UniqueFd fd, const struct stat &st, const char *path) {
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR:
      return SyncTree(std::move(fd), path);
    case S_IFREG:
      return SyncDescriptor(fd.get(), path);
    default:
      return true;
  }
}

}  // namespace

bool SyncSeen(const char *path, const struct stat &st) {
  const bool isDir = (st.st_mode & S_IFMT) == S_IFDIR;
  vexa::UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (isDir ? O_DIRECTORY : 0)));
  struct stat now{};
  if (!fd || fstat(fd.get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    VLOG(LOG_ERR, "%s is no longer what this run staged, not flushed", path);
    return true;
  }
  return SyncOpened(std::move(fd), now, path);
}

}  // namespace staging
