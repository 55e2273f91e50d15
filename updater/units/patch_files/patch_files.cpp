#include "units/patch_files/patch_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace {

PatchFileKind KindOf(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return PatchFileKind::kRegular;
    case S_IFDIR:
      return PatchFileKind::kDirectory;
    default:
      return PatchFileKind::kOther;
  }
}

}  // namespace

PatchFileKind UPDTPatchFileKind(const char *path, vexa::UniqueFd *opened) {
  if (path == nullptr) return PatchFileKind::kAbsent;
  // Opening a device runs its driver (a watchdog starts, a tape rewinds, a
  // serial line toggles), and opening a FIFO wakes whoever waits to write
  // into it: only what stat calls a file or a directory is ever opened.
  struct stat named{};
  if (stat(path, &named) != 0) return PatchFileKind::kAbsent;
  const PatchFileKind kind = KindOf(named.st_mode);
  if (kind == PatchFileKind::kOther) return kind;

  // O_NONBLOCK and O_NOCTTY still matter: the name may have been replaced
  // since the stat, and what is opened then must neither wait nor become
  // our terminal.
  vexa::UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? PatchFileKind::kAbsent : PatchFileKind::kOther;
  struct stat st{};
  if (fstat(fd.get(), &st) != 0) return PatchFileKind::kOther;
  // Something else now under the name is not followed: it is not what was
  // looked at.
  if (st.st_dev != named.st_dev || st.st_ino != named.st_ino || KindOf(st.st_mode) != kind)
    return PatchFileKind::kOther;
  if (kind != PatchFileKind::kRegular || opened == nullptr) return kind;
  // Reads of a regular file never wait; the descriptor is handed over as a
  // plain blocking one all the same.
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  *opened = std::move(fd);
  return kind;
}
