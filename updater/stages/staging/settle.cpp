// The settling of what a run left when it stopped in the middle of a move:
// a power cut, a kill, or a failure between the record's word and the end
// of the move. It is the one step that judges both sides of a move, the
// patch's source and the volume's copy, so it is the only one that removes
// either: what it proved, what it could not judge and what it failed to put
// back all stay, named by the record, and the settling says so.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "settings/settings.h"
#include "stages/staging/moves_record_internal.h"
#include "stages/staging/staging_internal.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("updater")

namespace staging {
namespace {

using namespace record;

// What one entry's settling came to.
struct Settled {
  bool stateChanged = false;
  bool patchChanged = false;
  bool volumeChanged = false;
  bool whole = true;  // nothing left that the record names and no step placed
};

// A proven object at the entry's fresh name, cut on its way between the
// kept directory and the staged name: it waits in the kept directory
// again, made anew where a rollback took it away. Whether it got there.
bool BackToKept(Entry &entry, const char *fresh, Settled &settled) {
  char kept[kPathSize];
  KeptPath(entry, kept);
  const vexa::UniqueFd keptDir = OpenKeptDir(entry.volume, /*make=*/true);
  if (keptDir && renameat2(AT_FDCWD, fresh, keptDir.get(), entry.target, RENAME_NOREPLACE) == 0) {
    VLOG(LOG_ERR, "%s goes back to %s", fresh, kept);
    entry.state = State::kKept;
    settled.stateChanged = settled.volumeChanged = true;
    SyncDescriptor(keptDir.get(), kept);
    return true;
  }
  VLOG(LOG_ERR, "Failed to rename %s to %s [%m]", fresh, kept);
  VLOG(LOG_ERR, "keep %s: it is the only copy of %s", fresh, entry.source);
  settled.whole = false;
  return false;
}

// The very object that left the patch, cut between the two renames of a
// move within one file system: it goes back there.
void BackToPatch(const Entry &entry, const char *fresh, Settled &settled) {
  char source[kPathSize];
  SourcePath(entry, source);
  if (Exists(source)) {
    VLOG(LOG_ERR, "keep %s: it is the only copy of %s, and %s stands in its way", fresh, entry.source, source);
    settled.whole = false;
    return;
  }
  VLOG(LOG_ERR, "%s goes back to the patch as %s", fresh, entry.source);
  if (renameat2(AT_FDCWD, fresh, AT_FDCWD, source, RENAME_NOREPLACE) != 0) {
    VLOG(LOG_ERR, "Failed to rename %s to %s [%m]", fresh, source);
    VLOG(LOG_ERR, "keep %s: it is the only copy of %s", fresh, entry.source);
    settled.whole = false;
    return;
  }
  settled.patchChanged = true;
}

Settled SettleEntry(Entry &entry) {
  Settled settled;
  char staged[kPathSize], kept[kPathSize], source[kPathSize], fresh[kPathSize];
  StagedPath(entry, staged);
  KeptPath(entry, kept);
  SourcePath(entry, source);
  const bool hasFresh = FreshPath(entry, fresh);
  const State was = entry.state;
  bool found = false;
  const Proof atStaged = ProveEntry(entry, staged);
  if (atStaged == Proof::kProven) {
    // Cut right after the rename that moved it, or moved long ago.
    struct stat st{};
    FileSystem fs;
    if (entry.state == State::kMoving && Identify(staged, st, fs)) LearnPlaced(entry, st, fs);
    entry.state = State::kMoved;
    found = true;
  } else if (entry.state != State::kMoving && ProveEntry(entry, kept) == Proof::kProven) {
    entry.state = State::kKept;
    found = true;
  } else if (hasFresh && ProveEntry(entry, fresh) == Proof::kProven) {
    if (entry.state == State::kMoving) {
      BackToPatch(entry, fresh, settled);
    } else {
      found = BackToKept(entry, fresh, settled);
    }
  }
  if (atStaged == Proof::kUnknown && Exists(staged)) {
    VLOG(LOG_ERR, "%s cannot be told the record's %s or not, kept", staged, entry.source);
    settled.whole = false;
  }
  settled.stateChanged = settled.stateChanged || entry.state != was;
  if (found && Exists(source)) {
    VLOG(LOG_ERR, "%s is left over from a move that was completed, removed", source);
    // One that cannot go stays a leftover; the cleanup then keeps the
    // proven copy out of the staged names.
    if (!RemovePath(source)) VLOG(LOG_ERR, "%s stays in the patch beside its staged copy %s", source, staged);
    settled.patchChanged = true;
  }
  // What is left at the fresh name goes only when it is root's own and
  // proven not to be the payload: a copy that never took its place, or
  // what a swap took out of the staged name.
  if (hasFresh && Exists(fresh)) {
    switch (ProveEntry(entry, fresh)) {
      case Proof::kDisproven:
        VLOG(LOG_ERR, "%s is no %s this patch moved, removed when it is root's own", fresh, entry.source);
        RemoveIfOwn(fresh);
        settled.volumeChanged = true;
        break;
      case Proof::kUnknown:
        VLOG(LOG_ERR, "keep %s: it cannot be told %s of this patch or not", fresh, entry.source);
        settled.whole = false;
        break;
      case Proof::kProven:
        // Logged where it could not be put back.
        settled.whole = false;
        break;
    }
  }
  return settled;
}

}  // namespace

Settling SettleInterruptedMoves() {
  Record record;
  switch (Load(record)) {
    case Loaded::kRecord:
      break;
    case Loaded::kNoIdentity:
      return Settling::kSettled;
    case Loaded::kUnreadable:
      VLOG(LOG_ERR, "the record of moves cannot be read: nothing is settled");
      return Settling::kUnreadable;
  }
  bool changed = false, patchChanged = false, whole = true;
  for (size_t i = 0; i < record.count; ++i) {
    Entry &entry = record.entries[i];
    const Settled settled = SettleEntry(entry);
    changed = changed || settled.stateChanged;
    patchChanged = patchChanged || settled.patchChanged;
    whole = whole && settled.whole;
    if (settled.volumeChanged) SyncDirectory(entry.volume);
  }
  if (patchChanged) SyncDirectory(updaterDir);
  if (changed && !Save(record)) return Settling::kUnsettled;
  if (!whole) VLOG(LOG_ERR, "the moves an earlier run left are not all settled");
  return whole ? Settling::kSettled : Settling::kUnsettled;
}

}  // namespace staging
