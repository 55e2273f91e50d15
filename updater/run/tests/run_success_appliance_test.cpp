// Whole runs that succeed: the patch's own tool, started from the unpacked
// patch on the volume of an installed system, upgrades it end to end.
#include <gtest/gtest.h>
#include <stdio.h>
#include <syslog.h>

#include <algorithm>

#include <string>
#include <vector>

#include <appliance.h>
#include <appliance_disks.h>
#include <appliance_faults.h>
#include <appliance_standins.h>
#include <installed_system.h>
#include <patch_builder.h>
#include <vexa.h>

#include "whole_run.h"

using namespace whole_run;

namespace {

// The boot partition holds the patch's boot files and their lines, and
// nothing of the patch that does not belong there.
void ExpectNewBootSet(const Prepared &prepared) {
  // Every check reads boot partition 2, the one the run upgrades; the first test compares
  // partition 1 separately against what was installed.
  const appliance::BootFiles now = appliance::ReadBootPartition(2);
  for (const char *name : {"zImage", "rd.gz", "grub_cksum.vexa"}) {
    SCOPED_TRACE(name);
    // at() throws on a missing name, so the count is asserted first and a missing file ends the
    // helper with a plain failure.
    ASSERT_EQ(now.count(name), 1u);
    EXPECT_TRUE(now.at(name) == ReadOr(std::string(kPatch) + "/" + name));
  }
  // These files are in the patch only to run the update and must not be copied onto the partition.
  for (const char *name : {"updater", "VERSION", "hda1.tgz"}) EXPECT_EQ(now.count(name), 0u) << name;
  EXPECT_TRUE(now.at("vendor") == prepared.boot2.at("vendor"));  // the patch has no file of that name
  // The list is compared as one string, so any extra, missing or changed line fails, not only a
  // wrong checksum.
  EXPECT_EQ(now.at("checksum.vexa"), PatchListLines({"zImage", "rd.gz", "grub_cksum.vexa"}));
  // The partition is mounted again so the product's own directory check can run over it; it must
  // return 0 on a fully upgraded set.
  MountedDevice boot("/dev/vexaboot2", "/run/t-boot2");
  ASSERT_TRUE(boot.ok());
  EXPECT_EQ(VEXACksumDirCheck(boot.dir().c_str()), 0);
}

// The progress head is the stage letter followed by the status, as in "C:-26:" on failure; callers
// pass "S:0:" when the tool runs with -s.
void ExpectSucceeded(const appliance::RunResult &run, const std::string &progress = "R:0:") {
  EXPECT_EQ(run.status, 0) << run.err << SyslogText();
  EXPECT_EQ(ProgressHead(), progress);
  const std::vector<std::string> log = UpdateLog();
  // Two lines at least, so that the front and back checks look at different lines; a log with only
  // the start line fails here.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.front(), "Start of the update...");
  EXPECT_EQ(log.back(), kSuccessLine);
  EXPECT_FALSE(Exists(kBackup));
}

// The payloads were moved beside the staged archive.
void ExpectPayloadsMoved() {
  // The payloads are renamed on the way, for example packages becomes VexaUpgradePackages.
  EXPECT_TRUE(Exists(std::string(kVolume) + "/VexaUpgradePackages/base.spk"));
  EXPECT_TRUE(Exists(std::string(kVolume) + "/VexaUpgradePackages/media.spk"));
  EXPECT_TRUE(Exists(std::string(kVolume) + "/VexaUpgradeIndexdb.txz"));
  EXPECT_TRUE(Exists(std::string(kVolume) + "/VexaUpgradeVexahdpackImg.txz"));
  // Checking that the sources are gone from the patch catches a copy made in place of a move.
  for (const char *gone : {"packages", "indexdb.txz", "vexahdpack_img.txz"})
    EXPECT_FALSE(Exists(std::string(kPatch) + "/" + gone)) << gone;
}

}  // namespace

TEST(WholeRun, UpgradesBootPartitionStagesTheArchiveAndLeavesARecoveryCopy) {
  const Prepared prepared = Prepare();
  const appliance::RunResult run = RunTool();
  ExpectSucceeded(run);
  const std::vector<std::string> log = UpdateLog();
  // The upgrade line may stand anywhere in the log, so it is searched for rather than read at a
  // fixed place.
  EXPECT_NE(std::find(log.begin(), log.end(), kUpgradeLine), log.end());

  ExpectNewBootSet(prepared);
  EXPECT_EQ(appliance::ReadBootPartition(1), prepared.boot1);

  // The archive decompressed onto the volume, with its one-line list.
  EXPECT_TRUE(ReadOr(std::string(kVolume) + "/VexaUpgrade.tar") == prepared.tar);
  const std::string list = ReadOr(std::string(kVolume) + "/checksum.vexa");
  // Exactly one newline: the volume's list holds only the archive's line.
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1);
  EXPECT_NE(list.find(" VexaUpgrade.tar "), std::string::npos) << list;
  EXPECT_TRUE(appliance::InspectStaged(kVolume).Agree()) << appliance::InspectStaged(kVolume).Describe();
  // The archive was decompressed, so its compressed form must not remain.
  EXPECT_FALSE(Exists(std::string(kVolume) + "/VexaUpgrade.tar.gz"));
  ExpectPayloadsMoved();

  // The recovery copy on the disk's root partition passes the tool's own check.
  EXPECT_FALSE(appliance::IsMounted("/tmpRoot"));
  MountedDevice root("/dev/sda1", "/run/root");
  ASSERT_TRUE(root.ok());
  // The recovery copy carries the updater itself, which is what lets the run below start from it.
  for (const char *name : {"zImage", "rd.gz", "grub_cksum.vexa", "VERSION", "grub.conf", "updater"})
    EXPECT_TRUE(Exists(std::string("/run/root/.vexa/patch/") + name)) << name;
  EXPECT_EQ(RunTool({"-a", "/run/root"}).status, 0);
}

TEST(WholeRun, SmallVolumeGetsTheArchiveMoved) {
  appliance::InstalledSystemRecipe system;
  system.volumeMiB = 24;
  const Prepared prepared = Prepare(system);
  // Less room than the four extract sizes and the margin, once the backup
  // is made too.
  const uint64_t needKiB = (prepared.tar.size() + 1023) / 1024 + 64 + 12 + 20 + 10240;
  // Free space is measured after Prepare, so the patch and everything else already on the volume
  // count against it.
  const uint64_t free = appliance::FreeKiB(kVolume);
  // free is unsigned; without this the filler size below would wrap around instead of going
  // negative.
  ASSERT_GT(free, needKiB - 1024);
  // The filler leaves free space at needKiB - 1024, one MiB short; for a 3,000,000-byte tar,
  // needKiB is 2930 + 96 + 10240 = 13266, so 12242 KiB stay free.
  appliance::WriteFile(std::string(kVolume) + "/other", std::string((free - (needKiB - 1024)) * 1024, 'o'));

  ExpectSucceeded(RunTool());
  ExpectNewBootSet(prepared);
  // Without room to decompress, the compressed archive is moved whole, so the volume holds the
  // patch's hda1.tgz byte for byte.
  EXPECT_TRUE(ReadOr(std::string(kVolume) + "/VexaUpgrade.tar.gz") == prepared.hda1);
  EXPECT_FALSE(Exists(std::string(kVolume) + "/VexaUpgrade.tar"));
  EXPECT_FALSE(Exists(std::string(kPatch) + "/hda1.tgz"));
  EXPECT_NE(ReadOr(std::string(kVolume) + "/checksum.vexa").find(" VexaUpgrade.tar.gz "), std::string::npos);
  EXPECT_TRUE(appliance::InspectStaged(kVolume).Agree());
  ExpectPayloadsMoved();
}

TEST(WholeRun, FinalStageLetterSWithMinusS) {
  Prepare();
  // -s changes only the stage letter of the progress head; the rest of a successful run is the
  // same.
  ExpectSucceeded(RunTool({"-s"}), "S:0:");
}

TEST(WholeRun, SmallUpdateInstallsWithoutVerificationOrStaging) {
  const Prepared prepared = Prepare();
  ExpectSucceeded(RunTool({"-r", kVolume}));
  const appliance::BootFiles now = appliance::ReadBootPartition(2);
  for (const char *name : {"zImage", "rd.gz", "grub_cksum.vexa"})
    EXPECT_TRUE(now.at(name) == ReadOr(std::string(kPatch) + "/" + name)) << name;
  // No lines are gathered: the partition keeps its own list.
  EXPECT_EQ(now.at("checksum.vexa"), prepared.boot2.at("checksum.vexa"));
  // No verification or staging happens with -r, so nothing staged is left on the volume.
  EXPECT_EQ(StagedLeft(), std::vector<std::string>{});
  ExpectPayloadsInThePatch(prepared);
  EXPECT_FALSE(Exists("/run/root/.vexa"));
}

TEST(WholeRun, SmallUpdateTakesTheModelInAnyLetterCase) {
  appliance::PatchRecipe patch = appliance::RunnablePatchRecipe();
  // The run's success shows that a model given in capitals still matches the installed system.
  patch.version->Set("unique", "VEXA_X86_64_VX1000");
  Prepare({}, patch);
  ExpectSucceeded(RunTool({"-r", kVolume}));
}

TEST(WholeRun, BareNameRunsThePatchUnpackedOnTheVolume) {
  const Prepared prepared = Prepare();
  // Found through the search path: the run takes "upd@te" on the volume.
  ExpectSucceeded(RunToolAs("updater"));
  ExpectNewBootSet(prepared);
  EXPECT_TRUE(ReadOr(std::string(kVolume) + "/VexaUpgrade.tar") == prepared.tar);
}

TEST(WholeRun, ToolDirectoryOf254CharactersRuns) {
  const Prepared prepared = Prepare();
  // Nine characters of "/volume1/" and 245 of x make the 254-character directory the test names;
  // the tool's path adds "/updater".
  const std::string dir = "/volume1/" + std::string(245, 'x');
  ASSERT_EQ(rename(kPatch, dir.c_str()), 0);
  // The tool is named by its full path in both arguments, so its own directory is the long one.
  ExpectSucceeded(RunToolAs(dir + "/updater", {}, dir + "/updater"));
  ASSERT_EQ(rename(dir.c_str(), kPatch), 0);  // where the checks below find the patch's files
  ExpectNewBootSet(prepared);
  EXPECT_TRUE(ReadOr(std::string(kVolume) + "/VexaUpgrade.tar") == prepared.tar);
}

TEST(WholeRun, GroupUpdateCopiesTheBootFilesOntoTheFactoryPartition) {
  appliance::PatchRecipe patch = appliance::RunnablePatchRecipe();
  // The marker in the patch is what makes the -g run also write the factory partition 1.
  patch.markers = {".update_vexaboot1"};
  const Prepared prepared = Prepare({}, patch);
  ExpectSucceeded(RunTool({"-g"}));
  ExpectNewBootSet(prepared);

  MountedDevice factory("/dev/vexaboot1", "/run/t-boot1");
  ASSERT_TRUE(factory.ok());
  EXPECT_TRUE(ReadOr("/run/t-boot1/zImage") == ReadOr(std::string(kPatch) + "/zImage"));
  EXPECT_TRUE(ReadOr("/run/t-boot1/rd.gz") == ReadOr(std::string(kPatch) + "/rd.gz"));
  // On the factory partition grub.conf goes under boot/grub, not beside the kernel.
  EXPECT_EQ(ReadOr("/run/t-boot1/boot/grub/grub.conf"), ReadOr(std::string(kPatch) + "/grub.conf"));
  EXPECT_EQ(StagedLeft(), std::vector<std::string>{});
}

TEST(WholeRun, NoFlashUpdateLeavesTheBootPartitionAlone) {
  appliance::PatchRecipe patch = appliance::RunnablePatchRecipe();
  // With this marker partition 2 stays as installed, while the archive is still staged and the
  // payloads moved.
  patch.markers = {"noflashupdate"};
  const Prepared prepared = Prepare({}, patch);
  ExpectSucceeded(RunTool());
  EXPECT_EQ(appliance::ReadBootPartition(2), prepared.boot2);
  EXPECT_TRUE(ReadOr(std::string(kVolume) + "/VexaUpgrade.tar") == prepared.tar);
  ExpectPayloadsMoved();
}

TEST(WholeRun, OldSystemGetsItsDatabasesDumped) {
  appliance::InstalledSystemRecipe system;
  // Build 5873 makes the installed system old enough for the database dump; the log line below
  // names both versions.
  system.version.Set("buildnumber", "5873");
  const Prepared prepared = Prepare(system);
  // Stubs record each call with its arguments, so the order of start and stop can be checked
  // afterwards.
  appliance::InstallStub("/usr/vexa/etc.defaults/rc.sysv/pgsql.sh");
  appliance::InstallStub("/usr/bin/pg_dumpall");
  appliance::WriteFile("/volume1/@database/pgsql/.keep", "");
  ASSERT_EQ(appliance::Run({"mkdir", "-p", "/var/services"}).status, 0);
  // The dump lands through this link, inside the volume's database directory.
  ASSERT_EQ(appliance::Run({"ln", "-sfn", "/volume1/@database/pgsql", "/var/services/pgsql"}).status, 0);

  const appliance::RunResult run = RunTool();
  ExpectSucceeded(run);
  const std::vector<std::string> log = UpdateLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "Upgrade from version 6.2.5873 to version 6.2.7393"), log.end());

  const auto server = appliance::StubCalls("/usr/vexa/etc.defaults/rc.sysv/pgsql.sh");
  // Exactly two server calls: started for the dump, then stopped.
  ASSERT_EQ(server.size(), 2u);
  EXPECT_EQ(server[0].argv, (std::vector<std::string>{"/usr/vexa/etc.defaults/rc.sysv/pgsql.sh", "start"}));
  EXPECT_EQ(server[1].argv, (std::vector<std::string>{"/usr/vexa/etc.defaults/rc.sysv/pgsql.sh", "stop"}));
  const auto dump = appliance::StubCalls("/usr/bin/pg_dumpall");
  ASSERT_EQ(dump.size(), 1u);
  EXPECT_EQ(dump[0].argv, (std::vector<std::string>{"/usr/bin/pg_dumpall", "-U", "postgres", "--disable-triggers",
                                                    "-f", "/volume1/@database/pgsql/pgsql-32bit.sql"}));
  // The temporary dump script must be removed once it has run.
  EXPECT_FALSE(Exists("/tmp/.@DDPGDUMP.sh"));
  ExpectNewBootSet(prepared);
}

// Two wrong checksums: every cksum run before the verification (the backup
// looks at the partition's own list first) takes one of them, so one or two
// verifications fail, and the next attempt passes.
TEST(WholeRun, VerificationThatFailsSucceedsOnALaterAttempt) {
  const Prepared prepared = Prepare();
  // Retries are counted from 0, so "retry 2" would mean a third failed verification, which two
  // wrong checksums cannot cause.
  appliance::SetCksumFault(2);
  ExpectSucceeded(RunTool());
  EXPECT_TRUE(appliance::SyslogContains("failed to verify images, retry 0$", LOG_ERR));
  EXPECT_FALSE(appliance::SyslogContains("failed to verify images, retry 2$", LOG_ERR));
  ExpectNewBootSet(prepared);
}

TEST(WholeRun, NetworkInstallRunsOnP) {
  // Network install is set before Prepare, so the prepared system already runs in that mode.
  appliance::SetNetworkInstall(true);
  const Prepared prepared = Prepare();
  ExpectSucceeded(RunTool({"-p"}));
  ExpectNewBootSet(prepared);
  EXPECT_FALSE(appliance::IsMounted("/tmpRoot"));
  // No reason file is left behind by the network install run.
  EXPECT_FALSE(Exists("/tmp/customized_reason"));
}

TEST(WholeRun, NetworkInstallRunsOnK) {
  appliance::SetNetworkInstall(true);
  const Prepared prepared = Prepare();
  ExpectSucceeded(RunTool({"-k", "post"}));
  ExpectNewBootSet(prepared);
  EXPECT_FALSE(appliance::IsMounted("/tmpRoot"));
}

// A volume may be named by a link to it: the run backs up, flushes and
// stages through the link as through the volume's own path.
TEST(WholeRun, VolumeGivenAsALinkIsUsedThroughTheLink) {
  const Prepared prepared = Prepare();
  // The link sits outside the volume, so every step that uses it must follow it rather than treat
  // it as the volume's own directory.
  ASSERT_EQ(symlink(kVolume, "/volumelink"), 0);

  const appliance::RunResult run = RunTool({"-v", "/volumelink"});

  ExpectSucceeded(run);
  // A flush through the link that failed would show up only in the system log, not in the status.
  EXPECT_FALSE(appliance::SyslogContains("Failed to fsync", LOG_ERR)) << SyslogText();
  ExpectNewBootSet(prepared);
  EXPECT_TRUE(ReadOr(std::string(kVolume) + "/VexaUpgrade.tar") == prepared.tar);
  EXPECT_TRUE(appliance::InspectStaged(kVolume).Agree()) << appliance::InspectStaged(kVolume).Describe();
  ExpectPayloadsMoved();
  // The link must still be a link after the run, not replaced by a directory or a file.
  struct stat link {};
  ASSERT_EQ(lstat("/volumelink", &link), 0);
  EXPECT_EQ(link.st_mode & S_IFMT, S_IFLNK);
}
