// The flash writer on a simulated flash: the backup of every partition, the
// format and division of the MSys flash, the write of the patch's images
// with and without repartitioning, the rollback, and block copies.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <appliance_volumes.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "appliance_log_matchers.h"
#include "flash_fixture.h"

namespace {

using flash_test::Erased;
using flash_test::kBackupDir;
using flash_test::kMsys;
using flash_test::kPatchDir;
using flash_test::Pattern;
using updater_test::HasSyslog;

// The erase block of the MSys flash, in bytes.
constexpr uint32_t E = kMsysEraseBlock;

bool Exists(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Returns the file's bytes, or an empty string when the file cannot be opened.
std::string ReadIfAny(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The backup of a partition lies in kBackupDir as "mtd_" followed by the partition's name.
std::string Saved(const char *name) { return ReadIfAny(std::string(kBackupDir) + "/mtd_" + name); }

// Copies the four bytes of each count in host memory order, the form the divide request is
// compared against.
std::vector<uint8_t> BlockBytes(const std::vector<uint32_t> &blocks) {
  std::vector<uint8_t> bytes(blocks.size() * 4);
  memcpy(bytes.data(), blocks.data(), bytes.size());
  return bytes;
}

std::vector<uint32_t> Sizes(const std::vector<uint32_t> &blocks) {
  std::vector<uint32_t> sizes;
  for (uint32_t b : blocks) sizes.push_back(b * E);
  return sizes;
}

// The MSys flash of kMsys, its table read and its device table filled.
class MsysWrite : public flash_test::FlashTest {
 protected:
  // Each test starts from the kMsys layout with its FIS table read. The device table is filled
  // from the MSys flash, and the contents and division are recorded so later checks can compare
  // against them.
  void SetUp() override {
    FlashTest::SetUp();
    LayOutMsys();
    ASSERT_EQ(UPDTMSysGetPartitionInfo(fis_), 8);
    ASSERT_EQ(UPDTSetMSysFlashDeviceTable(), 0);
    before_ = Flash();
    division_ = devsim::FlashDivision();
  }

  // The patch carries these images; the table is filled and every
  // partition saved.
  void Prepare(const std::vector<std::pair<const char *, std::string>> &images) {
    // The table must be filled before the backup, since the backup walks the same FIS entries.
    for (const auto &[file, bytes] : images) PutImage(file, bytes);
    ASSERT_EQ(UPDTMSysInitPatchInfo(fis_, 8), 0);
    ASSERT_EQ(UPDTBackupOldPartition(fis_, 8), 0);
    devsim::Enable();  // forget the requests so far
    appliance::ClearSyslog();
  }

  // Every partition written from an image of the patch, none
  // repartitioned; the flash as it then is.
  std::vector<std::string> PatchEveryPartition() {
    // Seeds 80 + k differ from the layout's seeds k, so every partition changes. Each image has
    // the partition's held size, so each fits without repartitioning.
    for (int k = 0; k < 8; ++k) PutImage(kMsys[k].file, Pattern(80 + k, kMsys[k].held));
    int frepartition = 1;
    EXPECT_EQ(UPDTMSysDoPatch(fis_, 8, &frepartition), 0);
    const std::vector<std::string> patched = Flash();
    for (int k = 0; k < 8; ++k) EXPECT_NE(patched[k], before_[k]) << k;
    return patched;
  }

  FIS_ENTRY fis_[8] = {};
  std::vector<std::string> before_;
  std::vector<uint32_t> division_;
};

// ---------------------------------------------------------------------------
// Backup

TEST_F(MsysWrite, BackupSavesEveryWholePartitionIntoAFreshDirectory) {
  // A file from an earlier run must be gone, since the command removes and recreates the backup
  // directory. The count of 8 names below proves it.
  appliance::WriteFile(std::string(kBackupDir) + "/mtd_stale", "from an earlier run");
  ASSERT_EQ(UPDTBackupOldPartition(fis_, 8), 0);
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(kBackupDir)) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ(names.size(), 8U);
  for (int k = 0; k < 8; ++k) {
    SCOPED_TRACE(kMsys[k].part);
    EXPECT_EQ(Saved(kMsys[k].part), before_[k]);
    // A backup holds the whole partition, blocks × E bytes, not just the data it holds.
    EXPECT_EQ(before_[k].size(), kMsys[k].blocks * E);
  }
  // Progress rises by 5 per saved partition from 30. After the eighth partition, k = 7, that is 30
  // + 35 = 65.
  EXPECT_EQ(Progress(), "P:65:      ");
  EXPECT_TRUE(HasSyslog("szCmd=\\[/bin/rm -rf /volume1/upd@te/b@ckup; /bin/mkdir -p "
                        "/volume1/upd@te/b@ckup\\]"));
  EXPECT_TRUE(HasSyslog("UPDTBackupOldPartition\\(\\d+\\): command=\\[/bin/dd if=\"/dev/mtd2\" "
                        "of=\"/volume1/upd@te/b@ckup/mtd_kernel\" bs=16384\\]"));
  // A backup only reads the flash.
  EXPECT_EQ(Flash(), before_);
}

TEST_F(MsysWrite, BackupStopsAtAPartitionWithoutADevice) {
  // Partitions 0 to 2 are saved (progress 30, 35, 40), then the fourth has
  // no device.
  FLASHDEVICE rows[3] = {{"loader", "/dev/mtd0"}, {"loader-env", "/dev/mtd1"}, {"kernel", "/dev/mtd2"}};
  // Only three device rows are given, so the fourth partition finds no device path.
  ASSERT_EQ(UPDTSetFlashDeviceTable(rows, 3), 0);
  EXPECT_EQ(UPDTBackupOldPartition(fis_, 8), -1);
  EXPECT_TRUE(HasSyslog("UPDTBackupOldPartition\\(\\d+\\): fail to get device path"));
  EXPECT_EQ(Progress(), "P:40:      ");
  EXPECT_EQ(Saved("kernel"), before_[2]);
  EXPECT_FALSE(Exists(std::string(kBackupDir) + "/mtd_ramdisk"));
}

// Every refusal happens before any command runs: no szCmd line is logged, the earlier backup file
// survives, and no backup directory is made.
TEST_F(MsysWrite, BackupRefusesBeforeAnyCommand) {
  appliance::WriteFile(std::string(kBackupDir) + "/mtd_loader", "kept");
  struct Case {
    const char *name;
    std::function<void()> arrange;
    int count;
  };
  const Case cases[] = {
      {"no FIS entries", [] {}, 0},
      {"no tool directory", [] { UPDTSetUpdaterDir(""); }, 8},
      {"a relative tool directory", [] { UPDTSetUpdaterDir("volume1/upd@te"); }, 8},
      {"a blank in the tool directory", [] { UPDTSetUpdaterDir("/volume1/upd ate"); }, 8},
      {"a semicolon in the tool directory", [] { UPDTSetUpdaterDir("/volume1/x;y"); }, 8},
      {"a quote in a partition name", [this] { strcpy(fis_[5].name, "rec\"overy"); }, 8},
      {"a partition name of 16 characters", [this] { memcpy(fis_[5].name, "0123456789abcdef", 16); }, 8},
      {"a tool directory too long for the command",
       [] {
         // A 110-character directory leaves the dd command too long to build, so the backup is
         // refused before it starts.
         const std::string dir = "/volume1/" + std::string(110, 'd');
         std::filesystem::create_directories(dir);
         UPDTSetUpdaterDir(dir.c_str());
       },
       8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    UPDTSetUpdaterDir(kPatchDir);
    ASSERT_EQ(UPDTMSysGetPartitionInfo(fis_), 8);
    c.arrange();
    appliance::ClearSyslog();
    EXPECT_EQ(UPDTBackupOldPartition(fis_, c.count), -1);
    EXPECT_FALSE(HasSyslog("szCmd=.*"));
    EXPECT_EQ(Saved("loader"), "kept");
    // No directory is made from an empty or relative tool directory, whether at the root or under
    // the working directory.
    EXPECT_FALSE(Exists("/b@ckup"));
    EXPECT_FALSE(Exists("b@ckup"));
  }
  EXPECT_EQ(UPDTBackupOldPartition(nullptr, 8), -1);
}

// Blanks in partition names such as "FIS directory" are kept in the backup file name. Two
// partitions end at progress 35, that is 30 + 5.
TEST_F(MsysWrite, BackupKeepsBlanksOfRedBootNames) {
  devsim::LayOutRedBootFlash({{"RedBoot", 2 * 65536, Pattern(1, 1000)}, {"FIS directory", 65536, ""}},
                             65536);
  FIS_ENTRY fis[2] = {};
  strcpy(fis[0].name, "RedBoot");
  strcpy(fis[1].name, "FIS directory");
  const FLASHDEVICE rows[] = {{"RedBoot", "/dev/mtd0"}, {"FIS directory", "/dev/mtd1"}};
  ASSERT_EQ(UPDTSetFlashDeviceTable(rows, 2), 0);
  ASSERT_EQ(UPDTBackupOldPartition(fis, 2), 0);
  EXPECT_EQ(Saved("FIS directory"), devsim::ReadPartition(1));
  // The saved RedBoot partition is its data followed by erased bytes up to the full 2 blocks.
  EXPECT_EQ(Saved("RedBoot"), Erased(Pattern(1, 1000), 2 * 65536));
  EXPECT_EQ(Progress(), "P:35:      ");
}

TEST_F(MsysWrite, BackupOnAVolumeTooSmallFailsAndLeavesTheFlash) {
  // A 1024-byte volume cannot hold even the first backup, so dd fails inside UPDTExecute. The
  // flash must be untouched and no format must be requested.
  appliance::MountTmpfs("/volume2", 1024);
  UPDTSetUpdaterDir("/volume2");
  EXPECT_EQ(UPDTBackupOldPartition(fis_, 8), -1);
  EXPECT_TRUE(HasSyslog(".*UPDTExecute\\(\\d+\\): failed to execute cmd=\\[/bin/dd .*"));
  EXPECT_EQ(Flash(), before_);
  EXPECT_EQ(devsim::FlashDivision(), division_);
  EXPECT_TRUE(Ioctls(kMsysFormatRequest).empty());
}

// ---------------------------------------------------------------------------
// Format and division

TEST_F(MsysWrite, FormatErasesAndDividesTheFlash) {
  // The counts add up to the 967 available blocks, the most the format accepts.
  const std::vector<uint32_t> blocks = {10, 20, 30, 40, 50, 60, 70, 687};  // 967
  ASSERT_EQ(UPDTMSysFormat(blocks.data(), 8), 0);
  const auto format = Ioctls(kMsysFormatRequest);
  ASSERT_EQ(format.size(), 1U);
  EXPECT_EQ(format[0].path, "/dev/mtd0");
  EXPECT_EQ(format[0].bytes, (std::vector<uint8_t>{0xC7, 0x03, 0x00, 0x00}));  // 967 itself
  const auto divide = Ioctls(kMsysDivideRequest);
  ASSERT_EQ(divide.size(), 1U);
  EXPECT_EQ(divide[0].bytes, BlockBytes(blocks));
  EXPECT_EQ(devsim::FlashDivision(), Sizes(blocks));
  for (int k = 0; k < 8; ++k) {
    // Every partition is fully erased to 0xFF after the division.
    EXPECT_EQ(devsim::ReadPartition(k), std::string(blocks[k] * E, '\xFF'));
  }
  // A later reader sees the new division.
  FIS_ENTRY fis[8] = {};
  ASSERT_EQ(UPDTMSysGetPartitionInfo(fis), 8);
  // Partition 7 starts after 10 + 20 + 30 + 40 + 50 + 60 + 70 = 280 blocks.
  EXPECT_EQ(fis[7].flash_base, 280 * E);
  EXPECT_EQ(fis[7].size, 687 * E);
  EXPECT_EQ(fis[7].data_length, 0U);
}

TEST_F(MsysWrite, FormatRefusals) {
  const uint32_t nine[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  // 7 × 100 + 268 = 968, one block over the 967 limit.
  const uint32_t over[8] = {100, 100, 100, 100, 100, 100, 100, 268};  // 968
  struct Case {
    const char *name;
    const uint32_t *blocks;
    int n;
    bool opens;
    const char *logged;
  };
  const Case cases[] = {
      {"no counts", nullptr, 8, false, "UPDTMSysFormat\\(\\d+\\): parameter error"},
      {"7 counts", nine, 7, false, "UPDTMSysFormat\\(\\d+\\): parameter error"},
      {"9 counts", nine, 9, false, "UPDTMSysFormat\\(\\d+\\): parameter error"},
      {"968 blocks", over, 8, false, "UPDTMSysFormat\\(\\d+\\): parameter error"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    devsim::Enable();
    appliance::ClearSyslog();
    EXPECT_EQ(UPDTMSysFormat(c.blocks, c.n), -1);
    // None of the refusals opens the device.
    EXPECT_EQ(Opens("/dev/mtd0"), c.opens ? 1 : 0);
    EXPECT_TRUE(HasSyslog(c.logged));
  }
  EXPECT_EQ(Flash(), before_);
}

TEST_F(MsysWrite, FormatFailuresOfTheDriver) {
  // These counts are the layout's current division, 98 blocks in all; they pass the argument
  // checks so the driver's failures can be tested.
  const uint32_t blocks[8] = {2, 1, 20, 30, 2, 10, 30, 3};
  struct Case {
    const char *name;
    std::vector<devsim::Failure> failures;
    int openError;
    const char *logged;
    size_t divides;
  };
  const Case cases[] = {
      {"no device", {}, 2, "UPDTMSysFormat\\(\\d+\\): failed to open /dev/mtd0, errno = 2", 0},
      {"the format refused", {{kMsysFormatRequest, 5}}, 0,
       "UPDTMSysFormat\\(\\d+\\): failed to format, errno = 5", 0},
      {"the division refused", {{kMsysDivideRequest, 22}}, 0,
       "UPDTMSysFormat\\(\\d+\\): failed to partition, errno = 22", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    devsim::Enable();
    // The device is replaced by one that fails the named request with the given errno, or fails to
    // open with openError. A refused format stops before the division is requested; a refused
    // division is recorded once.
    devsim::AddMtd(0, devsim::MtdInfo{4, 0, 2 * E, E, 512, 0}, c.failures, c.openError);
    EXPECT_EQ(UPDTMSysFormat(blocks, 8), -1);
    EXPECT_TRUE(HasSyslog(c.logged));
    EXPECT_EQ(Ioctls(kMsysDivideRequest).size(), c.divides);
  }
}

// ---------------------------------------------------------------------------
// Writing the images

TEST_F(MsysWrite, WithoutRepartitioningOnlyMarkedPartitionsAreWritten) {
  // The kernel needs 16 of its 20 blocks; the config image fills its 3 blocks exactly.
  const std::string kernel = Pattern(70, 250000), config = Pattern(71, 3 * E);
  Prepare({{"zImage", kernel}, {"config.bin", config}});
  int frepartition = 0;
  ASSERT_EQ(UPDTMSysDoPatch(fis_, 8, &frepartition), 0);
  // Both images fit, so the routine leaves frepartition at 0.
  EXPECT_EQ(frepartition, 0);
  std::vector<std::string> want = before_;
  // Only the image's bytes are written; the rest of the partition keeps its old contents.
  want[2].replace(0, kernel.size(), kernel);
  want[7] = config;
  EXPECT_EQ(Flash(), want);
  EXPECT_EQ(devsim::FlashDivision(), division_);
  EXPECT_TRUE(Ioctls(kMsysFormatRequest).empty());
  EXPECT_EQ(Progress(), "P:100:      ");
  EXPECT_TRUE(HasSyslog("UPDTMSysDoPatch: skip updating \\[loader\\]"));
  EXPECT_TRUE(HasSyslog("UPDTMSysDoPatch: Finish updating \\[kernel\\]"));
  EXPECT_TRUE(HasSyslog("szCmd=\\[/bin/dd if=\"/volume1/upd@te/zImage\" of=\"/dev/mtd2\" "
                        "bs=16384\\]"));
  EXPECT_FALSE(HasSyslog("UPDTMSysDoPatch\\(\\d+\\): NEED RE-PARTITION!!"));
}

TEST_F(MsysWrite, AskedToRepartitionEveryPartitionIsWritten) {
  const std::string kernel = Pattern(70, 250000);
  Prepare({{"zImage", kernel}});
  // With 2, every partition is written, the unmarked ones from their backups, but the flash is not
  // formatted.
  int frepartition = 2;
  ASSERT_EQ(UPDTMSysDoPatch(fis_, 8, &frepartition), 0);
  std::vector<std::string> want = before_;
  want[2].replace(0, kernel.size(), kernel);
  EXPECT_EQ(Flash(), want);
  // A partition restored from its backup is written as a whole partition, so its data length is
  // the partition size.
  for (int k = 0; k < 8; ++k) EXPECT_EQ(devsim::PartitionDataLength(k), k == 2 ? 250000 : before_[k].size());
  EXPECT_TRUE(HasSyslog("szCmd=\\[/bin/dd if=\"/volume1/upd@te/b@ckup/mtd_loader\" "
                        "of=\"/dev/mtd0\" bs=16384\\]"));
  EXPECT_TRUE(Ioctls(kMsysFormatRequest).empty());
}

TEST_F(MsysWrite, AnImageThatNoLongerFitsRepartitionsTheFlash) {
  // The kernel needs 22 blocks of its 20; rootfs (30 blocks, 19 used) has
  // the most to spare and gives 2.
  const std::string kernel = Pattern(70, 21 * E + 1);
  Prepare({{"zImage", kernel}});
  // rootfs has 30 blocks with 19 in use, a balance of 11, the largest of any partition.
  ASSERT_EQ(bootFileTable[6].balance, 11);
  int frepartition = 0;
  ASSERT_EQ(UPDTMSysDoPatch(fis_, 8, &frepartition), 0);
  // The routine sets frepartition to 1 when it has to divide the flash anew.
  EXPECT_EQ(frepartition, 1);

  // The kernel gains 2 blocks and rootfs loses 2; the total stays 98 blocks, and the format
  // request still carries 967.
  const std::vector<uint32_t> blocks = {2, 1, 22, 30, 2, 10, 28, 3};
  const auto format = Ioctls(kMsysFormatRequest);
  ASSERT_EQ(format.size(), 1U);
  EXPECT_EQ(format[0].bytes, (std::vector<uint8_t>{0xC7, 0x03, 0x00, 0x00}));
  const auto divide = Ioctls(kMsysDivideRequest);
  ASSERT_EQ(divide.size(), 1U);
  EXPECT_EQ(divide[0].bytes, BlockBytes(blocks));
  EXPECT_EQ(devsim::FlashDivision(), Sizes(blocks));

  // Every partition is written: the kernel from the patch, the others from
  // their saved images; rootfs, which gave 2 blocks away, gets the first 28
  // blocks of its old contents.
  std::vector<std::string> want = before_;
  // The formatted kernel partition holds the image and then erased bytes up to its 22 blocks.
  want[2] = Erased(kernel, 22 * E);
  want[6] = before_[6].substr(0, 28 * E);
  EXPECT_EQ(Flash(), want);
  EXPECT_TRUE(HasSyslog("UPDTMSysDoPatch\\(\\d+\\): NEED RE-PARTITION!!"));
  EXPECT_TRUE(HasSyslog("szCmd=\\[/bin/dd if=\"/volume1/upd@te/b@ckup/mtd_rootfs\" "
                        "of=\"/dev/mtd6\" bs=16384 count=28\\]"));
  EXPECT_EQ(Progress(), "P:100:      ");
  // The saved images are still there for a rollback.
  for (int k = 0; k < 8; ++k) EXPECT_EQ(Saved(kMsys[k].part), before_[k]);
}

TEST_F(MsysWrite, AWriteFailureThenRollbackRestoresDivisionAndContents) {
  const std::string kernel = Pattern(70, 21 * E + 1);
  Prepare({{"zImage", kernel}});
  // The device fault makes the write of partition 3 fail after 100000 bytes, which happens during
  // the repartitioned write of the ramdisk from its backup.
  devsim::SetWriteFault(3, 100000);
  int frepartition = 0;
  EXPECT_EQ(UPDTMSysDoPatch(fis_, 8, &frepartition), -1);
  EXPECT_EQ(frepartition, 1);
  EXPECT_EQ(Progress(), "P:75:      ");  // partitions 0 to 2 were written
  EXPECT_TRUE(HasSyslog(".*UPDTExecute\\(\\d+\\): failed to execute cmd=\\[/bin/dd "
                        "if=\"/volume1/upd@te/b@ckup/mtd_ramdisk\" of=\"/dev/mtd3\" bs=16384\\].*"));
  // The flash has already been divided anew when the write fails.
  ASSERT_NE(devsim::FlashDivision(), division_);

  // With frepartition 1 the rollback formats the flash again, divides it back into the original
  // counts, and writes every backup.
  ASSERT_EQ(UPDTMSysRollBack(fis_, 8, frepartition), 0);
  EXPECT_EQ(devsim::FlashDivision(), division_);
  EXPECT_EQ(Flash(), before_);
  EXPECT_EQ(Ioctls(kMsysFormatRequest).size(), 2U);
  EXPECT_EQ(Ioctls(kMsysDivideRequest).back().bytes,
            BlockBytes({2, 1, 20, 30, 2, 10, 30, 3}));
  EXPECT_EQ(Progress(), "P:100:      ");
  EXPECT_TRUE(HasSyslog("UPDTMSysRollBack: Finish updating \\[config\\]"));
  for (int k = 0; k < 8; ++k) EXPECT_EQ(Saved(kMsys[k].part), before_[k]);
}

// Each case must fail before the flash is formatted. Although the kernel needs repartitioning,
// frepartition stays 0, no command runs and the contents are unchanged.
TEST_F(MsysWrite, AMissingImageStopsTheWriteBeforeTheFlashIsErased) {
  struct Case {
    const char *name;
    std::function<void()> arrange;
    const char *logged;
  };
  const Case cases[] = {
      {"a saved image the repartitioning needs",
       [] { std::filesystem::remove(std::string(kBackupDir) + "/mtd_ramdisk"); },
       "UPDTMSysDoPatch\\(\\d+\\): image \\[/volume1/upd@te/b@ckup/mtd_ramdisk\\] is missing, "
       "the flash is left as it is"},
      {"a group update without every image",
       [] { groupUpdate = 1; },
       "UPDTMSysDoPatch\\(\\d+\\): failed to update. \\[loader.bin\\] does not exist"},
      {"only fixed partitions to spare",
       [] {
         // With every other balance set to zero, the only spare left is partition 4's single
         // block, against the kernel's need of 2.
         for (int k = 0; k < 8; ++k) {
           if (k != 2 && k != 4) bootFileTable[k].balance = 0;
         }
       },
       "ErrUPDTAdjustPartitionSize\\(\\d+\\): negative balance"},
  };
  const std::string kernel = Pattern(70, 21 * E + 1);
  Prepare({{"zImage", kernel}});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The table and the backups are made again for each case, since an earlier case changes rows
    // and backups.
    ASSERT_EQ(UPDTMSysInitPatchInfo(fis_, 8), 0);
    ASSERT_EQ(UPDTBackupOldPartition(fis_, 8), 0);
    devsim::Enable();
    appliance::ClearSyslog();
    groupUpdate = 0;
    c.arrange();
    int frepartition = 0;
    EXPECT_EQ(UPDTMSysDoPatch(fis_, 8, &frepartition), -1);
    EXPECT_EQ(frepartition, 0);
    EXPECT_TRUE(HasSyslog(c.logged));
    // That line belongs to the group update alone.
    EXPECT_EQ(HasSyslog(".*failed to update\\..*"), groupUpdate == 1);
    EXPECT_TRUE(Ioctls(kMsysFormatRequest).empty());
    EXPECT_EQ(Flash(), before_);
    EXPECT_FALSE(HasSyslog("szCmd=.*"));
  }
}

TEST_F(MsysWrite, AGroupUpdateWithEveryImageRepartitions) {
  std::vector<std::pair<const char *, std::string>> images;
  for (int k = 0; k < 8; ++k) images.emplace_back(kMsys[k].file, Pattern(80 + k, kMsys[k].held));
  // The kernel image is 21 × E + 1 bytes, which forces the repartitioning; the other images keep
  // their held sizes.
  images[2].second = Pattern(70, 21 * E + 1);
  Prepare(images);
  groupUpdate = 1;
  int frepartition = 0;
  ASSERT_EQ(UPDTMSysDoPatch(fis_, 8, &frepartition), 0);
  EXPECT_EQ(frepartition, 1);
  // rootfs gets its new image, 19 blocks, padded with erased bytes to the 28 blocks it keeps.
  EXPECT_EQ(devsim::ReadPartition(6), Erased(images[6].second, 28 * E));
}

// Both the write and the rollback refuse every case before they open the device.
TEST_F(MsysWrite, ArgumentsOutsideTheEightPartitions) {
  Prepare({});
  struct Case {
    const char *name;
    std::function<void()> arrange;
    int count;
  };
  const Case cases[] = {
      {"a count of 0", [] {}, 0},
      {"7 FIS entries", [] {}, 7},
      {"9 rows", [] { bootFileTableCount = 9; }, 9},
      {"no rows", [] { bootFileTableCount = 0; }, 8},
      {"no erase-block size", [] { gEraseBlockSize = 0; }, 8},
      {"no tool directory", [] { UPDTSetUpdaterDir(""); }, 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The defaults are restored before each case, so each case breaks exactly one input.
    bootFileTableCount = 8;
    gEraseBlockSize = E;
    UPDTSetUpdaterDir(kPatchDir);
    c.arrange();
    int frepartition = 1;
    EXPECT_EQ(UPDTMSysDoPatch(fis_, c.count, &frepartition), -1);
    EXPECT_EQ(UPDTMSysRollBack(fis_, c.count, 1), -1);
    EXPECT_EQ(Opens("/dev/mtd0"), 0);
    EXPECT_EQ(Flash(), before_);
  }
  int frepartition = 0;
  EXPECT_EQ(UPDTMSysDoPatch(nullptr, 8, &frepartition), -1);
  EXPECT_EQ(UPDTMSysDoPatch(fis_, 8, nullptr), -1);
  EXPECT_EQ(UPDTMSysRollBack(nullptr, 8, 0), -1);
}

// Each name carries a character or length a shell command line cannot hold, and the write is
// refused before any command runs. Image names matter only to the write, so the rollback is
// checked only for partition names.
TEST_F(MsysWrite, NamesACommandLineCannotCarryStopTheWriteAndTheRollback) {
  Prepare({{"zImage", Pattern(70, 21 * E + 1)}});
  struct Case {
    const char *name;
    std::function<void()> arrange;
    bool rollbackToo;
  };
  const Case cases[] = {
      {"a quote in an image name", [] { bootFileTable[1].file = "env\".bin"; }, false},
      {"a dollar in an image name", [] { bootFileTable[1].file = "$(reboot)"; }, false},
      {"a backquote in a partition name", [this] { strcpy(fis_[5].name, "rec`id`"); }, true},
      {"a backslash in a partition name", [this] { strcpy(fis_[5].name, "rec\\x"); }, true},
      {"a partition name of 16 characters",
       [this] { memcpy(fis_[5].name, "0123456789abcdef", 16); }, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Row 1's image name and the FIS names are restored before each case, and the table is filled
    // again.
    bootFileTable[1].file = kMsys[1].file;
    ASSERT_EQ(UPDTMSysGetPartitionInfo(fis_), 8);
    ASSERT_EQ(UPDTMSysInitPatchInfo(fis_, 8), 0);
    c.arrange();
    devsim::Enable();
    appliance::ClearSyslog();
    int frepartition = 0;
    EXPECT_EQ(UPDTMSysDoPatch(fis_, 8, &frepartition), -1);
    if (c.rollbackToo) {
      EXPECT_EQ(UPDTMSysRollBack(fis_, 8, 1), -1);
    }
    EXPECT_EQ(Opens("/dev/mtd0"), 0);
    EXPECT_FALSE(HasSyslog("szCmd=.*"));
    EXPECT_EQ(Flash(), before_);
  }
}

// ---------------------------------------------------------------------------
// Rollback

TEST_F(MsysWrite, RollbackWithoutRepartitionWritesEverySavedImageBack) {
  Prepare({{"zImage", Pattern(70, 250000)}});
  int frepartition = 0;
  ASSERT_EQ(UPDTMSysDoPatch(fis_, 8, &frepartition), 0);
  ASSERT_NE(Flash(), before_);
  // Both 0 and 2 mean no format; every saved image is written back over its partition.
  for (int value : {0, 2}) {
    SCOPED_TRACE(value);
    devsim::Enable();
    ASSERT_EQ(UPDTMSysRollBack(fis_, 8, value), 0);
    EXPECT_TRUE(Ioctls(kMsysFormatRequest).empty());
    EXPECT_EQ(Flash(), before_);
    EXPECT_TRUE(HasSyslog("UPDTMSysRollBack\\(\\d+\\): command=\\[/bin/dd "
                          "if=\"/volume1/upd@te/b@ckup/mtd_kernel\" of=\"/dev/mtd2\" bs=16384\\]"));
  }
}

// A rollback that formats checks every backup first. A missing one, or a directory in its place,
// fails before the device is opened, so the patched contents and division survive, in a group
// update too.
TEST_F(MsysWrite, ARollbackThatFormatsChangesNothingWithoutEverySavedImage) {
  Prepare({{"zImage", Pattern(70, 21 * E + 1)}});
  int frepartition = 0;
  ASSERT_EQ(UPDTMSysDoPatch(fis_, 8, &frepartition), 0);
  const std::vector<std::string> patched = Flash();
  const std::vector<uint32_t> division = devsim::FlashDivision();
  struct Case {
    const char *name;
    std::function<void(const std::string &)> arrange;
  };
  const Case cases[] = {
      {"a missing image", [](const std::string &path) { std::filesystem::remove(path); }},
      {"a directory in its place",
       [](const std::string &path) {
         std::filesystem::remove(path);
         std::filesystem::create_directory(path);
       }},
  };
  const std::string config = std::string(kBackupDir) + "/mtd_config";
  const std::string saved = Saved("config");
  for (int group : {0, 1}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (group == 1 ? " in a group update" : ""));
      // The config backup is made again before each pass, because the previous case removed it or
      // replaced it with a directory.
      std::filesystem::remove_all(config);
      appliance::WriteFile(config, saved);
      c.arrange(config);
      groupUpdate = group;
      devsim::Enable();
      appliance::ClearSyslog();
      EXPECT_EQ(UPDTMSysRollBack(fis_, 8, 1), -1);
      EXPECT_TRUE(HasSyslog("UPDTMSysRollBack\\(\\d+\\): saved image "
                            "\\[/volume1/upd@te/b@ckup/mtd_config\\] is missing, the flash is "
                            "not formatted"));
      EXPECT_FALSE(HasSyslog(".*failed to update\\..*"));
      EXPECT_FALSE(HasSyslog(".*command=.*"));
      EXPECT_EQ(Opens("/dev/mtd0"), 0);
      EXPECT_EQ(Flash(), patched);
      EXPECT_EQ(devsim::FlashDivision(), division);
    }
  }
}

// Without formatting the rollback writes the saved images back in order and
// stops at the first that cannot be written: a missing one fails in dd.
TEST_F(MsysWrite, ARollbackWithoutFormattingRestoresThePartitionsBeforeAMissingImage) {
  Prepare({});
  struct Case {
    const char *name;
    int row;
    int frepartition;
    int group;
  };
  const Case cases[] = {
      {"the first image", 0, 0, 0},
      {"an image in the middle", 5, 0, 0},
      {"the last image, asked with 2", 7, 2, 0},
      {"in a group update", 3, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The flash is patched again for each case, so the rollback has something to undo.
    const std::vector<std::string> patched = PatchEveryPartition();
    const std::string missing = std::string(kBackupDir) + "/mtd_" + kMsys[c.row].part;
    const std::string kept = ReadIfAny(missing);
    std::filesystem::remove(missing);
    groupUpdate = c.group;
    // With the progress file removed, any progress seen afterwards comes from this rollback alone.
    std::filesystem::remove(updater_test::kProgress);
    devsim::Enable();
    appliance::ClearSyslog();

    EXPECT_EQ(UPDTMSysRollBack(fis_, 8, c.frepartition), -1);
    for (int k = 0; k < 8; ++k) {
      // Partitions before the missing backup are restored; from that one on, the patched contents
      // remain.
      EXPECT_TRUE(devsim::ReadPartition(k) == (k < c.row ? before_[k] : patched[k])) << k;
    }
    EXPECT_TRUE(HasSyslog(".*UPDTExecute\\(\\d+\\): failed to execute cmd=\\[/bin/dd if=\""
                          "/volume1/upd@te/b@ckup/mtd_" + std::string(kMsys[c.row].part) +
                          "\" of=\"/dev/mtd" + std::to_string(c.row) + "\" bs=16384\\].*"));
    // One command is logged per partition up to and including the failing one: row + 1 commands.
    EXPECT_EQ(updater_test::CountSyslog("UPDTMSysRollBack\\(\\d+\\): command=.*"), c.row + 1);
    const std::string progress = ReadIfAny(updater_test::kProgress);
    // Progress starts at 65 for the first restored partition and rises by 5 for each one after it.
    // For row 5, partitions 0 to 4 are restored and the file shows 65 + 20 = 85. If the first
    // write fails, no progress is written.
    if (c.row == 0) {
      EXPECT_EQ(progress, "");
    } else {
      EXPECT_EQ(progress.rfind("P:" + std::to_string(65 + 5 * (c.row - 1)) + ":", 0), 0U)
          << progress;
    }
    EXPECT_FALSE(HasSyslog(".*failed to update\\..*"));
    EXPECT_FALSE(HasSyslog(".*is missing.*"));
    EXPECT_TRUE(Ioctls(kMsysFormatRequest).empty());
    // The backup is put back for the next case.
    appliance::WriteFile(missing, kept);
  }
}

// A backup that is a FIFO or a directory is refused before dd is started for it. The three
// partitions before it are restored, and partitions 3 to 7 keep the patched contents.
TEST_F(MsysWrite, ARollbackNeverHandsDdASavedImageThatIsNoRegularFile) {
  Prepare({});
  const std::string ramdisk = std::string(kBackupDir) + "/mtd_ramdisk";
  for (bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a directory");
    std::filesystem::remove_all(ramdisk);
    appliance::WriteFile(ramdisk, before_[3]);
    const std::vector<std::string> patched = PatchEveryPartition();
    std::filesystem::remove_all(ramdisk);
    std::thread writer;
    if (fifo) {
      ASSERT_EQ(mkfifo(ramdisk.c_str(), 0600), 0);
      // A dd that read the FIFO would wait for this writer, which ends it.
      writer = std::thread([&ramdisk] {
        const int fd = open(ramdisk.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) close(fd);
      });
    } else {
      std::filesystem::create_directory(ramdisk);
    }
    devsim::Enable();
    appliance::ClearSyslog();
    EXPECT_EQ(UPDTMSysRollBack(fis_, 8, 0), -1);
    if (writer.joinable()) {
      // If nothing read the FIFO, the writer thread is still blocked in open. Opening the read end
      // without blocking releases it so the join can return.
      const int fd = open(ramdisk.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      writer.join();
      if (fd >= 0) close(fd);
    }
    EXPECT_TRUE(HasSyslog("UPDTMSysRollBack\\(\\d+\\): saved image "
                          "\\[/volume1/upd@te/b@ckup/mtd_ramdisk\\] is no regular file"));
    EXPECT_FALSE(HasSyslog(".*mtd3.*"));
    std::vector<std::string> want = before_;
    for (int k = 3; k < 8; ++k) want[k] = patched[k];
    EXPECT_EQ(Flash(), want);
  }
}

// ---------------------------------------------------------------------------
// Block copies and comparisons

class BlockCopy : public flash_test::FlashTest {
 protected:
  void SetUp() override {
    FlashTest::SetUp();
    LayOutMsys();
    source_ = Pattern(90, 40000);
    appliance::WriteFile("/tmp/source", source_);
  }
  std::string source_;
};

TEST_F(BlockCopy, CopiesOntoAPartitionWithProgress) {
  // The total covers both the copy and the verify of the same 40000 bytes. copyBytesDone counts on
  // across the two calls and ends at 80000.
  UPDTSetCopyBytesTotal(80000);
  ASSERT_EQ(UPDTCopyFile("/tmp/source", "/dev/mtd2", 40000, 16384), 0);
  EXPECT_EQ(devsim::ReadPartition(2).substr(0, 40000), source_);
  EXPECT_EQ(copyBytesDone, 40000);
  EXPECT_EQ(Progress(), "P:80:      ");
  ASSERT_EQ(UPDTVerifyFile("/tmp/source", "/dev/mtd2", 40000, 16384), 0);
  EXPECT_EQ(copyBytesDone, 80000);
  EXPECT_EQ(Progress(), "P:100:      ");
  EXPECT_FALSE(HasSyslog(".*only.*"));
}

TEST_F(BlockCopy, ProgressNeverPassesOneHundred) {
  // A total smaller than the bytes copied must not push progress above 100.
  UPDTSetCopyBytesTotal(1000);
  ASSERT_EQ(UPDTCopyFile("/tmp/source", "/dev/mtd2", 40000, 16384), 0);
  EXPECT_EQ(Progress(), "P:100:      ");
}

TEST_F(BlockCopy, AShortSourceIsLoggedButNotAFailure) {
  // 50000 bytes are expected but the source has 40000. The short read is logged, but the copy and
  // the verify still return 0.
  EXPECT_EQ(UPDTCopyFile("/tmp/source", "/dev/mtd2", 50000, 16384), 0);
  EXPECT_TRUE(HasSyslog("updater:\\d+\\(UPDTCopyFile\\) read file \\[/tmp/source\\] only 40000 "
                        "bytes, 50000 bytes needed: \\(\\d+\\) .*\\."));
  EXPECT_EQ(UPDTVerifyFile("/tmp/source", "/dev/mtd2", 50000, 16384), 0);
  EXPECT_TRUE(HasSyslog("updater:\\d+\\(UPDTVerifyFile\\) read file \\[/tmp/source\\] only 40000 "
                        "bytes, 50000 bytes needed: .*"));
}

TEST_F(BlockCopy, WithoutATotalNoProgressIsWritten) {
  // Without a total set, no progress file is written at all.
  ASSERT_FALSE(Exists("/tmp/update.progress"));
  EXPECT_EQ(UPDTCopyFile("/tmp/source", "/dev/mtd2", 40000, 16384), 0);
  EXPECT_EQ(UPDTVerifyFile("/tmp/source", "/dev/mtd2", 40000, 16384), 0);
  EXPECT_FALSE(Exists("/tmp/update.progress"));
}

// With descriptor 0 closed, the next open may return 0. Both routines must still treat that
// descriptor as an open file.
TEST_F(BlockCopy, DescriptorZeroIsAnOpenFile) {
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  close(0);
  const int copied = UPDTCopyFile("/tmp/source", "/dev/mtd2", 40000, 16384);
  close(0);
  const int verified = UPDTVerifyFile("/tmp/source", "/dev/mtd2", 40000, 16384);
  dup2(saved, 0);
  close(saved);
  EXPECT_EQ(copied, 0);
  EXPECT_EQ(verified, 0);
  EXPECT_EQ(devsim::ReadPartition(2).substr(0, 40000), source_);
}

TEST_F(BlockCopy, CopyFailures) {
  struct Case {
    const char *name;
    const char *source, *destination;
    int64_t expected;
    size_t block;
    const char *logged;  // "" for none
  };
  // Null paths, an expected length of 0, and a block size of 0 are refused without any log line. A
  // missing destination is never created, and mtd1, a single 16384-byte block, cannot take 40000
  // bytes.
  const Case cases[] = {
      {"no source", nullptr, "/dev/mtd2", 40000, 16384, ""},
      {"no destination", "/tmp/source", nullptr, 40000, 16384, ""},
      {"nothing expected", "/tmp/source", "/dev/mtd2", 0, 16384, ""},
      {"blocks of 0 bytes", "/tmp/source", "/dev/mtd2", 40000, 0, ""},
      {"a missing source", "/tmp/absent", "/dev/mtd2", 40000, 16384,
       "updater:\\d+\\(UPDTCopyFile\\) open \\[/tmp/absent\\] error: \\(2\\) No such file or "
       "directory\\."},
      {"a missing destination, never created", "/tmp/source", "/tmp/absent", 40000, 16384,
       "updater:\\d+\\(UPDTCopyFile\\) open \\[/tmp/absent\\] error: \\(2\\) No such file or "
       "directory\\."},
      {"a partition too small", "/tmp/source", "/dev/mtd1", 40000, 16384,
       "updater:\\d+\\(UPDTCopyFile\\) write file \\[/dev/mtd1\\] error: \\(28\\) No space left "
       "on device\\."},
      {"a directory as source", "/tmp", "/dev/mtd2", 40000, 16384,
       "updater:\\d+\\(UPDTCopyFile\\) read file \\[/tmp\\] error: \\(21\\) Is a directory\\."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    appliance::ClearSyslog();
    EXPECT_EQ(UPDTCopyFile(c.source, c.destination, c.expected, c.block), -1);
    if (c.logged[0] != '\0') {
      EXPECT_TRUE(HasSyslog(c.logged));
    } else {
      EXPECT_TRUE(appliance::SyslogLines().empty());
    }
    EXPECT_FALSE(Exists("/tmp/absent"));
  }
}

// Byte 20000 lies in the second 16384-byte block, and the reported offset is that block's start,
// 16384. Only the 40000 expected bytes are compared, so a longer second file matches, while a
// shorter one fails on its read.
TEST_F(BlockCopy, VerifyReportsTheBlockWhereFilesDiffer) {
  std::string other = source_;
  other[20000] ^= 0x40;
  appliance::WriteFile("/tmp/other", other);
  appliance::WriteFile("/tmp/longer", source_ + "tail");
  appliance::WriteFile("/tmp/shorter", source_.substr(0, 30000));
  struct Case {
    const char *name;
    const char *first, *second;
    int result;
    const char *logged;
  };
  const Case cases[] = {
      {"a byte differs in the second block", "/tmp/source", "/tmp/other", -1,
       "updater:\\d+\\(UPDTVerifyFile\\) compare file \\[/tmp/source\\] vs \\[/tmp/other\\] "
       "error at offset 0x16384"},
      {"a longer second file compares equal", "/tmp/source", "/tmp/longer", 0, ""},
      {"a shorter second file", "/tmp/source", "/tmp/shorter", -1,
       "updater:\\d+\\(UPDTVerifyFile\\) read file \\[/tmp/shorter\\] error: .*"},
      {"a missing second file", "/tmp/source", "/tmp/absent", -1,
       "updater:\\d+\\(UPDTVerifyFile\\) open \\[/tmp/absent\\] error: \\(2\\) .*"},
      {"a missing first file", "/tmp/absent", "/tmp/source", -1,
       "updater:\\d+\\(UPDTVerifyFile\\) open \\[/tmp/absent\\] error: \\(2\\) .*"},
      {"no first file", nullptr, "/tmp/source", -1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    appliance::ClearSyslog();
    EXPECT_EQ(UPDTVerifyFile(c.first, c.second, 40000, 16384), c.result);
    if (c.logged[0] != '\0') {
      EXPECT_TRUE(HasSyslog(c.logged));
    } else {
      EXPECT_TRUE(appliance::SyslogLines().empty());
    }
  }
}

}  // namespace
