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
//
// A proof made across runs must survive the reboot between them. A volume
// whose device is numbered in the order of activation (a btrfs subvolume, a
// mapped or assembled device, a disk on another port) comes back under
// another device number with the very same files, so the record names each
// file system by its own id and each object by its inode number in it.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <limits.h>
#include <string_view>

#include <vlibc.h>

#include "settings/settings.h"
#include "stages/staging/moves_record_internal.h"
#include "stages/staging/staging_internal.h"
#include "units/patch_files/patch_files.h"
#include "vexa_fixed_names.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("updater")

namespace staging {
namespace record {
namespace {

constexpr char kRecordDir[] = ".vexamoves";
constexpr char kRecordName[] = "record";
constexpr char kRecordNew[] = "record.new";
constexpr char kCopyPrefix[] = "back.";
constexpr char kListFile[] = "checksum.vexa";
constexpr char kVersionFile[] = "VERSION";
constexpr size_t kRecordBytes = 64 * 1024;

constexpr const char *StateName(State state) {
  return state == State::kMoved ? "moved" : state == State::kKept ? "kept" : "moving";
}

State StateNamed(const char *name) {
  return strcmp(name, "moved") == 0 ? State::kMoved : strcmp(name, "kept") == 0 ? State::kKept : State::kMoving;
}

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

unsigned long long FsidOf(const struct statfs &fs) {
  return (static_cast<unsigned long long>(static_cast<unsigned>(fs.f_fsid.__val[0])) << 32) |
         static_cast<unsigned>(fs.f_fsid.__val[1]);
}

// Whether the file system mounted now from the device numbered dev reports
// fsid: then a file system of that id under another number is a copy of
// it (two images of one file system mounted at once), not it renumbered.
bool MountedAs(unsigned long long dev, unsigned long long fsid) {
  vexa::UniqueFile mounts(fopen("/proc/self/mountinfo", "re"));
  if (!mounts) return false;
  char line[kPathSize];
  while (fgets(line, sizeof line, mounts.get()) != nullptr) {
    unsigned major = 0, minor = 0;
    char point[kPathSize];
    if (sscanf(line, "%*d %*d %u:%u %*s %4095s", &major, &minor, point) != 3 || makedev(major, minor) != dev) {
      continue;
    }
    // The mount point as the kernel writes it: a blank, tab, newline or
    // backslash as three octal digits.
    char *out = point;
    for (const char *in = point; *in != '\0'; ++out) {
      unsigned code = 0;
      if (in[0] == '\\' && sscanf(in + 1, "%3o", &code) == 1 && strlen(in) >= 4) {
        *out = static_cast<char>(code);
        in += 4;
      } else {
        *out = *in++;
      }
    }
    *out = '\0';
    struct statfs fs{};
    if (statfs(point, &fs) == 0 && FsidOf(fs) == fsid) return true;
  }
  return false;
}

// Whether the file system recorded and the one seen now are the same.
// Where either gives no id, the device number stands in.
bool SameFileSystem(const FileSystem &recorded, const FileSystem &now) {
  if (recorded.fsid == 0 || now.fsid == 0) return recorded.dev == now.dev;
  if (recorded.fsid != now.fsid) return false;
  return recorded.dev == now.dev || !MountedAs(recorded.dev, recorded.fsid);
}

// The same, for an entry: one of device numbers only is judged by them
// when they match, and cannot be judged when they do not.
Proof SameFileSystemAs(const Entry &entry, const FileSystem &recorded, const FileSystem &now) {
  if (!entry.devicesOnly) return SameFileSystem(recorded, now) ? Proof::kProven : Proof::kDisproven;
  return recorded.dev == now.dev ? Proof::kProven : Proof::kUnknown;
}

// What path is now, without following a link. false when it is neither a
// regular file nor a directory; measured false when a tree could not be
// measured.
bool Mark(const char *path, FileMark &mark, bool &measured) {
  measured = true;
  struct stat st{};
  FileSystem fs;
  if (!Identify(path, st, fs)) return false;
  mark = FileMark{};
  mark.fs = fs;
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

// The hidden directory, root's own only.
vexa::UniqueFd OpenRecordDir() {
  char dir[kPathSize];
  RecordDirPath(dir);
  return OpenOwnDirectory(dir);
}

// One line of the record; false for a line that is none. A file system
// is written "<id>:<device>"; lines written before file systems had ids,
// with the device alone, are still entries.
bool ParseEntry(const char *line, Entry &entry) {
  entry = Entry{};
  char state[8] = {};
  int volumeAt = 0;
  if (sscanf(line, "move %63s %63s %7s %c %lld %lld %llx:%llu %llu %llx:%llu %llu %llu %llo %63s %llx:%llu %n",
             entry.source, entry.target, state, &entry.before.kind, &entry.before.size, &entry.before.count,
             &entry.before.fs.fsid, &entry.before.fs.dev, &entry.before.ino, &entry.stagedFs.fsid,
             &entry.stagedFs.dev, &entry.stagedIno, &entry.stagedUid, &entry.stagedMode, entry.fresh,
             &entry.volumeFs.fsid, &entry.volumeFs.dev, &volumeAt) == 17) {
    entry.devicesOnly = false;
  } else if (entry = Entry{}, volumeAt = 0;
             sscanf(line, "move %63s %63s %7s %c %lld %lld %llu %llu %llu %llu %llu %llo %63s %llu %n", entry.source,
                    entry.target, state, &entry.before.kind, &entry.before.size, &entry.before.count,
                    &entry.before.fs.dev, &entry.before.ino, &entry.stagedFs.dev, &entry.stagedIno,
                    &entry.stagedUid, &entry.stagedMode, entry.fresh, &entry.volumeFs.dev, &volumeAt) == 14) {
    entry.devicesOnly = true;
  } else {
    return false;
  }
  if (volumeAt == 0 || line[volumeAt] != '/' || !Format(entry.volume, sizeof entry.volume, "%s", line + volumeAt)) {
    return false;
  }
  entry.state = StateNamed(state);
  return true;
}

// The hidden directory, root's own: anything else at its name is replaced.
bool EnsureRecordDir() {
  char dir[kPathSize];
  RecordDirPath(dir);
  if (vexa::ReadyOwnDirectory(dir, 0700)) return true;
  VLOG(LOG_ERR, "Failed to create %s [%m]", dir);
  return false;
}

bool FlushRecordDirectory() {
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

// Whether staged names the entry's staged name on the entry's volume.
Proof OnEntrysVolume(const Entry &entry, const char *staged) {
  const char *slash = strrchr(staged, '/');
  if (slash == nullptr || strcmp(slash + 1, entry.target) != 0) return Proof::kDisproven;
  char dir[kPathSize];
  Format(dir, sizeof dir, "%.*s", static_cast<int>(slash - staged), staged);
  char canonical[PATH_MAX];
  struct stat st{};
  FileSystem fs;
  if (realpath(dir[0] == '\0' ? "/" : dir, canonical) == nullptr || strcmp(canonical, entry.volume) != 0 ||
      !Identify(canonical, st, fs)) {
    return Proof::kDisproven;
  }
  return SameFileSystemAs(entry, entry.volumeFs, fs);
}

}  // namespace

bool Identify(const char *path, struct stat &st, FileSystem &fs) {
  const vexa::UniqueFd fd(open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct statfs sfs{};
  if (!fd || fstat(fd.get(), &st) != 0) return false;
  fs.dev = st.st_dev;
  // A link gives no statfs of its own; it is never what a proof is about.
  fs.fsid = (st.st_mode & S_IFMT) != S_IFLNK && fstatfs(fd.get(), &sfs) == 0 ? FsidOf(sfs) : 0;
  return true;
}

vexa::UniqueFd OpenOwnDirectory(const char *dir) {
  vexa::UniqueFd fd(open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (fd && (fstat(fd.get(), &st) != 0 || st.st_uid != geteuid())) fd.reset();
  return fd;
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
    if (ParseEntry(line, entry)) record.entries[record.count++] = entry;
  }
  return Loaded::kRecord;
}

// Writes the record whole under a new name and renames it into place: a
// power cut leaves the old record or the new one, each complete. An entry
// of device numbers only keeps its form: its file systems' ids were never
// known.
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
    if (e.devicesOnly) {
      fprintf(file.get(), "move %s %s %s %c %lld %lld %llu %llu %llu %llu %llu %llo %s %llu %s\n", e.source, e.target,
              StateName(e.state), e.before.kind, e.before.size, e.before.count, e.before.fs.dev, e.before.ino,
              e.stagedFs.dev, e.stagedIno, e.stagedUid, e.stagedMode, e.fresh, e.volumeFs.dev, e.volume);
      continue;
    }
    fprintf(file.get(),
            "move %s %s %s %c %lld %lld %016llx:%llu %llu %016llx:%llu %llu %llu %llo %s %016llx:%llu %s\n",
            e.source, e.target, StateName(e.state), e.before.kind, e.before.size, e.before.count, e.before.fs.fsid,
            e.before.fs.dev, e.before.ino, e.stagedFs.fsid, e.stagedFs.dev, e.stagedIno, e.stagedUid, e.stagedMode,
            e.fresh, e.volumeFs.fsid, e.volumeFs.dev, e.volume);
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
  return FlushRecordDirectory();
}

void LearnPlaced(Entry &entry, const struct stat &placed, const FileSystem &fs) {
  entry.state = State::kMoved;
  entry.stagedFs = fs;
  entry.stagedIno = placed.st_ino;
  entry.stagedUid = placed.st_uid;
  entry.stagedMode = placed.st_mode;
}

Entry *Find(Record &record, const char *source) {
  for (size_t i = 0; i < record.count; ++i)
    if (strcmp(record.entries[i].source, source) == 0) return &record.entries[i];
  return nullptr;
}

bool ThisVolume(char (&volume)[kPathSize], FileSystem &fs) {
  char canonical[PATH_MAX];
  struct stat st{};
  if (realpath(volumePath, canonical) == nullptr || !Identify(canonical, st, fs)) {
    VLOG(LOG_ERR, "Failed to resolve %s [%m]", volumePath);
    return false;
  }
  return Format(volume, sizeof volume, "%s", canonical);
}

Proof OnThisVolume(const Entry &entry) {
  char here[kPathSize];
  FileSystem fs;
  if (!ThisVolume(here, fs)) return Proof::kUnknown;
  if (strcmp(here, entry.volume) != 0) return Proof::kDisproven;
  return SameFileSystemAs(entry, entry.volumeFs, fs);
}

void StagedPath(const Entry &entry, char (&path)[kPathSize]) { Join(path, entry.volume, entry.target); }

void KeptPath(const Entry &entry, char (&path)[kPathSize]) {
  Format(path, sizeof path, "%s/%s/%s", entry.volume, kKeptDir, entry.target);
}

bool FreshPath(const Entry &entry, char (&path)[kPathSize]) {
  if (strcmp(entry.fresh, "-") == 0) return false;
  Join(path, entry.volume, entry.fresh);
  return true;
}

void SourcePath(const Entry &entry, char (&path)[kPathSize]) { Join(path, updaterDir, entry.source); }

vexa::UniqueFd OpenKeptDir(const char *volume, bool make) {
  char dir[kPathSize];
  Join(dir, volume, kKeptDir);
  if (make && !vexa::ReadyOwnDirectory(dir, 0700)) {
    VLOG(LOG_ERR, "Failed to create %s [%m]", dir);
    return {};
  }
  return OpenOwnDirectory(dir);
}

// Only the identity, owner and mode that the record learned of the very
// object it vouches for prove it: what the patch itself let its group
// write is no less the patch's on the volume, and a second name of the
// very inode adds no bytes.
Proof ProveEntry(const Entry &entry, const char *path) {
  struct stat st{};
  FileSystem fs;
  if (!Identify(path, st, fs)) return errno == ENOENT ? Proof::kDisproven : Proof::kUnknown;
  const char kind = (st.st_mode & S_IFMT) == S_IFREG ? 'f' : (st.st_mode & S_IFMT) == S_IFDIR ? 'd' : '-';
  if (kind != entry.before.kind) return Proof::kDisproven;
  if (kind == 'f' && st.st_size != entry.before.size) return Proof::kDisproven;
  Proof where = Proof::kDisproven;
  if (entry.state != State::kMoving) {
    if (st.st_ino != entry.stagedIno || st.st_uid != entry.stagedUid || st.st_mode != entry.stagedMode) {
      return Proof::kDisproven;
    }
    where = SameFileSystemAs(entry, entry.stagedFs, fs);
  } else {
    // Before "moved", only the very object that left the patch (a rename
    // keeps it) is the payload; a copy is not yet vouched for.
    if (st.st_ino != entry.before.ino) return Proof::kDisproven;
    where = SameFileSystemAs(entry, entry.before.fs, fs);
  }
  if (where != Proof::kProven) return where;
  if (kind == 'f') return Proof::kProven;
  Proof proof = Proof::kDisproven;
  if (SameTree(entry, path, proof)) return Proof::kProven;
  return proof;
}

bool IsKept(const Entry &entry) {
  if (entry.state == State::kMoving) return false;
  char kept[kPathSize];
  KeptPath(entry, kept);
  return ProveEntry(entry, kept) == Proof::kProven;
}

}  // namespace record

using namespace record;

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
  if (!ThisVolume(entry.volume, entry.volumeFs)) return false;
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
  // Within one run the device numbers are compared as they are.
  if (old != nullptr && !old->devicesOnly && old->state == State::kMoving && strcmp(old->target, target) == 0 &&
      old->before.kind == entry.before.kind && old->before.size == entry.before.size &&
      old->before.count == entry.before.count && old->before.fs.fsid == entry.before.fs.fsid &&
      old->before.fs.dev == entry.before.fs.dev && old->before.ino == entry.before.ino &&
      strcmp(old->volume, entry.volume) == 0 && old->volumeFs.fsid == entry.volumeFs.fsid &&
      old->volumeFs.dev == entry.volumeFs.dev && FreshPath(*old, oldFresh) && !Exists(oldFresh)) {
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
  // Within one run its device number may be compared.
  if (renamed && (placed.st_dev != entry->before.fs.dev || placed.st_ino != entry->before.ino)) {
    VLOG(LOG_ERR, "%s/%s is not what left the patch as %s", volumePath, entry->target, source);
    return false;
  }
  char staged[kPathSize];
  StagedPath(*entry, staged);
  struct stat now{};
  FileSystem fs;
  if (!Identify(staged, now, fs) || now.st_dev != placed.st_dev || now.st_ino != placed.st_ino) {
    VLOG(LOG_ERR, "%s is not what was moved there", staged);
    return false;
  }
  LearnPlaced(*entry, placed, fs);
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
  if (entry == nullptr) return Proof::kDisproven;
  const Proof where = OnEntrysVolume(*entry, staged);
  if (where != Proof::kProven) {
    if (where == Proof::kUnknown)
      VLOG(LOG_ERR, "the record names %s's volume %s by a device number this run does not see: %s is kept",
           entry->source, entry->volume, staged);
    return where;
  }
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

RecordedMove MoveRecordedFor(const char *source) {
  RecordedMove found;
  Record record;
  if (Load(record) != Loaded::kRecord) return found;
  const Entry *entry = Find(record, source);
  if (entry == nullptr) return found;
  found.known = true;
  Format(found.volume, sizeof found.volume, "%s", entry->volume);
  const Proof here = OnThisVolume(*entry);
  found.onThisVolume = here == Proof::kProven;
  found.volumeUnknown = here == Proof::kUnknown;
  found.kept = IsKept(*entry);
  return found;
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

bool FlushRecordDir() { return FlushRecordDirectory(); }

}  // namespace staging
