// An appliance standing in for the host: here a test may make the mounts
// (and the files) that would provoke the launcher's or the test binaries'
// mistakes, which a test must never make on the real host.
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "appliance.h"

namespace {

bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The launcher needs the loop devices; an appliance has no /dev/loop-control.
void AllowLoopDevices() {
  ASSERT_TRUE(mknod("/dev/loop-control", S_IFCHR | 0600, makedev(10, 237)) == 0 || errno == EEXIST);
}

}  // namespace

TEST(NestedAppliance, RunsAndReturnsTheStatus) {
  AllowLoopDevices();
  auto result = appliance::Run({APPLIANCE_RUN, "--", "sh", "-c", "test -b /dev/vexaboot1 && exit 3"});
  EXPECT_EQ(result.status, 3) << result.err;
}

// A file system below a mount point of a kind that is not carried over
// (here a tmpfs) lies, in the lower layer of the new root, below whatever the
// host's root holds hidden under that mount point: a link there must not
// lead the launcher's directories onto the host.
TEST(NestedAppliance, HiddenLinkBelowAMountPointLeadsNowhere) {
  AllowLoopDevices();
  ASSERT_EQ(mkdir("/victim", 0755), 0);
  appliance::WriteFile("/srv/hidden/keep", "");
  ASSERT_EQ(symlink("/victim", "/srv/hidden/link"), 0);
  ASSERT_EQ(mount("hide", "/srv/hidden", "tmpfs", 0, nullptr), 0);
  appliance::WriteFile("/srv/hidden/link/disk/keep", "");
  ASSERT_EQ(mount("/dev/vexaboot1", "/srv/hidden/link/disk", "ext2", 0, nullptr), 0);

  auto result = appliance::Run({APPLIANCE_RUN, "true"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(Exists("/victim/disk"));
}

// A host on which the marker file happens to exist is no appliance all the
// same: its first process is not the appliance's.
TEST(ApplianceTestBinary, RefusesWhereOnlyTheMarkerIsThere) {
  ASSERT_TRUE(appliance::Inside());
  auto result = appliance::Run({"unshare", "--pid", "--fork", "--mount-proc", PLATFORM_APPLIANCE_TEST,
                                "--gtest_filter=Appliance.IsRecognisedFromInside"});
  EXPECT_NE(result.status, 0);
  EXPECT_THAT(result.err, testing::HasSubstr("runs only inside the simulated appliance"));
}
