// The rule that turns the current time into the next power-on.
#include <gtest/gtest.h>

#include "components/reboot/reboot.h"

namespace {

// One reading of the clock, the minutesAhead argument, and the hour and minute the rule must give
// for them.
struct TimeCase {
  const char *name;
  int hour, minute, second, minutesAhead;
  int wantHour, wantMinute;
};

// kLocal and kBios are the minutesAhead values that the local-time and BIOS-time cases pass.
constexpr int kLocal = 2;
constexpr int kBios = 1;

// Seconds 0 to 29 add minutesAhead and seconds 30 on add one more; a minute past 59 loses 60 once
// and adds an hour, and hour 24 becomes 0. For example, 23:58:45 with 2 gives minute 61, so the
// result is 0:01.
const TimeCase kCases[] = {
    {"local, early in the minute: two minutes on", 10, 15, 20, kLocal, 10, 17},
    {"local, late in the minute: one more", 10, 15, 40, kLocal, 10, 18},
    {"local, second 29 is still early", 10, 15, 29, kLocal, 10, 17},
    {"local, second 30 is late", 10, 15, 30, kLocal, 10, 18},
    {"local, the hour wraps from 24 to 0", 23, 58, 45, kLocal, 0, 1},
    {"local, a carry into the hour", 10, 57, 30, kLocal, 11, 0},
    {"local, just before midnight: the day is not carried", 23, 59, 30, kLocal, 0, 2},
    {"BIOS, one minute on", 10, 15, 20, kBios, 10, 16},
    {"BIOS, late in the minute, into the next hour", 10, 59, 30, kBios, 11, 1},
    {"BIOS, just before midnight", 23, 59, 30, kBios, 0, 1},
    {"BIOS, a minute past the range carries only once", 10, 153, 0, kBios, 11, 94},
};

}  // namespace

TEST(NextPowerOnTime, FollowsTheMinuteAndHourRules) {
  for (const TimeCase &c : kCases) {
    SCOPED_TRACE(c.name);
    // The arguments go second, minute, hour, then minutesAhead.
    const UPDTPowerOnTime next = UPDTNextPowerOnTime(c.second, c.minute, c.hour, c.minutesAhead);
    EXPECT_EQ(next.hour, c.wantHour);
    EXPECT_EQ(next.minute, c.wantMinute);
  }
}
