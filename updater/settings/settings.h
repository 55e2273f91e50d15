// The settings of one invocation: process-wide globals under the names the
// rest of the tool reads them by. Every one of them is zero or empty at
// load and holds its value until the process exits.
//
// Who writes them, and nobody else:
//   start-up (cli/)            volumePath, languageCode defaults,
//                              emmcBootSupported, hasBootPartitions
//   option parsing (cli/)      every option's flag and value; -f and -b set
//                              updaterDir; netInstall right after parsing
//   the run driver (run/)      updaterDir, when a run enters its directory
//   the boot stage             noRollback
// Stages and units only read them.
#pragma once

#include <stddef.h>

// Buffer sizes are part of the behaviour: a longer value is cut to the
// buffer's size less one.
inline constexpr size_t kVolumePathSize = 32;
inline constexpr size_t kUpdaterDirSize = 256;
inline constexpr size_t kLanguageCodeSize = 8;
inline constexpr size_t kProgramPathSize = 1024;
inline constexpr size_t kRecoverRootSize = 32;

extern char volumePath[kVolumePathSize];      // volume of the staged results and the backup
extern char updaterDir[kUpdaterDirSize];      // the unpacked patch (tool's own directory)
extern char languageCode[kLanguageCodeSize];  // texts of the soft pre-check
extern char programPath[kProgramPathSize];    // argv[0], for -p
extern int groupUpdate;                       // -g
extern int netInstall;                        // no "/initrd": run from the network installer
extern int emmcBootSupported;                 // platform key "support_emmc_boot"

// Flags of the main routine, kept for the rest of the invocation.
extern int hasBootPartitions;
extern int smallUpdate;      // -r
extern int forceDecompress;  // -x
extern char finalStage;      // 'R', or 'S' with -s
extern int softCheck;        // -p
extern int hookPre;          // -k pre
extern int hookPost;         // -k post
extern int diskCheck;        // -d
extern int recoverCheck;     // -a
extern char recoverRoot[kRecoverRootSize];
extern int noRollback;       // set by the boot stage

// Puts every setting back to its value at program load (empty buffers,
// zero flags, finalStage 'R'). Start-up then sets its own defaults.
void UPDTSettingsReset();

// Setters of the buffer settings: each cuts the value to its buffer.
void UPDTSetVolumePath(const char *value);
void UPDTSetUpdaterDir(const char *value);
// An empty value keeps the current language.
void UPDTSetLanguageCode(const char *value);
void UPDTSetProgramPath(const char *value);
void UPDTSetRecoverRoot(const char *value);
