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
// only its progress ('C' 0, then 100) is written. Before 'C' 100 everything
// staged is flushed to the volume. 0 done (a failed move of the packages,
// index or image is only logged); kExitStagingFailed (also when a flush
// failed, and when an archive an interrupted run moved onto the volume
// cannot be confirmed as this patch's by cksum); kExitRecoveryCopyFailed
// (units/recovery) when the recovery copy failed on a dual-head system. A failed post-action ends the run with stage 'C' and
// the rollback test.
int UPDTPostAction(const PatchVersionInfo &patch);

// The progress value while a decompression has written size bytes of an
// archive of extractsize KB: 0 at the start, 70 when complete (more for a
// larger file; the progress file caps it at 100); 0 without an extract size.
int UPDTDecompressionProgress(int64_t size, int64_t extractsize);

// Removes the staged files from volumePath; the checksum list stays. A
// staged file whose source the patch no longer holds is the only copy of
// it: when it is known to be this patch's (moved by this run; the archive
// when the patch's own list does not speak against it, its size and sample
// agreeing even if cksum cannot confirm its CRC; the other payloads when
// this run found the boot partition already holding this patch's set) it
// is moved back into the patch under its source name instead, and kept on
// the volume, logged, when that move fails.
void UPDTCleanUpgradeFiles();
