// The updater tool: settings of one invocation and the routines shared by
// its stages. Every routine here is called from one thread.
#pragma once

#include <stddef.h>

// ---------------------------------------------------------------------------
// Exit codes of an invocation (the process exit status is the low 8 bits)

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitOptionError = -1;      // also -d and -a refusals
inline constexpr int kExitChdirFailed = 3;       // a directory cannot be entered
inline constexpr int kExitFactoryFailed = 21;    // factory partition update

// ---------------------------------------------------------------------------
// Tool settings
//
// Filled at start-up and while the options are parsed; the stages read them.
// Buffer sizes are part of the behaviour: a longer value is cut to the
// buffer's size less one.

inline constexpr size_t kVolumePathSize = 32;
inline constexpr size_t kUpdaterDirSize = 256;
inline constexpr size_t kLanguageCodeSize = 8;
inline constexpr size_t kProgramPathSize = 1024;
inline constexpr size_t kRecoverRootSize = 32;

extern char volumePath[kVolumePathSize];    // volume of the staged results
extern char updaterDir[kUpdaterDirSize];    // the unpacked patch (tool's own directory)
extern char languageCode[kLanguageCodeSize];  // texts of the soft pre-check
extern char programPath[kProgramPathSize];  // argv[0], for -p
extern int groupUpdate;                     // -g
extern int netInstall;                      // no "/initrd": run from the network installer
extern int emmcBootSupported;               // platform key "support_emmc_boot"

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

// ---------------------------------------------------------------------------
// Status files and update log

inline constexpr const char kProgressFile[] = "/tmp/update.progress";
inline constexpr const char kMessageFile[] = "/tmp/update.message";
inline constexpr const char kUpdateLogFile[] = "/var/log/vexaupdate.log";

// Stage letters of the progress file.
enum ProgressStage : char {
  kStageArguments = 'A',  // option handling and pre-checks
  kStagePatch = 'P',      // patching the boot partition
  kStageCopy = 'C',       // staging the system archive and packages
  kStageReady = 'R',      // the run completed
  kStageReadyS = 'S',     // the run completed, started with -s
};

// The progress value of an option error.
inline constexpr int kOptionErrorProgress = -21;

// Writes text at offset 0 of path under an exclusive advisory lock, without
// shortening the file. With wait nonzero a busy lock is retried 20 times.
// 0 written; -1 the file cannot be opened; -2 the lock is busy (nothing
// written); -3 writing failed.
int UPDTWriteStatusFile(const char *path, const char *text, int wait);

// "<stage>:<value>:" and six blanks into the progress file; values above
// 100 are written as 100. Result as UPDTWriteStatusFile.
int UPDTSetProgress(char stage, int value);

// key="value" (no line end) into the message file, which is cut to the text
// just written. Result as UPDTWriteStatusFile.
int UPDTSetMessage(const char *key, const char *value);

// Appends "<local time>\t<message>" to the update log. A null message
// writes nothing.
void UPDTWriteLog(const char *message);

// ---------------------------------------------------------------------------
// Factory partition

// The parts of the factory partition that need an upgrade: bit 0 the boot
// loader directory, 2 or more the root. Always 0 on this platform.
int VEXAFactoryNeedUpgrade();

// Verifies the requested parts of the factory partition mounted at
// "/tmp/bootmnt". 0 every list matched; -1 a mismatch, or need 0.
int VEXAFactoryVerifyPatch(int need);

// Checks the factory partition; *groupVerifyFailed is set when a group
// update's verification failed. 0 nothing needed or verified; 21 or a
// negative need after five failed attempts; 21 for a null argument.
int VEXAFactoryUpdate(int *groupVerifyFailed);

// VEXAFactoryUpdate with the need asked of needUpgrade instead of
// VEXAFactoryNeedUpgrade: the road a model with factory parts would take.
int VEXAFactoryUpdateByNeed(int (*needUpgrade)(), int *groupVerifyFailed);

// ---------------------------------------------------------------------------
// Command line and start-up

// This platform has no BIOS upgrade: logs that and returns 0.
int VEXABiosUpdate();

// Every invocation: boot partitions, eMMC boot support, the start lines in
// the system log and the update log, the defaults.
void UPDTStartUp();

// Parses the options in their order. Returns 1 when an option answered the
// invocation (-h, -f, -b, an option error) with its exit code in
// *exitCode; 0 when the run driver is to take over.
int UPDTParseOptions(int argc, char **argv, int *exitCode);

// Sets netInstall when "/initrd" is absent and then runs the NCQ script.
void UPDTDetectNetInstall();

// The whole main routine; its result is the invocation's exit code.
int UPDTMain(int argc, char **argv);

// ---------------------------------------------------------------------------
// Run driver

// Answers the single questions or carries out a run; the exit code.
int UPDTRunDriver(int argc, char **argv);
