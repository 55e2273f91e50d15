// Fixed names in /tmp (and on a volume other users may write to). Root makes
// its scratch files, status files, markers and the boot partition's mount
// point under fixed names in a directory that every local user may write
// to, so whatever stands at such a name before root makes it may have been
// put there by anyone: a link, a FIFO, a file of another user, a second name
// of some file, a directory. Nothing of that is ever written through, waited
// on or taken for root's own; and nothing of that keeps root from making its
// file. Clearing the name and then creating it leaves a window in which a
// racing user plants again, so a file is made exclusively under a fresh
// random name beside the fixed one and renamed over it (a rename replaces a
// link, FIFO or file and never follows it), and a directory is swapped into
// place. What neither can replace is moved aside within the same directory
// under a fresh random name, never entered, changed or deleted there. Once
// the name is root's own in a sticky directory, no other user can take it.
#pragma once

#include <sys/stat.h>
#include <stddef.h>
#include <sys/types.h>

#include <utility>

#include "vexa_owners.h"

namespace vexa {

// Letters and digits of a fresh name no racing user can guess, from the
// kernel's random source; false when it gives none.
inline constexpr size_t kRandomNameChars = 12;
bool RandomNameChars(char (&chars)[kRandomNameChars + 1]);

// The directory part of path ("." without one, "/" for a name in "/");
// false when it does not fit.
bool ParentOf(const char *path, char (&parent)[4096]);

// Whether st is a regular file of this process's user with no other name.
bool IsOwnSoleFile(const struct stat &st);

// Moves whatever stands at path aside within its directory, to a name that
// did not exist (renameat2 with RENAME_NOREPLACE, a bounded number of
// random names: "<path>.aside-<random>", or "<asidePrefix><random>" in
// path's directory when a prefix is given, for names whose own form must
// not be repeated beside them), and logs where. false (logged) when it
// could not be moved.
bool MoveAside(const char *path, const char *asidePrefix = nullptr);

// Frees path for an exclusive create: what stands there is unlinked or,
// when unlink cannot remove it (a directory, a mount point of someone
// else's, ...), moved aside. true when nothing stood or stands there now.
bool ClearFixedName(const char *path);

// A file of root's for a fixed name, made in one step no racing user can
// win: open("<path>.aside-<random>", flags | O_CREAT | O_EXCL | O_NOFOLLOW |
// O_CLOEXEC, mode) in the same directory (or "<freshPrefix><random>" there,
// as MoveAside names it), filled through fd(), then put over path by
// Place(). A file that is never placed is removed again.
class FixedFile {
 public:
  FixedFile(const char *path, int flags, mode_t mode, const char *freshPrefix = nullptr);
  FixedFile(const FixedFile &) = delete;
  FixedFile &operator=(const FixedFile &) = delete;
  ~FixedFile();

  // Whether the file was made (errno from the create when not).
  explicit operator bool() const { return made_; }
  // -1 once released or when the file was not made.
  int fd() const { return fd_.get(); }
  // Hands the descriptor over (to fdopen, ...); the file still needs Place().
  UniqueFd ReleaseFd() { return std::move(fd_); }

  // Renames the file over path. A directory there is moved aside by
  // swapping it with the file (renameat2 with RENAME_EXCHANGE), which leaves
  // it whole under the file's fresh name; a bounded number of tries. false
  // (logged, errno kept) when it could not be put in place; the file is
  // then removed.
  bool Place();

 private:
  const char *path_;
  char fresh_[4096] = {};
  bool made_ = false;
  UniqueFd fd_;
};

// A FixedFile placed at once, still empty: for a file that is filled under
// its fixed name afterwards (by appends, a command line or a rewrite), which
// no other user can replace once it is root's own in a sticky directory. An
// invalid owner on failure, with errno from the step that failed.
UniqueFd CreateFixedFile(const char *path, int flags, mode_t mode, const char *freshPrefix = nullptr);

// Whether path is the root of a mount.
bool IsMountRoot(const char *path);

// Makes path this user's own directory. One that is already serves as it is.
// Anything else there is replaced by a directory made with mode (less the
// umask) under a fresh name beside it and swapped into place in one step
// (renameat2 with RENAME_EXCHANGE), so a user who plants again meanwhile
// never keeps the name; what was swapped out is unlinked, or left aside
// under the fresh name (logged) when it is a directory. true when path is
// this user's own directory.
bool ReadyOwnDirectory(const char *path, mode_t mode);

// Readies path as a mount point. Something mounted there already stays as
// it is and serves only when it is this user's own directory. With nothing
// mounted there, it is made as ReadyOwnDirectory does. true when path is
// this user's own directory.
bool ReadyMountPoint(const char *path, mode_t mode);

}  // namespace vexa
