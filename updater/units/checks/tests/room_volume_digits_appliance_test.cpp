// The package room test counts "/volume0" to "/volume9" as internal
// volumes: a full one fails the test, one with room passes it.
#include <gtest/gtest.h>
#include <stdint.h>
#include <unistd.h>

#include <string>

#include <appliance.h>
#include <appliance_volumes.h>

#include "appliance_log_matchers.h"
#include "units/checks/checks.h"

namespace {

using updater_test::CountSyslog;

TEST(PackageRoomVolumes, EveryDigitNamesAnInternalVolume) {
  ASSERT_TRUE(appliance::Inside());
  for (char digit = '0'; digit <= '9'; ++digit) {
    for (const bool room : {false, true}) {
      const std::string volume = std::string("/volume") + digit;
      SCOPED_TRACE(volume + (room ? " with room" : " without room"));
      appliance::MountTmpfs(volume, room ? 4096 : 64);
      unlink("/tmp/update.message");
      appliance::ClearSyslog();
      PatchVersionInfo patch{};
      patch.packageextractsize = 1000;
      EXPECT_EQ(CheckPackageSize(&patch), room ? 0 : -1);
      EXPECT_EQ(
          CountSyslog(R"(updater:\d+ \[CheckPackageSize\] Find \[1\] internal volume, external volume count= \[0\])"),
          1);
      EXPECT_EQ(updater_test::Exists("/tmp/update.message"), !room);
      appliance::Unmount(volume);
    }
  }
}

}  // namespace
