// Runs that stage on another volume than the patch's (-v /volume2, the patch
// unpacked on /volume1): every move is a copy between two file systems. A
// rollback gives the staged payloads back through copies that are whole
// before they take the source names; one that runs out of room leaves no
// part of a copy in the patch and keeps the staged files whole.
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <vector>

#include <appliance.h>
#include <appliance_faults.h>
#include <appliance_volumes.h>
#include <installed_system.h>
#include <patch_builder.h>

#include "whole_run.h"

using namespace whole_run;

namespace {

constexpr char kOtherVolume[] = "/volume2";
constexpr const char *kBackedUp[] = {"zImage", "rd.gz", "grub_cksum.vexa", "checksum.vexa"};
constexpr const char *kStagedNames[] = {"VexaUpgrade.tar.gz", "VexaUpgradePackages/base.spk", "VexaUpgradeIndexdb.txz",
                                        "VexaUpgradeVexahdpackImg.txz"};
constexpr const char *kSources[] = {"hda1.tgz", "packages/base.spk", "indexdb.txz", "vexahdpack_img.txz"};

std::string Staged(const char *name) { return std::string(kOtherVolume) + "/" + name; }
std::string InPatch(const char *name) { return std::string(kPatch) + "/" + name; }

class AcrossVolumes : public ::testing::Test {
 protected:
  // A dual-head system whose first run staged the patch on /volume2 and
  // stopped right before its success end (its backup put back); the
  // second run's recovery copy fails (61) and rolls back.
  void SetUp() override {
    appliance::InstalledSystemRecipe system;
    system.platformKeys = {{"support_dual_head", "yes"}};
    appliance::PatchRecipe patch = appliance::RunnablePatchRecipe();
    patch.sizesFromPayloads = false;
    appliance::SetExtractSizes(*patch.version, int64_t{1} << 20, 64, 12, 20);
    prepared_ = Prepare(system, patch);
    appliance::MountDiskVolume(kOtherVolume, 64, "volume2");
    // More than the few KiB a full patch volume keeps free (below): a copy
    // of the packages tree back there starts and cannot finish.
    appliance::WriteFile(InPatch("packages/large.spk"), std::string(256 * 1024, 'p'));
    for (const char *source : kSources) contents_.push_back(ReadOr(InPatch(source)));

    ASSERT_EQ(RunTool({"-v", kOtherVolume}).status, 0) << SyslogText();
    for (size_t i = 0; i < std::size(kSources); ++i) {
      ASSERT_FALSE(Exists(InPatch(kSources[i]))) << kSources[i];
      ASSERT_TRUE(ReadOr(Staged(kStagedNames[i])) == contents_[i]) << kStagedNames[i];
    }
    for (const char *name : kBackedUp)
      appliance::WriteFile(std::string(kOtherVolume) + "/vexab@ckup/" + name, prepared_.boot2.at(name));
  }

  appliance::RunResult FailingRun() {
    const appliance::DeviceNode root = appliance::RemoveDevice("/dev/sda1");
    appliance::ClearSyslog();
    const appliance::RunResult run = RunTool({"-v", kOtherVolume});
    appliance::RestoreDevice(root);
    return run;
  }

  static std::string CopiesLeft() {
    return appliance::Run({"/bin/sh", "-c", "ls -A /volume1/upd@te/.vexamoves | grep -v '^record$'; true"}).out;
  }

  Prepared prepared_;
  std::vector<std::string> contents_;
};

TEST_F(AcrossVolumes, ARollbackGivesEveryPayloadBackWholeAndTheNextRunStagesItAgain) {
  const appliance::RunResult second = FailingRun();
  EXPECT_EQ(second.status, 61) << SyslogText();
  EXPECT_EQ(appliance::ReadBootPartition(2), prepared_.boot2);
  for (size_t i = 0; i < std::size(kSources); ++i) {
    SCOPED_TRACE(kSources[i]);
    EXPECT_TRUE(ReadOr(InPatch(kSources[i])) == contents_[i]);
    EXPECT_FALSE(Exists(Staged(kStagedNames[i])));
  }
  EXPECT_EQ(CopiesLeft(), "");

  const appliance::RunResult third = RunTool({"-v", kOtherVolume});
  EXPECT_EQ(third.status, 0) << SyslogText();
  for (size_t i = 0; i < std::size(kSources); ++i) {
    SCOPED_TRACE(kStagedNames[i]);
    EXPECT_TRUE(ReadOr(Staged(kStagedNames[i])) == contents_[i]);
  }
  const appliance::StagedState staged = appliance::InspectStaged(kOtherVolume);
  EXPECT_EQ(staged.archive, "VexaUpgrade.tar.gz");
  EXPECT_TRUE(staged.Agree()) << staged.Describe();
}

// The patch's volume is full but for a few KiB (filled 1 KiB at a time, so
// that a last short write leaves no more): no copy back fits. Each cleanup
// of the rollback (before the restore and after it) tries and keeps the
// staged files whole, out of the staged names, in the volume's kept
// directory: nothing is staged beside the restored old system, and
// nothing under a source name is part of a copy.
TEST_F(AcrossVolumes, CopiesBackThatFindNoRoomLeaveThePatchAloneAndKeepTheStagedFiles) {
  ASSERT_EQ(appliance::Run({"/bin/sh", "-c",
                            "dd if=/dev/zero of=/volume1/filler bs=1k 2>/dev/null; "
                            "truncate -s -8K /volume1/filler && sync -f /volume1"})
                .status,
            0);
  const appliance::RunResult second = FailingRun();
  EXPECT_EQ(second.status, 61) << SyslogText();
  EXPECT_EQ(appliance::ReadBootPartition(2), prepared_.boot2);
  for (size_t i = 0; i < std::size(kSources); ++i) {
    SCOPED_TRACE(kSources[i]);
    EXPECT_FALSE(Exists(InPatch(kSources[i]))) << "part of a copy under the source name";
    EXPECT_FALSE(Exists(Staged(kStagedNames[i]))) << "staged beside the old system";
    EXPECT_TRUE(ReadOr(Staged((std::string(".vexakept/") + kStagedNames[i]).c_str())) == contents_[i])
        << "the staged file is kept whole";
  }
  EXPECT_TRUE(appliance::SyslogContains(
      "keep /volume2/VexaUpgrade\\.tar\\.gz: it is the only copy of hda1\\.tgz$", LOG_ERR))
      << SyslogText();
  EXPECT_EQ(CopiesLeft(), "");

  // With room again, the next run stages what is there.
  ASSERT_EQ(unlink("/volume1/filler"), 0);
  const appliance::RunResult third = RunTool({"-v", kOtherVolume});
  EXPECT_EQ(third.status, 0) << SyslogText();
  for (size_t i = 0; i < std::size(kSources); ++i) {
    SCOPED_TRACE(kStagedNames[i]);
    EXPECT_TRUE(ReadOr(Staged(kStagedNames[i])) == contents_[i]);
  }
}

}  // namespace
