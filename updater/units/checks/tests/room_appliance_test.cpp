// Room for an upgrade: the system partition (RAID device size or sfdisk
// rows of the system disk) and the packages' room on the internal volumes.
#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <appliance.h>
#include <appliance_sfdisk.h>
#include <appliance_volumes.h>

#include "appliance_log_matchers.h"
#include "units/checks/checks.h"

namespace {

using updater_test::CountSyslog;

constexpr char kMessage[] = "/tmp/update.message";
constexpr char kConf[] = "/etc.defaults/vexainfo.conf";

std::string Message() {
  return updater_test::Exists(kMessage) ? appliance::ReadFile(kMessage) : std::string();
}

// megabytes is the number text, two decimals included, that the message should name.
std::string CapacityMessage(const char *megabytes) {
  return std::string("extramsg=\"Insufficient capacity for update. Please make sure the volume has at least ") +
         megabytes + " MB available.\"\n";
}

// supportraid picks the path UPDTIsSysPartitionSufficient takes: md0's device size, or the sfdisk
// rows of sda.
void Raid(bool on) {
  appliance::WriteFile(kConf, std::string("unique=\"vexa_x86_64_vx1000\"\nsupportraid=\"") + (on ? "yes" : "no") +
                                  "\"\n");
}

// ---------------------------------------------------------------------------
// System partition

TEST(SysPartition, OnRaidTheDeviceSizeCountsToTheLastKilobyte) {
  Raid(true);
  appliance::AddBlockDevice("md0", 16);  // 16384 KB
  // The need plus 10240 KB is compared with the size: 6144 + 10240 = 16384 fits exactly, and one
  // more is logged as 16384 < 16385.
  EXPECT_EQ(UPDTIsSysPartitionSufficient(16384 - 10240), 1);
  EXPECT_EQ(CountSyslog(R"(updater:\d+ System Partition is not sufficient.*)"), 0);
  EXPECT_EQ(UPDTIsSysPartitionSufficient(16384 - 10240 + 1), 0);
  EXPECT_EQ(CountSyslog(R"(updater:\d+ System Partition is not sufficient\. \(16384 < 16385\))"), 1);
  // The RAID path never runs sfdisk.
  EXPECT_TRUE(appliance::StubCalls("/sbin/sfdisk").empty());
}

TEST(SysPartition, OnRaidAnUnreadableDeviceIsTooSmall) {
  Raid(true);
  EXPECT_EQ(UPDTIsSysPartitionSufficient(0), 0);
  EXPECT_EQ(CountSyslog(R"(updater:\d+ Failed to open \[/dev/md0\])"), 1);

  // Not a block device: its size cannot be asked.
  appliance::WriteFile("/dev/md0", std::string(4096, 'm'));
  // A regular file opens, but the size ioctl fails on it, so the partition again counts as too
  // small.
  EXPECT_EQ(UPDTIsSysPartitionSufficient(0), 0);
  EXPECT_EQ(CountSyslog(R"(updater:\d+ Failed to ioctl get size \[BLKGETSIZE64\])"), 1);
}

TEST(SysPartition, ASystemPartitionThatCanGrowCountsAsItsGrownSize) {
  Raid(false);
  // sda1 is the system partition and sda3 the data partition; with sda3 starting at sector 1333332
  // the system partition counts as able to grow.
  appliance::SetSfdiskRow("sda", 1, appliance::SfdiskRow("sda", 1, 2048, 530082, "fd"));
  appliance::SetSfdiskRow("sda", 3, appliance::SfdiskRow("sda", 3, 1333332, 8000000, "fd"));
  // 361431 KB
  EXPECT_EQ(UPDTIsSysPartitionSufficient(351191), 1);
  EXPECT_EQ(UPDTIsSysPartitionSufficient(351192), 0);
  EXPECT_EQ(CountSyslog(R"(updater:\d+ System Partition is not sufficient\. \(361431 < 361432\))"), 1);
  EXPECT_EQ(UPDTIsSysPartitionResizable(530082), 1);
  EXPECT_EQ(UPDTIsSysPartitionResizable(273042), 1);
  // The resizable check accepts 530082, sda1's sector count, and refuses 530083.
  EXPECT_EQ(UPDTIsSysPartitionResizable(530083), 0);
  EXPECT_EQ(CountSyslog(R"(updater:\d+ System Partition is not resizeable.*)"), 0);

  // Every sfdisk query names the disk /dev/sda as its fifth argument.
  for (const auto &call : appliance::StubCalls("/sbin/sfdisk")) {
    ASSERT_EQ(call.argv.size(), 5u);
    EXPECT_EQ(call.argv[4], "/dev/sda");
  }
}

// When sda1 cannot grow its size is sectors / 2 KB: 530082 gives 265041, so a need of 254801 fits
// and 254802 does not. "another layout" uses 600000 sectors, 300000 KB, and logs no reason.
TEST(SysPartition, OtherwiseItCountsAsHalfItsSectors) {
  Raid(false);
  const struct {
    const char *name;
    std::string sda3Row;  // "" no row: the query fails
    long long sda1Sectors;
    const char *line;     // the line that tells why it cannot grow
  } cases[] = {
      {"data partition at 1333331", appliance::SfdiskRow("sda", 3, 1333331, 8000000, "fd"), 530082,
       R"(updater:\d+ System Partition is not resizeable\. \(1333331\))"},
      {"no row for the data partition", "", 530082, R"(updater:\d+ RCPartitionConfigs\(/dev/sda3\) failed)"},
      {"a negative data partition", appliance::SfdiskRow("sda", 3, 1333332, -8, "fd"), 530082,
       R"(updater:\d+ RCPartitionConfigs\(/dev/sda3\) failed)"},
      {"another layout", appliance::SfdiskRow("sda", 3, 1333332, 8000000, "fd"), 600000, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    appliance::ClearSyslog();
    appliance::SetSfdiskRow("sda", 3, c.sda3Row);
    appliance::SetSfdiskRow("sda", 1, appliance::SfdiskRow("sda", 1, 2048, c.sda1Sectors, "fd"));
    const int64_t capacity = c.sda1Sectors / 2;
    EXPECT_EQ(UPDTIsSysPartitionSufficient(capacity - 10240), 1);
    EXPECT_EQ(UPDTIsSysPartitionSufficient(capacity - 10240 + 1), 0);
    if (c.line != nullptr) {
      // Two lines, one from each of the two calls in this case.
      EXPECT_EQ(CountSyslog(c.line), 2);
    }
  }
}

// With no sda1 row, or a negative size, the query fails and the partition counts as too small;
// both calls log the failure.
TEST(SysPartition, ASystemPartitionOfUnknownSizeIsTooSmall) {
  Raid(false);
  EXPECT_EQ(UPDTIsSysPartitionSufficient(0), 0);
  appliance::SetSfdiskRow("sda", 1, appliance::SfdiskRow("sda", 1, 2048, -530082, "fd"));
  EXPECT_EQ(UPDTIsSysPartitionSufficient(0), 0);
  EXPECT_EQ(CountSyslog(R"(updater:\d+ RCPartitionConfigs\(/dev/sda1\) failed)"), 2);
}

// INT64_MAX + 10240 wraps and is logged in signed form as -9223372036854765569.
TEST(SysPartition, NeedsAreComparedAsUnsignedNumbers) {
  Raid(true);
  appliance::AddBlockDevice("md0", 16);
  // -10240 + 10240 is 0; anything more negative wraps to a huge need.
  EXPECT_EQ(UPDTIsSysPartitionSufficient(-10240), 1);
  EXPECT_EQ(UPDTIsSysPartitionSufficient(-10241), 0);
  EXPECT_EQ(UPDTIsSysPartitionSufficient(INT64_MAX), 0);
  EXPECT_EQ(CountSyslog(R"(updater:\d+ System Partition is not sufficient\. \(16384 < -9223372036854765569\))"), 1);
}

// ---------------------------------------------------------------------------
// Package room

PatchVersionInfo Packages(int64_t packageKB) {
  PatchVersionInfo patch{};
  patch.packageextractsize = packageKB;
  return patch;
}

class PackageRoom : public testing::Test {
 protected:
  // Starts each check with no message file and an empty syslog, so each call is judged on its own
  // output.
  int Check(int64_t packageKB) {
    unlink(kMessage);
    appliance::ClearSyslog();
    const PatchVersionInfo patch = Packages(packageKB);
    return CheckPackageSize(&patch);
  }
};

TEST_F(PackageRoom, AnInternalVolumeNeedsMoreThanTwiceThePackages) {
  appliance::MountTmpfs("/volume1", 2000);
  EXPECT_EQ(Check(1000), -1);
  // 1000 KB names 2.00 MB and 1024 KB names 3.00 MB; a 2000 KB volume is not enough for 1000 KB,
  // while 2004 KB is.
  EXPECT_EQ(Message(), CapacityMessage("2.00"));
  EXPECT_EQ(CountSyslog(R"(updater:\d+ \[CheckPackageSize\] Find \[1\] internal volume, external volume count= \[0\])"),
            1);
  EXPECT_EQ(CountSyslog(R"(updater:\d+ CheckPackageSize, err=-1)"), 1);

  EXPECT_EQ(Check(1024), -1);
  EXPECT_EQ(Message(), CapacityMessage("3.00"));

  appliance::Unmount("/volume1");
  appliance::MountTmpfs("/volume1", 2004);
  EXPECT_EQ(Check(1000), 0);
  EXPECT_EQ(Message(), "");
  EXPECT_EQ(CountSyslog(R"(updater:\d+ \[CheckPackageSize\] Find \[1\] internal volume, external volume count= \[0\])"),
            1);
  EXPECT_EQ(CountSyslog(R"(updater:\d+ CheckPackageSize, err=0)"), 1);
}

TEST_F(PackageRoom, OneInternalVolumeWithRoomIsEnough) {
  appliance::MountTmpfs("/volumeUSB1", 64);
  appliance::MountTmpfs("/volume1", 64);
  appliance::MountTmpfs("/volume2", 4096);
  // volume2 has room, so the small volume1 and the USB volume do not fail the check.
  EXPECT_EQ(Check(1000), 0);
  // The first bracket counts every volume path found, here 3, the second the external ones among
  // them.
  EXPECT_EQ(CountSyslog(R"(updater:\d+ \[CheckPackageSize\] Find \[3\] internal volume, external volume count= \[1\])"),
            1);
}

// With no writable internal volume the check passes without a message and without a "Find" line,
// but still logs err=0.
TEST_F(PackageRoom, WithoutAnyInternalVolumeThereIsNothingToFill) {
  const struct {
    const char *name;
    std::vector<std::pair<std::string, bool>> volumes;  // path, read-only
  } cases[] = {
      {"no volume", {}},
      {"USB and SATA volumes", {{"/volumeUSB1", false}, {"/volumeSATA1", false}}},
      {"a read-only internal volume", {{"/volume1", true}}},
      {"a volume path that is no internal volume", {{"/volume1abc", false}, {"/volumeX1", false}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto &[path, readOnly] : c.volumes) appliance::MountTmpfs(path, 64, readOnly);
    EXPECT_EQ(Check(1000), 0);
    EXPECT_EQ(Message(), "");
    EXPECT_EQ(CountSyslog(R"(updater:\d+ .*Find.*)"), 0);
    EXPECT_EQ(CountSyslog(R"(updater:\d+ CheckPackageSize, err=0)"), 1);
    // Unmounted so the next case starts without these volumes.
    for (const auto &[path, readOnly] : c.volumes) appliance::Unmount(path);
  }
}

TEST_F(PackageRoom, AVolumePathThatIsNoInternalVolumeCountsAsExternal) {
  // volume1abc's room does not count, so the full volume1 fails the check.
  appliance::MountTmpfs("/volume1abc", 8192);
  appliance::MountTmpfs("/volume1", 64);
  EXPECT_EQ(Check(1000), -1);
  EXPECT_EQ(CountSyslog(R"(updater:\d+ \[CheckPackageSize\] Find \[2\] internal volume, external volume count= \[1\])"),
            1);
}

TEST_F(PackageRoom, AMessageThatCannotBeWrittenIsLoggedAndTheTestStillFails) {
  appliance::MountTmpfs("/volume1", 64);
  unlink(kMessage);
  // A mount at the name: it can be neither removed nor moved aside.
  ASSERT_EQ(mkdir(kMessage, 0755), 0);
  ASSERT_EQ(mount("tmpfs", kMessage, "tmpfs", 0, "size=16k"), 0);
  const PatchVersionInfo patch = Packages(1000);
  // The check still fails, and the unwritable message adds one log line.
  EXPECT_EQ(CheckPackageSize(&patch), -1);
  EXPECT_EQ(CountSyslog(R"(updater:\d+ Failed to VLIBCFileSetKeyValue\[0x[0-9A-F]{4} [^:\]]*:\d+\])"), 1);
  umount(kMessage);
}

TEST_F(PackageRoom, UnderAnotherNameWithoutMessageForTheSoftCheck) {
  appliance::MountTmpfs("/volume1", 64);
  unlink(kMessage);
  // The name replaces "CheckPackageSize" in both log lines; with 0 as the last argument no message
  // is written.
  EXPECT_EQ(UPDTCheckPackageRoom(1000, "CheckPackageSizeFullVolume", 0), -1);
  EXPECT_EQ(Message(), "");
  EXPECT_EQ(CountSyslog(
                R"(updater:\d+ \[CheckPackageSizeFullVolume\] Find \[1\] internal volume, external volume count= \[0\])"),
            1);
  EXPECT_EQ(CountSyslog(R"(updater:\d+ CheckPackageSizeFullVolume, err=-1)"), 1);
}

TEST_F(PackageRoom, SizesAreComparedAsUnsignedNumbers) {
  appliance::MountTmpfs("/volume1", 8192);
  // A negative size wraps to a need no volume has.
  EXPECT_EQ(Check(-1), -1);
  EXPECT_EQ(Message(), CapacityMessage("18014398509481984.00"));
  // INT64_MAX is refused as well, while a size of 0 fits.
  EXPECT_EQ(Check(INT64_MAX), -1);
  EXPECT_EQ(Check(0), 0);
}

}  // namespace
