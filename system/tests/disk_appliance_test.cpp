// The system disk: its system device by platform, and partition rows read
// from the sfdisk stand-in. One appliance per test: the platform answer is
// kept for the life of the process.
#include <appliance.h>
#include <appliance_sfdisk.h>
#include <gtest/gtest.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "vexa.h"

namespace {

// The stub is installed at this path, and every call to it is recorded with its argument list.
constexpr char kSfdisk[] = "/sbin/sfdisk";
// Outputs still holding this value after a call were not written.
constexpr uint64_t kUntouched = 0xDEADBEEF;

// regex_match has to match the whole message, so a pattern with a tag prefix only counts lines
// that begin with that tag.
int CountLog(const std::string &pattern) {
  const std::regex re(pattern);
  int count = 0;
  for (const appliance::SyslogLine &line : appliance::SyslogLines())
    if (std::regex_match(line.message, re)) ++count;
  return count;
}

std::vector<std::string> Argv(const char *partition, const char *device) {
  // This is the command line a lookup should run: list in sectors, only the asked partition, and
  // the disk under /dev.
  return {kSfdisk, "-l", "-uS", partition, device};
}

struct RowCase {
  const char *name;
  std::string row;  // what sfdisk prints
  int64_t result;
  uint64_t start, id;  // when the result is not -1
};

// Whitespace-split fields are taken by place: the second is the start, the fourth the result, and
// the fifth the id read as hex, so "fd" gives 0xfd. Leading blanks or a "*" shift every field one
// place right: the start then reads "/dev/sda1" or "*" as 0, the end 4982527 becomes the result,
// and the size 4980480 becomes the id. The cases show that a row ending right after the id gives
// -1.
TEST(RCPartitionConfigs, TheFirstRowIsSplitIntoFieldsByPosition) {
  const RowCase cases[] = {
      {"full row", "/dev/sda1   2048  4982527  4980480  fd  Linux raid autodetect\n/dev/sda2 1 2 3 82 swap\n",
       4980480, 2048, 0xfd},
      {"no system name", "/dev/sda1   2048  4982527  4980480  fd\n", -1, 0, 0},
      {"no line end and no system name", "/dev/sda1 2048 4982527 4980480 fd", -1, 0, 0},
      {"a tab after the id", "/dev/sda1 2048 4982527 4980480 fd\t\n", 4980480, 2048, 0xfd},
      {"tabs between fields", "/dev/sda3\t1333332\t9999999\t8666668\t83\tLinux\n", 8666668, 1333332, 0x83},
      {"leading blanks shift the fields", "  /dev/sda1 2048 4982527 4980480 fd Linux\n", 4982527, 0, 0x4980480},
      {"a boot marker is a field", "/dev/sda1 * 2048 4982527 4980480 fd Linux\n", 4982527, 0, 0x4980480},
      {"a negative size", "/dev/sda3 1333332 1333326 -5 83 Linux\n", -5, 1333332, 0x83},
      {"fields that are no numbers", "/dev/sda1 abc def ghi xyz Linux\n", 0, 0, 0},
      {"numbers followed by letters", "/dev/sda1 2048k 1 77s 8eZ Linux LVM\n", 77, 2048, 0x8e},
      {"no output", "", -1, 0, 0},
      {"an empty line", "\n", -1, 0, 0},
      {"only the first line counts", "Disk /dev/sda: 1 GiB\n/dev/sda1 2048 4982527 4980480 fd Linux\n", -1, 0, 0},
      {"a first line longer than 255 characters is cut",
       "/dev/sda1" + std::string(240, ' ') + "2048 4982527 4980480 fd Linux\n", -1, 0, 0},
  };
  for (const RowCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Calls are recorded for the whole test, so the count before each case is kept and exactly one
    // more is expected.
    appliance::InstallStub(kSfdisk, 0, c.row);
    const size_t callsBefore = appliance::StubCalls(kSfdisk).size();
    uint64_t start = kUntouched, id = kUntouched;
    EXPECT_EQ(RCPartitionConfigs(1, "/dev/sda", &start, &id), c.result);
    // A result of -1 must leave both outputs untouched. Any other result, even 0 or negative,
    // writes both of them.
    if (c.result == -1) {
      EXPECT_EQ(start, kUntouched);
      EXPECT_EQ(id, kUntouched);
    } else {
      EXPECT_EQ(start, c.start);
      EXPECT_EQ(id, c.id);
    }
    const auto calls = appliance::StubCalls(kSfdisk);
    ASSERT_EQ(calls.size(), callsBefore + 1);
    EXPECT_EQ(calls.back().argv, Argv("-N1", "/dev/sda"));
  }
  EXPECT_EQ(CountLog("disk_sys_device_path_get.*"), 0);
}

// Rows are set per disk and partition. A pair without a row gives no output and so -1, yet it
// still runs the command, which makes five calls for five lookups.
TEST(RCPartitionConfigs, EachPartitionOfEachDiskGetsItsOwnRow) {
  appliance::SetSfdiskRow("sda", 1, appliance::SfdiskRow("sda", 1, 2048, 530082, "fd"));
  appliance::SetSfdiskRow("sda", 3, appliance::SfdiskRow("sda", 3, 1333332, 9000000, "fd"));
  appliance::SetSfdiskRow("md0", 1, "/dev/md0p1 63 1000 938 83 Linux\n");
  const struct {
    int partition;
    const char *disk;
    int64_t result;
    uint64_t start;
  } cases[] = {
      {1, "sda", 530082, 2048}, {3, "/dev/sda", 9000000, 1333332}, {1, "md0", 938, 63},
      {2, "sda", -1, kUntouched},  // no row: no output
      {1, "sdb", -1, kUntouched},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.disk << " " << c.partition);
    uint64_t start = kUntouched, id = kUntouched;
    EXPECT_EQ(RCPartitionConfigs(c.partition, c.disk, &start, &id), c.result);
    EXPECT_EQ(start, c.start);
  }
  EXPECT_EQ(appliance::StubCalls(kSfdisk).size(), 5u);
}

// The exit status of 1 does not matter: the output is parsed all the same.
TEST(RCPartitionConfigs, AFailingSfdiskIsReadAllTheSame) {
  appliance::InstallStub(kSfdisk, 1, "/dev/sda3 1333332 9999999 8666668 83 Linux\n");
  uint64_t start = 0, id = 0;
  EXPECT_EQ(RCPartitionConfigs(3, "sda", &start, &id), 8666668);
  EXPECT_EQ(start, 1333332u);
}

TEST(RCPartitionConfigs, DiskNamesWithAndWithoutDevGiveOneCommandLine) {
  appliance::InstallStub(kSfdisk, 0, "/dev/sda3 1333332 9999999 8666668 83 Linux\n");
  uint64_t start = 0, id = 0;
  EXPECT_EQ(RCPartitionConfigs(3, "sda", &start, &id), 8666668);
  EXPECT_EQ(RCPartitionConfigs(3, "/dev/sda", &start, &id), 8666668);
  // The partition number is passed as given, so partition 12 of md0 asks for -N12 on /dev/md0.
  EXPECT_EQ(RCPartitionConfigs(12, "md0", &start, &id), 8666668);
  const auto calls = appliance::StubCalls(kSfdisk);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].argv, Argv("-N3", "/dev/sda"));
  EXPECT_EQ(calls[1].argv, Argv("-N3", "/dev/sda"));
  EXPECT_EQ(calls[2].argv, Argv("-N12", "/dev/md0"));
}

TEST(RCPartitionConfigs, BadArgumentsStartNothing) {
  appliance::InstallStub(kSfdisk, 0, "/dev/sda1 2048 4982527 4980480 fd Linux\n");
  uint64_t start = kUntouched, id = kUntouched;
  // "/dev/" and the name must fit 64 bytes: a cut name would name another
  // device.
  const std::string longest(58, 'd'), tooLong(59, 'd'), tooLongAfterDev = "/dev/" + tooLong;
  const struct {
    const char *name;
    int partition;
    const char *disk;
    uint64_t *start, *id;
  } cases[] = {
      {"partition 0", 0, "sda", &start, &id},
      {"partition -1", -1, "sda", &start, &id},
      {"no disk", 1, nullptr, &start, &id},
      {"no start", 1, "sda", nullptr, &id},
      {"no id", 1, "sda", &start, nullptr},
      {"a name that does not fit", 1, tooLong.c_str(), &start, &id},
      {"the same after /dev/", 1, tooLongAfterDev.c_str(), &start, &id},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RCPartitionConfigs(c.partition, c.disk, c.start, c.id), -1);
  }
  EXPECT_EQ(start, kUntouched);
  EXPECT_EQ(id, kUntouched);
  // None of the refused calls ran the command.
  EXPECT_TRUE(appliance::StubCalls(kSfdisk).empty());

  EXPECT_EQ(RCPartitionConfigs(1, longest.c_str(), &start, &id), 4980480);
  const auto calls = appliance::StubCalls(kSfdisk);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv[4], "/dev/" + longest);
  EXPECT_EQ(CountLog("disk_sys_device_path_get.*"), 0);
}

TEST(RCPartitionConfigs, WithoutSfdiskThereIsNoAnswer) {
  // With the command gone there is nothing to read, so the result is -1 and the outputs stay
  // untouched.
  ASSERT_EQ(unlink(kSfdisk), 0);
  uint64_t start = kUntouched, id = kUntouched;
  EXPECT_EQ(RCPartitionConfigs(1, "sda", &start, &id), -1);
  EXPECT_EQ(start, kUntouched);
}

TEST(VEXADiskSysDevicePathGet, OnARaidPlatformTheSystemIsOnMd0) {
  appliance::WriteFile("/etc.defaults/vexainfo.conf", "unique=\"vexa_x86_64_vx1000\"\nsupportraid=\"yes\"\n");
  char path[32];
  // Filling the buffer with 'Z' shows that a terminator is written.
  memset(path, 'Z', sizeof path);
  EXPECT_EQ(VEXADiskSysDevicePathGet(path, sizeof path), 0);
  EXPECT_STREQ(path, "/dev/md0");
  char small[5];
  // A five-byte buffer takes the first four characters and the terminator.
  EXPECT_EQ(VEXADiskSysDevicePathGet(small, sizeof small), 0);
  EXPECT_STREQ(small, "/dev");
}

TEST(VEXADiskSysDevicePathGet, ElsewhereTheSystemIsOnTheFirstPartitionOfTheFirstDisk) {
  appliance::WriteFile("/etc.defaults/vexainfo.conf", "unique=\"vexa_x86_64_vx1000\"\nsupportraid=\"no\"\n");
  char path[32];
  EXPECT_EQ(VEXADiskSysDevicePathGet(path, sizeof path), 0);
  EXPECT_STREQ(path, "/dev/sda1");
  char small[5];
  EXPECT_EQ(VEXADiskSysDevicePathGet(small, sizeof small), 0);
  EXPECT_STREQ(small, "/dev");
  // A one-byte buffer receives only the terminator.
  char one[1] = {'Z'};
  EXPECT_EQ(VEXADiskSysDevicePathGet(one, sizeof one), 0);
  EXPECT_EQ(one[0], '\0');
}

TEST(VEXADiskSysDevicePathGet, ThePlatformIsAskedEvenWhenTheArgumentsAreRefused) {
  appliance::WriteFile("/etc.defaults/vexainfo.conf", "unique=\"vexa_x86_64_vx1000\"\nsupportraid=\"yes\"\n");
  // This refused call already reads the platform file. The answer it gets is kept, so the "no"
  // written next is never read.
  EXPECT_EQ(VEXADiskSysDevicePathGet(nullptr, 32), -1);
  // The answer of the refused call is the one the process keeps.
  appliance::WriteFile("/etc.defaults/vexainfo.conf", "unique=\"vexa_x86_64_vx1000\"\nsupportraid=\"no\"\n");
  char path[32];
  EXPECT_EQ(VEXADiskSysDevicePathGet(path, sizeof path), 0);
  EXPECT_STREQ(path, "/dev/md0");
}

TEST(VEXADiskSysDevicePathGet, NoBufferOrNoLengthIsRefusedWithItsLine) {
  char path[32] = "untouched";
  EXPECT_EQ(VEXADiskSysDevicePathGet(path, 0), -1);
  EXPECT_EQ(VEXADiskSysDevicePathGet(path, -1), -1);
  EXPECT_EQ(VEXADiskSysDevicePathGet(nullptr, 32), -1);
  EXPECT_STREQ(path, "untouched");
  // Each of the three refused calls logs this line once.
  EXPECT_EQ(CountLog(R"(disk_sys_device_path_get:\d+ out put szDevPath can not be NULL and path length can't be zero)"),
            3);
}

}  // namespace
