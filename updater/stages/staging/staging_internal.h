// Shared by the files of the post-action (staging.cpp, the move, the
// flushes, the trees, the record of moves with its settling and kept
// copies, the archive's proofs and the cleanup); nothing outside this
// folder includes it.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <functional>

#include "vexa_owners.h"

namespace staging {

inline constexpr size_t kPathSize = 4096;

inline constexpr char kArchiveSource[] = "hda1.tgz";
inline constexpr char kDecompressedName[] = "VexaUpgrade.tar";
inline constexpr char kMovedName[] = "VexaUpgrade.tar.gz";
inline constexpr char kListName[] = "checksum.vexa";
inline constexpr char kPackagesName[] = "VexaUpgradePackages";
// A checksum line, as cksum prints it and as the list holds it.
inline constexpr size_t kListLineSize = 256;
// What a name derived from a staged name begins with: a user's object
// moved aside, a new staged file before it takes its name. Never
// "VexaUpgrade...": nothing may lie beside the staged set under a name of
// it.
inline constexpr char kVolumeAsidePrefix[] = ".vexaaside-";

// The payloads moved beside the archive, in the order of the moves.
struct Payload {
  const char *source;  // in the patch
  const char *target;  // on the volume
  bool tree;           // a directory, removed whole
};
inline constexpr Payload kPayloads[] = {
    {"packages", kPackagesName, true},
    {"indexdb.txz", "VexaUpgradeIndexdb.txz", false},
    {"vexahdpack_img.txz", "VexaUpgradeVexahdpackImg.txz", false},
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

// Whether anything stands at path (a link is not followed).
bool Exists(const char *path);

// ---------------------------------------------------------------------------
// Flushes (flush.cpp) and trees (tree.cpp)

// How many directories deep a tree of the patch is measured, copied and
// flushed. Each level holds a path buffer on the stack; a tree deeper than
// any package directory could otherwise run the stack out before its paths
// grow too long.
inline constexpr int kMaxTreeDepth = 64;

// fsync of one open file or directory; false (logged) when it fails.
bool SyncDescriptor(int fd, const char *path);
// Every regular file below the directory open as dir (path names it for the
// log), then every directory, itself last; links are not followed.
bool SyncTree(vexa::UniqueFd dir, const char *path);
// fsync of the directory at path (a link to it is followed); false
// (logged) when it cannot be opened or flushed.
bool SyncDirectory(const char *path);
// The regular file or directory tree at path flushed, when it is still the
// one seen as st (opened without following a link or waiting on a FIFO);
// nothing else is. false only when a flush failed.
bool SyncSeen(const char *path, const struct stat &st);
// The bytes of the regular files below the directory open as dir and the
// number of its entries; false (logged) when the tree cannot be walked.
bool MeasureTree(int dir, const char *path, long long &size, long long &count);
// A copy of the file or tree at from, made at to (which must not exist)
// with the owners, modes and times of the original, every file and
// directory of it flushed; false (logged) when it fails, part of it
// perhaps made.
bool CopyObject(const char *from, const char *to);

// ---------------------------------------------------------------------------
// The move (move.cpp), out of the patch and back

// Told once the object stands at its new name, before the source is
// removed: placed is what stands there, renamed whether it is the very
// object (a rename within one file system). On the copy road a false
// takes the copy away again and the move fails.
using PlacedHook = std::function<bool(const struct stat &placed, bool renamed)>;
// Moves the file or tree at from to the name to, in one step that never
// enters what stands at to: a rename, or through fresh (a free name in
// to's directory, or on to's file system) and a swap; what stood at to
// ends under fresh, removed when it is root's own. Across file systems a
// copy made at fresh and flushed is put in place, and the source removed
// only once placed agreed. false (logged) when the object did not move:
// it is then whole at from.
bool MoveObject(const char *from, const char *to, const char *fresh, const PlacedHook &placed);
// A fresh random name prefix + 12 characters in dir; false when none.
bool MakeFreshName(const char *dir, const char *prefix, char (&fresh)[kPathSize]);
// rm -rf for a directory, unlink for anything else; true when nothing
// stands at path any more; false (logged) on failure.
bool RemovePath(const char *path);
// Removes what stands at path when it is root's own; another user's is
// left alone (logged).
void RemoveIfOwn(const char *path);

// What the volume's "VexaUpgrade.tar.gz" is, by the patch's own list line
// and by the record of moves.
enum class ArchiveMatch {
  kForeign,      // not this patch's: no proof, or its size, sample or the
                 // CRC that cksum computed differs from the line's
  kProven,       // the record proves it, whatever its CRC; or the line
                 // proves root's own file with no other name
  kUnconfirmed,  // nothing differs, but cksum could not run, the sample
                 // could not be read or the record cannot be read
};
ArchiveMatch JudgeMovedArchive(const char *path);
// Whether the patch's own "checksum.vexa" names "hda1.tgz", or name.
bool PatchListsArchive();
bool PatchListsName(const char *name);
// Whether the CRC and size that cksum gave for the archive at path agree
// with the patch's own line of "hda1.tgz" (a patch without one has nothing
// to hold them against); logged with both when not.
bool CrcAgreesWithPatchsLine(const char *path, const char *crc, const char *size);
// The same, cksum run on path now; false also when it cannot run.
bool ArchiveCrcAgrees(const char *path);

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

// What the record can say of a staged object.
enum class Proof {
  kProven,     // a run of this patch moved it there, and it is still the
               // very object: everything the record knows of it holds
  kDisproven,  // no such move, or the object is another
  kUnknown,    // the record or the object cannot be read or measured
};

// Before the move: records on disk that source is about to leave the patch
// for target on this run's volume, through fresh (a free name beside
// target, given back). An entry whose staged copy still stands is never
// overwritten. False (logged) when nothing could be recorded.
bool RecordBeforeMove(const char *source, const char *target, char (&fresh)[kPathSize]);
// After the move: the record learns what was placed at the staged name.
// False (logged) when it is not the object that left the patch, or the
// record cannot be written.
bool RecordAfterMove(const char *source, const struct stat &placed, bool renamed);
// Whether a run of this patch moved source to the staged path (on the
// volume the record names) and the object there is still the one moved.
Proof ProveMove(const char *source, const char *staged);
bool RecordProvesMove(const char *source, const char *staged);
// The record forgets source (it went back into the patch).
void ForgetMove(const char *source);
// Settles what a run stopped in the middle of a move left (settle.cpp): a
// staged copy proven moved makes what the patch still holds under its
// source name a leftover, removed; otherwise the payload stays in the
// patch (one that a cut left under its fresh name goes back there, one
// cut on its way out of the kept directory goes back there) and a fresh
// name goes when it holds root's own object proven not the payload.
// Nothing it proved, could not judge or failed to put back is removed.
enum class Settling {
  kSettled,
  kUnsettled,   // something stays at a fresh name or cannot be judged
                // (logged), or the record could not learn the outcome
  kUnreadable,  // the record cannot be read: nothing was touched
};
Settling SettleInterruptedMoves();
// What the record says of the move of source.
struct RecordedMove {
  bool known = false;         // the record names a move of it
  bool onThisVolume = false;  // to this run's volume
  bool volumeUnknown = false; // the record names its volume by a device
                              // number this run cannot match
  bool kept = false;          // it waits, proven, in its volume's kept directory
  char volume[kPathSize] = {};
};
RecordedMove MoveRecordedFor(const char *source);
// The kept copies (kept.cpp).
// This run's volume's kept directory, made ahead of the moves while there
// is room: root's own, 0700.
bool ReadyKeptDirectory();
// A staged object the record proves that cannot go back into the patch is
// moved by one rename into its volume's kept directory, so that it never
// stays staged beside an old system; named in the record first. False
// (logged) when it could not be.
bool KeepStaged(const char *source);
// The kept directory of this run's volume goes when it holds nothing.
void RemoveKeptDirectoryIfEmpty();
// Kept copies go back into the patch when it does not hold their source.
void ReturnKeptCopies();
// Kept copies on this run's volume whose source the patch does not hold
// are staged again by one rename. False when one could not be.
bool PlaceKeptCopies();
// A fresh name in the patch's hidden directory, for an object on its way
// back into the patch; false (logged) when none can be had.
bool MakeBackName(char (&path)[kPathSize]);
// Removes copies that a move back left when it was interrupted.
void RemoveStaleCopies();
// Flushes the hidden directory (what the cleanup changed in the record).
bool FlushRecordDir();

}  // namespace staging
