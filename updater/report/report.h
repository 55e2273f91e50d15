// How an invocation reports: its exit code, the progress and message files
// that the user interface polls under /tmp, and the update log. Every stage
// writes its progress through here with its own stage letter; nothing here
// reads a setting.
#pragma once

#include <stddef.h>

// ---------------------------------------------------------------------------
// Exit codes of an invocation (the process exit status is the low 8 bits)

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitOptionError = -1;      // also -d and -a refusals
inline constexpr int kExitChdirFailed = 3;       // a directory cannot be entered
inline constexpr int kExitFactoryFailed = 21;    // factory partition update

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

// Sets key to "value" in the message file as a key=value line (the line of
// key replaced, the others kept), the way the checks leave their message for
// the user. Whatever else stood at the name is replaced by a file of ours
// first. 1 written; -1 failed, with the error state recorded.
int UPDTSetMessageKey(const char *key, const char *value);

// Appends "<local time>\t<message>" to the update log. A null message
// writes nothing.
void UPDTWriteLog(const char *message);
