// A volume mounted again from another block device (RenumberVolume): the
// same file system under another device number, as after a reboot that
// numbers the devices anew.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <appliance.h>
#include <appliance_volumes.h>

namespace {

constexpr char kVolume[] = "/volume2";

struct Seen {
  struct stat volume {}, file {}, dir {};
  struct statfs fs {};
};

Seen Look() {
  Seen seen;
  EXPECT_EQ(stat(kVolume, &seen.volume), 0);
  EXPECT_EQ(statfs(kVolume, &seen.fs), 0);
  EXPECT_EQ(lstat("/volume2/dir/file", &seen.file), 0);
  EXPECT_EQ(lstat("/volume2/dir", &seen.dir), 0);
  return seen;
}

TEST(RenumberVolume, KeepsTheFileSystemItsInodesAndFilesUnderAnotherDeviceNumber) {
  appliance::MountDiskVolume(kVolume, 16, "volume2");
  appliance::WriteFile("/volume2/dir/file", "staged bytes");
  const Seen before = Look();

  appliance::RenumberVolume(kVolume, "volume2-renumbered");

  const Seen after = Look();
  struct stat node {};
  ASSERT_EQ(stat("/dev/volume2-renumbered", &node), 0);
  EXPECT_EQ(after.volume.st_dev, node.st_rdev);
  EXPECT_NE(after.volume.st_dev, before.volume.st_dev);
  EXPECT_EQ(after.file.st_dev, after.volume.st_dev);
  EXPECT_NE(before.fs.f_fsid.__val[0] | before.fs.f_fsid.__val[1], 0);
  EXPECT_EQ(after.fs.f_fsid.__val[0], before.fs.f_fsid.__val[0]);
  EXPECT_EQ(after.fs.f_fsid.__val[1], before.fs.f_fsid.__val[1]);
  EXPECT_EQ(after.file.st_ino, before.file.st_ino);
  EXPECT_EQ(after.dir.st_ino, before.dir.st_ino);
  // Written without a flush: the unmount wrote it back before the copy.
  EXPECT_EQ(appliance::ReadFile("/volume2/dir/file"), "staged bytes");
  // The mount keeps its options: what the disk volume's journal does.
  EXPECT_TRUE(std::regex_search(appliance::ReadFile("/proc/mounts"),
                                std::regex("(^|\n)/dev/volume2-renumbered /volume2 ext4 [^ ]*commit=300")))
      << appliance::ReadFile("/proc/mounts");
}

}  // namespace
