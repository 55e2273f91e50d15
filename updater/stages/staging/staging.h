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
// patch is first recorded, on disk, in the patch's hidden directory
// ".vexamoves" under the patch's identity (the payloads' moves before a
// decompression, which may fill the volume). Before the payloads move, every
// staged payload name that this record does not prove a run of this patch
// moved out of it is removed (logged): it is another patch's, or no
// payload at all. A proven one stays, as the only copy when the patch no
// longer holds its source, or to be replaced by the move. Before 'C' 100
// everything staged is flushed to the volume. 0 done (a failed move of the
// packages, index or image is only logged: that payload then stays in the
// patch, and nothing of another patch is staged under its name);
// kExitStagingFailed (also when an unproven staged payload cannot be
// removed, when a flush failed, when an archive an interrupted run moved
// onto the volume cannot be confirmed as this patch's by cksum, and when
// the patch's own list names "hda1.tgz" but neither the patch nor the
// volume holds this patch's archive); kExitRecoveryCopyFailed
// (units/recovery) when the recovery copy failed on a dual-head system. A
// failed post-action ends the run with stage 'C' and the rollback test.
int UPDTPostAction(const PatchVersionInfo &patch);

// The progress value while a decompression has written size bytes of an
// archive of extractsize KB: 0 at the start, 70 when complete (more for a
// larger file; the progress file caps it at 100); 0 without an extract size.
int UPDTDecompressionProgress(int64_t size, int64_t extractsize);

// Removes the staged files from volumePath; the checksum list stays. A
// staged file whose source the patch no longer holds goes back into the
// patch instead, under its source name, when it is proven this patch's:
// the record of moves names it, for this patch, and it is still the file
// that was moved (type and size, and device and inode where the move kept
// them); the archive also when the patch's own list line proves it, or
// when cksum cannot run and its size and sample agree with that line. An
// archive whose CRC, as cksum computes it, differs from that line is never
// given back: it is removed and logged. A move back is one rename within a
// file system; across file systems a copy, flushed under a temporary name
// in ".vexamoves" before it is renamed to the source name. A move back
// that fails keeps the staged file, logged. A directory at a staged file's
// name, which no run makes, is moved aside whole. The removals and moves
// back are flushed (the volume's directory, the patch directory) before it
// returns.
void UPDTCleanUpgradeFiles();
