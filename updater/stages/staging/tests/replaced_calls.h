// For the staging tests that replace a libc call in their executable (the
// test defines the symbol and calls the real one behind it), so that one
// call can fail as a full or failing disk's would: the real call, which
// file or directory a call is about, and the failing listing and read that
// several of them make.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace staging_test {

// The libc function that this executable's own definition of name stands
// in front of, e.g. RealCall<decltype(::fsync)>("fsync").
template <typename Function>
Function *RealCall(const char *name) {
  return reinterpret_cast<Function *>(dlsym(RTLD_NEXT, name));
}

// The path the descriptor names, as /proc/self/fd shows it; empty when it
// names none.
inline std::string PathOf(int fd) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t length = readlink(link, target, sizeof target);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

// The path a (directory, name) pair of an *at call names.
inline std::string Resolve(int dir, const char *path) {
  if (path == nullptr) return {};
  if (path[0] == '/') return path;
  std::string base;
  if (dir == AT_FDCWD) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) base = cwd;
  } else {
    base = PathOf(dir);
  }
  return base + "/" + path;
}

// readdir(3), but a listing of the directory at unlistable (none when it
// is empty) fails with EIO.
inline dirent *ReaddirFailingIn(const std::string &unlistable, DIR *dir) {
  if (!unlistable.empty() && PathOf(dirfd(dir)) == unlistable) {
    errno = EIO;
    return nullptr;
  }
  static const auto real = RealCall<decltype(::readdir)>("readdir");
  return real(dir);
}

// read(2), but the file at unreadable (none when it is empty) reads as it
// is up to readableBytes of it (a short read at their end), then each read
// of it fails with EIO: a part, never the whole.
inline ssize_t ReadFailingAfter(const std::string &unreadable, off_t readableBytes, int fd, void *buffer,
                                size_t count) {
  static const auto real = RealCall<decltype(::read)>("read");
  if (!unreadable.empty() && PathOf(fd) == unreadable) {
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0 || at >= readableBytes) {
      errno = EIO;
      return -1;
    }
    count = std::min(count, static_cast<size_t>(readableBytes - at));
  }
  return real(fd, buffer, count);
}

}  // namespace staging_test
