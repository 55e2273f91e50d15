// The recovery copy of the patch on the system disk's root partition, which
// System Migration installs from: the patch's plain files and their lines of
// the patch's "checksum.vexa", in ".vexa/patch" below the root. The
// post-action makes it; -a verifies one below recoverRoot.
#pragma once

// The exit code of a run whose recovery copy failed on a dual-head system.
inline constexpr int kExitRecoveryCopyFailed = 61;

// Where the copy lives below a root, and where its lines are gathered first.
inline constexpr char kRecoveryPatchDir[] = "/.vexa/patch";
inline constexpr char kRecoveryCollectedLines[] = "/tmp/checksum.vexa.recover";

// Copies the plain files of the patch directory (the current directory)
// with their checksum lines to "/tmpRoot/.vexa/patch", mounting the disk's
// root partition at "/tmpRoot" for that and unmounting it on every end.
// 0 copied; kExitRecoveryCopyFailed when it failed on a dual-head system
// (the run ends); -1 when it failed elsewhere (logged, the run goes on).
int UPDTRecoveryCopy();

// -a: 0 when recoverRoot's ".vexa/patch" matches its "checksum.vexa", else
// -1. Writes no progress.
int UPDTRecoveryCheck();
