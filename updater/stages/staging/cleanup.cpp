// The cleanup of the staged files: what a run of this patch moved out of
// the patch and is still there only on the volume goes back into the patch;
// everything else under a staged name goes. Its removals and moves back are
// on disk when it returns, so that a rollback that follows it never meets a
// power cut that brings the staged files back beside the old boot set.
// Before its payloads move, the post-action clears the payloads' staged
// names by the same proof and the same removals.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vlibc.h>

#include "settings/settings.h"
#include "stages/staging/staging.h"
#include "stages/staging/staging_internal.h"
#include "units/patch_files/patch_files.h"
#include "vexa_fixed_names.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("updater")

namespace staging {
namespace {

bool Exists(const char *path) {
  struct stat st{};
  return lstat(path, &st) == 0;
}

bool IsDirectory(const char *path) {
  struct stat st{};
  return lstat(path, &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR;
}

// A copied file is flushed by itself; a copied tree, of whatever depth, with
// its file system: a failure of either keeps the staged one.
bool FlushCopy(const char *copy) {
  if (!IsDirectory(copy)) return SyncPath(copy);
  vexa::UniqueFd fd(open(copy, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || syncfs(fd.get()) != 0) {
    VLOG(LOG_ERR, "Failed to flush %s [%m]", copy);
    return false;
  }
  return true;
}

// Across file systems a move is a copy: it is made under a fresh name in the
// patch's hidden directory, flushed, and only then renamed to the source
// name, so that no power cut leaves part of a copy under that name; the
// staged file goes last. A copy that fails goes, the staged file stays.
bool CopyBack(const char *from, const char *to, bool tree) {
  char copyDir[kPathSize];
  if (!MakeCopyDir(copyDir)) return false;
  char copy[kPathSize];
  const char *slash = strrchr(to, '/');
  Join(copy, copyDir, slash == nullptr ? to : slash + 1);
  bool done = VLIBCProcExeclDefault("/bin/cp", "-a", from, copy, nullptr) == 0;
  if (!done) VLOG(LOG_ERR, "copy %s to %s fail", from, copy);
  done = done && FlushCopy(copy) && SyncDirectory(copyDir);
  if (done && rename(copy, to) != 0) {
    VLOG(LOG_ERR, "Failed to rename %s to %s [%m]", copy, to);
    done = false;
  }
  if (done) done = SyncDirectory(updaterDir);
  if (VLIBCProcExeclDefault("/bin/rm", "-rf", copyDir, nullptr, nullptr) != 0)
    VLOG(LOG_ERR, "remove %s fail [%m]", copyDir);
  if (!done) return false;
  RemoveStaged(from, tree);
  return true;
}

// Moves a staged file back into the patch as source; false (logged, the
// file kept) when the move fails.
bool MoveBack(const char *target, const char *source, bool tree) {
  VLOG(LOG_ERR, "%s/%s goes back to the patch as %s", volumePath, target, source);
  char from[kPathSize], to[kPathSize];
  Join(from, volumePath, target);
  Join(to, updaterDir, source);
  // What the patch holds under the name is no file of its own (a link that
  // leads nowhere, a FIFO): it makes way, as it would for mv -f.
  if (Exists(to) && !IsDirectory(to) && unlink(to) != 0) VLOG(LOG_ERR, "unlink %s fail [%m]", to);
  bool back = rename(from, to) == 0;
  if (!back) {
    if (errno == EXDEV) {
      back = CopyBack(from, to, tree);
    } else {
      VLOG(LOG_ERR, "Failed to rename %s to %s [%m]", from, to);
    }
  }
  if (back) {
    ForgetMove(source);
    return true;
  }
  VLOG(LOG_ERR, "keep %s/%s: it is the only copy of %s", volumePath, target, source);
  return false;
}

// Whether the patch still holds its own copy of source.
bool PatchHolds(const char *source) {
  char path[kPathSize];
  Join(path, updaterDir, source);
  const PatchFileKind kind = UPDTPatchFileKind(path);
  return kind == PatchFileKind::kRegular || kind == PatchFileKind::kDirectory;
}

// A staged file whose source the patch no longer holds may be the only copy
// of it: it goes back into the patch when it is proven this patch's (by the
// record of moves, and the archive by the patch's own list line too), and
// away otherwise.
void CleanStaged(const char *name, const char *source, bool archive) {
  char path[kPathSize];
  Join(path, volumePath, name);
  if (access(path, F_OK) != 0) return;
  const bool tree = name == kPackagesName;
  if (!PatchHolds(source)) {
    // An archive that only cksum cannot vouch for is given back too: where
    // the alternative is to remove the only copy, a cksum that cannot run
    // must not decide. One whose CRC cksum computed otherwise is not it.
    const bool isThePatchs = archive ? JudgeMovedArchive(path) != ArchiveMatch::kForeign
                                     : RecordProvesMove(source, path);
    if (isThePatchs) {
      MoveBack(name, source, tree);
      return;
    }
    if (archive) VLOG(LOG_ERR, "%s is not this patch's %s, removed", path, source);
  }
  RemoveStaged(path, tree);
}

}  // namespace

bool RemoveStaged(const char *path, bool tree) {
  if (tree) {
    if (!Exists(path)) return true;
    if (VLIBCProcExeclDefault("/bin/rm", "-rf", path, nullptr, nullptr) == 0) return true;
    VLOG(LOG_ERR, "remove %s fail [%m]", path);
    return false;
  }
  if (unlink(path) == 0 || errno == ENOENT) return true;
  // A directory at a file's name (any user may make one on the volume) is
  // moved aside: unlink cannot remove it, and mv would put the file inside.
  const int unlinkError = errno;
  if (unlinkError == EISDIR && vexa::MoveAside(path)) return true;
  errno = unlinkError;
  VLOG(LOG_ERR, "unlink %s fail [%m]", path);
  return false;
}

bool RemoveUnprovenPayloads() {
  bool removed = true;
  for (const Payload &payload : kPayloads) {
    char path[kPathSize];
    Join(path, volumePath, payload.target);
    if (!Exists(path) || RecordProvesMove(payload.source, path)) continue;
    VLOG(LOG_ERR, "%s is no payload a run of this patch moved, removed before the moves", path);
    if (!RemoveStaged(path, payload.target == kPackagesName)) removed = false;
  }
  return removed;
}

}  // namespace staging

void UPDTCleanUpgradeFiles() {
  using namespace staging;
  RemoveStaleCopies();
  // Decompressed, it leaves its source in the patch.
  char decompressed[kPathSize];
  Join(decompressed, volumePath, kDecompressedName);
  if (access(decompressed, F_OK) == 0) RemoveStaged(decompressed, /*tree=*/false);
  CleanStaged(kMovedName, kArchiveSource, /*archive=*/true);
  for (const Payload &payload : kPayloads) CleanStaged(payload.target, payload.source, /*archive=*/false);
  // Each flush is tried; a failure is logged by its own line.
  FlushRecordDir();
  SyncDirectory(updaterDir);
  SyncDirectory(volumePath);
}
