// Shared by the files of the post-action (staging.cpp, moves_record.cpp,
// cleanup.cpp); nothing outside this folder includes it.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "vexa_owners.h"

namespace staging {

inline constexpr size_t kPathSize = 4096;

inline constexpr char kArchiveSource[] = "hda1.tgz";
inline constexpr char kDecompressedName[] = "VexaUpgrade.tar";
inline constexpr char kMovedName[] = "VexaUpgrade.tar.gz";
inline constexpr char kListName[] = "checksum.vexa";
inline constexpr char kPackagesName[] = "VexaUpgradePackages";

// The payloads moved beside the archive, in the order of the moves.
struct Payload {
  const char *source;  // in the patch
  const char *target;  // on the volume
};
inline constexpr Payload kPayloads[] = {
    {"packages", kPackagesName},
    {"indexdb.txz", "VexaUpgradeIndexdb.txz"},
    {"vexahdpack_img.txz", "VexaUpgradeVexahdpackImg.txz"},
};

// Bounded formatting; false when the text did not fit.
__attribute__((format(printf, 3, 4))) inline bool Format(char *buffer, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int length = vsnprintf(buffer, size, format, args);
  va_end(args);
  return length >= 0 && static_cast<size_t>(length) < size;
}

inline void Join(char (&buffer)[kPathSize], const char *dir, const char *name) {
  Format(buffer, sizeof buffer, "%s/%s", dir, name);
}

// fsync of one open file or directory; false (logged) when it fails.
bool SyncDescriptor(int fd, const char *path);
// Every regular file below the directory open as dir (path names it for the
// log), then the directory itself; links are not followed.
bool SyncTree(vexa::UniqueFd dir, const char *path, int depth = 0);
// fsync of the directory at path (a link to it is followed); false
// (logged) when it cannot be opened or flushed.
bool SyncDirectory(const char *path);
// A regular file or a directory tree at path, flushed (nothing else is).
bool SyncPath(const char *path);

// What the volume's "VexaUpgrade.tar.gz" is, by the patch's own list line
// and by the record of moves.
enum class ArchiveMatch {
  kForeign,      // not this patch's: no proof, or its size, sample or the
                 // CRC that cksum computed differs from the line's
  kProven,       // the line proves it, or the record does and the line does
                 // not speak against it
  kUnconfirmed,  // nothing differs, but cksum could not run or the sample
                 // could not be read, and no record vouches for it
};
ArchiveMatch JudgeMovedArchive(const char *path);

// ---------------------------------------------------------------------------
// Removals of staged names (cleanup.cpp)

// rm -rf for the packages tree (tree), unlink for the other staged names;
// a directory at a file's name is moved aside whole. true when nothing
// stands at path any more; false (logged) on failure.
bool RemoveStaged(const char *path, bool tree);

// Before the payloads move:

// Removes every staged payload that the record of moves does not prove a
// run of this patch moved out of it: another patch's payload must never be
// staged beside this patch's archive, whether or not this patch carries
// that payload and whether or not its own move then succeeds. A proven one
// stays, the only copy when the patch no longer holds its source, replaced
// by the move when it does. False (logged) when a removal failed.
bool RemoveUnprovenPayloads();

// ---------------------------------------------------------------------------
// The record of moves (moves_record.cpp)
//
// Before the post-action moves a file out of the patch it records the move
// in the patch's own hidden directory, under the patch's identity (a digest
// of its "checksum.vexa" and "VERSION"): a second patch unpacked over the
// first finds a record that is not its own. The recovery copy lists only
// the plain files at the top of the patch, so the directory is never
// copied.

// Records that source is about to leave the patch for target on the volume;
// the record is on disk when this returns true.
bool RecordMove(const char *source, const char *target);
// After the move: the record learns the staged file's device and inode.
void RecordMoved(const char *source);
// Whether a run of this patch moved source out of the patch to the staged
// path, and the file there is still the one it moved.
bool RecordProvesMove(const char *source, const char *staged);
// The record forgets source (it went back into the patch).
void ForgetMove(const char *source);
// A fresh directory under the patch's hidden one, for a copy on its way
// back into the patch; false (logged) when none can be made.
bool MakeCopyDir(char (&path)[kPathSize]);
// Removes copies that a move back left when it was interrupted.
void RemoveStaleCopies();
// Flushes the hidden directory (what the cleanup changed in the record).
bool FlushRecordDir();

}  // namespace staging
