// Whether a patch may go over a system: upgrade path, model, and room on
// the system partition and the volumes. A refusal the user can act on
// leaves a message under the key "extramsg" of the message file.
#pragma once

#include <stdint.h>

#include "units/versions/versions.h"

// Result codes of the checks (exit codes of a run); 6 to 9 come from the
// version readers.
inline constexpr int kErrRootMount = 5;       // the disk's root partition cannot be mounted
inline constexpr int kErrBuildNotNewer = 10;  // the patch's build is not newer
inline constexpr int kErrModel = 12;          // the models differ
inline constexpr int kErrMajorVersion = 13;   // a major version of 1 or less (or no list)
inline constexpr int kErrNoRoom = 16;         // system partition or volumes too small
inline constexpr int kErrUpgradePath = 20;    // an intermediate version or package removal first

// The pre-check of a normal run: fills *patch from the tool's directory and
// checks it against the running system and, in network-install mode, the
// system on the disk (mounted at "/tmpRoot" and unmounted again). 0 when the
// patch may be installed, else a result code.
int UPDTAnalyzePatch(int isNetInstall, PatchVersionInfo *patch);

// The upgrade path from running to patch. 0 open; -1 with 10, 13 or 20 in
// *err (a null argument: -1, *err untouched). Outside network-install mode
// old systems must first move to an intermediate version and listed
// packages must be removed; allowSame (or network-install mode) accepts an
// equal build. An accepted path writes its line to the update log.
int UPDTCheckVersion(SystemInfo *running, PatchVersionInfo *patch, int isNetInstall, int allowSame, int *err);

// 1 when the system partition (1 of "/dev/sda", sda1Sectors long) can be
// grown to its full size; else 0.
int UPDTIsSysPartitionResizable(uint64_t sda1Sectors);
// 1 when the system partition holds needKB and 10240 KB more; 0 when not or
// when its size cannot be told.
int UPDTIsSysPartitionSufficient(int64_t needKB);

// Room for the packages: passes (0) when an internal volume ("/volume<N>",
// mounted read-write) has more than 2 x packageExtractSize KB available or
// no internal volume is mounted; else -1. Logged under name; a failure for
// want of room writes the capacity message when writeMessage is set. The
// lines carry source as their source name: the soft pre-check runs the test
// as its own ("updater_util").
int UPDTCheckPackageRoom(int64_t packageExtractSize, const char *name, int writeMessage,
                         const char *source = "updater");
// The package room test of the pre-check: UPDTCheckPackageRoom under the
// name "CheckPackageSize", with its message. 0 or -1.
int CheckPackageSize(const PatchVersionInfo *patch);

// Dotted version texts: 1 when a is the greater, -1 when b is, 0 when equal
// or either is null. Fields are numbers; a field whose number is 0 counts
// "alpha" -30, "beta" -20, "rc" -10 (any case), anything else 0.
int UPDTCompareVersionString(const char *a, const char *b);
