/*
 * Holds the process-wide settings of one invocation, and is the only code that writes their
 * buffers. Every text setter goes through SetCut, so each buffer stays NUL-terminated within its
 * size, and UPDTSettingsReset returns all of them to their load values.
 */
#include <stdio.h>
#include <string.h>

#include "settings/settings.h"
#include "report/report.h"

char volumePath[kVolumePathSize];
char updaterDir[kUpdaterDirSize];
char languageCode[kLanguageCodeSize];
char programPath[kProgramPathSize];
int groupUpdate;
int netInstall;
int emmcBootSupported;

int hasBootPartitions;
int smallUpdate;
int forceDecompress;
char finalStage = kStageReady;
int softCheck;
int hookPre;
int hookPost;
int diskCheck;
int recoverCheck;
char recoverRoot[kRecoverRootSize];
int noRollback;

namespace {

// snprintf writes at most N-1 characters plus the terminator, so with N 8 the value "abcdefghij"
// keeps "abcdefg". A null value stores an empty string.
template <size_t N>
void SetCut(char (&buffer)[N], const char *value) {
  snprintf(buffer, N, "%s", value != nullptr ? value : "");
}

}  // namespace

void UPDTSettingsReset() {
  volumePath[0] = '\0';
  updaterDir[0] = '\0';
  languageCode[0] = '\0';
  programPath[0] = '\0';
  groupUpdate = 0;
  netInstall = 0;
  emmcBootSupported = 0;
  hasBootPartitions = 0;
  smallUpdate = 0;
  forceDecompress = 0;
  finalStage = kStageReady;
  softCheck = 0;
  hookPre = 0;
  hookPost = 0;
  diskCheck = 0;
  recoverCheck = 0;
  recoverRoot[0] = '\0';
  noRollback = 0;
}

void UPDTSetVolumePath(const char *value) { SetCut(volumePath, value); }

void UPDTSetUpdaterDir(const char *value) { SetCut(updaterDir, value); }

void UPDTSetLanguageCode(const char *value) {
  // Null or empty input returns before SetCut, so the current code stays.
  if (value == nullptr || value[0] == '\0') return;
  SetCut(languageCode, value);
}

void UPDTSetProgramPath(const char *value) { SetCut(programPath, value); }

void UPDTSetRecoverRoot(const char *value) { SetCut(recoverRoot, value); }
