// The post-action of a run (progress stage 'C'): the recovery copy of the
// patch, the system archive "hda1.tgz" staged on volumePath (decompressed
// by xz in a child while the progress is reported, or moved) with a
// one-line checksum list beside it, and the patch's packages, index and
// image archives moved beside it. Staged names on the volume:
//   VexaUpgrade.tar or VexaUpgrade.tar.gz   the system archive
//   checksum.vexa                            its checksum line
//   VexaUpgradePackages                      the "packages" directory
//   VexaUpgradeIndexdb.txz                   "indexdb.txz"
//   VexaUpgradeVexahdpackImg.txz             "vexahdpack_img.txz"
#pragma once

#include <stdint.h>

#include "units/versions/versions.h"

// The exit code of a run whose staging failed (its staged files removed).
inline constexpr int kExitStagingFailed = 26;

// Runs the post-action for the patch record of the pre-check in the tool's
// directory (updaterDir, the current directory). In a small or group update
// only its progress ('C' 0, then 100) is written. Each move out of the
// patch is the tool's own: the object takes its staged name in one step (a
// rename, or a swap through a fresh ".vexamove-" name beside it, whatever
// a user put there ending under that name, never entered); across file
// systems a copy, flushed and put in place before the source goes. Each
// move is first recorded, on disk, in the patch's hidden directory
// ".vexamoves" under the patch's identity, with its volume and fresh name
// (the payloads' moves before a decompression, which may fill the volume):
// each volume and object by what a reboot keeps, the file system's own id
// with the volume's canonical path, and the inode number.
// First, a move an earlier run left half done is settled (a staged copy
// proven moved makes what the patch still holds under its source name a
// leftover, removed; otherwise the payload stays in the patch; what the
// settling proved, could not judge or could not put back stays where it
// is, and the staging fails naming it), a copy a
// rollback kept in the volume's ".vexakept" goes back into the patch (or,
// failing that, is staged again from there), and a payload of this patch
// that is neither in the patch nor staged on this run's volume fails the
// staging. Before the payloads move, every staged payload name that the
// record does not prove a run of this patch moved out of it is removed
// (logged). Before 'C' 100 what this run staged or accepted and what the
// record proves placed on this volume is flushed, and nothing else at a
// staged name is opened. The archive and list it writes are 0644. 0
// done (a failed move of the packages, index or image is only logged: that
// payload then stays whole in the patch); kExitStagingFailed (also when
// the record or a staged payload cannot be read to prove it, when an
// unproven staged payload cannot be removed, when a tree of the patch is
// more than 64 directories deep, when a flush failed, when a moved archive
// cannot be confirmed as this patch's or its CRC differs from the patch's
// own line, and when a payload or archive this patch moved or lists is
// nowhere to stage from); kExitRecoveryCopyFailed (units/recovery) when the
// recovery copy failed on a dual-head system. A failed post-action ends
// the run with stage 'C' and the rollback test.
int UPDTPostAction(const PatchVersionInfo &patch);

// The progress value while a decompression has written size bytes of an
// archive of extractsize KB: 0 at the start, 70 when complete (more for a
// larger file; the progress file caps it at 100); 0 without an extract size.
int UPDTDecompressionProgress(int64_t size, int64_t extractsize);

// Removes the staged files from volumePath; the checksum list stays. It
// first settles interrupted moves as the post-action does; where the
// record cannot be read it keeps every staged payload and the moved
// archive (logged) and removes only the decompressed archive. A staged
// file the record proves goes back into the patch, under its source name,
// or, where the patch still holds a leftover under that name, into its
// volume's ".vexakept": the record of moves names it, for this patch and
// this volume, and it is still the very object that was moved (type, size
// or the measure of its tree, file system and inode, the owner and mode
// the record learned when it was placed); a staged file whose source the
// patch no longer holds also goes back when it is the archive and the
// patch's own list line proves root's own file, or
// when cksum cannot run and its size and sample agree with that line. An
// archive the record proves goes back whatever CRC cksum computes for it;
// one it does not prove whose CRC differs from the line is removed, logged.
// One that cannot be told either way (the record cannot be read) is kept.
// What a run of this patch staged on another volume goes back from there.
// A move back is the move out reversed; one that fails keeps the file in
// its volume's ".vexakept", out of the staged names, logged, and the next
// cleanup or post-action gives it back. A directory at a staged file's
// name, which no run makes, is moved aside whole (to a ".vexaaside-"
// name, never one beginning "VexaUpgrade"). Each removal of a staged
// payload is logged with its reason. The removals and moves
// back are flushed (the volume's directory, the patch directory) before it
// returns.
void UPDTCleanUpgradeFiles();

// Settles what a run stopped in the middle of a move left (as every
// cleanup and post-action first does), touching no boot file: the rollback
// does it before it mounts the boot partition, so that a long removal of a
// leftover never holds that mount.
void UPDTSettleStaging();
