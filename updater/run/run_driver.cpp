// The order of an invocation: the single questions, or a run through the
// pre-checks, the boot stage, the post-action and the dump to one of its two
// ends. Every stage reports its own failure line; this file adds the lines
// of the run itself and decides what the failure end undoes.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "questions/hooks/hooks.h"
#include "questions/softcheck/softcheck.h"
#include "report/report.h"
#include "run/run.h"
#include "settings/settings.h"
#include "stages/boot/boot_stage.h"
#include "stages/dump/dump.h"
#include "stages/staging/staging.h"
#include "units/boot_files/boot_files.h"
#include "units/checks/checks.h"
#include "units/recovery/recovery.h"
#include "units/shell/shell.h"
#include "units/versions/versions.h"
#include "vexa.h"
#include "vexa_log.h"
#include "vexa_owners.h"
#include "vlibc.h"

VEXA_SOURCE("updater")

namespace {

constexpr char kRootMount[] = "/tmpRoot";
constexpr char kRunningVersion[] = "/etc.defaults/VERSION";
constexpr char kResetBuild[] = "7135";
constexpr char kCongratulations[] = "Congratulations!! The update has been completed!!";
constexpr size_t kDevicePathSize = 32;
constexpr size_t kUniqueSize = 129;
constexpr size_t kUniqueCompared = 128;
constexpr size_t kBuildTextSize = 16;
constexpr size_t kPathSize = 4096;
constexpr size_t kFailureTextSize = 128;

// Root command lines of the stages hold the tool's directory and the volume
// unquoted ("mv -f %s/packages %s/VexaUpgradePackages"): a path with a
// character that the shell splits or expands would run something else.
constexpr std::string_view kShellSpecial = " \t\n'\"\\$`;&|<>()*?[]{}~#!";

struct RunState {
  vexa::UniqueFd startDir;
  int exitCode = kExitSuccess;
  char stage = kStageArguments;
  bool rollbackTest = false;
  PatchVersionInfo patch{};
  char backupDir[kPathSize] = {};
};

// A failing step of the run: its code and letter, and whether the failure
// end rolls the boot partition back.
bool Fail(RunState &run, int code, char stage, bool rollbackTest = false) {
  run.exitCode = code;
  run.stage = stage;
  run.rollbackTest = rollbackTest;
  return false;
}

bool ShellSafe(const char *path) {
  return std::string_view(path).find_first_of(kShellSpecial) == std::string_view::npos;
}

// -d in network-install mode: may this patch go over the system on disk?
int CheckDiskSystem() {
  char device[kDevicePathSize] = {};
  int result = 0;
  if (VEXADiskSysDevicePathGet(device, sizeof(device)) != 0 ||
      UPDTMountRootPartition(device) != 0) {
    VLOG(LOG_ERR, "fail to mount root partition at %s", kRootMount);
    result = 5;
  } else {
    SystemInfo system{};
    PatchVersionInfo patch{};
    int code = 0;
    if (UPDTGetSystemInfo(kRootMount, &system, &code) != 0) {
      result = 0;  // nothing readable on the disk to compare with
    } else if (UPDTGetPatchVersionInfo(volumePath, &patch, &code) != 0) {
      result = code;
    } else if (UPDTCheckVersion(&system, &patch, netInstall, 1, &code) != 0) {
      result = code;
    }
  }
  UPDTUmount(kRootMount);
  return result;
}

// The single question this invocation asks, if any: its answer in *answer.
bool AnswerSingleQuestion(int *answer) {
  if (!netInstall) {
    if (diskCheck) {
      VLOG(LOG_ERR, "Bad parameters: is network install: %d", 0);
      *answer = kExitOptionError;
      return true;
    }
    if (recoverCheck) {
      *answer = UPDTRecoveryCheck();
      return true;
    }
    if (softCheck) {
      *answer = UPDTSoftCheck();
      return true;
    }
    if (hookPre) {
      *answer = HookRunAll(kHookKindPre);
      return true;
    }
    if (hookPost) {
      *answer = HookRunAll(kHookKindPost);
      return true;
    }
    return false;
  }
  if (diskCheck) {
    *answer = CheckDiskSystem();
    return true;
  }
  if (recoverCheck) {
    *answer = UPDTRecoveryCheck();
    return true;
  }
  // -p and -k do not apply to the network installer: it goes on as a run.
  return false;
}

// Steps 1 to 4 of a run: keep the start directory, enter the tool's own.
bool EnterToolDirectory(RunState &run, const char *invocation) {
  run.startDir.reset(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!run.startDir) {
    VLOG(LOG_ERR, "fail to open current directory. errno=%d, %s", errno, strerror(errno));
    return Fail(run, 1, kStageArguments);
  }

  char dir[kUpdaterDirSize] = {};
  const char *slash = strrchr(invocation, '/');
  if (slash == nullptr) {
    snprintf(dir, sizeof(dir), "%s/upd@te", volumePath);
  } else {
    // A cut directory would be another directory: refuse instead.
    const size_t length = slash == invocation ? 1 : static_cast<size_t>(slash - invocation);
    if (length >= sizeof(dir) - 1) {
      errno = ENAMETOOLONG;
      VLOG(LOG_ERR, "fail to chdir, errno = %d, %s", errno, strerror(errno));
      return Fail(run, kExitChdirFailed, kStageArguments);
    }
    memcpy(dir, invocation, length);
  }
  UPDTSetUpdaterDir(dir);

  if (chdir(updaterDir) != 0) {
    VLOG(LOG_ERR, "fail to chdir, errno = %d, %s", errno, strerror(errno));
    return Fail(run, kExitChdirFailed, kStageArguments);
  }
  char cwd[kUpdaterDirSize] = {};
  if (getcwd(cwd, sizeof(cwd)) == nullptr) {
    VLOG(LOG_ERR, "fail to get current directory, errno = %d, %s", errno, strerror(errno));
    return Fail(run, kExitChdirFailed, kStageArguments);
  }
  UPDTSetUpdaterDir(cwd);

  if (!ShellSafe(updaterDir) || !ShellSafe(volumePath)) {
    VLOG(LOG_ERR, "unsafe path for shell commands: [%s] [%s]", updaterDir, volumePath);
    return Fail(run, kExitChdirFailed, kStageArguments);
  }
  return true;
}

// The pre-check of a small update: the patch must be for this model.
bool SmallUpdateModelMatches() {
  SystemInfo system{};
  int code = 0;
  if (UPDTGetSystemInfo("/", &system, &code) != 0) return false;

  char path[kPathSize];
  snprintf(path, sizeof(path), "%s/%s", updaterDir, "VERSION");
  struct stat st;
  if (stat(path, &st) != 0 || (st.st_mode & (S_IFMT | S_IRUSR)) != (S_IFREG | S_IRUSR) ||
      st.st_size <= 0) {
    VLOG(LOG_ERR, "the file [%s] is not exist", path);
    return false;
  }
  char unique[kUniqueSize] = {};
  if (VLIBCFileGetKeyValue(path, "unique", unique, sizeof(unique), 0) <= 0) {
    VLOG(LOG_ERR, "Fail to Read Patch Unique");
    return false;
  }
  if (strncasecmp(system.unique, unique, kUniqueCompared) != 0) {
    VLOG(LOG_ERR, "Org Unique = [%s], New Unique=[%s]", system.unique, unique);
    return false;
  }
  return true;
}

bool PreCheck(RunState &run) {
  if (groupUpdate && !smallUpdate) return true;
  if (smallUpdate) {
    if (SmallUpdateModelMatches()) return true;
    VLOG(LOG_ERR, "fail to analyze smallupdate Unique");
    return Fail(run, 12, kStageArguments);
  }
  const int code = UPDTAnalyzePatch(netInstall, &run.patch);
  if (code == 0) return true;
  VLOG(LOG_ERR, "fail to analyze, error = %d, %s", code, strerror(errno));
  return Fail(run, code, kStageArguments);
}

bool BootStage(RunState &run) {
  const BootStageResult result = UPDTBootStage();
  if (result.exitCode == 0) return true;
  return Fail(run, result.exitCode, result.stage, result.rollbackTest);
}

bool PostAction(RunState &run) {
  const int code = UPDTPostAction(run.patch);
  if (code == 0) return true;
  return Fail(run, code, kStageCopy, true);
}

void RemoveBackupDirectory(const RunState &run) {
  const int result = VLIBCProcExeclDefault("/bin/rm", "-rf", run.backupDir, nullptr, nullptr);
  if (result != 0) VLOG(LOG_ERR, "fail to remove %s [%d]", run.backupDir, result);
}

// Rolls the boot partition back; whether the backup directory may go.
// The restore's writes may reach the disk at any instant: the staged files
// go first, and their cleanup is on disk before the restore starts, so
// that no power cut leaves the old boot set beside them.
bool RollBack(const RunState &run) {
  UPDTSettleStaging();
  if (VEXABoot2Mount() != 0) {
    VLOG(LOG_ERR, "fail to rollback flash (mount)");
    return false;
  }
  UPDTCleanUpgradeFiles();
  if (VEXABootRestorePatch(bootFileTable, bootFileTableCount) != 0) {
    VLOG(LOG_ERR, "fail to rollback flash (restore)");
  }
  // The restore's own result cannot tell: it also fails for rows with no
  // backup whose file is already gone.
  const bool restored = UPDTBackupOnPartition() == 0;
  if (!restored) VLOG(LOG_ERR, "keep %s: the boot partition does not hold all of it", run.backupDir);
  VEXABoot2Umount();
  UPDTCleanUpgradeFiles();
  return restored;
}

void ResetUpgradeReason() {
  char build[kBuildTextSize] = {};
  if (VLIBCFileGetKeyValue(kRunningVersion, "buildnumber", build, sizeof(build), 0) < 0) {
    VLOG(LOG_ERR, "Failed to get build number " VEXA_ERR_FMT, VEXA_ERR_ARGS);
    return;
  }
  if (strcmp(build, kResetBuild) == 0) {
    UPDTResetUpgradeReason(build);
  } else {
    VLOG(LOG_ERR, "No need to reset reason for v.%s ", build);
  }
}

// Steps 4 to 6 of the failure end, shared with a success end whose return
// to the start directory failed.
int FinishFailure(int code, char stage) {
  ResetUpgradeReason();
  char text[kFailureTextSize];
  snprintf(text, sizeof(text), "Failed to accomplish the update! (errno = %d)", code);
  VLOG(LOG_ERR, "%s", text);
  UPDTWriteLog(text);
  UPDTSetProgress(stage, -code);
  return code;
}

int FailureEnd(RunState &run) {
  if (run.rollbackTest) {
    bool removeBackup = true;
    if (!noRollback && !groupUpdate) removeBackup = RollBack(run);
    if (removeBackup) RemoveBackupDirectory(run);
  }
  int code = run.exitCode;
  if (run.startDir) {
    if (fchdir(run.startDir.get()) != 0) code = 2;
    run.startDir.reset();
  }
  return FinishFailure(code, run.stage);
}

int SuccessEnd(RunState &run) {
  UPDTSetProgress(finalStage, 0);
  VLOG(LOG_ERR, "%s", kCongratulations);
  UPDTWriteLog(kCongratulations);
  RemoveBackupDirectory(run);
  const bool returned = fchdir(run.startDir.get()) == 0;
  run.startDir.reset();
  if (!returned) return FinishFailure(2, finalStage);
  UPDTSetProgress(finalStage, 0);
  return kExitSuccess;
}

}  // namespace

int UPDTRunDriver(int argc, char **argv) {
  int answer = 0;
  if (AnswerSingleQuestion(&answer)) return answer;

  RunState run;
  snprintf(run.backupDir, sizeof(run.backupDir), "%s/%s", volumePath, kBootBackupDir);
  const char *invocation = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  const bool done = EnterToolDirectory(run, invocation) && PreCheck(run) && BootStage(run) &&
                    PostAction(run);
  if (!done) return FailureEnd(run);
  UPDTDumpDatabases();
  return SuccessEnd(run);
}
