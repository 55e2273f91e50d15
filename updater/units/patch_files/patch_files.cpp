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
  // O_NONBLOCK: a FIFO without a writer opens at once instead of waiting
  // for one; O_NOCTTY: a terminal never becomes ours by being looked at.
  vexa::UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st{};
  if (!fd) {
    // A socket, or a device without a driver, refuses to be opened; what
    // it is still shows without opening it.
    if (stat(path, &st) != 0) return PatchFileKind::kAbsent;
    return KindOf(st.st_mode);
  }
  if (fstat(fd.get(), &st) != 0) return PatchFileKind::kAbsent;
  const PatchFileKind kind = KindOf(st.st_mode);
  if (kind != PatchFileKind::kRegular || opened == nullptr) return kind;
  // Reads of a regular file never wait; the descriptor is handed over as a
  // plain blocking one all the same.
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  *opened = std::move(fd);
  return kind;
}
