// A run that got past its boot stage and moved the patch's archive and
// payloads onto the volume, then stopped before its end, leaves the volume
// holding their only copies. A re-run that rolls back must give them back
// to the patch (the record of moves proves them this patch's), and the run
// after it stages them again. An archive for which cksum computes another
// CRC than the patch's list is not this patch's: it goes, logged, and the
// next run, whose patch's list names the archive, fails its staging.
#include <gtest/gtest.h>
#include <syslog.h>

#include <ostream>
#include <string>
#include <vector>

#include <appliance.h>
#include <appliance_faults.h>
#include <installed_system.h>
#include <patch_builder.h>

#include "whole_run.h"

using namespace whole_run;

namespace {

// The files of boot partition 2 that the patch replaces, as the stopped
// run's backup holds them.
constexpr const char *kBackedUp[] = {"zImage", "rd.gz", "grub_cksum.vexa", "checksum.vexa"};

struct Case {
  const char *label;
  bool dualHead;
  int exitCode;
  const char *progress;
};

void PrintTo(const Case &c, std::ostream *out) { *out << c.label; }

const Case kCases[] = {
    // The cksum that fails every verification also lies about the archive:
    // the very file the stopped run moved goes back all the same.
    {"FifthFailedVerification", false, 21, "P:-21:"},
    {"DualHeadRecoveryCopyFailure", true, 61, "C:-61:"},
};

class ReRunThatRollsBack : public ::testing::TestWithParam<Case> {};

TEST_P(ReRunThatRollsBack, GivesBackWhatTheStoppedRunMovedAndTheNextRunStagesIt) {
  const Case &c = GetParam();
  appliance::InstalledSystemRecipe system;
  if (c.dualHead) system.platformKeys = {{"support_dual_head", "yes"}};
  // Sizes the volume lacks room for: the archive is moved, not decompressed.
  appliance::PatchRecipe patch = appliance::RunnablePatchRecipe();
  patch.sizesFromPayloads = false;
  appliance::SetExtractSizes(*patch.version, int64_t{1} << 20, 64, 12, 20);
  const Prepared prepared = Prepare(system, patch);
  const std::string packages = ReadOr(std::string(kPatch) + "/packages/base.spk");

  // The first run goes to its end; the backup its success end removed is
  // put back: the volume is as a run stopped right before that end left it.
  ASSERT_EQ(RunTool().status, 0) << SyslogText();
  ASSERT_FALSE(Exists(std::string(kPatch) + "/hda1.tgz"));
  ASSERT_FALSE(Exists(std::string(kPatch) + "/packages"));
  for (const char *name : kBackedUp) appliance::WriteFile(std::string(kBackup) + "/" + name, prepared.boot2.at(name));

  appliance::DeviceNode root;
  if (c.dualHead) {
    root = appliance::RemoveDevice("/dev/sda1");
  } else {
    appliance::SetCksumFault(1000);
  }
  appliance::ClearSyslog();
  const appliance::RunResult second = RunTool();
  EXPECT_EQ(second.status, c.exitCode) << SyslogText();
  EXPECT_EQ(ProgressHead(), c.progress);
  EXPECT_TRUE(appliance::SyslogContains("goes back to the patch as packages$", LOG_ERR)) << SyslogText();
  EXPECT_FALSE(appliance::SyslogContains("/volume1/VexaUpgrade\\.tar\\.gz is not this patch's hda1\\.tgz, removed$", LOG_ERR))
      << "no CRC alone removes the only copy\n"
      << SyslogText();
  EXPECT_TRUE(appliance::SyslogContains("/volume1/VexaUpgrade\\.tar\\.gz goes back to the patch as hda1\\.tgz$", LOG_ERR))
      << SyslogText();
  if (c.dualHead) {
    appliance::RestoreDevice(root);
  } else {
    appliance::SetCksumFault(0);
  }
  EXPECT_EQ(appliance::ReadBootPartition(2), prepared.boot2);
  EXPECT_EQ(StagedLeft(), std::vector<std::string>{});
  EXPECT_TRUE(ReadOr(std::string(kPatch) + "/packages/base.spk") == packages);
  ExpectPayloadsInThePatch(prepared);

  const appliance::RunResult third = RunTool();
  EXPECT_EQ(third.status, 0) << SyslogText();
  EXPECT_EQ(ProgressHead(), "R:0:");
  const appliance::StagedState staged = appliance::InspectStaged(kVolume);
  EXPECT_EQ(staged.archive, "VexaUpgrade.tar.gz");
  EXPECT_TRUE(staged.Agree()) << staged.Describe();
  EXPECT_TRUE(ReadOr(std::string(kVolume) + "/VexaUpgrade.tar.gz") == prepared.hda1);
  EXPECT_TRUE(ReadOr(std::string(kVolume) + "/VexaUpgradePackages/base.spk") == packages);
  EXPECT_TRUE(Exists(std::string(kVolume) + "/VexaUpgradeIndexdb.txz"));
  EXPECT_TRUE(Exists(std::string(kVolume) + "/VexaUpgradeVexahdpackImg.txz"));
  EXPECT_TRUE(appliance::InspectBoot(prepared.boot2, kVolume).verifies);
}

INSTANTIATE_TEST_SUITE_P(AfterAStoppedRun, ReRunThatRollsBack, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.label); });

}  // namespace
