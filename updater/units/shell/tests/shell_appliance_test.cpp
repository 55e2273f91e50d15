// Shell command lines and the root-partition mount, on real devices.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <appliance.h>
#include <appliance_volumes.h>
#include <syslog.h>

#include "settings/settings.h"
#include "units/shell/shell.h"

namespace {

// The devices mounted at mount point, oldest first (the last one is on top).
std::vector<std::string> DevicesAt(const std::string &mountPoint) {
  std::istringstream table(appliance::ReadFile("/proc/mounts"));
  std::vector<std::string> devices;
  std::string device, path, rest;
  // Each line is split into device, mount point and the rest of the line, which is dropped.
  while (table >> device >> path && std::getline(table, rest)) {
    if (path == mountPoint) devices.push_back(device);
  }
  return devices;
}

void AddExt2Device(const std::string &name) { appliance::AddFileSystemDevice(name, 4); }

class Shell : public ::testing::Test {
 protected:
  // netInstall is the global that UPDTUmount reads; it is set back to 0 around each test so one
  // test's mode never reaches another.
  void SetUp() override { netInstall = 0; }
  void TearDown() override { netInstall = 0; }
};

}  // namespace

TEST_F(Shell, ExecuteSucceedsOnlyForACommandThatExitsZero) {
  // Each case pairs a command with the result and the status its log line must show.
  struct Case {
    const char *command;
    int result;
    const char *logged;  // the status the failure line shows, or null: no line
  } const cases[] = {
      {"true", 0, nullptr},
      {"exit 0", 0, nullptr},
      {"exit 3", -1, "3"},
      {"exit 255", -1, "255"},
      // A signal is a failure, whatever the exit bits of the status say.
      {"kill -9 $$", -1, "137"},
      {"kill -TERM $$", -1, "143"},
      {"/no/such/program", -1, "127"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    // Cleared per case so each check sees only that command's lines.
    appliance::ClearSyslog();
    EXPECT_EQ(UPDTExecute(c.command), c.result);
    if (c.logged == nullptr) {
      EXPECT_TRUE(appliance::SyslogLines().empty());
    } else {
      // Each $ and / in the command gets a backslash so the command matches literally inside the
      // pattern; these commands hold no other regex characters.
      const std::string command = std::regex_replace(c.command, std::regex(R"([$/])"), R"(\$&)");
      EXPECT_TRUE(appliance::SyslogContains(
          "^updater_util:[0-9]+ UPDTExecute\\([0-9]+\\): failed to execute cmd=\\[" + command +
              "\\], ret = " + c.logged + "$",
          LOG_ERR));
    }
  }
}

TEST_F(Shell, ExecuteOfANullCommandFailsSilently) {
  appliance::ClearSyslog();
  // A null command returns before system() and before any log line.
  EXPECT_EQ(UPDTExecute(nullptr), -1);
  EXPECT_TRUE(appliance::SyslogLines().empty());
}

TEST_F(Shell, ExecuteRunsTheLineThroughTheShell) {
  // && and >> only work through a shell, and both parts must have run.
  EXPECT_EQ(UPDTExecute("echo one > /tmp/out && echo two >> /tmp/out"), 0);
  EXPECT_EQ(appliance::ReadFile("/tmp/out"), "one\ntwo\n");
}

TEST_F(Shell, RootMountMakesTheMountPointAndMountsTheDevice) {
  AddExt2Device("sda4");
  // The mount point must be absent so the call has to make it.
  ASSERT_NE(appliance::Run({"test", "-e", "/tmpRoot"}).status, 0);
  EXPECT_EQ(UPDTMountRootPartition("/dev/sda4"), 0);
  EXPECT_EQ(DevicesAt("/tmpRoot"), std::vector<std::string>{"/dev/sda4"});
  EXPECT_FALSE(appliance::SyslogContains("already mounted", LOG_ERR));
}

TEST_F(Shell, RootMountOfTheDeviceAlreadyThereMountsNothing) {
  AddExt2Device("sda4");
  ASSERT_EQ(UPDTMountRootPartition("/dev/sda4"), 0);
  // The second call finds sda4 already at /tmpRoot, mounts nothing and still returns 0.
  EXPECT_EQ(UPDTMountRootPartition("/dev/sda4"), 0);
  EXPECT_EQ(DevicesAt("/tmpRoot"), std::vector<std::string>{"/dev/sda4"});
  EXPECT_TRUE(appliance::SyslogContains(
      R"(^updater_util:[0-9]+ already mounted\. dev=/dev/sda4, path=/tmpRoot$)", LOG_ERR));
}

TEST_F(Shell, RootMountOverAnotherDevicePutsTheGivenOneOnTop) {
  AddExt2Device("sda4");
  AddExt2Device("md0");
  ASSERT_EQ(UPDTMountRootPartition("/dev/md0"), 0);
  EXPECT_EQ(UPDTMountRootPartition("/dev/sda4"), 0);
  // md0 stays underneath and sda4 is mounted on top of it.
  EXPECT_EQ(DevicesAt("/tmpRoot"), (std::vector<std::string>{"/dev/md0", "/dev/sda4"}));
  EXPECT_FALSE(appliance::SyslogContains("already mounted", LOG_ERR));
  // The top one is what the next call sees.
  EXPECT_EQ(UPDTMountRootPartition("/dev/sda4"), 0);
  EXPECT_TRUE(appliance::SyslogContains("already mounted. dev=/dev/sda4", LOG_ERR));
}

TEST_F(Shell, RootMountOfADeviceWithoutFileSystemReturnsMountsStatus) {
  appliance::AddBlockDevice("sda4", 4);
  const int result = UPDTMountRootPartition("/dev/sda4");
  EXPECT_EQ(result, 32);  // mount's "mount failure"
  EXPECT_TRUE(DevicesAt("/tmpRoot").empty());
  EXPECT_TRUE(appliance::SyslogContains(
      R"(^updater_util:[0-9]+ mount root partition failed\. devPath=/dev/sda4, path=/tmpRoot$)",
      LOG_ERR));
}

TEST_F(Shell, RootMountWhoseMountKillsItsShellFails) {
  AddExt2Device("sda4");
  // The script put in mount's place kills its parent with SIGKILL, and the result comes back as
  // 128 + 9 = 137.
  appliance::WriteFile("/bin/mount", "#!/bin/sh\nkill -9 $PPID\n", 0755);
  EXPECT_EQ(UPDTMountRootPartition("/dev/sda4"), 137);
  EXPECT_TRUE(DevicesAt("/tmpRoot").empty());
  EXPECT_TRUE(appliance::SyslogContains("mount root partition failed. devPath=/dev/sda4",
                                        LOG_ERR));
}

TEST_F(Shell, RootMountFailsWhenTheMountPointCannotBeMade) {
  AddExt2Device("sda4");
  // A regular file at /tmpRoot makes mkdir -p exit 1, and that status is returned without any
  // mount.
  appliance::WriteFile("/tmpRoot", "a file in the way\n");
  EXPECT_EQ(UPDTMountRootPartition("/dev/sda4"), 1);
  EXPECT_TRUE(DevicesAt("/tmpRoot").empty());
  EXPECT_TRUE(
      appliance::SyslogContains(R"(^updater_util:[0-9]+ fail to make directory :/tmpRoot$)", LOG_ERR));
}

TEST_F(Shell, RootMountOfANullDeviceFails) {
  // Both return -1 before running any command.
  EXPECT_EQ(UPDTMountRootPartition(nullptr), -1);
  EXPECT_EQ(UPDTUmount(nullptr), -1);
}

// Below /tmpRoot a second file system is mounted: a recursive unmount takes
// both away, a forced one refuses the busy parent.
TEST_F(Shell, UmountIsRecursiveInNormalModeAndForcedInNetworkInstallMode) {
  // Each pass builds the same mounts and differs only in netInstall.
  struct Case {
    int netInstall;
    int result;
    std::vector<std::string> left;
  } const cases[] = {
      {0, 0, {}},
      {1, 32, {"/dev/sda4"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.netInstall);
    AddExt2Device("sda4");
    AddExt2Device("md0");
    ASSERT_EQ(UPDTMountRootPartition("/dev/sda4"), 0);
    ASSERT_EQ(appliance::Run({"mkdir", "-p", "/tmpRoot/inner"}).status, 0);
    // md0 mounted below /tmpRoot keeps /tmpRoot busy for a non-recursive unmount.
    ASSERT_EQ(appliance::Run({"mount", "/dev/md0", "/tmpRoot/inner"}).status, 0);
    netInstall = c.netInstall;
    EXPECT_EQ(UPDTUmount("/tmpRoot"), c.result);
    // -R takes both away and leaves nothing; -f exits 32 and leaves sda4 mounted.
    EXPECT_EQ(DevicesAt("/tmpRoot"), c.left);
    netInstall = 0;
    // Whatever is left is unmounted so the next pass starts with nothing mounted; this result is
    // not checked.
    appliance::Run({"umount", "-R", "/tmpRoot"});
  }
}

TEST_F(Shell, UmountReportsUmountsStatus) {
  // umount's own codes: -R finds nothing to walk (1), -f fails the unmount (32).
  EXPECT_EQ(UPDTUmount("/not/mounted"), 1);
  // TearDown puts netInstall back to 0.
  netInstall = 1;
  EXPECT_EQ(UPDTUmount("/not/mounted"), 32);
}

TEST_F(Shell, UmountOfAKilledUmountIsAFailure) {
  // The script kills itself with SIGKILL, so the result is 128 + 9 = 137.
  appliance::WriteFile("/bin/umount", "#!/bin/sh\nkill -9 $$\n", 0755);
  EXPECT_EQ(UPDTUmount("/tmpRoot"), 137);
}
