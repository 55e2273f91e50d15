// Whole runs that fail in the post-action: a recovery copy whose grep a
// signal ended, and a staging failure after a skipped boot stage, which must
// end without touching the boot partition.
#include <gtest/gtest.h>
#include <signal.h>
#include <syslog.h>

#include <string>
#include <vector>

#include <appliance.h>
#include <appliance_disks.h>
#include <appliance_standins.h>
#include <installed_system.h>
#include <patch_builder.h>

#include "whole_run.h"

using namespace whole_run;

namespace {

constexpr char kInstallFlag[] = "/proc/sys/kernel/vexa_install_flag";

bool Logged(const std::string &pattern) { return appliance::SyslogContains(pattern, LOG_ERR); }

// The boot stage is skipped, so that grep serves the recovery copy alone.
appliance::PatchRecipe WithoutBootStage() {
  appliance::PatchRecipe patch = appliance::RunnablePatchRecipe();
  patch.markers = {"noflashupdate"};
  return patch;
}

}  // namespace

TEST(FailureEnds, AGrepOfTheRecoveryCopyEndedByASignalFailsTheCopy) {
  struct Case {
    const char *name;
    bool dualHead;
    int signal;
    int status;
    const char *progress;
  } cases[] = {
      {"killed on a dual-head system", true, SIGKILL, 61, "C:-61:"},
      {"terminated on a dual-head system", true, SIGTERM, 61, "C:-61:"},
      {"killed on a single-head system", false, SIGKILL, 0, "R:0:"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    appliance::InstalledSystemRecipe system;
    if (c.dualHead) system.platformKeys = {{"support_dual_head", "yes"}};
    appliance::Run({"/bin/rm", "-rf", kPatch, "/tmp/.dualhead", "/tmp/.not.dualhead", kProgress, kUpdateLog});
    const Prepared prepared = Prepare(system, WithoutBootStage());
    appliance::InstallStub("/bin/grep");
    appliance::SetStubSignal("/bin/grep", c.signal);
    appliance::ClearSyslog();

    const appliance::RunResult run = RunTool();
    EXPECT_EQ(run.status, c.status) << SyslogText();
    EXPECT_EQ(ProgressHead(), c.progress);
    EXPECT_FALSE(appliance::StubCalls("/bin/grep").empty());
    EXPECT_TRUE(Logged(R"(^updater:\d+ failed to get checksum, file\(\S+\), Error\[[1-9]\d*\]$)"));
    EXPECT_TRUE(Logged(R"(^updater:\d+ fail to back up image to /tmpRoot/\.vexa/patch$)"));
    EXPECT_FALSE(Logged("successfully backup image"));
    EXPECT_EQ(Logged(R"(^updater:\d+ Failed to backup image$)"), c.dualHead);
    if (c.dualHead) {
      EXPECT_EQ(LastUpdateLogLine(), FailureLine(61));
      EXPECT_EQ(StagedLeft(), std::vector<std::string>{});
      ExpectPayloadsInThePatch(prepared);
    } else {
      EXPECT_EQ(LastUpdateLogLine(), kSuccessLine);
      EXPECT_TRUE(ReadOr(std::string(kVolume) + "/VexaUpgrade.tar") == prepared.tar);
    }
    appliance::Run({"/bin/rm", "-rf", std::string(kVolume) + "/VexaUpgrade.tar",
                    std::string(kVolume) + "/VexaUpgradePackages", std::string(kVolume) + "/checksum.vexa",
                    std::string(kVolume) + "/VexaUpgradeIndexdb.txz",
                    std::string(kVolume) + "/VexaUpgradeVexahdpackImg.txz"});
  }
}

// A patch with "noflashupdate" never has the boot partition mounted, also
// not by the failure end: there is nothing of this run to roll back.
TEST(FailureEnds, AStagingFailureAfterASkippedBootStageLeavesTheBootPartitionAlone) {
  appliance::PatchRecipe patch = WithoutBootStage();
  patch.corruptHda1 = true;
  const Prepared prepared = Prepare({}, patch);
  // An earlier run's backup, which this run's end removes as any failure
  // of the staging does.
  appliance::WriteFile(std::string(kBackup) + "/zImage", "an earlier run's kernel");
  // Every mount of a boot partition writes the install flag.
  appliance::WriteFile(kInstallFlag, "untouched");

  const appliance::RunResult run = RunTool();
  EXPECT_EQ(run.status, 26) << SyslogText();
  EXPECT_EQ(ProgressHead(), "C:-26:");
  EXPECT_EQ(LastUpdateLogLine(), FailureLine(26));
  EXPECT_TRUE(Logged(R"(^updater:\d+ Fail to move/extract hda1 and packages!!$)"));
  EXPECT_EQ(ReadOr(kInstallFlag), "untouched") << "a boot partition was mounted";
  EXPECT_FALSE(appliance::IsMounted("/tmp/bootmnt"));
  EXPECT_FALSE(Logged("fail to rollback flash"));
  EXPECT_FALSE(Exists(kBackup));
  EXPECT_EQ(appliance::ReadBootPartition(2), prepared.boot2);
  EXPECT_EQ(StagedLeft(), std::vector<std::string>{});
  ExpectPayloadsInThePatch(prepared);
}
