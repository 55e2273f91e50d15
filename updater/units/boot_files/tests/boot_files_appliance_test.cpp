// The boot file table on real boot partitions: a patch built in /tmp/patch,
// boot partition 2 holding an earlier installed set, mounted at
// "/tmp/bootmnt" through the boot lock as the boot stage mounts it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <appliance.h>
#include <appliance_disks.h>
#include <appliance_faults.h>
#include <appliance_volumes.h>
#include <patch_builder.h>
#include <vexa.h>

#include "settings/settings.h"
#include "units/boot_files/boot_files.h"

namespace {

constexpr char kPatch[] = "/tmp/patch";
constexpr char kBackup[] = "/volume1/vexab@ckup";

std::string Escaped(const std::string &text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Whether "updater:<line> <text>" was logged at LOG_ERR.
bool Logged(const std::string &text) {
  return appliance::SyslogContains("^updater:[0-9]+ " + Escaped(text) + "$", LOG_ERR);
}

// Whether "<routine>(<line>): <text>" was logged at LOG_ERR.
bool LoggedNamed(const std::string &routine, const std::string &text) {
  return appliance::SyslogContains("^" + routine + "\\([0-9]+\\): " + Escaped(text) + "$", LOG_ERR);
}

int CountLogged(const std::string &pattern) {
  const std::regex re(pattern);
  int count = 0;
  for (const appliance::SyslogLine &line : appliance::SyslogLines()) {
    if (std::regex_search(line.message, re)) ++count;
  }
  return count;
}

bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string OnPartition(const std::string &name) {
  return appliance::ReadFile(std::string(kBootMountPoint) + "/" + name);
}

// The content the builder gives a file of the default patch or set.
std::string New(const std::string &name, size_t size) {
  return appliance::FileContent(name, size, "new");
}
std::string Old(const std::string &name, size_t size) {
  return appliance::FileContent(name, size, "old");
}

// Sizes of the default patch and installed set (patch_builder.cpp).
constexpr size_t kNewZImage = 96 * 1024, kNewRd = 160 * 1024, kNewGrub = 300;
constexpr size_t kOldZImage = 80 * 1024, kOldRd = 144 * 1024, kOldGrub = 280,
                 kOldVendor = 2 * 1024;

// The lines of a list that name the file (the third field).
std::string LineOf(const std::string &list, const std::string &name) {
  std::smatch match;
  const std::regex line("(^|\n)([^ \n]+ [^ \n]+ " + Escaped(name) + " [^\n]*\n)");
  return std::regex_search(list, match, line) ? match[2].str() : std::string();
}

class BootFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    UPDTSettingsReset();
    UPDTSetVolumePath("/volume1");
    UPDTSetUpdaterDir(kPatch);
    ASSERT_EQ(appliance::Run({"mkdir", "-p", "/volume1"}).status, 0);
  }
  void TearDown() override {
    if (mounted_) VEXABoot2Umount();
    (void)chdir("/");
    UPDTSettingsReset();
  }

  // The patch, the installed set, the patch as working directory, the
  // partition mounted and the table loaded from the template.
  void Prepare(const appliance::PatchRecipe &patch = {},
               const appliance::BootSetRecipe &set = appliance::DefaultBootSet2()) {
    appliance::BuildPatch(kPatch, patch);
    appliance::InstallBootSet(2, set);
    ASSERT_EQ(chdir(kPatch), 0);
    Mount();
    UPDTLoadBootFileTemplate(bootFileTable, &bootFileTableCount);
    appliance::ClearSyslog();
  }
  void Mount() {
    ASSERT_EQ(VEXABoot2Mount(), 0);
    mounted_ = true;
  }
  void Unmount() {
    VEXABoot2Umount();
    mounted_ = false;
  }

  // fneedupdate of the eight rows.
  static std::vector<int> Carried() {
    std::vector<int> carried;
    for (int i = 0; i < kBootFileTemplateRows; ++i) carried.push_back(bootFileTable[i].fneedupdate);
    return carried;
  }

  bool mounted_ = false;
};

}  // namespace

TEST(BootFileTemplate, EightRowsThenZeroes) {
  bootFileTable[20].part = "left over";
  bootFileTableCount = 3;
  UPDTLoadBootFileTemplate(bootFileTable, &bootFileTableCount);
  EXPECT_EQ(bootFileTableCount, 8);
  const char *const parts[] = {"zImage", "rd.gz", "vendor", "grub_cksum.vexa",
                               "hda1.tgz", "updater", "VERSION", "checksum.vexa"};
  const int required[] = {1, 1, 0, 1, 0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(bootFileTable[i].part, parts[i]);
    EXPECT_STREQ(bootFileTable[i].file, i == 2 ? "vender" : parts[i]);
    EXPECT_EQ(bootFileTable[i].frequired, required[i]);
    EXPECT_EQ(bootFileTable[i].fneedupdate, 0);
    EXPECT_EQ(bootFileTable[i].datalen, 0);
  }
  for (int i = 8; i < kBootFileTableRows; ++i) EXPECT_EQ(bootFileTable[i].part, nullptr) << i;
}

// ---------------------------------------------------------------------------
// Init

TEST_F(BootFiles, InitMarksWhatThePatchCarriesWithItsAllocatedSize) {
  appliance::PatchRecipe patch;
  patch.bootFiles.push_back({"updater", 5000});
  Prepare(patch);
  ASSERT_EQ(VEXABootInitPatch(bootFileTable, 8), 0);
  // vender and hda1.tgz are not in the patch.
  EXPECT_EQ(Carried(), (std::vector<int>{1, 1, 0, 1, 0, 1, 1, 1}));
  struct stat st;
  for (int i : {0, 1, 3, 5, 6, 7}) {
    SCOPED_TRACE(bootFileTable[i].file);
    ASSERT_EQ(stat(bootFileTable[i].file, &st), 0);
    EXPECT_EQ(bootFileTable[i].datalen, st.st_blocks * 512);
  }
  // Rows the patch lacks count the partition's copy, or nothing.
  ASSERT_EQ(stat("/tmp/bootmnt/vendor", &st), 0);
  EXPECT_EQ(bootFileTable[2].datalen, st.st_blocks * 512);
  EXPECT_GT(bootFileTable[2].datalen, 0);
  EXPECT_EQ(bootFileTable[4].datalen, 0);
  EXPECT_TRUE(appliance::SyslogLines().empty());
}

TEST_F(BootFiles, InitFailsForEachMissingRequiredFile) {
  for (const char *missing : {"zImage", "rd.gz", "grub_cksum.vexa"}) {
    SCOPED_TRACE(missing);
    appliance::Run({"rm", "-rf", kPatch});
    appliance::PatchRecipe patch;
    patch.leftOut = {missing};
    Prepare(patch);
    EXPECT_EQ(VEXABootInitPatch(bootFileTable, 8), -1);
    EXPECT_TRUE(Logged(std::string("Lake of ") + missing + " for upgrade"));
    Unmount();
  }
}

TEST_F(BootFiles, InitTakesALinkLoopForAMissingFile) {
  struct Case {
    const char *name;
    const char *patchLoop;      // link loop planted in the patch, or null
    const char *partitionLoop;  // link loop planted on the partition, or null
    int result;
    const char *logged;
  } const cases[] = {
      {"a required file", "zImage", nullptr, -1, "Lake of zImage for upgrade"},
      {"a carried file is missing, its partition copy is a loop", "vender", "vendor", -1,
       "Failed to stat file /tmp/bootmnt/vendor"},
      {"the partition's copy of a row the patch lacks", nullptr, "hda1.tgz", -1,
       "Failed to stat file /tmp/bootmnt/hda1.tgz"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    appliance::Run({"rm", "-rf", kPatch});
    Prepare();
    if (c.patchLoop != nullptr) {
      unlink(c.patchLoop);
      ASSERT_EQ(symlink(c.patchLoop, c.patchLoop), 0);
    }
    if (c.partitionLoop != nullptr) {
      const std::string path = std::string("/tmp/bootmnt/") + c.partitionLoop;
      unlink(path.c_str());
      ASSERT_EQ(symlink(path.c_str(), path.c_str()), 0);
    }
    EXPECT_EQ(VEXABootInitPatch(bootFileTable, 8), c.result);
    EXPECT_TRUE(Logged(c.logged));
    Unmount();
  }
}

// ---------------------------------------------------------------------------
// Backup

TEST_F(BootFiles, BackupCopiesThePartitionsFilesThatThePatchReplaces) {
  appliance::PatchRecipe patch;
  patch.bootFiles.push_back({"vender", 3000});
  Prepare(patch);
  ASSERT_EQ(VEXABootInitPatch(bootFileTable, 8), 0);
  ASSERT_EQ(VEXABootBackupPatch(bootFileTable, 8), 0);
  // Backups keep the partition's names; VERSION is not on the partition.
  for (const char *name : {"zImage", "rd.gz", "vendor", "grub_cksum.vexa", "checksum.vexa"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(appliance::ReadFile(std::string(kBackup) + "/" + name), OnPartition(name));
  }
  EXPECT_EQ(appliance::ReadFile(std::string(kBackup) + "/zImage"), Old("zImage", kOldZImage));
  EXPECT_FALSE(Exists(std::string(kBackup) + "/VERSION"));
  EXPECT_FALSE(Exists(std::string(kBackup) + "/vender"));
  EXPECT_FALSE(Exists(std::string(kBackup) + "/updater"));
  EXPECT_TRUE(appliance::SyslogLines().empty());
}

// The install overwrites the partition in place: were the backup still only
// in the volume's cache when the power goes in its middle, neither the
// partition nor the backup would hold the old files.
TEST_F(BootFiles, TheBackupIsOnTheVolumesDiskBeforeTheInstallStarts) {
  appliance::MountDiskVolume("/volume1", 64, "volume1");
  Prepare();
  const int volume = open("/volume1", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(volume, 0);
  ASSERT_EQ(syncfs(volume), 0);
  close(volume);
  const std::vector<std::string> names = {"zImage", "rd.gz", "grub_cksum.vexa", "checksum.vexa"};
  std::vector<std::string> before;
  for (const std::string &name : names) before.push_back(OnPartition(name));
  ASSERT_EQ(VEXABootInitPatch(bootFileTable, 8), 0);
  ASSERT_EQ(VEXABootBackupPatch(bootFileTable, 8), 0);

  appliance::PowerCut();  // takes the partition's mount with it
  mounted_ = false;
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string backup = std::string(kBackup) + "/" + names[i];
    ASSERT_TRUE(Exists(backup)) << "the power cut took the backup of " << names[i];
    EXPECT_EQ(appliance::ReadFile(backup), before[i]);
  }
}

TEST_F(BootFiles, BackupFailsWhenARequiredFileCannotBeSaved) {
  struct Case {
    const char *name;
    long volumeKiB;         // a tmpfs volume of that size, or 0: the root's room
    const char *notOnPartition;
    const char *command;
  } const cases[] = {
      {"a volume too small", 64, nullptr, "cp -f /tmp/bootmnt/zImage /volume1/vexab@ckup"},
      {"the partition lacks grub_cksum.vexa", 0, "grub_cksum.vexa",
       "cp -f /tmp/bootmnt/grub_cksum.vexa /volume1/vexab@ckup"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.volumeKiB != 0) appliance::MountTmpfs("/volume1", c.volumeKiB);
    appliance::BootSetRecipe set = appliance::DefaultBootSet2();
    if (c.notOnPartition != nullptr) std::erase_if(set.files, [&](const auto &f) { return f.name == c.notOnPartition; });
    Prepare({}, set);
    const std::string before = appliance::Run({"sh", "-c", "cksum /tmp/bootmnt/*"}).out;
    ASSERT_EQ(VEXABootInitPatch(bootFileTable, 8), 0);
    EXPECT_EQ(VEXABootBackupPatch(bootFileTable, 8), -1);
    EXPECT_TRUE(Logged(std::string("fail to backup images. ") + c.command));
    EXPECT_EQ(appliance::Run({"sh", "-c", "cksum /tmp/bootmnt/*"}).out, before);
    Unmount();
    if (c.volumeKiB != 0) appliance::Unmount("/volume1");
    appliance::Run({"rm", "-rf", kBackup});
  }
}

TEST_F(BootFiles, BackupOfAFileThatIsNotRequired) {
  // The patch carries "vender": the partition may lack "vendor" (nothing to
  // save, a restore removes the new file), but a "vendor" that is there and
  // cannot be saved fails the backup: a restore would delete it.
  appliance::PatchRecipe patch;
  patch.bootFiles.push_back({"vender", 3000});

  appliance::BootSetRecipe without = appliance::DefaultBootSet2();
  std::erase_if(without.files, [](const auto &f) { return f.name == "vendor"; });
  Prepare(patch, without);
  ASSERT_EQ(VEXABootInitPatch(bootFileTable, 8), 0);
  EXPECT_EQ(VEXABootBackupPatch(bootFileTable, 8), 0);
  EXPECT_FALSE(Exists(std::string(kBackup) + "/vendor"));
  EXPECT_TRUE(appliance::SyslogLines().empty());
  Unmount();
  appliance::Run({"rm", "-rf", kBackup});

  // A big vendor that no longer fits on the volume once the kernel files are saved.
  appliance::BootSetRecipe big = appliance::DefaultBootSet2();
  for (auto &file : big.files) {
    if (file.name == "vendor") file.size = 400 * 1024;
  }
  appliance::MountTmpfs("/volume1", 320);
  Prepare(patch, big);
  ASSERT_EQ(VEXABootInitPatch(bootFileTable, 8), 0);
  EXPECT_EQ(VEXABootBackupPatch(bootFileTable, 8), -1);
  EXPECT_TRUE(Logged("fail to backup images. cp -f /tmp/bootmnt/vendor /volume1/vexab@ckup"));
}

TEST_F(BootFiles, BackupFailsWhenTheDirectoryCannotBeMade) {
  Prepare();
  appliance::WriteFile(kBackup, "in the way\n");
  ASSERT_EQ(VEXABootInitPatch(bootFileTable, 8), 0);
  EXPECT_EQ(VEXABootBackupPatch(bootFileTable, 8), -1);
  EXPECT_TRUE(Logged("fail to create vexab@ckup."));
}

// A run killed during the install leaves the partition half new: it no
// longer matches its list, and the backup of that earlier run is the only
// copy of the old files.
TEST_F(BootFiles, BackupOfAMixedPartitionKeepsTheEarlierBackup) {
  Prepare();
  ASSERT_EQ(VEXABootInitPatch(bootFileTable, 8), 0);
  ASSERT_EQ(VEXABootBackupPatch(bootFileTable, 8), 0);
  // Killed after the kernel was copied.
  ASSERT_EQ(appliance::Run({"cp", "-f", "/tmp/patch/zImage", "/tmp/bootmnt/zImage"}).status, 0);
  // A backup file lost meanwhile is made again from the partition.
  ASSERT_EQ(unlink("/volume1/vexab@ckup/rd.gz"), 0);
  appliance::ClearSyslog();

  EXPECT_EQ(VEXABootBackupPatch(bootFileTable, 8), 0);
  EXPECT_EQ(appliance::ReadFile(std::string(kBackup) + "/zImage"), Old("zImage", kOldZImage));
  EXPECT_EQ(appliance::ReadFile(std::string(kBackup) + "/rd.gz"), Old("rd.gz", kOldRd));
  EXPECT_TRUE(Logged("keep the earlier backup [/volume1/vexab@ckup/zImage]"));
  EXPECT_FALSE(Logged("keep the earlier backup [/volume1/vexab@ckup/rd.gz]"));
}

TEST_F(BootFiles, BackupOfAConsistentPartitionReplacesTheEarlierBackup) {
  Prepare();
  appliance::WriteFile(std::string(kBackup) + "/zImage", "stale backup\n");
  ASSERT_EQ(VEXABootInitPatch(bootFileTable, 8), 0);
  EXPECT_EQ(VEXABootBackupPatch(bootFileTable, 8), 0);
  EXPECT_EQ(appliance::ReadFile(std::string(kBackup) + "/zImage"), Old("zImage", kOldZImage));
  EXPECT_FALSE(appliance::SyslogContains("keep the earlier backup", LOG_ERR));
}

// A run killed after its install (during the pause before verifying) leaves
// a partition that matches its new list: the earlier backup still holds the
// only old files, and the partition's copies are the patch's own.
TEST_F(BootFiles, BackupOfAPartitionHoldingThePatchKeepsTheEarlierBackup) {
  Prepare();
  ASSERT_EQ(VEXABootInitPatch(bootFileTable, 8), 0);
  ASSERT_EQ(VEXABootBackupPatch(bootFileTable, 8), 0);
  ASSERT_EQ(VEXABootInstallPatch(bootFileTable, 8, 0), 0);
  ASSERT_EQ(VEXABootVerifyPatch("/tmp/bootmnt"), 0);
  appliance::ClearSyslog();

  EXPECT_EQ(VEXABootBackupPatch(bootFileTable, 8), 0);
  for (const auto &[name, size] : {std::pair{"zImage", kOldZImage}, std::pair{"rd.gz", kOldRd}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(appliance::ReadFile(std::string(kBackup) + "/" + name), Old(name, size));
  }
  // The old list too: a rollback puts back a set that verifies.
  ASSERT_EQ(VEXABootRestorePatch(bootFileTable, 8), -1);  // VERSION had no backup
  EXPECT_EQ(VEXABootVerifyPatch("/tmp/bootmnt"), 0);
  EXPECT_EQ(OnPartition("zImage"), Old("zImage", kOldZImage));
  EXPECT_TRUE(Logged("keep the earlier backup [/volume1/vexab@ckup/checksum.vexa]"));
}

TEST_F(BootFiles, BackupOnPartitionTellsWhetherTheBackupIsBackInPlace) {
  Prepare();
  EXPECT_EQ(UPDTBackupOnPartition(), 0) << "no backup yet";
  ASSERT_EQ(VEXABootInitPatch(bootFileTable, 8), 0);
  ASSERT_EQ(VEXABootBackupPatch(bootFileTable, 8), 0);
  EXPECT_EQ(UPDTBackupOnPartition(), 0);
  ASSERT_EQ(appliance::Run({"cp", "-f", "/tmp/patch/zImage", "/tmp/bootmnt/zImage"}).status, 0);
  EXPECT_EQ(UPDTBackupOnPartition(), -1) << "the kernel differs";
  ASSERT_EQ(unlink("/tmp/bootmnt/zImage"), 0);
  EXPECT_EQ(UPDTBackupOnPartition(), -1) << "the kernel is gone";
  ASSERT_EQ(VEXABootRestorePatch(bootFileTable, 8), -1);  // VERSION had no backup
  EXPECT_EQ(UPDTBackupOnPartition(), 0);
}

// ---------------------------------------------------------------------------
// Install and verify

TEST_F(BootFiles, InstallCopiesRemovesAndAssemblesTheList) {
  struct Case {
    int emmc;
    bool hdaCopied;
  } const cases[] = {{0, false}, {1, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.emmc);
    appliance::Run({"rm", "-rf", kPatch});
    appliance::PatchRecipe patch;
    // The patch's list in another order than the table's.
    patch.bootFiles = {{"grub_cksum.vexa", kNewGrub}, {"hda1.tgz", 7000}, {"rd.gz", kNewRd},
                       {"zImage", kNewZImage}, {"updater", 5000}};
    Prepare(patch);
    // Left on the partition by an earlier install of another kind.
    for (const char *stray : {"updater", "VERSION", "hda1.tgz"}) {
      appliance::WriteFile(std::string("/tmp/bootmnt/") + stray, "stray\n");
    }
    emmcBootSupported = c.emmc;
    ASSERT_EQ(VEXABootInitPatch(bootFileTable, 8), 0);
    ASSERT_EQ(VEXABootInstallPatch(bootFileTable, 8, 0), 0);

    EXPECT_EQ(OnPartition("zImage"), New("zImage", kNewZImage));
    EXPECT_EQ(OnPartition("rd.gz"), New("rd.gz", kNewRd));
    EXPECT_EQ(OnPartition("grub_cksum.vexa"), New("grub_cksum.vexa", kNewGrub));
    EXPECT_EQ(OnPartition("vendor"), Old("vendor", kOldVendor));
    EXPECT_FALSE(Exists("/tmp/bootmnt/updater"));
    EXPECT_FALSE(Exists("/tmp/bootmnt/VERSION"));
    EXPECT_EQ(Exists("/tmp/bootmnt/hda1.tgz"), c.hdaCopied);

    // The patch's lines, in the table's order.
    const std::string list = appliance::ReadFile("/tmp/patch/checksum.vexa");
    std::string expected = LineOf(list, "zImage") + LineOf(list, "rd.gz") + LineOf(list, "grub_cksum.vexa");
    if (c.hdaCopied) expected += LineOf(list, "hda1.tgz");
    EXPECT_EQ(OnPartition("checksum.vexa"), expected);
    EXPECT_EQ(VEXABootVerifyPatch(kBootMountPoint), 0);

    EXPECT_TRUE(Logged("checksum generated by [/bin/grep -i zImage checksum.vexa >> /tmp/checksum.vexa.tmp]"));
    EXPECT_TRUE(Logged("file [zImage] is being copied to [/tmp/bootmnt]"));
    EXPECT_TRUE(Logged("file [/tmp/bootmnt/zImage] process done."));
    EXPECT_TRUE(Logged("file [/tmp/bootmnt/updater] is being removed"));
    EXPECT_TRUE(Logged("file [/tmp/bootmnt/VERSION] is being removed"));
    EXPECT_EQ(Logged("file [/tmp/bootmnt/hda1.tgz] is being removed"), !c.hdaCopied);
    EXPECT_TRUE(Logged(
        "checksum file updated by [/bin/cp -f /tmp/checksum.vexa.tmp /tmp/bootmnt/checksum.vexa]"));
    EXPECT_FALSE(Logged("checksum generated by [/bin/grep -i updater checksum.vexa >> /tmp/checksum.vexa.tmp]"));
    Unmount();
  }
}

TEST_F(BootFiles, InstallOfAFileThePatchListsNowhereFails) {
  appliance::PatchRecipe patch;
  patch.unlisted = {"rd.gz"};
  Prepare(patch);
  const std::string listBefore = OnPartition("checksum.vexa");
  ASSERT_EQ(VEXABootInitPatch(bootFileTable, 8), 0);
  EXPECT_EQ(VEXABootInstallPatch(bootFileTable, 8, 0), -1);
  EXPECT_TRUE(Logged("Fail to get checksum. [/bin/grep -i rd.gz checksum.vexa >> /tmp/checksum.vexa.tmp]"));
  // The rows before it are in, the rest and the list are not.
  EXPECT_EQ(OnPartition("zImage"), New("zImage", kNewZImage));
  EXPECT_EQ(OnPartition("rd.gz"), Old("rd.gz", kOldRd));
  EXPECT_EQ(OnPartition("checksum.vexa"), listBefore);
}

// A FIFO, socket or device in the patch is never read: as a required boot
// file it is a missing one, elsewhere it counts as absent.
TEST_F(BootFiles, InitTakesWhatIsNoFileForAbsent) {
  alarm(60);  // whatever would wait on it ends the test instead
  struct Case {
    const char *name;
    mode_t type;
    int result;
  } const cases[] = {
      {"zImage", S_IFIFO, -1}, {"rd.gz", S_IFCHR, -1}, {"grub_cksum.vexa", S_IFIFO, -1},
      {"vender", S_IFIFO, 0},  {"hda1.tgz", S_IFCHR, 0}, {"checksum.vexa", S_IFIFO, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    appliance::Run({"rm", "-rf", kPatch});
    Prepare();
    unlink(c.name);
    ASSERT_EQ(mknod(c.name, c.type | 0644, c.type == S_IFCHR ? makedev(1, 3) : 0), 0);
    EXPECT_EQ(VEXABootInitPatch(bootFileTable, 8), c.result);
    EXPECT_TRUE(Logged(std::string(c.name) + " is not a regular file, taken as absent"));
    if (c.result == -1) {
      EXPECT_TRUE(Logged(std::string("Lake of ") + c.name + " for upgrade"));
    } else {
      for (int i = 0; i < 8; ++i) {
        if (std::string(bootFileTable[i].file) == c.name) {
          EXPECT_EQ(bootFileTable[i].fneedupdate, 0);
        }
      }
    }
    Unmount();
  }
  alarm(0);
}

TEST_F(BootFiles, InstallWithAListThatIsNoFileFailsWithoutWaitingOnIt) {
  alarm(60);
  Prepare();
  ASSERT_EQ(VEXABootInitPatch(bootFileTable, 8), 0);
  const std::string listBefore = OnPartition("checksum.vexa");
  ASSERT_EQ(unlink("checksum.vexa"), 0);
  ASSERT_EQ(mkfifo("checksum.vexa", 0644), 0);
  EXPECT_EQ(VEXABootInstallPatch(bootFileTable, 8, 0), -1);
  alarm(0);
  EXPECT_TRUE(Logged("Fail to get checksum. [/bin/grep -i zImage checksum.vexa >> /tmp/checksum.vexa.tmp]"));
  EXPECT_EQ(OnPartition("zImage"), Old("zImage", kOldZImage));
  EXPECT_EQ(OnPartition("checksum.vexa"), listBefore);
}

// "vender" arrives under its patch name, and its lines are searched for by
// the partition's name "vendor".
TEST_F(BootFiles, InstallOfVender) {
  appliance::PatchRecipe patch;
  patch.bootFiles.push_back({"vender", 3000});
  Prepare(patch);
  ASSERT_EQ(VEXABootInitPatch(bootFileTable, 8), 0);
  EXPECT_EQ(VEXABootInstallPatch(bootFileTable, 8, 0), -1);
  EXPECT_TRUE(Logged("Fail to get checksum. [/bin/grep -i vendor checksum.vexa >> /tmp/checksum.vexa.tmp]"));
  Unmount();

  appliance::Run({"rm", "-rf", kPatch});
  patch.extraListLines = {"0 0 vendor.txt 0 0"};
  Prepare(patch);
  ASSERT_EQ(VEXABootInitPatch(bootFileTable, 8), 0);
  ASSERT_EQ(VEXABootInstallPatch(bootFileTable, 8, 0), 0);
  EXPECT_EQ(OnPartition("vender"), New("vender", 3000));
  EXPECT_EQ(OnPartition("vendor"), Old("vendor", kOldVendor));
  EXPECT_NE(OnPartition("checksum.vexa").find("0 0 vendor.txt 0 0\n"), std::string::npos);
}

TEST_F(BootFiles, SmallUpdateInstallsButKeepsThePartitionsList) {
  appliance::PatchRecipe patch;
  patch.bootFiles.push_back({"updater", 5000});
  Prepare(patch);
  appliance::WriteFile("/tmp/bootmnt/updater", "stray\n");
  const std::string listBefore = OnPartition("checksum.vexa");
  ASSERT_EQ(VEXABootInitPatch(bootFileTable, 8), 0);
  ASSERT_EQ(VEXABootInstallPatch(bootFileTable, 8, 1), 0);
  EXPECT_EQ(OnPartition("zImage"), New("zImage", kNewZImage));
  EXPECT_FALSE(Exists("/tmp/bootmnt/updater"));
  EXPECT_EQ(OnPartition("checksum.vexa"), listBefore);
  EXPECT_EQ(appliance::ReadFile("/tmp/checksum.vexa.tmp"), "");
  EXPECT_FALSE(appliance::SyslogContains("checksum generated by", LOG_ERR));
  EXPECT_FALSE(appliance::SyslogContains("checksum file updated by", LOG_ERR));
}

TEST_F(BootFiles, InstallFailsWhenSyncFails) {
  Prepare();
  appliance::InstallStub("/bin/sync", 1);
  ASSERT_EQ(VEXABootInitPatch(bootFileTable, 8), 0);
  EXPECT_EQ(VEXABootInstallPatch(bootFileTable, 8, 0), -1);
  EXPECT_TRUE(Logged("Cmd [/bin/sync] fail, ret = 1"));
  EXPECT_EQ(appliance::StubCalls("/bin/sync").size(), 1u);
}

TEST_F(BootFiles, InstallReturnsTheCodeOfAFailedVersionReader) {
  struct Case {
    const char *name;
    const char *systemVersion;  // replaces /etc.defaults/VERSION, or null
    const char *patchVersion;   // replaces the patch's VERSION, or null
    int result;
    const char *logged;
  } const cases[] = {
      {"the running system's version", "majorversion=6\n", nullptr, 6, "Failed to get sys (/) info"},
      {"the patch's version", nullptr, "majorversion=6\n", 9, "Failed to get patch (/tmp/patch) info"},
      {"the patch's model is there, its build is not", nullptr,
       "unique=x\nmajorversion=6\nminorversion=2\nbuildphase=1\n", 7,
       "Failed to get patch (/tmp/patch) info"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Prepare();
    const std::string saved = appliance::ReadFile("/etc.defaults/VERSION");
    if (c.systemVersion != nullptr) appliance::WriteFile("/etc.defaults/VERSION", c.systemVersion);
    if (c.patchVersion != nullptr) appliance::WriteFile("/tmp/patch/VERSION", c.patchVersion);
    ASSERT_EQ(VEXABootInitPatch(bootFileTable, 8), 0);
    EXPECT_EQ(VEXABootInstallPatch(bootFileTable, 8, 0), c.result);
    EXPECT_TRUE(Logged(c.logged));
    EXPECT_EQ(OnPartition("zImage"), Old("zImage", kOldZImage));
    appliance::WriteFile("/etc.defaults/VERSION", saved);
    Unmount();
  }
}

// The collected lines go to a fixed name in world-writable /tmp.
TEST_F(BootFiles, InstallNeverWritesThroughALinkPlantedAtTheCollectedList) {
  Prepare();
  appliance::WriteFile("/tmp/victim", "precious\n");
  ASSERT_EQ(symlink("/tmp/victim", "/tmp/checksum.vexa.tmp"), 0);
  ASSERT_EQ(VEXABootInitPatch(bootFileTable, 8), 0);
  ASSERT_EQ(VEXABootInstallPatch(bootFileTable, 8, 0), 0);
  EXPECT_EQ(appliance::ReadFile("/tmp/victim"), "precious\n");
  struct stat st;
  ASSERT_EQ(lstat("/tmp/checksum.vexa.tmp", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(VEXABootVerifyPatch(kBootMountPoint), 0);
}

// rm does not remove a directory, and rm itself may fail: whatever stands at
// the name is still cleared away by the install itself, never written into.
TEST_F(BootFiles, InstallClearsWhatRmLeavesAtTheCollectedList) {
  struct Case {
    const char *what;
    void (*plant)();
  } const cases[] = {
      {"another user's directory holding a file",
       [] {
         ASSERT_EQ(mkdir("/tmp/checksum.vexa.tmp", 0777), 0);
         appliance::WriteFile("/tmp/checksum.vexa.tmp/inside", "theirs\n");
         ASSERT_EQ(chown("/tmp/checksum.vexa.tmp", 1000, 1000), 0);
       }},
      // Last: rm stays a stub from here on.
      {"a link, with rm removing nothing",
       [] {
         ASSERT_EQ(symlink("/tmp/victim", "/tmp/checksum.vexa.tmp"), 0);
         appliance::InstallStub("/bin/rm", 0);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Prepare();
    appliance::WriteFile("/tmp/victim", "precious\n");
    appliance::Run({"rm", "-f", "/tmp/checksum.vexa.tmp"});
    c.plant();
    ASSERT_EQ(VEXABootInitPatch(bootFileTable, 8), 0);
    EXPECT_EQ(VEXABootInstallPatch(bootFileTable, 8, 0), 0);
    EXPECT_EQ(appliance::ReadFile("/tmp/victim"), "precious\n");
    struct stat st{};
    ASSERT_EQ(lstat("/tmp/checksum.vexa.tmp", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(OnPartition("zImage"), New("zImage", kNewZImage));
    EXPECT_EQ(VEXABootVerifyPatch(kBootMountPoint), 0);
    Unmount();
  }
}

TEST_F(BootFiles, InstallFailsWhenWhatIsPlantedCanNeitherBeRemovedNorMoved) {
  Prepare();
  // A mount there: neither unlink nor rename can take it away.
  ASSERT_EQ(mkdir("/tmp/checksum.vexa.tmp", 0777), 0);
  ASSERT_EQ(appliance::Run({"mount", "-t", "tmpfs", "tmpfs", "/tmp/checksum.vexa.tmp"}).status, 0);
  ASSERT_EQ(VEXABootInitPatch(bootFileTable, 8), 0);
  EXPECT_EQ(VEXABootInstallPatch(bootFileTable, 8, 0), -1);
  EXPECT_TRUE(appliance::SyslogContains(
      R"(^updater:[0-9]+ Failed to create /tmp/checksum\.vexa\.tmp \[Device or resource busy\]$)", LOG_ERR));
  EXPECT_EQ(OnPartition("zImage"), Old("zImage", kOldZImage));
  appliance::Run({"umount", "/tmp/checksum.vexa.tmp"});
}

TEST_F(BootFiles, VerifyFailsWhenAChecksumDiffers) {
  Prepare();
  EXPECT_EQ(VEXABootVerifyPatch(kBootMountPoint), 0);
  appliance::SetCksumFault(1);
  EXPECT_EQ(VEXABootVerifyPatch(kBootMountPoint), -1);
  EXPECT_TRUE(LoggedNamed("VEXABootVerifyPatch", "fail to copy checksum file."));
  EXPECT_EQ(VEXABootVerifyPatch("/no/such/dir"), -1);
  EXPECT_EQ(VEXABootVerifyPatch(nullptr), -1);
}

// ---------------------------------------------------------------------------
// Restore

TEST_F(BootFiles, RestorePutsTheBackupBackAndRemovesWhatHadNone) {
  appliance::PatchRecipe patch;
  patch.bootFiles.push_back({"vender", 3000});
  patch.extraListLines = {"0 0 vendor.txt 0 0"};
  appliance::BootSetRecipe set = appliance::DefaultBootSet2();
  std::erase_if(set.files, [](const auto &f) { return f.name == "vendor"; });
  Prepare(patch, set);
  const std::string listBefore = OnPartition("checksum.vexa");
  ASSERT_EQ(VEXABootInitPatch(bootFileTable, 8), 0);
  ASSERT_EQ(VEXABootBackupPatch(bootFileTable, 8), 0);
  ASSERT_EQ(VEXABootInstallPatch(bootFileTable, 8, 0), 0);
  // Left on the partition by the copy of "vender" if a "vendor" came along.
  appliance::WriteFile("/tmp/bootmnt/vendor", "new vendor\n");
  appliance::ClearSyslog();

  // VERSION was carried but never on the partition: nothing to put back and
  // nothing to remove, which the restore reports after every other row.
  EXPECT_EQ(VEXABootRestorePatch(bootFileTable, 8), -1);
  EXPECT_EQ(OnPartition("zImage"), Old("zImage", kOldZImage));
  EXPECT_EQ(OnPartition("rd.gz"), Old("rd.gz", kOldRd));
  EXPECT_EQ(OnPartition("grub_cksum.vexa"), Old("grub_cksum.vexa", kOldGrub));
  EXPECT_EQ(OnPartition("checksum.vexa"), listBefore);
  EXPECT_FALSE(Exists("/tmp/bootmnt/vendor"));
  EXPECT_EQ(VEXABootVerifyPatch(kBootMountPoint), 0);
  // By design the file under its patch name stays.
  EXPECT_TRUE(Exists("/tmp/bootmnt/vender"));

  EXPECT_TRUE(Logged("Restoring [zImage]"));
  EXPECT_TRUE(Logged("Copying file [/volume1/vexab@ckup/zImage] as [/tmp/bootmnt/zImage], result[0]"));
  EXPECT_TRUE(Logged("Removing file [/tmp/bootmnt/vendor], result[0]"));
  EXPECT_TRUE(Logged("Skip restoring [hda1.tgz]"));
  EXPECT_TRUE(Logged("Skip restoring [updater]"));
  EXPECT_TRUE(Logged("Removing file [/tmp/bootmnt/VERSION], result[-1]"));
  EXPECT_TRUE(Logged("Restore [VERSION] fail, remove it from vexaboot"));
  EXPECT_FALSE(Logged("Restore [zImage] fail, remove it from vexaboot"));
  // The last row was handled after the failure.
  EXPECT_TRUE(Logged("Restoring [checksum.vexa]"));
}

TEST_F(BootFiles, RestoreReportsACopyThatFailsTwice) {
  Prepare();
  ASSERT_EQ(VEXABootInitPatch(bootFileTable, 8), 0);
  ASSERT_EQ(VEXABootBackupPatch(bootFileTable, 8), 0);
  // A backup that cp cannot copy.
  ASSERT_EQ(unlink("/volume1/vexab@ckup/rd.gz"), 0);
  ASSERT_EQ(mkdir("/volume1/vexab@ckup/rd.gz", 0755), 0);
  appliance::ClearSyslog();
  EXPECT_EQ(VEXABootRestorePatch(bootFileTable, 8), -1);
  EXPECT_EQ(CountLogged(
                R"(^updater:[0-9]+ Copying file \[/volume1/vexab@ckup/rd\.gz\] as \[/tmp/bootmnt/rd\.gz\], result\[[1-9][0-9]*\]$)"),
            2);
  EXPECT_TRUE(Logged("Restore [rd.gz] fail, remove it from vexaboot"));
  EXPECT_EQ(OnPartition("zImage"), Old("zImage", kOldZImage));
}

// On a full partition a copy back can fail for want of the room that a later
// row's copy frees; it is tried again after every row.
TEST_F(BootFiles, RestoreOfAFullPartitionEndsFileByFileAsBefore) {
  appliance::MakeBootPartition(2, 2);
  appliance::PatchRecipe patch;
  patch.bootFiles = {{"zImage", 200 * 1024}, {"rd.gz", 1200 * 1024}, {"grub_cksum.vexa", kNewGrub}};
  appliance::BootSetRecipe set = appliance::DefaultBootSet2();
  set.files = {{"zImage", 1200 * 1024}, {"rd.gz", 200 * 1024}, {"grub_cksum.vexa", kOldGrub},
               {"vendor", kOldVendor}};
  Prepare(patch, set);
  ASSERT_EQ(VEXABootInitPatch(bootFileTable, 8), 0);
  ASSERT_EQ(VEXABootBackupPatch(bootFileTable, 8), 0);
  ASSERT_EQ(VEXABootInstallPatch(bootFileTable, 8, 0), 0);
  // Old kernel and new ramdisk together do not fit.
  ASSERT_LT(appliance::FreeKiB(kBootMountPoint), 1000u);
  appliance::ClearSyslog();

  EXPECT_EQ(VEXABootRestorePatch(bootFileTable, 8), -1);  // VERSION, as always
  EXPECT_EQ(OnPartition("zImage"), Old("zImage", 1200 * 1024));
  EXPECT_EQ(OnPartition("rd.gz"), Old("rd.gz", 200 * 1024));
  EXPECT_EQ(OnPartition("grub_cksum.vexa"), Old("grub_cksum.vexa", kOldGrub));
  EXPECT_EQ(VEXABootVerifyPatch(kBootMountPoint), 0);
  EXPECT_TRUE(Logged("Restoring [zImage] again"));
  EXPECT_FALSE(Logged("Restore [zImage] fail, remove it from vexaboot"));
}

// ---------------------------------------------------------------------------
// Removing a stray file

namespace {

class RemoveBootFile : public ::testing::Test {
 protected:
  void SetUp() override { appliance::InstallBootSet(2); }

  static void PutOnPartition(const std::string &name) {
    ASSERT_EQ(VEXABoot2Mount(), 0);
    appliance::WriteFile(std::string("/tmp/bootmnt/") + name, "i211\n");
    VEXABoot2Umount();
  }
  static bool OnPartitionNow(const std::string &name) {
    EXPECT_EQ(VEXABoot2Mount(), 0);
    const bool there = Exists(std::string("/tmp/bootmnt/") + name);
    VEXABoot2Umount();
    return there;
  }
  // Nothing mounted, the install flag down and the lock free again.
  static void ExpectReleased() {
    EXPECT_FALSE(appliance::IsMounted(kBootMountPoint));
    EXPECT_EQ(appliance::ReadFile("/proc/sys/kernel/vexa_install_flag"), "0");
    ASSERT_EQ(VEXABoot2Mount(), 0);
    VEXABoot2Umount();
  }
};

}  // namespace

TEST_F(RemoveBootFile, AbsentOrPresentTheFileIsGone) {
  for (const bool present : {false, true}) {
    SCOPED_TRACE(present);
    if (present) PutOnPartition("i211Tools.tgz");
    appliance::ClearSyslog();
    EXPECT_EQ(UPDTRemoveBootFile("i211Tools.tgz"), 0);
    ExpectReleased();
    EXPECT_FALSE(OnPartitionNow("i211Tools.tgz"));
    EXPECT_TRUE(OnPartitionNow("zImage"));
    EXPECT_TRUE(appliance::SyslogLines().empty());
  }
}

TEST_F(RemoveBootFile, AFailedRmGivesItsRawStatus) {
  PutOnPartition("i211-tools.txz");
  const std::string realRm = appliance::ReadFile("/bin/rm");
  appliance::InstallStub("/bin/rm", 1);
  appliance::ClearSyslog();
  EXPECT_EQ(UPDTRemoveBootFile("i211-tools.txz"), 1 << 8);
  const std::vector<appliance::StubCall> calls = appliance::StubCalls("/bin/rm");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv,
            (std::vector<std::string>{"/bin/rm", "-f", "/tmp/bootmnt/i211-tools.txz"}));
  EXPECT_TRUE(Logged("Failed to remove file:/tmp/bootmnt/i211-tools.txz, Err[1]"));
  appliance::WriteFile("/bin/rm", realRm, 0755);
  ExpectReleased();
  EXPECT_TRUE(OnPartitionNow("i211-tools.txz"));
}

// A signal leaves the exit bits of the status 0: still a failed removal.
TEST_F(RemoveBootFile, AKilledRmIsAFailedRemoval) {
  PutOnPartition("i211-tools.txz");
  const std::string realRm = appliance::ReadFile("/bin/rm");
  appliance::WriteFile("/bin/rm", "#!/bin/sh\nkill -9 $$\n", 0755);
  appliance::ClearSyslog();
  EXPECT_GT(UPDTRemoveBootFile("i211-tools.txz"), 0);
  EXPECT_TRUE(Logged("Failed to remove file:/tmp/bootmnt/i211-tools.txz, Err[137]"));
  appliance::WriteFile("/bin/rm", realRm, 0755);
  ExpectReleased();
  EXPECT_TRUE(OnPartitionNow("i211-tools.txz"));
}

TEST_F(RemoveBootFile, APartitionThatCannotBeMountedFails) {
  appliance::AddBlockDevice("vexaboot2", 1);  // no file system
  EXPECT_EQ(UPDTRemoveBootFile("i211Tools.tgz"), -1);
  EXPECT_TRUE(Logged("Failed to mount boot partition"));
  EXPECT_FALSE(appliance::IsMounted(kBootMountPoint));
  EXPECT_EQ(appliance::ReadFile("/proc/sys/kernel/vexa_install_flag"), "0");
}

TEST_F(RemoveBootFile, ANullNameTouchesNothing) {
  EXPECT_EQ(UPDTRemoveBootFile(nullptr), -1);
  EXPECT_FALSE(appliance::IsMounted(kBootMountPoint));
}
