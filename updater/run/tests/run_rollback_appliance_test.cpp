// Whole runs whose failure rolls the boot partition back: the old files are
// back on the partition, nothing staged is left, and the backup goes only
// when every file it holds is back; when the rollback cannot finish, the
// backup stays as the only good copy.
#include <gtest/gtest.h>
#include <stdio.h>
#include <syslog.h>

#include <string>
#include <vector>

#include <appliance.h>
#include <appliance_faults.h>
#include <installed_system.h>
#include <patch_builder.h>

#include "whole_run.h"

using namespace whole_run;

namespace {

// The files of boot partition 2 that the backup holds after the boot stage.
constexpr const char *kBackedUp[] = {"zImage", "rd.gz", "grub_cksum.vexa", "checksum.vexa"};

void ExpectBackupHoldsTheOldFiles(const Prepared &prepared) {
  for (const char *name : kBackedUp) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(ReadOr(std::string(kBackup) + "/" + name, "(missing)") == prepared.boot2.at(name));
  }
}

// The system archive's decompressor, replaced for one test by a script that
// does something to the system first and then fails.
void ReplaceXz(const std::string &script) {
  ASSERT_EQ(rename("/usr/bin/xz", "/usr/bin/xz.real"), 0);
  appliance::WriteFile("/usr/bin/xz", "#!/bin/sh\n" + script + "\nexit 1\n", 0755);
}

}  // namespace

TEST(Rollback, AfterTheFifthFailedVerification) {
  const Prepared prepared = Prepare();
  appliance::SetCksumFault(1000);
  const appliance::RunResult run = RunTool();
  EXPECT_EQ(run.status, 21) << SyslogText();
  EXPECT_EQ(ProgressHead(), "P:-21:");
  EXPECT_EQ(LastUpdateLogLine(), FailureLine(21));
  EXPECT_TRUE(appliance::SyslogContains("failed to verify images, retry 4$", LOG_ERR));
  EXPECT_EQ(appliance::ReadBootPartition(2), prepared.boot2);
  EXPECT_FALSE(Exists(kBackup));
  EXPECT_EQ(StagedLeft(), std::vector<std::string>{});
  ExpectPayloadsInThePatch(prepared);
}

// A patch's "vender" lands under that name and its rows are restored as
// "vendor": the rollback leaves the new file beside the old one.
TEST(Rollback, AfterTheFifthFailedVerificationTheNewVenderStays) {
  appliance::PatchRecipe patch = appliance::RunnablePatchRecipe();
  patch.bootFiles.push_back({"vender", 3 * 1024});
  patch.extraListLines = {"0 0 vendor 0 0"};  // the install gathers the row's lines by "vendor"
  const Prepared prepared = Prepare({}, patch);
  appliance::SetCksumFault(1000);
  const appliance::RunResult run = RunTool();
  EXPECT_EQ(run.status, 21) << SyslogText();
  EXPECT_EQ(ProgressHead(), "P:-21:");
  appliance::BootFiles expected = prepared.boot2;
  expected["vender"] = ReadOr(std::string(kPatch) + "/vender");
  EXPECT_EQ(appliance::ReadBootPartition(2), expected);
  EXPECT_FALSE(Exists(kBackup));
  EXPECT_EQ(StagedLeft(), std::vector<std::string>{});
}

TEST(Rollback, AfterAStagingFailureTheOldI211ArchivesStayRemoved) {
  appliance::BootSetRecipe old = appliance::DefaultBootSet2();
  old.files.push_back({"i211Tools.tgz", 4000});
  old.files.push_back({"i211-tools.txz", 3000});
  appliance::PatchRecipe patch = appliance::RunnablePatchRecipe();
  patch.corruptHda1 = true;
  appliance::InstallSystem();
  appliance::InstallBootSet(2, old);
  const Prepared prepared = Prepare({}, patch);

  const appliance::RunResult run = RunTool();
  EXPECT_EQ(run.status, 26) << SyslogText();
  EXPECT_EQ(ProgressHead(), "C:-26:");
  appliance::BootFiles expected = prepared.boot2;
  expected.erase("i211Tools.tgz");
  expected.erase("i211-tools.txz");
  EXPECT_EQ(appliance::ReadBootPartition(2), expected);
  EXPECT_FALSE(Exists(kBackup));
  EXPECT_EQ(StagedLeft(), std::vector<std::string>{});
  EXPECT_FALSE(Exists(std::string(kVolume) + "/checksum.vexa"));
  ExpectPayloadsInThePatch(prepared);
}

TEST(Rollback, ThatCannotMountTheBootPartitionKeepsTheBackup) {
  const Prepared prepared = Prepare();
  ReplaceXz("mv /dev/vexaboot2 /dev/vexaboot2.away");
  const appliance::RunResult run = RunTool();
  ASSERT_EQ(rename("/dev/vexaboot2.away", "/dev/vexaboot2"), 0);

  EXPECT_EQ(run.status, 26) << SyslogText();
  EXPECT_EQ(ProgressHead(), "C:-26:");
  EXPECT_TRUE(appliance::SyslogContains("fail to rollback flash \\(mount\\)", LOG_ERR));
  ExpectBackupHoldsTheOldFiles(prepared);
  EXPECT_EQ(StagedLeft(), std::vector<std::string>{});
  ExpectBootFilesNotLost(prepared);
  ExpectPayloadsInThePatch(prepared);
}

TEST(Rollback, WhoseRestoreCopyFailsKeepsTheBackup) {
  const Prepared prepared = Prepare();
  // The backup's rd.gz is put aside and a directory takes its name: the
  // restore's copy of it fails, the other files come back.
  ReplaceXz("mv /volume1/vexab@ckup/rd.gz /volume1/vexab@ckup/rd.gz.kept && mkdir /volume1/vexab@ckup/rd.gz");
  const appliance::RunResult run = RunTool();

  EXPECT_EQ(run.status, 26) << SyslogText();
  EXPECT_TRUE(appliance::SyslogContains("fail to rollback flash \\(restore\\)", LOG_ERR));
  const appliance::BootFiles now = appliance::ReadBootPartition(2);
  for (const char *name : {"zImage", "grub_cksum.vexa", "checksum.vexa", "vendor"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(now.at(name) == prepared.boot2.at(name));
  }
  EXPECT_TRUE(Exists(kBackup));
  EXPECT_TRUE(ReadOr(std::string(kBackup) + "/rd.gz.kept") == prepared.boot2.at("rd.gz"));
  EXPECT_EQ(StagedLeft(), std::vector<std::string>{});
  ExpectPayloadsInThePatch(prepared);
}
