// Whole runs that something outside ends or starves: the tool killed in
// the verification pause or while the archive is decompressed, a full
// volume, a boot partition too small for the new files. Whatever happens,
// the old boot files stay on the partition or in the backup, the payloads
// stay in the patch or staged whole, and the next run completes.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mount.h>
#include <syslog.h>

#include <string>
#include <thread>
#include <vector>

#include <appliance.h>
#include <appliance_disks.h>
#include <appliance_faults.h>
#include <installed_system.h>
#include <patch_builder.h>
#include <vexa.h>

#include "whole_run.h"

using namespace whole_run;

namespace {

constexpr const char *kBackedUp[] = {"zImage", "rd.gz", "grub_cksum.vexa", "checksum.vexa"};

void ExpectBackupHoldsTheOldFiles(const Prepared &prepared) {
  for (const char *name : kBackedUp) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(ReadOr(std::string(kBackup) + "/" + name, "(missing)") == prepared.boot2.at(name));
  }
}

// The boot lock is free: a mount of boot partition 2 takes it and gives it
// back at once.
void ExpectBootLockFree() {
  ASSERT_EQ(VEXABoot2Mount(), 0);
  EXPECT_EQ(VEXABoot2Umount(), 0);
}

// A run after an interrupted one: the old files stay in the backup while it
// installs, and it completes with everything staged.
void ExpectNextRunCompletes(const Prepared &prepared) {
  appliance::BackgroundRun rerun({kTool});
  ASSERT_TRUE(appliance::WaitForProgress(rerun, {'P', 60})) << rerun.Output();
  ExpectBackupHoldsTheOldFiles(prepared);
  EXPECT_EQ(rerun.Wait(), 0) << rerun.Output() << SyslogText();
  EXPECT_EQ(ProgressHead(), "R:0:");
  EXPECT_EQ(LastUpdateLogLine(), kSuccessLine);
  EXPECT_FALSE(Exists(kBackup));
  MountedDevice boot("/dev/vexaboot2", "/run/t-boot2");
  ASSERT_TRUE(boot.ok());
  EXPECT_EQ(VEXACksumDirCheck(boot.dir().c_str()), 0);
  EXPECT_TRUE(ReadOr(std::string(kVolume) + "/VexaUpgrade.tar") == prepared.tar);
  EXPECT_TRUE(appliance::InspectStaged(kVolume).Agree());
  EXPECT_TRUE(Exists(std::string(kVolume) + "/VexaUpgradePackages/base.spk"));
}

}  // namespace

TEST(Injected, KilledInTheVerificationPause) {
  const Prepared prepared = Prepare();
  {
    appliance::BackgroundRun run({kTool});
    ASSERT_TRUE(appliance::WaitForProgress(run, {'P', 60})) << run.Output();
    run.KillTool();
  }
  ExpectBackupHoldsTheOldFiles(prepared);
  ExpectBootFilesNotLost(prepared);
  ExpectBootLockFree();
  ExpectPayloadsInThePatch(prepared);
  ExpectNextRunCompletes(prepared);
}

TEST(Injected, KilledWhileTheArchiveIsDecompressed) {
  const Prepared prepared = Prepare();
  {
    appliance::BackgroundRun run({kTool});
    // The tool polls its decompressor once a second: once the target is
    // there, the tool is in that loop.
    const std::string target = std::string(kVolume) + "/VexaUpgrade.tar";
    while (!Exists(target) && run.Running() && run.ElapsedMs() < 60000)
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    ASSERT_TRUE(Exists(target)) << run.Output();
    run.KillTool();
    EXPECT_TRUE(run.WaitGroupGone());
  }
  ExpectBackupHoldsTheOldFiles(prepared);
  ExpectBootFilesNotLost(prepared);
  ExpectBootLockFree();
  ExpectPayloadsInThePatch(prepared);
  ExpectNextRunCompletes(prepared);
}

TEST(Injected, FullVolumeFailsTheBackupAndLeavesThePartition) {
  const Prepared prepared = Prepare();
  appliance::FillUp(kVolume);
  const appliance::RunResult run = RunTool();
  EXPECT_EQ(run.status, 15) << SyslogText();
  EXPECT_EQ(ProgressHead(), "P:-15:");
  EXPECT_EQ(LastUpdateLogLine(), FailureLine(15));
  EXPECT_EQ(appliance::ReadBootPartition(2), prepared.boot2);
  ExpectPayloadsInThePatch(prepared);
}

TEST(Injected, VolumeFullInAForcedDecompressionRollsBack) {
  appliance::PatchRecipe patch = appliance::RunnablePatchRecipe();
  patch.hda1->tarBytes = 4 * 1024 * 1024;
  const Prepared prepared = Prepare({}, patch);
  // Room for the backup of the boot files, not for the archive.
  const uint64_t keepKiB = 600;
  appliance::WriteFile(std::string(kVolume) + "/other",
                       std::string((appliance::FreeKiB(kVolume) - keepKiB) * 1024, 'o'));

  const appliance::RunResult run = RunTool({"-x"});
  EXPECT_EQ(run.status, 26) << SyslogText();
  EXPECT_EQ(ProgressHead(), "C:-26:");
  EXPECT_EQ(appliance::ReadBootPartition(2), prepared.boot2);
  EXPECT_FALSE(Exists(kBackup));
  EXPECT_EQ(StagedLeft(), std::vector<std::string>{});
  ExpectPayloadsInThePatch(prepared);
}

TEST(Injected, BootPartitionTooSmallForTheNewFilesIsRestored) {
  Prepare();
  // Boot partition 2 full to the last block: the new, larger kernel does
  // not fit where the old one was.
  {
    ASSERT_EQ(mkdir("/run/t-fill", 0755), 0);
    ASSERT_EQ(mount("/dev/vexaboot2", "/run/t-fill", "ext2", 0, nullptr), 0);
    appliance::FillUp("/run/t-fill");
    ASSERT_EQ(umount2("/run/t-fill", 0), 0);
  }
  const appliance::BootFiles full = appliance::ReadBootPartition(2);

  const appliance::RunResult run = RunTool();
  EXPECT_EQ(run.status, 16) << SyslogText();
  EXPECT_EQ(ProgressHead(), "P:-16:");
  EXPECT_TRUE(appliance::SyslogContains("failed to install images", LOG_ERR));
  EXPECT_TRUE(appliance::ReadBootPartition(2) == full);
  EXPECT_TRUE(Exists(kBackup));  // a failed install is not rolled back: its backup stays
  EXPECT_EQ(StagedLeft(), std::vector<std::string>{});
}
