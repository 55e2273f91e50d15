// The pre-check of a normal run, in its order, with the running system of
// the appliance, a patch in the tool's directory and, in network-install
// mode, a system disk whose root partition is mounted at "/tmpRoot".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <appliance.h>
#include <appliance_sfdisk.h>
#include <appliance_volumes.h>
#include <patch_builder.h>

#include "appliance_log_matchers.h"
#include "settings/settings.h"
#include "units/checks/checks.h"

namespace {

using updater_test::CountSyslog;

// The file the updater writes "extramsg" into; it is unlinked before each run so that only that
// run's text is seen.
constexpr char kMessage[] = "/tmp/update.message";
constexpr char kPatchDir[] = "/tmp/patch";
const std::string kRoomMessage =
    "extramsg=\"System volume is insufficient to extract upgrade patch, please backup all files and restore to "
    "factory default.\"\n";

std::string Message() {
  return updater_test::Exists(kMessage) ? appliance::ReadFile(kMessage) : std::string();
}

// Reads the mount table directly, so a mount left behind by any path of UPDTAnalyzePatch shows up.
bool RootMounted() {
  std::ifstream mounts("/proc/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string source, target;
    fields >> source >> target;
    if (target == "/tmpRoot") return true;
  }
  return false;
}

std::vector<std::string> UpgradeLines() {
  std::vector<std::string> lines;
  for (const std::string &line : updater_test::UpdateLogMessages())
    if (line.starts_with("Upgrade from version")) lines.push_back(line);
  return lines;
}

// Builds a VERSION file for build N of 6.2, with product version "6.2", as either the running
// system or the disk system.
std::string RunningVersion(int build) {
  return "majorversion=\"6\"\nminorversion=\"2\"\nproductversion=\"6.2\"\nbuildphase=\"3\"\nbuildnumber=\"" +
         std::to_string(build) + "\"\n";
}

class AnalyzePatch : public testing::Test {
 protected:
  void SetUp() override {
    UPDTSetUpdaterDir(kPatchDir);
    netInstall = 0;
    // A system partition of 2490240 KB that cannot grow.
    appliance::SetSfdiskRow("sda", 1, appliance::SfdiskRow("sda", 1, 2048, 4980480, "fd"));
    // Partition 3 starts late enough, but partition 1's 4980480 sectors are not one of the
    // growable layouts, so 2490240 KB is the limit.
    appliance::SetSfdiskRow("sda", 3, appliance::SfdiskRow("sda", 3, 1333332, 8000000, "fd"));
    WritePatchVersion(appliance::DefaultPatchVersion());
  }

  void WritePatchVersion(const appliance::KeyValues &version) {
    appliance::WriteFile(std::string(kPatchDir) + "/VERSION", version.Text());
  }

  // The running system on the appliance.
  void SetRunning(int build) { appliance::WriteFile("/etc.defaults/VERSION", RunningVersion(build)); }

  // Clears the message file and syslog so that counts and texts belong to this run alone. Setting
  // build to -5 means a record that was not cleared and refilled would show.
  int Analyze(int isNetInstall) {
    unlink(kMessage);
    appliance::ClearSyslog();
    netInstall = isNetInstall;
    patch_ = PatchVersionInfo{};
    patch_.build = -5;
    return UPDTAnalyzePatch(isNetInstall, &patch_);
  }

  PatchVersionInfo patch_{};
};

TEST_F(AnalyzePatch, APatchThatMayGoOnFillsTheRecord) {
  EXPECT_EQ(Analyze(0), 0);
  EXPECT_STREQ(patch_.unique, "vexa_x86_64_vx1000");
  EXPECT_EQ(patch_.build, 7393);
  EXPECT_EQ(patch_.extractsize, 204800);
  EXPECT_EQ(patch_.packageextractsize, 10240);
  EXPECT_EQ(Message(), "");
  // The running VERSION on the appliance gives 6.2 build 7321; 7321 is above 7277, so no package
  // room test runs.
  EXPECT_EQ(UpgradeLines(), std::vector<std::string>{"Upgrade from version 6.2.7321 to version 6.2.7393"});
  // Build 7321 repacks no packages: no volume is looked at.
  EXPECT_EQ(CountSyslog(R"(updater:\d+ CheckPackageSize.*)"), 0);
}

TEST_F(AnalyzePatch, AnUnreadablePatchVersionComesFirst) {
  ASSERT_EQ(unlink("/tmp/patch/VERSION"), 0);
  // 7 for a missing file and 9 for a missing model both come from the version reader. No sfdisk
  // call shows that the partition test was never reached.
  EXPECT_EQ(Analyze(0), 7);
  EXPECT_TRUE(appliance::StubCalls("/sbin/sfdisk").empty());
  EXPECT_EQ(Message(), "");

  appliance::KeyValues noModel = appliance::DefaultPatchVersion();
  WritePatchVersion(noModel.Remove("unique"));
  EXPECT_EQ(Analyze(0), 9);
}

TEST_F(AnalyzePatch, ATooSmallSystemPartitionComesBeforeTheRunningSystem) {
  ASSERT_EQ(unlink("/etc.defaults/VERSION"), 0);
  appliance::KeyValues big = appliance::DefaultPatchVersion();
  // 2480001 + 10240 is one KB over 2490240. The next run, at exactly the limit, passes and then
  // stops at the missing running VERSION with 6.
  WritePatchVersion(big.Set("extractsize", std::to_string(2490240 - 10240 + 1)));
  EXPECT_EQ(Analyze(0), 16);
  EXPECT_EQ(Message(), kRoomMessage);

  WritePatchVersion(big.Set("extractsize", std::to_string(2490240 - 10240)));
  EXPECT_EQ(Analyze(0), 6);
  EXPECT_EQ(Message(), "");
}

TEST_F(AnalyzePatch, ASystemPartitionOfUnknownSizeIsTooSmall) {
  appliance::SetSfdiskRow("sda", 1, "");
  EXPECT_EQ(Analyze(0), 16);
  EXPECT_EQ(Message(), kRoomMessage);
  EXPECT_EQ(CountSyslog(R"(updater:\d+ RCPartitionConfigs\(/dev/sda1\) failed)"), 1);
}

TEST_F(AnalyzePatch, OnRaidTheDeviceDecides) {
  appliance::WriteFile("/etc.defaults/vexainfo.conf", "unique=\"vexa_x86_64_vx1000\"\nsupportraid=\"yes\"\n");
  appliance::AddBlockDevice("md0", 16);
  appliance::KeyValues version = appliance::DefaultPatchVersion();
  // 6144 plus the 10240 KB spare exactly fills md0 and passes; 6145 is one KB over.
  WritePatchVersion(version.Set("extractsize", "6144"));
  EXPECT_EQ(Analyze(0), 0);
  WritePatchVersion(version.Set("extractsize", "6145"));
  EXPECT_EQ(Analyze(0), 16);
  EXPECT_EQ(Message(), kRoomMessage);
}

TEST_F(AnalyzePatch, TheUpgradePathIsCheckedBeforeTheModel) {
  // Build 5000 is at or below 5564, so the path refusal comes first even though the models differ.
  SetRunning(5000);
  appliance::KeyValues other = appliance::DefaultPatchVersion();
  WritePatchVersion(other.Set("unique", "vexa_x86_64_other"));
  EXPECT_EQ(Analyze(0), 20);
  EXPECT_EQ(Message(), "extramsg=\"Please upgrade to NXO 5.2-5565 first.\"\n");

  SetRunning(7321);
  EXPECT_EQ(Analyze(0), 12);
  EXPECT_EQ(CountSyslog(R"(updater:\d+ Org Unique = \[vexa_x86_64_vx1000\], New Unique=\[vexa_x86_64_other\])"), 1);
}

TEST_F(AnalyzePatch, ModelsDifferingOnlyInCaseAreEqual) {
  appliance::KeyValues upper = appliance::DefaultPatchVersion();
  // strncasecmp ignores case, so only the last character decides the second run.
  WritePatchVersion(upper.Set("unique", "VEXA_X86_64_VX1000"));
  EXPECT_EQ(Analyze(0), 0);
  WritePatchVersion(upper.Set("unique", "VEXA_X86_64_VX1001"));
  EXPECT_EQ(Analyze(0), 12);
}

TEST_F(AnalyzePatch, OldSystemsNeedRoomForThePackages) {
  // Build 7277 is the last that repacks. A need of 2 x 1000 = 2000 KB is not strictly less than
  // /volume1's room, but /volume2's 2004 KB is enough.
  SetRunning(7277);
  appliance::KeyValues version = appliance::DefaultPatchVersion();
  WritePatchVersion(version.Set("packageextractsize", "1000"));
  appliance::MountTmpfs("/volume1", 2000);
  EXPECT_EQ(Analyze(0), 16);
  EXPECT_EQ(Message(),
            "extramsg=\"Insufficient capacity for update. Please make sure the volume has at least 2.00 MB "
            "available.\"\n");
  appliance::MountTmpfs("/volume2", 2004);
  EXPECT_EQ(Analyze(0), 0);
}

TEST_F(AnalyzePatch, InNetworkInstallModeTheDiskSystemIsCheckedToo) {
  appliance::AddFileSystemDevice("sda1", 8);
  // The disk files from one case stay for the next, so the case without a system has to run first.
  // Equal builds pass because the disk is checked with allowSame set. Each accepted check adds one
  // upgrade line.
  const struct {
    const char *name;
    const char *diskVersion;  // null: no system on the disk
    int result;
    size_t upgradeLines;
  } cases[] = {
      {"no system on the disk", nullptr, 0, 1},
      {"an older system", "7000", 0, 2},
      {"the patch's own build", "7393", 0, 2},
      {"a newer system", "8000", 10, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.diskVersion != nullptr)
      appliance::WriteFilesOnDevice("sda1", {{"etc.defaults/VERSION", RunningVersion(atoi(c.diskVersion))},
                                             {"etc.defaults/vexainfo.conf", "unique=\"vexa_x86_64_vx1000\"\n"}});
    const size_t before = UpgradeLines().size();
    EXPECT_EQ(Analyze(1), c.result);
    EXPECT_EQ(UpgradeLines().size() - before, c.upgradeLines);
    EXPECT_FALSE(RootMounted());
  }
}

TEST_F(AnalyzePatch, InNetworkInstallModeARootThatDoesNotMountFails) {
  // No sda1 device exists in this test, so mounting the root partition fails with 5.
  EXPECT_EQ(Analyze(1), 5);
  EXPECT_EQ(CountSyslog(R"(updater:\d+ fail to mount root partition at /tmpRoot)"), 1);
  EXPECT_FALSE(RootMounted());
}

TEST_F(AnalyzePatch, InNetworkInstallModeEveryEarlyRefusalUnmountsTheRootToo) {
  // Build 7000 is at or below 7277, so the package room test runs, and the 64-sized /volume1 is
  // too small for 2000 KB.
  SetRunning(7000);
  appliance::MountTmpfs("/volume1", 64);
  const struct {
    const char *name;
    std::string version;
    int result;
  } cases[] = {
      {"unreadable patch", "", 7},
      {"packages without room", appliance::DefaultPatchVersion().Set("packageextractsize", "1000").Text(), 16},
      {"another model", appliance::DefaultPatchVersion().Set("unique", "other").Text(), 12},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A leftover mount is put at "/tmpRoot" before each case, and the running-system refusal must
    // still remove it, because UPDTAnalyzePatch unmounts in network-install mode whatever the
    // result.
    appliance::MountTmpfs("/tmpRoot", 64, false, "leftover");
    appliance::WriteFile(std::string(kPatchDir) + "/VERSION", c.version);
    EXPECT_EQ(Analyze(1), c.result);
    EXPECT_FALSE(RootMounted());
  }
}

}  // namespace
