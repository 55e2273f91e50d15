// The record of moves as its three files see it: the record itself
// (moves_record.cpp), the settling of interrupted moves (settle.cpp) and
// the kept copies (kept.cpp). Nothing outside this folder includes it.
#pragma once

#include <stddef.h>
#include <sys/stat.h>

#include "stages/staging/staging_internal.h"
#include "vexa_owners.h"

namespace staging::record {

// Never "VexaUpgrade...": a power cut must not leave a name of the staged
// set beside an old one.
inline constexpr char kFreshPrefix[] = ".vexamove-";
// Where a copy that could not go back into the patch waits, out of the
// staged names, on its own volume.
inline constexpr char kKeptDir[] = ".vexakept";
inline constexpr size_t kIdentitySize = 96;
inline constexpr size_t kNameSize = 64;
inline constexpr size_t kMaxEntries = 8;

// Which file system an object or a volume lies on, by what a reboot keeps:
// the file system's own id (statfs f_fsid, 0 where it gives none) and,
// for a run that sees two copies of one image, the device number.
struct FileSystem {
  unsigned long long fsid = 0;
  unsigned long long dev = 0;
};

// What a moved object was: its type and its size (for a directory the
// bytes of the regular files below it and the number of entries), and
// where it lay.
struct FileMark {
  char kind = '-';  // 'f' regular file, 'd' directory
  long long size = 0;
  long long count = 0;
  FileSystem fs;
  unsigned long long ino = 0;
};

// Where the object of a move is.
enum class State {
  kMoving,  // recorded before the move: in the patch, or on its way
  kMoved,   // in place at the staged name
  kKept,    // in the volume's kept directory: it could not go back into
            // the patch, and must not stay staged beside an old system
};

struct Entry {
  char source[kNameSize] = {};
  char target[kNameSize] = {};
  FileMark before;  // the source in the patch, right before the move
  State state = State::kMoving;
  // The object placed at the staged name, read once it was in place.
  FileSystem stagedFs;
  unsigned long long stagedIno = 0;
  unsigned long long stagedUid = 0;
  unsigned long long stagedMode = 0;
  char fresh[kNameSize] = "-";  // the move's fresh name beside the target
  FileSystem volumeFs;
  char volume[kPathSize] = {};  // the volume, its path made canonical
  // Written before file systems were named by their ids: only device
  // numbers, which a reboot may change.
  bool devicesOnly = false;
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

// The record as it is on disk (see moves_record.cpp), and written back
// whole in one rename.
Loaded Load(Record &record);
bool Save(const Record &record);
Entry *Find(Record &record, const char *source);

// What stands at path, without following a link, and its file system;
// false (errno set) when nothing can be read there.
bool Identify(const char *path, struct stat &st, FileSystem &fs);
// The object in place at the staged name: what the record vouches for.
void LearnPlaced(Entry &entry, const struct stat &placed, const FileSystem &fs);
// Whether the object at path is the one the entry says left the patch:
// everything the record knows of it must hold.
Proof ProveEntry(const Entry &entry, const char *path);
// Whether the object an entry moved waits at its kept name.
bool IsKept(const Entry &entry);
// Whether this run's volume is the entry's: kProven, kDisproven, or
// kUnknown for an entry of device numbers only that this run cannot match.
Proof OnThisVolume(const Entry &entry);

// This run's volume, its path made canonical, and its file system.
bool ThisVolume(char (&volume)[kPathSize], FileSystem &fs);

void StagedPath(const Entry &entry, char (&path)[kPathSize]);
void KeptPath(const Entry &entry, char (&path)[kPathSize]);
bool FreshPath(const Entry &entry, char (&path)[kPathSize]);
void SourcePath(const Entry &entry, char (&path)[kPathSize]);

// A directory opened without following a link, and only when it is root's
// own.
vexa::UniqueFd OpenOwnDirectory(const char *dir);
// The volume's kept directory, root's own, opened without following a
// link; made (as a mount point or the record's directory is) when asked to
// and missing.
vexa::UniqueFd OpenKeptDir(const char *volume, bool make);

}  // namespace staging::record
