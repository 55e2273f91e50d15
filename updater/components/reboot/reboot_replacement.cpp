// The replaced reboot, halt and poweroff programs decide whether the
// appliance can still be rebooted at all: every step keeps the system's own
// reboot program, under "/sbin/reboot" or /sbin/reboot.bak, whatever fails.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string_view>

#include "components/reboot/reboot.h"
#include "vexa.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("updater_reboot")

static_assert(VEXA_IOCTL_BIOS_TIME == _IOWR('K', 5, VEXABiosTime));

namespace {

constexpr char kRebootPath[] = "/sbin/reboot";
constexpr char kHaltPath[] = "/sbin/halt";
constexpr char kPoweroffPath[] = "/sbin/poweroff";
constexpr char kInitrd[] = "/initrd";
constexpr char kDaemonPidFile[] = "/var/run/brixd.pid";
constexpr std::string_view kDaemonName = "brixd";

constexpr int kDaemonChecks = 5;
constexpr int kAfterKillSeconds = 3;
constexpr int kLocalMinutesAhead = 2;
constexpr int kBiosMinutesAhead = 1;
constexpr uint8_t kEveryDay = 0x7F;
constexpr size_t kCommandSize = 4096;

bool Exists(const char *path) {
  struct stat st {};
  return lstat(path, &st) == 0;
}

bool NetworkInstall() { return access(kInitrd, F_OK) != 0; }

// Sleeps the whole time even when a signal interrupts the sleep.
void SleepSeconds(int seconds) {
  timespec rest{seconds, 0};
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

// Whether pid is the daemon, still there. A process of another name holds
// an id the daemon left behind: the daemon has ended, and that process is
// none of our business.
bool DaemonRunning(int pid) {
  if (VLIBCProcAlive(pid) != 1) return false;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/comm", pid);
  vexa::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char comm[32] = {};
  const ssize_t got = read(fd.get(), comm, sizeof comm - 1);
  if (got <= 0) return false;
  std::string_view name(comm, static_cast<size_t>(got));
  if (name.ends_with('\n')) name.remove_suffix(1);
  return name == kDaemonName;
}

// A daemon still writing while the power goes would lose its data: give it
// five seconds, then kill it.
void WaitForDaemon() {
  const int pid = VLIBCPidFileRead(kDaemonPidFile);
  if (pid <= 0) return;
  for (int count = kDaemonChecks; count >= 1; --count) {
    if (!DaemonRunning(pid)) return;
    VLOG(LOG_ERR, "Waiting for brixd terminatation --- %d", count);
    SleepSeconds(1);
  }
  if (!DaemonRunning(pid)) return;
  VLOG(LOG_ERR, "Send SIGKILL to Brixd");
  kill(pid, SIGKILL);
  SleepSeconds(kAfterKillSeconds);
}

// The clock the power-on counts from: the local time in a normal system,
// the BIOS device's own in the network installer.
bool CurrentTime(int &second, int &minute, int &hour, int &minutesAhead) {
  if (!NetworkInstall()) {
    const time_t now = time(nullptr);
    const struct tm *local = localtime(&now);
    if (local == nullptr) return false;
    second = local->tm_sec;
    minute = local->tm_min;
    hour = local->tm_hour;
    minutesAhead = kLocalMinutesAhead;
    return true;
  }
  vexa::UniqueFd bios(VEXABiosOpen());
  if (!bios) {
    VLOG(LOG_ERR, "Failed to get device.");
    return false;
  }
  VEXABiosTime now{};
  if (ioctl(bios.get(), VEXA_IOCTL_BIOS_TIME, &now) < 0) {
    VLOG(LOG_ERR, "Failed to get current time.");
    return false;
  }
  second = now.second;
  minute = now.minute;
  hour = now.hour;
  minutesAhead = kBiosMinutesAhead;
  return true;
}

// The exit status of a command line: 0 when it exited with 0; 255 when no
// shell could be started; 128 + the signal that ended it, since a command
// cut short (a half-written program) has failed as surely as one that said
// so.
int RunCommand(const char *command) {
  const int status = system(command);
  if (status == -1) return 255;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

// Removes path; one that is already gone counts as removed, so that a
// half-done replacement can still be undone.
bool Remove(const char *path) { return unlink(path) == 0 || errno == ENOENT; }

// Renames without ever replacing an existing target, where the file system
// can tell.
bool RenameNoReplace(const char *from, const char *to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  return !Exists(to) && rename(from, to) == 0;
}

}  // namespace

UPDTPowerOnTime UPDTNextPowerOnTime(int second, int minute, int hour, int minutesAhead) {
  int nextMinute = minute + minutesAhead;
  if (second > 29) nextMinute += 1;
  if (nextMinute > 59) {
    nextMinute -= 60;
    hour += 1;
  }
  if (hour > 23) hour -= 24;
  return {nextMinute, hour};
}

int UPDTScheduleNextPowerOn() {
  WaitForDaemon();

  int second = 0, minute = 0, hour = 0, minutesAhead = 0;
  if (!CurrentTime(second, minute, hour, minutesAhead)) return -1;
  const UPDTPowerOnTime next = UPDTNextPowerOnTime(second, minute, hour, minutesAhead);

  VEXAAutoPowerOnSchedule schedule{};
  schedule.count = 1;
  schedule.enabled = 1;
  schedule.entries[0] = {static_cast<uint8_t>(next.minute), static_cast<uint8_t>(next.hour),
                         kEveryDay};
  if (VEXAExternalAutoPowerOnHWSet(&schedule) < 0) {
    VLOG(LOG_ERR, "Failed to set next power-on. please do it manually.");
    return -1;
  }
  return 0;
}

int UPDTReplaceRebootBinaries() {
  char backup[kCommandSize];
  snprintf(backup, sizeof backup, "%s.bak", kRebootPath);
  // A second replacement would put the tool over the saved original.
  if (Exists(backup)) {
    VLOG(LOG_ERR, "backup file already exists.");
    return -1;
  }
  if (!RenameNoReplace(kRebootPath, backup)) {
    VLOG(LOG_ERR, "failed to backup reboot binary.");
    return -1;
  }

  char command[kCommandSize];
  if (!NetworkInstall()) {
    if (!Remove(kPoweroffPath)) {
      VLOG(LOG_ERR, "failed to remove original poweroff.");
      return -1;
    }
    if (!Remove(kHaltPath)) {
      VLOG(LOG_ERR, "failed to remove original halt.");
      return -1;
    }

    snprintf(command, sizeof command, "/bin/cp -af %s.bak %s", kRebootPath, kPoweroffPath);
    if (const int status = RunCommand(command); status != 0) {
      VLOG(LOG_ERR, "failed to create new poweroff.");
      return status;
    }
    snprintf(command, sizeof command, "/bin/cp -af %s.bak %s", kRebootPath, kHaltPath);
    if (const int status = RunCommand(command); status != 0) {
      VLOG(LOG_ERR, "failed to create new halt.");
      return status;
    }
  }

  snprintf(command, sizeof command, "/bin/cp -af updater %s", kRebootPath);
  if (const int status = RunCommand(command); status != 0) {
    VLOG(LOG_ERR, "failed to create new reboot.");
    return status;
  }
  return 0;
}

int UPDTRestoreRebootBinaries() {
  char backup[kCommandSize];
  snprintf(backup, sizeof backup, "%s.bak", kRebootPath);
  if (!Exists(backup)) {
    VLOG(LOG_ERR, "backup file does not exist.");
    return -1;
  }
  if (!Remove(kRebootPath)) {
    VLOG(LOG_ERR, "failed to remove replaced reboot.");
    return -1;
  }
  if (rename(backup, kRebootPath) != 0) {
    VLOG(LOG_ERR, "failed to restore reboot binary.");
    return -1;
  }

  if (NetworkInstall()) return 0;

  if (!Remove(kPoweroffPath)) {
    VLOG(LOG_ERR, "failed to remove replaced poweroff.");
    return -1;
  }
  if (!Remove(kHaltPath)) {
    VLOG(LOG_ERR, "failed to remove replaced halt.");
    return -1;
  }

  char command[kCommandSize];
  snprintf(command, sizeof command, "/bin/ln -s %s %s", kRebootPath, kPoweroffPath);
  if (const int status = RunCommand(command); status != 0) {
    VLOG(LOG_ERR, "failed to restore poweroff.");
    return status;
  }
  snprintf(command, sizeof command, "/bin/ln -s %s %s", kRebootPath, kHaltPath);
  if (const int status = RunCommand(command); status != 0) {
    VLOG(LOG_ERR, "failed to restore halt.");
    return status;
  }
  return 0;
}

int UPDTRebootMain(const char *name) {
  if (name == nullptr) {
    VLOG(LOG_ERR, "Invalid parameter.");
    return -1;
  }
  const char *slash = strrchr(name, '/');
  const char *base = slash != nullptr ? slash + 1 : name;
  if (strcmp(base, "reboot") != 0) return 1;

  // Without a scheduled power-on, powering off would leave the appliance
  // off for good.
  if (UPDTScheduleNextPowerOn() != 0) return 0;
  // What the power-off answers changes nothing: there is no one left to
  // tell.
  [[maybe_unused]] const int ignored = system(kPoweroffPath);
  return 0;
}
