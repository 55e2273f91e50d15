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

#include <string_view>

#include <vlibc.h>

#include "settings/settings.h"
#include "stages/staging/staging_internal.h"
#include "units/patch_files/patch_files.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("updater")

namespace staging {
namespace {

constexpr char kRecordDir[] = ".vexamoves";
constexpr char kRecordName[] = "record";
constexpr char kRecordNew[] = "record.new";
constexpr char kCopyPrefix[] = "back.";
constexpr char kIdentityFiles[][16] = {"checksum.vexa", "VERSION"};
constexpr size_t kIdentitySize = 96;
constexpr size_t kNameSize = 64;
constexpr size_t kMaxEntries = 8;
constexpr int kMaxTreeDepth = 256;

// What a moved file was: its type, its size (for a directory the bytes of
// the regular files below it and the number of entries, -1 when the tree
// could not be measured), and where it lay.
struct FileMark {
  char kind = '-';  // 'f' regular file, 'd' directory
  long long size = 0;
  long long count = 0;
  unsigned long long dev = 0;
  unsigned long long ino = 0;
};

struct Entry {
  char source[kNameSize] = {};
  char target[kNameSize] = {};
  FileMark before;    // the source in the patch, right before the move
  bool moved = false;  // after the move: where the staged file lies
  unsigned long long stagedDev = 0;
  unsigned long long stagedIno = 0;
};

struct Record {
  char identity[kIdentitySize] = {};
  Entry entries[kMaxEntries];
  size_t count = 0;
};

void RecordDirPath(char (&path)[kPathSize]) { Join(path, updaterDir, kRecordDir); }

void InRecordDir(char (&path)[kPathSize], const char *name) {
  Format(path, sizeof path, "%s/%s/%s", updaterDir, kRecordDir, name);
}

// FNV-1a over a regular file of the patch, with its length; false when it
// is no regular file or cannot be read.
bool Digest(const char *name, unsigned long long &hash, long long &length) {
  char path[kPathSize];
  Join(path, updaterDir, name);
  vexa::UniqueFd fd;
  if (UPDTPatchFileKind(path, &fd) != PatchFileKind::kRegular) return false;
  hash = 14695981039346656037ULL;
  length = 0;
  unsigned char buffer[8192];
  for (;;) {
    const ssize_t got = read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    for (ssize_t i = 0; i < got; ++i) {
      hash ^= buffer[i];
      hash *= 1099511628211ULL;
    }
    length += got;
  }
}

// The patch's identity as the record writes it; false when the patch's list
// or version file cannot be read (nothing can then be recorded or proven).
bool PatchIdentity(char (&identity)[kIdentitySize]) {
  unsigned long long hashes[2] = {};
  long long lengths[2] = {};
  for (size_t i = 0; i < 2; ++i)
    if (!Digest(kIdentityFiles[i], hashes[i], lengths[i])) return false;
  return Format(identity, sizeof identity, "%016llx-%lld-%016llx-%lld", hashes[0], lengths[0], hashes[1],
                lengths[1]);
}

// The regular bytes and the entries below the directory open as dir.
bool TreeSize(int dir, long long &size, long long &count, int depth) {
  if (depth > kMaxTreeDepth) return false;
  vexa::UniqueFd listed(dup(dir));
  if (!listed) return false;
  vexa::UniqueDir listing(fdopendir(listed.get()));
  if (!listing) return false;
  listed.release();
  for (;;) {
    errno = 0;
    const dirent *entry = readdir(listing.get());
    if (entry == nullptr) return errno == 0;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    ++count;
    if ((st.st_mode & S_IFMT) == S_IFREG) size += st.st_size;
    if ((st.st_mode & S_IFMT) != S_IFDIR) continue;
    vexa::UniqueFd sub(openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub || !TreeSize(sub.get(), size, count, depth + 1)) return false;
  }
}

// What path is now, without following a link; false when it is neither a
// regular file nor a directory, or cannot be measured.
bool Mark(const char *path, FileMark &mark) {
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
      vexa::UniqueFd dir(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!dir || !TreeSize(dir.get(), mark.size, mark.count, 0)) mark.size = mark.count = -1;
      return true;
    }
    default:
      return false;
  }
}

// The record as it is on disk; an absent, unreadable or foreign one reads
// as empty under this patch's identity. False when the patch has no
// identity.
bool Load(Record &record) {
  record = Record{};
  if (!PatchIdentity(record.identity)) return false;
  char path[kPathSize];
  InRecordDir(path, kRecordName);
  vexa::UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (!fd || fstat(fd.get(), &st) != 0 || (st.st_mode & S_IFMT) != S_IFREG) return true;
  vexa::UniqueFile file(fdopen(fd.get(), "r"));
  if (!file) return true;
  fd.release();
  char line[512];
  char identity[kIdentitySize] = {};
  if (fgets(line, sizeof line, file.get()) == nullptr || sscanf(line, "patch %95s", identity) != 1 ||
      strcmp(identity, record.identity) != 0) {
    return true;
  }
  while (record.count < kMaxEntries && fgets(line, sizeof line, file.get()) != nullptr) {
    Entry entry;
    char state[8] = {};
    if (sscanf(line, "move %63s %63s %c %lld %lld %llu %llu %7s %llu %llu", entry.source, entry.target,
               &entry.before.kind, &entry.before.size, &entry.before.count, &entry.before.dev, &entry.before.ino,
               state, &entry.stagedDev, &entry.stagedIno) != 10) {
      continue;
    }
    entry.moved = strcmp(state, "moved") == 0;
    record.entries[record.count++] = entry;
  }
  return true;
}

// The hidden directory, root's own: anything else at its name goes first.
bool EnsureRecordDir() {
  char dir[kPathSize];
  RecordDirPath(dir);
  struct stat st{};
  if (lstat(dir, &st) == 0) {
    if ((st.st_mode & S_IFMT) == S_IFDIR && st.st_uid == geteuid()) return true;
    if (VLIBCProcExeclDefault("/bin/rm", "-rf", dir, nullptr, nullptr) != 0) {
      VLOG(LOG_ERR, "remove %s fail [%m]", dir);
      return false;
    }
  }
  if (mkdir(dir, 0700) != 0) {
    VLOG(LOG_ERR, "Failed to create %s [%m]", dir);
    return false;
  }
  return SyncDirectory(updaterDir);
}

// Writes the record whole under a new name and renames it into place: a
// power cut leaves the old record or the new one, each complete.
bool Save(const Record &record) {
  if (!EnsureRecordDir()) return false;
  char fresh[kPathSize], path[kPathSize], dir[kPathSize];
  InRecordDir(fresh, kRecordNew);
  InRecordDir(path, kRecordName);
  RecordDirPath(dir);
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
    fprintf(file.get(), "move %s %s %c %lld %lld %llu %llu %s %llu %llu\n", e.source, e.target, e.before.kind,
            e.before.size, e.before.count, e.before.dev, e.before.ino, e.moved ? "moved" : "moving", e.stagedDev,
            e.stagedIno);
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

bool SameMove(const Entry &a, const Entry &b) {
  return strcmp(a.target, b.target) == 0 && a.before.kind == b.before.kind && a.before.size == b.before.size &&
         a.before.count == b.before.count && a.before.dev == b.before.dev && a.before.ino == b.before.ino;
}

Entry *Find(Record &record, const char *source) {
  for (size_t i = 0; i < record.count; ++i)
    if (strcmp(record.entries[i].source, source) == 0) return &record.entries[i];
  return nullptr;
}

}  // namespace

bool RecordMove(const char *source, const char *target) {
  Record record;
  if (!Load(record)) {
    VLOG(LOG_ERR, "Failed to record the move of %s: the patch's %s or %s cannot be read", source,
         kIdentityFiles[0], kIdentityFiles[1]);
    return false;
  }
  char path[kPathSize];
  Join(path, updaterDir, source);
  Entry entry;
  if (!Mark(path, entry.before)) {
    VLOG(LOG_ERR, "Failed to record the move of %s: it cannot be measured", path);
    return false;
  }
  Format(entry.source, sizeof entry.source, "%s", source);
  Format(entry.target, sizeof entry.target, "%s", target);
  Entry *old = Find(record, source);
  // Already on disk, for the very same source: nothing to write, so a move
  // recorded ahead needs no room at its time.
  if (old != nullptr && !old->moved && SameMove(*old, entry)) return true;
  if (old == nullptr) {
    if (record.count == kMaxEntries) return false;
    old = &record.entries[record.count++];
  }
  *old = entry;
  if (Save(record)) return true;
  VLOG(LOG_ERR, "Failed to record the move of %s", path);
  return false;
}

void RecordMoved(const char *source) {
  Record record;
  if (!Load(record)) return;
  Entry *entry = Find(record, source);
  if (entry == nullptr) return;
  char path[kPathSize];
  Join(path, volumePath, entry->target);
  struct stat st{};
  if (lstat(path, &st) != 0) return;
  entry->moved = true;
  entry->stagedDev = st.st_dev;
  entry->stagedIno = st.st_ino;
  // Without it the record still vouches by type and size.
  if (!Save(record)) VLOG(LOG_ERR, "Failed to record where %s lies", path);
}

bool RecordProvesMove(const char *source, const char *staged) {
  Record record;
  if (!Load(record)) return false;
  const Entry *entry = Find(record, source);
  if (entry == nullptr) return false;
  const char *slash = strrchr(staged, '/');
  if (strcmp(slash == nullptr ? staged : slash + 1, entry->target) != 0) return false;
  struct stat st{};
  if (lstat(staged, &st) != 0) return false;
  const char kind = (st.st_mode & S_IFMT) == S_IFREG ? 'f' : (st.st_mode & S_IFMT) == S_IFDIR ? 'd' : '-';
  if (kind != entry->before.kind) return false;
  if (kind == 'f' && st.st_size != entry->before.size) return false;
  // Where the move's result was recorded, it is the very file: a directory
  // is then not walked again (only root writes below it).
  if (entry->moved) return st.st_dev == entry->stagedDev && st.st_ino == entry->stagedIno;
  if (kind == 'f' || entry->before.count < 0) return true;
  FileMark now;
  return Mark(staged, now) && now.size == entry->before.size && now.count == entry->before.count;
}

void ForgetMove(const char *source) {
  Record record;
  if (!Load(record)) return;
  Entry *entry = Find(record, source);
  if (entry == nullptr) return;
  *entry = record.entries[--record.count];
  if (!Save(record)) VLOG(LOG_ERR, "Failed to record that %s is back in the patch", source);
}

bool MakeCopyDir(char (&path)[kPathSize]) {
  if (!EnsureRecordDir()) return false;
  char pattern[kPathSize];
  InRecordDir(pattern, "back.XXXXXX");
  if (mkdtemp(pattern) == nullptr) {
    VLOG(LOG_ERR, "Failed to create %s [%m]", pattern);
    return false;
  }
  Format(path, sizeof path, "%s", pattern);
  return true;
}

void RemoveStaleCopies() {
  char dir[kPathSize];
  RecordDirPath(dir);
  vexa::UniqueDir listing(opendir(dir));
  if (!listing) return;
  for (const dirent *entry; (entry = readdir(listing.get())) != nullptr;) {
    const std::string_view name = entry->d_name;
    if (name != kRecordNew && name.substr(0, sizeof kCopyPrefix - 1) != kCopyPrefix) continue;
    char path[kPathSize];
    InRecordDir(path, entry->d_name);
    VLOG(LOG_ERR, "remove %s, left by an interrupted run", path);
    if (VLIBCProcExeclDefault("/bin/rm", "-rf", path, nullptr, nullptr) != 0)
      VLOG(LOG_ERR, "remove %s fail [%m]", path);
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
