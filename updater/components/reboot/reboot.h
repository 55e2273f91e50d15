// The reboot replacement: a component of the tool that no run calls. Once
// the tool stands in for "/sbin/reboot", a reboot becomes a power-off with
// the next power-on scheduled through the BIOS device a minute or two later.
//
//   UPDTReplaceRebootBinaries   the tool becomes "/sbin/reboot"; the
//                               system's program is kept as /sbin/reboot.bak
//   UPDTRestoreRebootBinaries   the system's programs come back
//   UPDTRebootMain              the entry for a start under the name "reboot"
//   UPDTScheduleNextPowerOn     waits for brixd, then sets the power-on
//
// Whether the system runs normally or from the network installer is asked
// of "/initrd" at every use.
#pragma once

#include <stdint.h>

// The BIOS device's answer to its time request: the device's clock, one
// unsigned binary number per byte.
struct VEXABiosTime {
  uint8_t second;
  uint8_t minute;
  uint8_t hour;
  uint8_t unused[4];
};
static_assert(sizeof(VEXABiosTime) == 7);

// _IOWR('K', 5, VEXABiosTime): the device writes its time into the record.
inline constexpr unsigned long VEXA_IOCTL_BIOS_TIME = 0xC0074B05UL;

// Waits up to five seconds for the daemon brixd to end (then kills it), and
// schedules the next power-on: 2 minutes after the local time when
// "/initrd" exists, else 1 minute after the BIOS device's time, a minute
// more when the second is past 29. 0 set; -1 the BIOS device could not be
// opened or read, or the schedule was refused.
int UPDTScheduleNextPowerOn();

// Renames "/sbin/reboot" to /sbin/reboot.bak and copies "updater" from the
// working directory in its place; with "/initrd", "/sbin/poweroff" and
// "/sbin/halt" become copies of the system's reboot program first. 0 done;
// -1 a rename or removal failed, or a backup is already there (nothing is
// changed then); a failed copy's exit status (1..255). Stops at the first
// failure and undoes nothing.
int UPDTReplaceRebootBinaries();

// Puts /sbin/reboot.bak back as "/sbin/reboot"; with "/initrd",
// "/sbin/poweroff" and "/sbin/halt" become symbolic links to "/sbin/reboot".
// 0 done; -1 no backup, or a rename or removal failed; a failed link's exit
// status.
int UPDTRestoreRebootBinaries();

// name: the invocation path. -1 for a null name; 1 when its last component
// is not exactly "reboot" (nothing done); otherwise schedules the next
// power-on, powers off with "/sbin/poweroff" when that worked, and returns 0
// either way.
int UPDTRebootMain(const char *name);

// The power-on time rule: minutesAhead (2 local, 1 BIOS) after the given
// time, one more when second is above 29; a carry into the hour, the hour
// wraps at 24, the day is not carried.
struct UPDTPowerOnTime {
  int minute;
  int hour;
};
UPDTPowerOnTime UPDTNextPowerOnTime(int second, int minute, int hour, int minutesAhead);
