// The record of what the post-action moved out of the patch. The staged
// payloads on the volume carry no list of their own; once the patch no
// longer holds a payload's source, only this record tells whether a run of
// this very patch moved it there, and so whether the cleanup may give it
// back instead of removing it.
//
// The record lives in a hidden directory of the patch: the patch directory
// is root's and this patch's, while the volume's top is open to every user.
// A second patch may be unpacked into the same directory over the first, so
// the record names the patch it belongs to by a digest of the patch's list
// and version file; a record of another patch proves nothing.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>
#include <string_view>

#include <vlibc.h>

#include "settings/settings.h"
#include "stages/staging/staging_internal.h"
#include "units/patch_files/patch_files.h"
#include "vexa_fixed_names.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("updater")

namespace staging {
namespace {

constexpr char kRecordDir[] = ".vexamoves";
constexpr char kRecordName[] = "record";
constexpr char kRecordNew[] = "record.new";
constexpr char kCopyPrefix[] = "back.";
// Never "VexaUpgrade...": a power cut must not leave a name of the staged
// set beside an old one.
constexpr char kFreshPrefix[] = ".vexamove-";
// Where a copy that could not go back into the patch waits, out of the
// staged names, on its own volume.
constexpr char kKeptDir[] = ".vexakept";
constexpr char kListFile[] = "checksum.vexa";
constexpr char kVersionFile[] = "VERSION";
constexpr size_t kIdentitySize = 96;
constexpr size_t kNameSize = 64;
constexpr size_t kMaxEntries = 8;
constexpr size_t kRecordBytes = 64 * 1024;

// What a moved file was: its type and its size (for a directory the bytes
// of the regular files below it and the number of entries), and where it
// lay.
struct FileMark {
  char kind = '-';  // 'f' regular file, 'd' directory
  long long size = 0;
  long long count = 0;
  unsigned long long dev = 0;
  unsigned long long ino = 0;
};

// Where the object of a move is.
enum class State {
  kMoving,  // recorded before the move: in the patch, or on its way
  kMoved,   // in place at the staged name
  kKept,    // in the volume's kept directory: it could not go back into
            // the patch, and must not stay staged beside an old system
};

constexpr const char *StateName(State state) {
  return state == State::kMoved ? "moved" : state == State::kKept ? "kept" : "moving";
}

struct Entry {
  char source[kNameSize] = {};
  char target[kNameSize] = {};
  FileMark before;  // the source in the patch, right before the move
  State state = State::kMoving;
  // The object placed at the staged name, read once it was in place.
  unsigned long long stagedDev = 0;
  unsigned long long stagedIno = 0;
  unsigned long long stagedUid = 0;
  unsigned long long stagedMode = 0;
  char fresh[kNameSize] = "-";  // the move's fresh name beside the target
  unsigned long long volumeDev = 0;
  char volume[kPathSize] = {};  // the volume, its path made canonical
};

struct Record {
  char identity[kIdentitySize] = {};
  Entry entries[kMaxEntries];
  size_t count = 0;
};

enum class Loaded {
  kRecord,      // this patch's record, or none (read as empty)
  kNoIdentity,  // the patch has no identity: nothing can be recorded
  kUnreadable,  // the record or the identity could not be read
};

void RecordDirPath(char (&path)[kPathSize]) { Join(path, updaterDir, kRecordDir); }

void InRecordDir(char (&path)[kPathSize], const char *name) {
  Format(path, sizeof path, "%s/%s/%s", updaterDir, kRecordDir, name);
}

// FNV-1a over a regular file of the patch, with its length.
Loaded Digest(const char *name, unsigned long long &hash, long long &length, bool &absent) {
  char path[kPathSize];
  Join(path, updaterDir, name);
  vexa::UniqueFd fd;
  const PatchFileKind kind = UPDTPatchFileKind(path, &fd);
  absent = kind == PatchFileKind::kAbsent;
  if (kind != PatchFileKind::kRegular) return Loaded::kNoIdentity;
  hash = 14695981039346656037ULL;
  length = 0;
  unsigned char buffer[8192];
  for (;;) {
    const ssize_t got = read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      VLOG(LOG_ERR, "Failed to read %s [%m]", path);
      return Loaded::kUnreadable;
    }
    if (got == 0) return Loaded::kRecord;
    for (ssize_t i = 0; i < got; ++i) {
      hash ^= buffer[i];
      hash *= 1099511628211ULL;
    }
    length += got;
  }
}

// The patch's identity as the record writes it: its list and its version
// file, or its version file alone when the patch carries no list.
Loaded PatchIdentity(char (&identity)[kIdentitySize]) {
  unsigned long long listHash = 0, versionHash = 0;
  long long listLength = 0, versionLength = 0;
  bool listAbsent = false, versionAbsent = false;
  const Loaded list = Digest(kListFile, listHash, listLength, listAbsent);
  if (list == Loaded::kUnreadable) return list;
  // A list that is there but cannot be read as one is no reason to take
  // the version alone: the identity must not change within a run.
  if (list == Loaded::kNoIdentity && !listAbsent) return list;
  const Loaded version = Digest(kVersionFile, versionHash, versionLength, versionAbsent);
  if (version != Loaded::kRecord) return version;
  const bool formatted = listAbsent ? Format(identity, sizeof identity, "nolist-%016llx-%lld", versionHash,
                                             versionLength)
                                    : Format(identity, sizeof identity, "%016llx-%lld-%016llx-%lld", listHash,
                                             listLength, versionHash, versionLength);
  return formatted ? Loaded::kRecord : Loaded::kNoIdentity;
}

// What path is now, without following a link. false when it is neither a
// regular file nor a directory; measured false when a tree could not be
// measured.
bool Mark(const char *path, FileMark &mark, bool &measured) {
  measured = true;
  struct stat st{};
  if (lstat(path, &st) != 0) return false;
  mark = FileMark{};
  mark.dev = st.st_dev;
  mark.ino = st.st_ino;
  switch (st.st_mode & S_IFMT) {
    case S_IFREG:
      mark.kind = 'f';
      mark.size = st.st_size;
      return true;
    case S_IFDIR: {
      mark.kind = 'd';
      vexa::UniqueFd dir(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!dir) VLOG(LOG_ERR, "Failed to open %s [%m]", path);
      measured = dir && MeasureTree(dir.get(), path, mark.size, mark.count);
      return true;
    }
    default:
      return false;
  }
}

// A directory opened without following a link, and only when it is root's
// own.
vexa::UniqueFd OpenOwnDirectory(const char *dir) {
  vexa::UniqueFd fd(open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (fd && (fstat(fd.get(), &st) != 0 || st.st_uid != geteuid())) fd.reset();
  return fd;
}

// The hidden directory, as above.
vexa::UniqueFd OpenRecordDir() {
  char dir[kPathSize];
  RecordDirPath(dir);
  return OpenOwnDirectory(dir);
}

// The record as it is on disk; an absent one, a link, FIFO or anything but
// a regular file at its name, another patch's and bad lines read as
// empty under this patch's identity. One that cannot be read proves and
// disproves nothing.
Loaded Load(Record &record) {
  record = Record{};
  const Loaded known = PatchIdentity(record.identity);
  if (known != Loaded::kRecord) return known;
  char path[kPathSize];
  InRecordDir(path, kRecordName);
  // Only root's own hidden directory holds a record, and nothing in it is
  // read through a link.
  const vexa::UniqueFd dir = OpenRecordDir();
  if (!dir) return Loaded::kRecord;
  vexa::UniqueFd fd(openat(dir.get(), kRecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ELOOP) return Loaded::kRecord;
    VLOG(LOG_ERR, "Failed to open %s [%m]", path);
    return Loaded::kUnreadable;
  }
  struct stat st{};
  if (fstat(fd.get(), &st) != 0) {
    VLOG(LOG_ERR, "Failed to stat %s [%m]", path);
    return Loaded::kUnreadable;
  }
  if ((st.st_mode & S_IFMT) != S_IFREG) return Loaded::kRecord;
  // Read whole (a record of this tool is far smaller; more is not one),
  // then taken apart line by line.
  vexa::UniqueHeap<char> text(static_cast<char *>(malloc(kRecordBytes + 1)));
  if (!text) {
    VLOG(LOG_ERR, "Failed to read %s [%m]", path);
    return Loaded::kUnreadable;
  }
  size_t length = 0;
  while (length < kRecordBytes) {
    const ssize_t got = read(fd.get(), text.get() + length, kRecordBytes - length);
    if (got < 0) {
      if (errno == EINTR) continue;
      VLOG(LOG_ERR, "Failed to read %s [%m]", path);
      return Loaded::kUnreadable;
    }
    if (got == 0) break;
    length += static_cast<size_t>(got);
  }
  text.get()[length] = '\0';
  char *next = text.get();
  char *line = strsep(&next, "\n");
  char identity[kIdentitySize] = {};
  const bool ours = line != nullptr && sscanf(line, "patch %95s", identity) == 1 && strcmp(identity, record.identity) == 0;
  while (ours && record.count < kMaxEntries && (line = strsep(&next, "\n")) != nullptr) {
    Entry entry;
    char state[8] = {};
    int volumeAt = 0;
    if (sscanf(line, "move %63s %63s %7s %c %lld %lld %llu %llu %llu %llu %llu %llo %63s %llu %n", entry.source,
               entry.target, state, &entry.before.kind, &entry.before.size, &entry.before.count, &entry.before.dev,
               &entry.before.ino, &entry.stagedDev, &entry.stagedIno, &entry.stagedUid, &entry.stagedMode,
               entry.fresh, &entry.volumeDev, &volumeAt) != 14 ||
        volumeAt == 0) {
      continue;
    }
    if (line[volumeAt] != '/' || !Format(entry.volume, sizeof entry.volume, "%s", line + volumeAt)) continue;
    entry.state = strcmp(state, "moved") == 0  ? State::kMoved
                  : strcmp(state, "kept") == 0 ? State::kKept
                                               : State::kMoving;
    record.entries[record.count++] = entry;
  }
  return Loaded::kRecord;
}

// The hidden directory, root's own: anything else at its name is replaced.
bool EnsureRecordDir() {
  char dir[kPathSize];
  RecordDirPath(dir);
  if (vexa::ReadyOwnDirectory(dir, 0700)) return true;
  VLOG(LOG_ERR, "Failed to create %s [%m]", dir);
  return false;
}

// Writes the record whole under a new name and renames it into place: a
// power cut leaves the old record or the new one, each complete.
bool Save(const Record &record) {
  if (!EnsureRecordDir()) return false;
  char fresh[kPathSize], path[kPathSize];
  InRecordDir(fresh, kRecordNew);
  InRecordDir(path, kRecordName);
  if (unlink(fresh) != 0 && errno != ENOENT) {
    VLOG(LOG_ERR, "unlink %s fail [%m]", fresh);
    return false;
  }
  vexa::UniqueFd fd(open(fresh, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    VLOG(LOG_ERR, "Failed to open file %s [%m]", fresh);
    return false;
  }
  vexa::UniqueFile file(fdopen(fd.get(), "w"));
  if (!file) {
    VLOG(LOG_ERR, "Failed to open file %s [%m]", fresh);
    return false;
  }
  fd.release();
  fprintf(file.get(), "patch %s\n", record.identity);
  for (size_t i = 0; i < record.count; ++i) {
    const Entry &e = record.entries[i];
    fprintf(file.get(), "move %s %s %s %c %lld %lld %llu %llu %llu %llu %llu %llo %s %llu %s\n", e.source, e.target,
            StateName(e.state), e.before.kind, e.before.size, e.before.count, e.before.dev, e.before.ino,
            e.stagedDev, e.stagedIno, e.stagedUid, e.stagedMode, e.fresh, e.volumeDev, e.volume);
  }
  if (fflush(file.get()) != 0 || ferror(file.get())) {
    VLOG(LOG_ERR, "Failed to write %s [%m]", fresh);
    return false;
  }
  if (!SyncDescriptor(fileno(file.get()), fresh)) return false;
  if (fclose(file.release()) != 0) {
    VLOG(LOG_ERR, "Failed to close %s [%m]", fresh);
    return false;
  }
  if (rename(fresh, path) != 0) {
    VLOG(LOG_ERR, "Failed to rename %s to %s [%m]", fresh, path);
    return false;
  }
  return FlushRecordDir();
}

// The object in place at the staged name: what the record vouches for.
void LearnPlaced(Entry &entry, const struct stat &placed) {
  entry.state = State::kMoved;
  entry.stagedDev = placed.st_dev;
  entry.stagedIno = placed.st_ino;
  entry.stagedUid = placed.st_uid;
  entry.stagedMode = placed.st_mode;
}

Entry *Find(Record &record, const char *source) {
  for (size_t i = 0; i < record.count; ++i)
    if (strcmp(record.entries[i].source, source) == 0) return &record.entries[i];
  return nullptr;
}

// This run's volume, its path made canonical, and its device.
bool ThisVolume(char (&volume)[kPathSize], unsigned long long &dev) {
  char canonical[PATH_MAX];
  struct stat st{};
  if (realpath(volumePath, canonical) == nullptr || stat(canonical, &st) != 0) {
    VLOG(LOG_ERR, "Failed to resolve %s [%m]", volumePath);
    return false;
  }
  dev = st.st_dev;
  return Format(volume, sizeof volume, "%s", canonical);
}

void StagedPath(const Entry &entry, char (&path)[kPathSize]) { Join(path, entry.volume, entry.target); }

void KeptPath(const Entry &entry, char (&path)[kPathSize]) {
  Format(path, sizeof path, "%s/%s/%s", entry.volume, kKeptDir, entry.target);
}

// The volume's kept directory, root's own, opened without following a
// link; made (as a mount point or the record's directory is) when asked
// to and missing.
vexa::UniqueFd OpenKeptDir(const char *volume, bool make) {
  char dir[kPathSize];
  Join(dir, volume, kKeptDir);
  if (make && !vexa::ReadyOwnDirectory(dir, 0700)) {
    VLOG(LOG_ERR, "Failed to create %s [%m]", dir);
    return {};
  }
  return OpenOwnDirectory(dir);
}

bool FreshPath(const Entry &entry, char (&path)[kPathSize]) {
  if (strcmp(entry.fresh, "-") == 0) return false;
  Join(path, entry.volume, entry.fresh);
  return true;
}

bool Exists(const char *path) {
  struct stat st{};
  return lstat(path, &st) == 0;
}

bool SameTree(const Entry &entry, const char *path, Proof &proof) {
  FileMark now;
  bool measured = true;
  if (!Mark(path, now, measured)) {
    proof = Proof::kDisproven;
    return false;
  }
  if (!measured || entry.before.count < 0) {
    proof = Proof::kUnknown;
    return false;
  }
  return now.size == entry.before.size && now.count == entry.before.count;
}

// Whether the object at staged is the one the entry says left the patch:
// everything the record knows of it must hold.
Proof ProveEntry(const Entry &entry, const char *staged) {
  struct stat st{};
  if (lstat(staged, &st) != 0) return errno == ENOENT ? Proof::kDisproven : Proof::kUnknown;
  const char kind = (st.st_mode & S_IFMT) == S_IFREG ? 'f' : (st.st_mode & S_IFMT) == S_IFDIR ? 'd' : '-';
  if (kind != entry.before.kind) return Proof::kDisproven;
  if (kind == 'f' && (st.st_size != entry.before.size || st.st_nlink != 1)) return Proof::kDisproven;
  // What others may write to may hold their bytes, whatever its identity.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Proof::kDisproven;
  if (entry.state != State::kMoving) {
    if (st.st_dev != entry.stagedDev || st.st_ino != entry.stagedIno || st.st_uid != entry.stagedUid ||
        st.st_mode != entry.stagedMode) {
      return Proof::kDisproven;
    }
  } else if (st.st_dev != entry.before.dev || st.st_ino != entry.before.ino) {
    // Before "moved", only the very object that left the patch (a rename
    // keeps it) is the payload; a copy is not yet vouched for.
    return Proof::kDisproven;
  }
  if (kind == 'f') return Proof::kProven;
  Proof proof = Proof::kDisproven;
  if (SameTree(entry, staged, proof)) return Proof::kProven;
  return proof;
}

// Whether the object an entry moved waits at its kept name (whether or not
// the record could learn that it went there).
bool IsKept(const Entry &entry) {
  if (entry.state == State::kMoving) return false;
  char kept[kPathSize];
  KeptPath(entry, kept);
  return ProveEntry(entry, kept) == Proof::kProven;
}

// Whether staged names the entry's staged name on the entry's volume.
bool OnEntrysVolume(const Entry &entry, const char *staged) {
  const char *slash = strrchr(staged, '/');
  if (slash == nullptr || strcmp(slash + 1, entry.target) != 0) return false;
  char dir[kPathSize];
  Format(dir, sizeof dir, "%.*s", static_cast<int>(slash - staged), staged);
  char canonical[PATH_MAX];
  struct stat st{};
  return realpath(dir[0] == '\0' ? "/" : dir, canonical) != nullptr && strcmp(canonical, entry.volume) == 0 &&
         stat(canonical, &st) == 0 && st.st_dev == entry.volumeDev;
}

}  // namespace

bool RecordBeforeMove(const char *source, const char *target, char (&fresh)[kPathSize]) {
  Record record;
  switch (Load(record)) {
    case Loaded::kRecord:
      break;
    case Loaded::kNoIdentity:
      VLOG(LOG_ERR, "Failed to record the move of %s: the patch's %s or %s cannot be read", source, kListFile,
           kVersionFile);
      return false;
    case Loaded::kUnreadable:
      VLOG(LOG_ERR, "Failed to record the move of %s: the record of moves cannot be read", source);
      return false;
  }
  char path[kPathSize];
  Join(path, updaterDir, source);
  Entry entry;
  bool measured = true;
  if (!Mark(path, entry.before, measured) || !measured) {
    VLOG(LOG_ERR, "Failed to record the move of %s: it cannot be measured", path);
    return false;
  }
  if (!ThisVolume(entry.volume, entry.volumeDev)) return false;
  Format(entry.source, sizeof entry.source, "%s", source);
  Format(entry.target, sizeof entry.target, "%s", target);
  Entry *old = Find(record, source);
  if (old != nullptr && old->state != State::kMoving) {
    char staged[kPathSize];
    StagedPath(*old, staged);
    // Whatever the patch holds under the name now, the record vouches for
    // the staged copy: it is judged first, never overwritten.
    if (ProveEntry(*old, staged) != Proof::kDisproven) {
      VLOG(LOG_ERR, "Failed to record the move of %s: %s is its staged copy", path, staged);
      return false;
    }
  }
  char oldFresh[kPathSize];
  // Already on disk, for the very same source and a fresh name still free:
  // nothing to write, so a move recorded ahead needs no room at its time.
  if (old != nullptr && old->state == State::kMoving && strcmp(old->target, target) == 0 && old->before.kind == entry.before.kind &&
      old->before.size == entry.before.size && old->before.count == entry.before.count &&
      old->before.dev == entry.before.dev && old->before.ino == entry.before.ino &&
      strcmp(old->volume, entry.volume) == 0 && old->volumeDev == entry.volumeDev && FreshPath(*old, oldFresh) &&
      !Exists(oldFresh)) {
    Format(fresh, sizeof fresh, "%s", oldFresh);
    return true;
  }
  char made[kPathSize];
  if (!MakeFreshName(entry.volume, kFreshPrefix, made)) {
    VLOG(LOG_ERR, "Failed to record the move of %s: no fresh name beside %s", path, target);
    return false;
  }
  Format(entry.fresh, sizeof entry.fresh, "%s", strrchr(made, '/') + 1);
  if (old == nullptr) {
    if (record.count == kMaxEntries) return false;
    old = &record.entries[record.count++];
  }
  *old = entry;
  if (!Save(record)) {
    VLOG(LOG_ERR, "Failed to record the move of %s", path);
    return false;
  }
  Join(fresh, volumePath, entry.fresh);
  return true;
}

bool RecordAfterMove(const char *source, const struct stat &placed, bool renamed) {
  Record record;
  if (Load(record) != Loaded::kRecord) return false;
  Entry *entry = Find(record, source);
  if (entry == nullptr) return false;
  // A rename keeps the object: anything else at the name is not the payload.
  if (renamed && (placed.st_dev != entry->before.dev || placed.st_ino != entry->before.ino)) {
    VLOG(LOG_ERR, "%s/%s is not what left the patch as %s", volumePath, entry->target, source);
    return false;
  }
  LearnPlaced(*entry, placed);
  if (Save(record)) return true;
  VLOG(LOG_ERR, "Failed to record where %s/%s lies", volumePath, entry->target);
  return false;
}

Proof ProveMove(const char *source, const char *staged) {
  Record record;
  switch (Load(record)) {
    case Loaded::kRecord:
      break;
    case Loaded::kNoIdentity:
      return Proof::kDisproven;
    case Loaded::kUnreadable:
      return Proof::kUnknown;
  }
  const Entry *entry = Find(record, source);
  if (entry == nullptr || !OnEntrysVolume(*entry, staged)) return Proof::kDisproven;
  return ProveEntry(*entry, staged);
}

bool RecordProvesMove(const char *source, const char *staged) { return ProveMove(source, staged) == Proof::kProven; }

void ForgetMove(const char *source) {
  Record record;
  if (Load(record) != Loaded::kRecord) return;
  Entry *entry = Find(record, source);
  if (entry == nullptr) return;
  *entry = record.entries[--record.count];
  if (!Save(record)) VLOG(LOG_ERR, "Failed to record that %s is back in the patch", source);
}

bool SettleInterruptedMoves() {
  Record record;
  switch (Load(record)) {
    case Loaded::kRecord:
      break;
    case Loaded::kNoIdentity:
      return true;
    case Loaded::kUnreadable:
      VLOG(LOG_ERR, "the record of moves cannot be read: nothing is settled");
      return false;
  }
  bool changed = false, patchChanged = false;
  for (size_t i = 0; i < record.count; ++i) {
    Entry &entry = record.entries[i];
    char staged[kPathSize], source[kPathSize], fresh[kPathSize], kept[kPathSize];
    StagedPath(entry, staged);
    KeptPath(entry, kept);
    Join(source, updaterDir, entry.source);
    const bool hasFresh = FreshPath(entry, fresh);
    const State was = entry.state;
    bool found = false;
    if (entry.state == State::kMoving) {
      // Cut right after the rename that moved it: it is the payload.
      struct stat st{};
      if (ProveEntry(entry, staged) == Proof::kProven && lstat(staged, &st) == 0) {
        LearnPlaced(entry, st);
        found = true;
      }
    } else if (ProveEntry(entry, staged) == Proof::kProven) {
      entry.state = State::kMoved;
      found = true;
    } else if (ProveEntry(entry, kept) == Proof::kProven) {
      entry.state = State::kKept;
      found = true;
    } else if (hasFresh && ProveEntry(entry, fresh) == Proof::kProven) {
      // Cut on its way between the kept directory and the staged name.
      const vexa::UniqueFd keptDir = OpenKeptDir(entry.volume, /*make=*/false);
      if (keptDir && renameat2(AT_FDCWD, fresh, keptDir.get(), entry.target, RENAME_NOREPLACE) == 0) {
        VLOG(LOG_ERR, "%s goes back to %s", fresh, kept);
        entry.state = State::kKept;
        found = true;
      }
    }
    changed = changed || entry.state != was;
    if (found) {
      if (Exists(source)) {
        VLOG(LOG_ERR, "%s is left over from a move that was completed, removed", source);
        RemovePath(source);
        patchChanged = true;
      }
    } else if (entry.state == State::kMoving && hasFresh && !Exists(source)) {
      // Cut between the two renames of a move within one file system: the
      // very object that left the patch goes back there.
      struct stat st{};
      if (lstat(fresh, &st) == 0 && st.st_dev == entry.before.dev && st.st_ino == entry.before.ino) {
        VLOG(LOG_ERR, "%s goes back to the patch as %s", fresh, entry.source);
        if (renameat2(AT_FDCWD, fresh, AT_FDCWD, source, RENAME_NOREPLACE) != 0)
          VLOG(LOG_ERR, "Failed to rename %s to %s [%m]", fresh, source);
        patchChanged = true;
      }
    }
    // A copy that never took its place, or what a swap took out of the
    // staged name.
    if (hasFresh && Exists(fresh)) {
      RemoveIfOwn(fresh);
      SyncDirectory(entry.volume);
    }
  }
  if (patchChanged) SyncDirectory(updaterDir);
  if (changed && !Save(record)) return false;
  return true;
}

RecordedMove MoveRecordedFor(const char *source) {
  RecordedMove found;
  Record record;
  if (Load(record) != Loaded::kRecord) return found;
  const Entry *entry = Find(record, source);
  if (entry == nullptr) return found;
  found.known = true;
  Format(found.volume, sizeof found.volume, "%s", entry->volume);
  char here[kPathSize];
  unsigned long long dev = 0;
  found.onThisVolume = ThisVolume(here, dev) && strcmp(here, entry->volume) == 0 && dev == entry->volumeDev;
  found.kept = IsKept(*entry);
  return found;
}

bool ReadyKeptDirectory() {
  char volume[kPathSize];
  unsigned long long dev = 0;
  return ThisVolume(volume, dev) && OpenKeptDir(volume, /*make=*/true);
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
  unsigned long long dev = 0;
  if (!ThisVolume(volume, dev) || !OpenKeptDir(volume, /*make=*/false)) return;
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
    Join(source, updaterDir, entry.source);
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
  unsigned long long dev = 0;
  if (!ThisVolume(volume, dev)) return false;
  bool placed = true;
  for (size_t i = 0; i < record.count; ++i) {
    Entry &entry = record.entries[i];
    char kept[kPathSize], source[kPathSize], staged[kPathSize], fresh[kPathSize];
    if (strcmp(entry.volume, volume) != 0 || entry.volumeDev != dev) continue;
    KeptPath(entry, kept);
    StagedPath(entry, staged);
    Join(source, updaterDir, entry.source);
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

bool MakeBackName(char (&path)[kPathSize]) {
  if (!EnsureRecordDir()) return false;
  char dir[kPathSize];
  RecordDirPath(dir);
  return MakeFreshName(dir, kCopyPrefix, path);
}

void RemoveStaleCopies() {
  vexa::UniqueFd dirFd = OpenRecordDir();
  if (!dirFd) return;
  vexa::UniqueDir listing(fdopendir(dirFd.get()));
  if (!listing) return;
  dirFd.release();
  for (const dirent *entry; (entry = readdir(listing.get())) != nullptr;) {
    const std::string_view name = entry->d_name;
    if (name != kRecordNew && name.substr(0, sizeof kCopyPrefix - 1) != kCopyPrefix) continue;
    char path[kPathSize];
    InRecordDir(path, entry->d_name);
    VLOG(LOG_ERR, "remove %s, left by an interrupted run", path);
    RemovePath(path);
  }
}

bool FlushRecordDir() {
  char dir[kPathSize];
  RecordDirPath(dir);
  vexa::UniqueFd fd(open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return true;
    VLOG(LOG_ERR, "Failed to open %s [%m]", dir);
    return false;
  }
  return SyncDescriptor(fd.get(), dir);
}

}  // namespace staging
