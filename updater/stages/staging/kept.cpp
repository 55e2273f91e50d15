// The kept copies: a staged object the record proves that cannot go back
// into the patch waits in its volume's ".vexakept", out of the staged
// names (a rollback must not leave the new system staged beside the old
// one), until a cleanup gives it back or a post-action stages it again.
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

using namespace record;

bool ReadyKeptDirectory() {
  char volume[kPathSize];
  FileSystem fs;
  return ThisVolume(volume, fs) && OpenKeptDir(volume, /*make=*/true);
}

bool KeepStaged(const char *source) {
  Record record;
  if (Load(record) != Loaded::kRecord) return false;
  Entry *entry = Find(record, source);
  if (entry == nullptr || entry->state != State::kMoved) return false;
  char staged[kPathSize], kept[kPathSize];
  StagedPath(*entry, staged);
  KeptPath(*entry, kept);
  const vexa::UniqueFd keptDir = OpenKeptDir(entry->volume, /*make=*/true);
  if (!keptDir) return false;
  // Whatever an earlier run kept under the name was no copy the record
  // still names.
  if (!RemovePath(kept)) return false;
  // Named in the record before it goes there where the record can be
  // written; where it cannot (a patch turned read-only), the object's
  // identity, which the rename keeps, still proves it at its kept name.
  entry->state = State::kKept;
  const bool saved = Save(record);
  if (renameat(AT_FDCWD, staged, keptDir.get(), entry->target) != 0) {
    VLOG(LOG_ERR, "Failed to rename %s to %s [%m]", staged, kept);
    entry->state = State::kMoved;
    if (saved) Save(record);
    return false;
  }
  VLOG(LOG_ERR, "%s is kept as %s, out of the staged names", staged, kept);
  SyncDescriptor(keptDir.get(), kept);
  SyncDirectory(entry->volume);
  return true;
}

void RemoveKeptDirectoryIfEmpty() {
  char volume[kPathSize], dir[kPathSize];
  FileSystem fs;
  if (!ThisVolume(volume, fs) || !OpenKeptDir(volume, /*make=*/false)) return;
  Join(dir, volume, kKeptDir);
  if (rmdir(dir) != 0 && errno != ENOTEMPTY && errno != EEXIST) VLOG(LOG_ERR, "rmdir %s fail [%m]", dir);
}

void ReturnKeptCopies() {
  Record record;
  if (Load(record) != Loaded::kRecord) return;
  for (size_t i = 0; i < record.count; ++i) {
    const Entry &entry = record.entries[i];
    char kept[kPathSize], source[kPathSize], fresh[kPathSize];
    KeptPath(entry, kept);
    SourcePath(entry, source);
    if (Exists(source) || !IsKept(entry)) continue;
    VLOG(LOG_ERR, "%s goes back to the patch as %s", kept, entry.source);
    const char *name = entry.source;
    if (!MakeBackName(fresh) || !MoveObject(kept, source, fresh, [name](const struct stat &, bool) {
          ForgetMove(name);
          return true;
        })) {
      VLOG(LOG_ERR, "keep %s: it is the only copy of %s", kept, entry.source);
    }
  }
  SyncDirectory(updaterDir);
}

bool PlaceKeptCopies() {
  Record record;
  if (Load(record) != Loaded::kRecord) return true;
  char volume[kPathSize];
  FileSystem fs;
  if (!ThisVolume(volume, fs)) return false;
  bool placed = true;
  for (size_t i = 0; i < record.count; ++i) {
    Entry &entry = record.entries[i];
    char kept[kPathSize], source[kPathSize], staged[kPathSize], fresh[kPathSize];
    if (OnThisVolume(entry) != Proof::kProven) continue;
    KeptPath(entry, kept);
    StagedPath(entry, staged);
    SourcePath(entry, source);
    if (Exists(source) || !IsKept(entry)) continue;
    if (!MakeFreshName(volume, kFreshPrefix, fresh)) return false;
    // Named in the record before it goes: a cut finds it under one of them.
    entry.state = State::kMoved;
    Format(entry.fresh, sizeof entry.fresh, "%s", strrchr(fresh, '/') + 1);
    if (!Save(record)) return false;
    VLOG(LOG_ERR, "%s is staged again as %s", kept, staged);
    if (!MoveObject(kept, staged, fresh, [](const struct stat &, bool) { return true; })) {
      entry.state = State::kKept;
      Save(record);
      placed = false;
    }
  }
  return placed;
}

}  // namespace staging
