// The trees the post-action handles (the packages directory, a copy of it
// across file systems, a staged tree being flushed) are walked by one
// walker with one depth limit, so that measuring, copying and flushing
// agree on what a tree is: links are never followed, and a tree deeper
// than the limit is refused by each of them alike.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "stages/staging/staging_internal.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("updater")

namespace staging {
namespace {

// What the walker calls for each entry below a directory. A subdirectory
// is open as sub between Enter and Leave, and walked in between.
class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  // Anything but a directory.
  virtual bool Visit(int dir, const char *name, const struct stat &st, const char *path) = 0;
  virtual bool Enter(int /*dir*/, const char * /*name*/, const struct stat & /*st*/, const char * /*path*/,
                     int /*sub*/) {
    return true;
  }
  virtual bool Leave(int /*sub*/, const char * /*path*/, const struct stat & /*st*/) { return true; }
};

// Walks the entries below the directory open as dir (path names it in the
// log; depth is its level below the top of the tree). verb says in the log
// what failed: "fsync", "measure", "copy".
bool WalkTree(int dir, const char *path, TreeVisitor &visitor, const char *verb, int depth) {
  if (depth > kMaxTreeDepth) {
    VLOG(LOG_ERR, "Failed to %s %s [more than %d directories deep]", verb, path, kMaxTreeDepth);
    return false;
  }
  vexa::UniqueFd listed(dup(dir));
  if (!listed) {
    VLOG(LOG_ERR, "Failed to open %s [%m]", path);
    return false;
  }
  vexa::UniqueDir listing(fdopendir(listed.get()));
  if (!listing) {
    VLOG(LOG_ERR, "Failed to open %s [%m]", path);
    return false;
  }
  listed.release();  // the listing owns it now
  for (;;) {
    // readdir tells its end from its failure only by errno.
    errno = 0;
    const dirent *entry = readdir(listing.get());
    if (entry == nullptr) {
      if (errno == 0) return true;
      VLOG(LOG_ERR, "Failed to read %s [%m]", path);
      return false;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    char child[kPathSize];
    if (!Format(child, sizeof child, "%s/%s", path, entry->d_name)) {
      VLOG(LOG_ERR, "Failed to %s %s/%s [path too long]", verb, path, entry->d_name);
      return false;
    }
    struct stat st{};
    if (fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      VLOG(LOG_ERR, "Failed to stat %s [%m]", child);
      return false;
    }
    if ((st.st_mode & S_IFMT) != S_IFDIR) {
      if (!visitor.Visit(dir, entry->d_name, st, child)) return false;
      continue;
    }
    vexa::UniqueFd sub(openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!sub) {
      VLOG(LOG_ERR, "Failed to open %s [%m]", child);
      return false;
    }
    if (!visitor.Enter(dir, entry->d_name, st, child, sub.get()) ||
        !WalkTree(sub.get(), child, visitor, verb, depth + 1) || !visitor.Leave(sub.get(), child, st)) {
      return false;
    }
  }
}

class Measure : public TreeVisitor {
 public:
  bool Visit(int, const char *, const struct stat &st, const char *) override {
    ++count;
    if ((st.st_mode & S_IFMT) == S_IFREG) size += st.st_size;
    return true;
  }
  bool Enter(int, const char *, const struct stat &, const char *, int) override {
    ++count;
    return true;
  }
  long long size = 0;
  long long count = 0;
};

// Regular files and directories reach the disk; links, FIFOs and the like
// have no data of their own, and their names are flushed with their
// directory.
class Flush : public TreeVisitor {
 public:
  bool Visit(int dir, const char *name, const struct stat &st, const char *path) override {
    if ((st.st_mode & S_IFMT) != S_IFREG) return true;
    vexa::UniqueFd fd(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      VLOG(LOG_ERR, "Failed to open %s [%m]", path);
      return false;
    }
    return SyncDescriptor(fd.get(), path);
  }
  bool Leave(int sub, const char *path, const struct stat &) override { return SyncDescriptor(sub, path); }
};

// Owner, mode and times as the source had them, as a move keeps them.
bool KeepAttributes(int fd, const struct stat &st, const char *path) {
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (fchown(fd, st.st_uid, st.st_gid) != 0 || fchmod(fd, st.st_mode & 07777) != 0 || futimens(fd, times) != 0) {
    VLOG(LOG_ERR, "Failed to keep the attributes of %s [%m]", path);
    return false;
  }
  return true;
}

// A link, FIFO, socket or device node, made anew.
bool CopySpecial(int fromDir, const char *fromName, int toDir, const char *toName, const struct stat &st,
                 const char *path) {
  if ((st.st_mode & S_IFMT) == S_IFLNK) {
    char target[kPathSize];
    const ssize_t length = readlinkat(fromDir, fromName, target, sizeof target);
    if (length < 0 || static_cast<size_t>(length) >= sizeof target) {
      VLOG(LOG_ERR, "Failed to read the link %s [%m]", path);
      return false;
    }
    target[length] = '\0';
    if (symlinkat(target, toDir, toName) != 0) {
      VLOG(LOG_ERR, "Failed to copy the link %s [%m]", path);
      return false;
    }
  } else if (mknodat(toDir, toName, (st.st_mode & S_IFMT) | 0600, st.st_rdev) != 0) {
    VLOG(LOG_ERR, "Failed to copy %s [%m]", path);
    return false;
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  const bool link = (st.st_mode & S_IFMT) == S_IFLNK;
  if (fchownat(toDir, toName, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0 ||
      (!link && fchmodat(toDir, toName, st.st_mode & 07777, 0) != 0) ||
      utimensat(toDir, toName, times, AT_SYMLINK_NOFOLLOW) != 0) {
    VLOG(LOG_ERR, "Failed to keep the attributes of %s [%m]", path);
    return false;
  }
  return true;
}

bool CopyBytes(int from, int to, const char *path) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = read(from, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      VLOG(LOG_ERR, "Failed to read %s [%m]", path);
      return false;
    }
    if (got == 0) return true;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(to, buffer + done, static_cast<size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        VLOG(LOG_ERR, "Failed to copy %s [%m]", path);
        return false;
      }
      done += put;
    }
  }
}

// A regular file, its bytes and attributes, flushed.
bool CopyFile(int fromDir, const char *fromName, int toDir, const char *toName, const struct stat &st,
              const char *path) {
  vexa::UniqueFd from(openat(fromDir, fromName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!from) {
    VLOG(LOG_ERR, "Failed to open %s [%m]", path);
    return false;
  }
  vexa::UniqueFd to(openat(toDir, toName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!to) {
    VLOG(LOG_ERR, "Failed to copy %s [%m]", path);
    return false;
  }
  if (!CopyBytes(from.get(), to.get(), path) || !KeepAttributes(to.get(), st, path) ||
      !SyncDescriptor(to.get(), path)) {
    return false;
  }
  if (close(to.release()) != 0) {
    VLOG(LOG_ERR, "Failed to copy %s [%m]", path);
    return false;
  }
  return true;
}

bool CopyEntry(int fromDir, const char *fromName, int toDir, const char *toName, const struct stat &st,
               const char *path) {
  return (st.st_mode & S_IFMT) == S_IFREG ? CopyFile(fromDir, fromName, toDir, toName, st, path)
                                          : CopySpecial(fromDir, fromName, toDir, toName, st, path);
}

// Each directory of the copy is made as the walk enters its source and
// gets its attributes and its flush as the walk leaves it, when everything
// below it is on the disk.
class Copy : public TreeVisitor {
 public:
  explicit Copy(int top) { targets_.push_back(top); }
  bool Visit(int dir, const char *name, const struct stat &st, const char *path) override {
    return CopyEntry(dir, name, targets_.back(), name, st, path);
  }
  bool Enter(int, const char *name, const struct stat &, const char *path, int) override {
    if (mkdirat(targets_.back(), name, 0700) != 0) {
      VLOG(LOG_ERR, "Failed to copy %s [%m]", path);
      return false;
    }
    vexa::UniqueFd made(openat(targets_.back(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made) {
      VLOG(LOG_ERR, "Failed to copy %s [%m]", path);
      return false;
    }
    owned_.push_back(std::move(made));
    targets_.push_back(owned_.back().get());
    return true;
  }
  bool Leave(int, const char *path, const struct stat &st) override {
    const bool kept = KeepAttributes(targets_.back(), st, path) && SyncDescriptor(targets_.back(), path);
    targets_.pop_back();
    owned_.pop_back();
    return kept;
  }

 private:
  std::vector<int> targets_;
  std::vector<vexa::UniqueFd> owned_;
};

}  // namespace

bool MeasureTree(int dir, const char *path, long long &size, long long &count) {
  Measure measure;
  if (!WalkTree(dir, path, measure, "measure", 0)) return false;
  size = measure.size;
  count = measure.count;
  return true;
}

bool SyncTree(vexa::UniqueFd dir, const char *path) {
  Flush flush;
  return WalkTree(dir.get(), path, flush, "fsync", 0) && SyncDescriptor(dir.get(), path);
}

bool CopyObject(const char *from, const char *to) {
  struct stat st{};
  if (lstat(from, &st) != 0) {
    VLOG(LOG_ERR, "Failed to stat %s [%m]", from);
    return false;
  }
  if ((st.st_mode & S_IFMT) != S_IFDIR) return CopyEntry(AT_FDCWD, from, AT_FDCWD, to, st, from);
  vexa::UniqueFd source(open(from, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!source) {
    VLOG(LOG_ERR, "Failed to open %s [%m]", from);
    return false;
  }
  if (mkdir(to, 0700) != 0) {
    VLOG(LOG_ERR, "Failed to copy %s [%m]", from);
    return false;
  }
  vexa::UniqueFd top(open(to, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top) {
    VLOG(LOG_ERR, "Failed to copy %s [%m]", from);
    return false;
  }
  Copy copy(top.get());
  return WalkTree(source.get(), from, copy, "copy", 0) && KeepAttributes(top.get(), st, from) &&
         SyncDescriptor(top.get(), to);
}

}  // namespace staging
