// The one move of a payload, out of the patch onto the volume and back.
// The volume's top is open to every user, so whatever stands at a staged
// name may be a user's, planted there again and again: the move never
// clears a name and then moves onto it, which a racing user wins every
// round of. The object takes the name in one step (a rename, or a swap
// with what stood there), and what stood there ends under a fresh name
// beside it, never entered, removed only when it is root's own.
//
// Across file systems a move is a copy: made under a fresh name, flushed,
// put in place, the record told, and only then the source removed, so that
// no power cut and no kill finds the only copy of a payload half made.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vlibc.h>

#include "stages/staging/staging_internal.h"
#include "vexa_fixed_names.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("updater")

namespace staging {
namespace {

// A racing user cannot guess a fresh name, so a few tries are plenty;
// more failing ones mean something else is wrong.
constexpr int kPlaceAttempts = 8;

// What a rename answers when the kind of what stands at the name is in
// the way: a directory cannot replace a file, link or FIFO, a file cannot
// replace a directory, and nothing replaces a directory that holds files.
bool KindInTheWay(int error) {
  return error == EISDIR || error == ENOTDIR || error == ENOTEMPTY || error == EEXIST;
}

bool SameObject(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Puts what stands at fresh at to: a rename, else a swap with what stands
// there, which then lies under fresh. Only a name that vanished between the
// two tries is tried again.
bool Place(const char *fresh, const char *to, bool &swapped) {
  swapped = false;
  int error = 0;
  for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
    if (rename(fresh, to) == 0) return true;
    error = errno;
    if (!KindInTheWay(error)) break;
    if (renameat2(AT_FDCWD, fresh, AT_FDCWD, to, RENAME_EXCHANGE) == 0) {
      swapped = true;
      return true;
    }
    error = errno;
    if (error != ENOENT) break;
  }
  errno = error;
  VLOG(LOG_ERR, "Failed to rename %s to %s [%m]", fresh, to);
  return false;
}

// The copy road: the source goes only once its copy is on the disk in place
// and the record vouches for it.
bool CopyAcross(const char *from, const char *to, const char *fresh, const PlacedHook &placed) {
  if (!CopyObject(from, fresh)) {
    VLOG(LOG_ERR, "copy %s to %s fail", from, fresh);
    RemoveIfOwn(fresh);
    return false;
  }
  struct stat copy{};
  if (lstat(fresh, &copy) != 0) {
    VLOG(LOG_ERR, "Failed to stat %s [%m]", fresh);
    RemoveIfOwn(fresh);
    return false;
  }
  char toDir[kPathSize], fromDir[kPathSize];
  vexa::ParentOf(to, toDir);
  vexa::ParentOf(from, fromDir);
  bool swapped = false;
  if (!Place(fresh, to, swapped)) {
    RemoveIfOwn(fresh);
    return false;
  }
  struct stat now{};
  const bool inPlace = lstat(to, &now) == 0 && SameObject(now, copy);
  if (!inPlace || !SyncDirectory(toDir) || !placed(now, /*renamed=*/false)) {
    // Without the record's word the copy must not outlive the source's
    // removal: it goes, and the source stays the payload.
    if (inPlace) RemovePath(to);
    if (swapped) RemoveIfOwn(fresh);
    SyncDirectory(toDir);
    return false;
  }
  if (swapped) RemoveIfOwn(fresh);
  // The move is done once its copy is placed and vouched for: a source
  // that cannot go is a leftover, which the next settling removes.
  if (!RemovePath(from)) VLOG(LOG_ERR, "%s stays behind its copy %s, a leftover", from, to);
  SyncDirectory(fromDir);
  return true;
}

}  // namespace

bool Exists(const char *path) {
  struct stat st{};
  return lstat(path, &st) == 0;
}

bool MakeFreshName(const char *dir, const char *prefix, char (&fresh)[kPathSize]) {
  char suffix[vexa::kRandomNameChars + 1];
  return vexa::RandomNameChars(suffix) && Format(fresh, sizeof fresh, "%s/%s%s", dir, prefix, suffix);
}

bool RemovePath(const char *path) {
  struct stat st{};
  if (lstat(path, &st) != 0) return errno == ENOENT;
  if ((st.st_mode & S_IFMT) == S_IFDIR) {
    if (VLIBCProcExeclDefault("/bin/rm", "-rf", path, nullptr, nullptr) == 0) return true;
    VLOG(LOG_ERR, "remove %s fail [%m]", path);
    return false;
  }
  if (unlink(path) == 0 || errno == ENOENT) return true;
  VLOG(LOG_ERR, "unlink %s fail [%m]", path);
  return false;
}

void RemoveIfOwn(const char *path) {
  struct stat st{};
  if (lstat(path, &st) != 0) return;
  if (st.st_uid == geteuid()) {
    RemovePath(path);
    return;
  }
  VLOG(LOG_ERR, "%s is another user's, left alone", path);
}

bool MoveObject(const char *from, const char *to, const char *fresh, const PlacedHook &placed) {
  struct stat source{};
  if (lstat(from, &source) != 0) {
    VLOG(LOG_ERR, "Failed to stat %s [%m]", from);
    return false;
  }
  if (rename(from, to) != 0) {
    const int error = errno;
    if (error == EXDEV) return CopyAcross(from, to, fresh, placed);
    if (!KindInTheWay(error)) {
      VLOG(LOG_ERR, "Failed to rename %s to %s [%m]", from, to);
      return false;
    }
    // Something of the wrong kind holds the name: the object goes beside it
    // under the fresh name first, and swaps places with it from there.
    if (renameat2(AT_FDCWD, from, AT_FDCWD, fresh, RENAME_NOREPLACE) != 0) {
      VLOG(LOG_ERR, "Failed to rename %s to %s [%m]", from, fresh);
      return false;
    }
    bool swapped = false;
    if (!Place(fresh, to, swapped)) {
      if (renameat2(AT_FDCWD, fresh, AT_FDCWD, from, RENAME_NOREPLACE) != 0)
        VLOG(LOG_ERR, "Failed to rename %s back to %s [%m]", fresh, from);
      return false;
    }
    if (swapped) RemoveIfOwn(fresh);
  }
  struct stat now{};
  if (lstat(to, &now) != 0 || !SameObject(now, source)) {
    VLOG(LOG_ERR, "%s is not what was moved there", to);
    return false;
  }
  // The object is in place whatever the record says now: without its
  // word, a later run finds the very object the record named before.
  placed(now, /*renamed=*/true);
  return true;
}

}  // namespace staging
