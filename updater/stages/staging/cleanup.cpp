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

constexpr int kClearAttempts = 8;

// Moves a staged file on volume back into the patch as source, by the same
// move that took it out. One that cannot go back is kept out of the staged
// names, in its volume's kept directory: a rollback must not leave the new
// system staged beside the old one. False (logged) when it stayed.
bool MoveBack(const char *volume, const char *target, const char *source) {
  VLOG(LOG_ERR, "%s/%s goes back to the patch as %s", volume, target, source);
  char from[kPathSize], to[kPathSize], fresh[kPathSize];
  Join(from, volume, target);
  Join(to, updaterDir, source);
  // Once the patch holds it again, the record no longer vouches for what
  // is left on the volume, which goes next.
  const bool back = MakeBackName(fresh) && MoveObject(from, to, fresh, [source](const struct stat &, bool) {
                      ForgetMove(source);
                      return true;
                    });
  if (back) return true;
  VLOG(LOG_ERR, "keep %s/%s: it is the only copy of %s", volume, target, source);
  KeepStaged(source);
  return false;
}

// Whether the patch still holds its own copy of source.
bool PatchHolds(const char *source) {
  char path[kPathSize];
  Join(path, updaterDir, source);
  const PatchFileKind kind = UPDTPatchFileKind(path);
  return kind == PatchFileKind::kRegular || kind == PatchFileKind::kDirectory;
}

// A staged copy that the record proves stays this patch's, whatever the
// patch holds under its source's name: it goes back into the patch, or,
// where the settling could not remove a leftover there, it is kept out of
// the staged names.
void GiveBackProven(const char *volume, const char *name, const char *source) {
  if (!PatchHolds(source)) {
    MoveBack(volume, name, source);
    return;
  }
  VLOG(LOG_ERR, "keep %s/%s: the patch still holds a leftover %s", volume, name, source);
  KeepStaged(source);
}

// A staged file whose source the patch no longer holds may be the only copy
// of it: it goes back into the patch when it is proven this patch's (by the
// record of moves, and the archive by the patch's own list line too), and
// away otherwise. One the record can neither prove nor disprove is kept.
void CleanStaged(const char *name, const char *source, bool tree, bool archive) {
  char path[kPathSize];
  Join(path, volumePath, name);
  if (access(path, F_OK) != 0) return;
  Proof proof = ProveMove(source, path);
  if (proof == Proof::kProven) {
    GiveBackProven(volumePath, name, source);
    return;
  }
  const bool patchHolds = PatchHolds(source);
  // An archive that only cksum cannot vouch for is given back too: where
  // the alternative is to remove the only copy, a cksum that cannot run
  // must not decide. Beside the patch's own archive it is a copy at most.
  if (!patchHolds && archive && proof != Proof::kUnknown) {
    proof = JudgeMovedArchive(path) != ArchiveMatch::kForeign ? Proof::kProven : Proof::kDisproven;
    if (proof == Proof::kProven) {
      MoveBack(volumePath, name, source);
      return;
    }
  }
  if (proof == Proof::kUnknown) {
    VLOG(LOG_ERR, "%s cannot be told this patch's %s or not, kept", path, source);
    return;
  }
  if (patchHolds) {
    VLOG(LOG_ERR, "%s is no %s the record proves moved out of the patch, which holds its own: removed", path,
         source);
  } else {
    VLOG(LOG_ERR, "%s is not this patch's %s, removed", path, source);
  }
  RemoveStaged(path, tree);
}

// What a run of this patch staged on another volume than this run's goes
// back into the patch from there, when the record proves it; nothing else
// on that volume is touched.
void CleanOtherVolume(const char *name, const char *source) {
  const RecordedMove recorded = MoveRecordedFor(source);
  if (!recorded.known || recorded.onThisVolume || recorded.kept) return;
  char path[kPathSize];
  Join(path, recorded.volume, name);
  if (ProveMove(source, path) == Proof::kProven) GiveBackProven(recorded.volume, name, source);
}

// Without the record nothing staged can be told this patch's only copy or
// not: every payload and the moved archive stay; the decompressed archive,
// which leaves its source in the patch, still goes.
void KeepAllStaged() {
  VLOG(LOG_ERR, "the record of moves cannot be read: every staged payload and %s are kept", kMovedName);
  char decompressed[kPathSize];
  Join(decompressed, volumePath, kDecompressedName);
  if (access(decompressed, F_OK) == 0) RemoveStaged(decompressed, /*tree=*/false);
}

}  // namespace

bool RemoveStaged(const char *path, bool tree) {
  if (tree) {
    // Root's own tree goes whole; anything else there is a user's, never
    // entered: a file, link or FIFO is unlinked, a directory moved aside.
    // A user who replants meanwhile only makes another round.
    for (int attempt = 0; attempt < kClearAttempts; ++attempt) {
      struct stat st{};
      if (lstat(path, &st) != 0) {
        if (errno == ENOENT) return true;
        break;
      }
      const bool isDir = (st.st_mode & S_IFMT) == S_IFDIR;
      if (isDir && st.st_uid == geteuid()) {
        if (VLIBCProcExeclDefault("/bin/rm", "-rf", path, nullptr, nullptr) == 0) return true;
        break;
      }
      if (!isDir && (unlink(path) == 0 || errno == ENOENT)) return true;
      if (isDir && vexa::MoveAside(path, kVolumeAsidePrefix)) return true;
    }
    VLOG(LOG_ERR, "remove %s fail [%m]", path);
    return false;
  }
  // A directory at a file's name (any user may make one on the volume) is
  // moved aside: unlink cannot remove it, and a move would put the file
  // inside. A user who takes it away and plants again meanwhile only makes
  // another round; a few of them, and something else is wrong.
  int unlinkError = 0;
  for (int attempt = 0; attempt < kClearAttempts; ++attempt) {
    if (unlink(path) == 0 || errno == ENOENT) return true;
    unlinkError = errno;
    if (unlinkError != EISDIR) break;
    if (vexa::MoveAside(path, kVolumeAsidePrefix)) return true;
  }
  if (unlinkError == EISDIR) {
    struct stat st{};
    if (lstat(path, &st) != 0 && errno == ENOENT) return true;
  }
  errno = unlinkError;
  VLOG(LOG_ERR, "unlink %s fail [%m]", path);
  return false;
}

bool RemoveUnprovenPayloads() {
  bool removed = true;
  for (const Payload &payload : kPayloads) {
    char path[kPathSize];
    Join(path, volumePath, payload.target);
    if (!Exists(path)) continue;
    switch (ProveMove(payload.source, path)) {
      case Proof::kProven:
        continue;
      case Proof::kUnknown:
        // No proof is no disproof: it may be the only copy.
        VLOG(LOG_ERR, "%s cannot be told this patch's payload or not, kept", path);
        removed = false;
        continue;
      case Proof::kDisproven:
        break;
    }
    VLOG(LOG_ERR, "%s is no payload a run of this patch moved, removed before the moves", path);
    if (!RemoveStaged(path, payload.tree)) removed = false;
  }
  return removed;
}

}  // namespace staging

void UPDTSettleStaging() {
  using namespace staging;
  RemoveStaleCopies();
  SettleInterruptedMoves();
}

void UPDTCleanUpgradeFiles() {
  using namespace staging;
  // The settling judges both sides of an interrupted move before anything
  // here judges one: a proven copy is never removed for the leftover the
  // patch still holds.
  RemoveStaleCopies();
  if (SettleInterruptedMoves() == Settling::kUnreadable) {
    KeepAllStaged();
    FlushRecordDir();
    SyncDirectory(volumePath);
    return;
  }
  ReturnKeptCopies();
  // Decompressed, it leaves its source in the patch.
  char decompressed[kPathSize];
  Join(decompressed, volumePath, kDecompressedName);
  if (access(decompressed, F_OK) == 0) RemoveStaged(decompressed, /*tree=*/false);
  CleanStaged(kMovedName, kArchiveSource, /*tree=*/false, /*archive=*/true);
  for (const Payload &payload : kPayloads) CleanStaged(payload.target, payload.source, payload.tree, /*archive=*/false);
  CleanOtherVolume(kMovedName, kArchiveSource);
  for (const Payload &payload : kPayloads) CleanOtherVolume(payload.target, payload.source);
  RemoveKeptDirectoryIfEmpty();
  // Each flush is tried; a failure is logged by its own line.
  FlushRecordDir();
  SyncDirectory(updaterDir);
  SyncDirectory(volumePath);
}
