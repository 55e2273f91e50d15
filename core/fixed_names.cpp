#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "vexa_fixed_names.h"
#include "vexa_log.h"

VEXA_SOURCE("fixed_names")

namespace {

constexpr size_t kPathSize = 4096;
// Every try takes a name nobody could guess; more than a few failing ones
// means something else is wrong, and the caller fails as it would have.
constexpr int kAsideAttempts = 8;
constexpr std::string_view kNameChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// "<path>.<kind>-<random>", or "<directory of path>/<prefix><random>" when
// a prefix is given: beside path, in the same directory, so the rename
// never crosses a file system and never leaves that directory.
bool FreshName(const char *path, const char *kind, const char *prefix, char (&fresh)[kPathSize]) {
  char suffix[vexa::kRandomNameChars + 1];
  if (!vexa::RandomNameChars(suffix)) return false;
  const char *slash = strrchr(path, '/');
  const int length = prefix == nullptr ? snprintf(fresh, sizeof fresh, "%s.%s-%s", path, kind, suffix)
                     : slash == nullptr
                         ? snprintf(fresh, sizeof fresh, "%s%s", prefix, suffix)
                         : snprintf(fresh, sizeof fresh, "%.*s/%s%s", static_cast<int>(slash - path), path, prefix,
                                    suffix);
  if (length < 0 || static_cast<size_t>(length) >= sizeof fresh) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

bool IsOwnDirectory(const char *path) {
  struct stat st{};
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

}  // namespace

namespace vexa {

bool RandomNameChars(char (&chars)[kRandomNameChars + 1]) {
  unsigned char bytes[kRandomNameChars];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  for (size_t i = 0; i < kRandomNameChars; ++i) chars[i] = kNameChars[bytes[i] % kNameChars.size()];
  chars[kRandomNameChars] = '\0';
  return true;
}

bool ParentOf(const char *path, char (&parent)[kPathSize]) {
  const char *slash = strrchr(path, '/');
  if (slash == nullptr) {
    snprintf(parent, sizeof parent, ".");
    return true;
  }
  const size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
  if (length >= sizeof parent) return false;
  memcpy(parent, path, length);
  parent[length] = '\0';
  return true;
}

bool IsOwnSoleFile(const struct stat &st) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

bool MoveAside(const char *path, const char *asidePrefix) {
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  char aside[kPathSize];
  for (int attempt = 0; attempt < kAsideAttempts; ++attempt) {
    if (!FreshName(path, "aside", asidePrefix, aside)) break;
    if (renameat2(AT_FDCWD, path, AT_FDCWD, aside, RENAME_NOREPLACE) == 0) {
      VLOG(LOG_ERR, "Moved '%s' aside as '%s'", path, aside);
      return true;
    }
    if (errno != EEXIST) break;
  }
  VLOG(LOG_ERR, "Failed to move '%s' aside [%m]", path);
  return false;
}

bool ClearFixedName(const char *path) {
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  if (unlink(path) == 0 || errno == ENOENT) return true;
  return MoveAside(path);
}

FixedFile::FixedFile(const char *path, int flags, mode_t mode, const char *freshPrefix) : path_(path) {
  if (path == nullptr) {
    errno = EINVAL;
    return;
  }
  // A name taken meanwhile is only another random name to try.
  for (int attempt = 0; attempt < kAsideAttempts; ++attempt) {
    // Named as what it makes way for would be, should it swap places with
    // a directory at path.
    if (!FreshName(path, "aside", freshPrefix, fresh_)) return;
    fd_.reset(open(fresh_, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd_) {
      made_ = true;
      return;
    }
    if (errno != EEXIST) return;
  }
}

FixedFile::~FixedFile() {
  if (made_) {
    const int saved = errno;
    unlink(fresh_);
    errno = saved;
  }
}

bool FixedFile::Place() {
  if (!made_) return false;
  int error = 0;
  for (int attempt = 0; attempt < kAsideAttempts; ++attempt) {
    if (rename(fresh_, path_) == 0) {
      made_ = false;
      return true;
    }
    error = errno;
    // Only a directory stands in the way of a rename. Swapped with the file,
    // it is moved aside whole in the same step that puts the file in place,
    // so a user who plants directories in a loop cannot keep the name.
    if (error != EISDIR && error != ENOTEMPTY && error != EEXIST) break;
    if (renameat2(AT_FDCWD, fresh_, AT_FDCWD, path_, RENAME_EXCHANGE) == 0) {
      made_ = false;
      VLOG(LOG_ERR, "Moved '%s' aside as '%s'", path_, fresh_);
      return true;
    }
    error = errno;
    // Gone again between the two tries: the next one may take the name.
    if (error != ENOENT) {
      VLOG(LOG_ERR, "Failed to move '%s' aside [%s]", path_, strerror(error));
      break;
    }
  }
  unlink(fresh_);
  made_ = false;
  errno = error;
  return false;
}

UniqueFd CreateFixedFile(const char *path, int flags, mode_t mode, const char *freshPrefix) {
  FixedFile file(path, flags, mode, freshPrefix);
  if (!file || !file.Place()) return {};
  return file.ReleaseFd();
}

bool IsMountRoot(const char *path) {
  if (path == nullptr) return false;
  struct statx stx{};
  if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &stx) != 0) {
    return false;
  }
  if ((stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  // A kernel that cannot say: a mount shows as another device than the
  // directory it lies in.
  char parent[kPathSize];
  struct stat up{};
  if (!vexa::ParentOf(path, parent) || stat(parent, &up) != 0) return false;
  return up.st_dev != makedev(stx.stx_dev_major, stx.stx_dev_minor);
}

bool ReadyOwnDirectory(const char *path, mode_t mode) {
  if (path == nullptr) return false;
  if (IsOwnDirectory(path)) return true;
  char fresh[kPathSize];
  if (!FreshName(path, "aside", nullptr, fresh) || mkdir(fresh, mode) != 0) return false;
  int error = 0;
  for (int attempt = 0; attempt < kAsideAttempts; ++attempt) {
    if (renameat2(AT_FDCWD, fresh, AT_FDCWD, path, RENAME_NOREPLACE) == 0) return true;
    error = errno;
    if (error != EEXIST) break;
    // Made meanwhile by another of this user's processes: it serves.
    if (IsOwnDirectory(path)) {
      rmdir(fresh);
      return true;
    }
    if (renameat2(AT_FDCWD, fresh, AT_FDCWD, path, RENAME_EXCHANGE) == 0) {
      // The fresh name now holds what stood at path.
      if (unlink(fresh) != 0) VLOG(LOG_ERR, "Moved '%s' aside as '%s'", path, fresh);
      return true;
    }
    error = errno;
    // Gone again between the two tries: the next one may take the name.
    if (error != ENOENT) break;
  }
  rmdir(fresh);
  errno = error;
  return false;
}

bool ReadyMountPoint(const char *path, mode_t mode) {
  if (path == nullptr) return false;
  struct stat st{};
  if (lstat(path, &st) == 0) {
    const bool own = S_ISDIR(st.st_mode) && st.st_uid == geteuid();
    // What a killed holder left mounted there stays: it is never moved.
    if (own || IsMountRoot(path)) return own;
  } else if (errno != ENOENT) {
    return false;
  }
  return ReadyOwnDirectory(path, mode);
}

}  // namespace vexa
