// Fixed names in /tmp. Root makes its scratch files, status files, markers
// and the boot partition's mount point under fixed names in a directory that
// every local user may write to, so whatever stands at such a name before
// root makes it may have been put there by anyone: a link, a FIFO, a file of
// another user, a second name of some file, a directory. Nothing of that is
// ever written through, waited on or taken for root's own; and nothing of
// that keeps root from making its file: what unlink cannot remove is moved
// aside within the same directory under a fresh random name, never entered,
// changed or deleted there.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "vexa_owners.h"

namespace vexa {

// Whether st is a regular file of this process's user with no other name.
bool IsOwnSoleFile(const struct stat &st);

// Moves whatever stands at path aside within its directory, to a name that
// did not exist (renameat2 with RENAME_NOREPLACE, a bounded number of
// random names), and logs where. false (logged) when it could not be moved.
bool MoveAside(const char *path);

// Frees path for an exclusive create: what stands there is unlinked or,
// when unlink cannot remove it (a directory, a mount point of someone
// else's, ...), moved aside. true when nothing stood or stands there now.
bool ClearFixedName(const char *path);

// ClearFixedName, then open(path, flags | O_CREAT | O_EXCL | O_NOFOLLOW |
// O_CLOEXEC, mode). Something planted again between the two steps makes
// the create fail (EEXIST): it is not looked at a second time. An invalid
// owner on failure, with errno from the step that failed.
UniqueFd CreateFixedFile(const char *path, int flags, mode_t mode);

// Whether path is the root of a mount.
bool IsMountRoot(const char *path);

// Readies path as a mount point. Something mounted there already stays as
// it is and serves only when it is this user's own directory. With nothing
// mounted there, anything at path but this user's own directory is cleared
// away as ClearFixedName does and the directory made anew with mode (less
// the umask). true when path is this user's own directory.
bool ReadyMountPoint(const char *path, mode_t mode);

}  // namespace vexa
