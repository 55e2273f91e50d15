// The BIOS keeps the power-on schedule in UTC; the caller writes local
// times. Each entry is moved by the local offset, and when that carries it
// over midnight its days move with it.
#include <sys/ioctl.h>

#include <cstring>
#include <ctime>

#include "vexa.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("external_auto_power_on_hw_set")

static_assert(VEXA_IOCTL_AUTO_POWER_ON == _IOWR('K', 19, VEXAAutoPowerOnSchedule));

namespace {

constexpr int kMinutesPerDay = 24 * 60;
constexpr int kDaysPerWeek = 7;

bool ScheduleValid(const VEXAAutoPowerOnSchedule &schedule) {
  if (schedule.count < 0 || schedule.count > VEXA_AUTO_POWER_ON_MAX) return false;
  for (int i = 0; i < schedule.count; ++i) {
    const VEXAAutoPowerOnEntry &entry = schedule.entries[i];
    if (entry.hour > 23 || entry.minute > 59) return false;
  }
  return true;
}

int FloorDiv(int value, int divisor) {
  return value / divisor - ((value % divisor != 0 && value < 0) ? 1 : 0);
}

// Minutes to add to a local time to get UTC, as the C library sees the
// local zone now: standard offset, less one daylight-saving shift when it
// is in force.
int LocalToUtcMinutes() {
  tzset();
  const time_t now = time(nullptr);
  struct tm local{};
  localtime_r(&now, &local);
  long offset = timezone;
  if (local.tm_isdst == 1) {
    local.tm_isdst = 0;
    offset -= static_cast<long>(mktime(&local) - now);
  }
  // Whole minutes, as hours and minutes truncated toward zero would give.
  return static_cast<int>(offset / 60);
}

// Day bits 0..6 moved by shift days (bit 0 follows bit 6); bit 7 is unused.
uint8_t ShiftDays(uint8_t days, int shift) {
  uint8_t moved = 0;
  for (int day = 0; day < kDaysPerWeek; ++day) {
    if ((days & (1U << day)) == 0) continue;
    const int target = ((day + shift) % kDaysPerWeek + kDaysPerWeek) % kDaysPerWeek;
    moved = static_cast<uint8_t>(moved | (1U << target));
  }
  return moved;
}

void ToUtc(const VEXAAutoPowerOnSchedule &local, VEXAAutoPowerOnSchedule &utc) {
  const int offset = LocalToUtcMinutes();
  for (int i = 0; i < local.count; ++i) {
    const VEXAAutoPowerOnEntry &entry = local.entries[i];
    const int minutes = entry.hour * 60 + entry.minute + offset;
    const int dayShift = FloorDiv(minutes, kMinutesPerDay);
    const int ofDay = minutes - dayShift * kMinutesPerDay;
    utc.entries[i].hour = static_cast<uint8_t>(ofDay / 60);
    utc.entries[i].minute = static_cast<uint8_t>(ofDay % 60);
    utc.entries[i].days = ShiftDays(entry.days, dayShift);
  }
}

}  // namespace

int VEXAExternalAutoPowerOnHWSet(const VEXAAutoPowerOnSchedule *pSchedule) {
  if (pSchedule == nullptr || !ScheduleValid(*pSchedule)) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }
  vexa::UniqueFd bios(VEXABiosOpen());
  if (!bios) return -1;

  // The caller's schedule decides the final switch: the device answers into
  // the record it is given, so the record is not asked again afterwards.
  const bool enabled = pSchedule->enabled != 0;
  VEXAAutoPowerOnSchedule request{};
  request.count = pSchedule->count;
  request.enabled = pSchedule->enabled;
  if (!enabled) {
    // Sent as the caller wrote it, but never through the caller's record:
    // the device writes back into what it is given.
    memcpy(&request, pSchedule, sizeof(request));
  } else {
    ToUtc(*pSchedule, request);
  }
  if (ioctl(bios.get(), VEXA_IOCTL_AUTO_POWER_ON, &request) < 0) return -1;

  VEXAHWCommandSet(enabled ? VEXA_HW_CMD_AUTO_POWER_ON_ENABLE : VEXA_HW_CMD_AUTO_POWER_ON_DISABLE,
                   0, nullptr);
  return 0;
}
