// The flash partition table on a simulated flash: the division of the MSys
// flash, both fills of the table and the checksum comparison that decides
// whether "RedBoot.msys" is rewritten.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "appliance_log_matchers.h"
#include "flash_fixture.h"

namespace {

using flash_test::Erased;
using flash_test::kMsys;
using flash_test::kPatchDir;
using flash_test::Pattern;
using updater_test::HasSyslog;

// lstat looks at the path itself, so a symbolic link left at the path counts as present even when
// its target is gone, and the link is never followed.
bool Exists(const char *path) {
  struct stat st {};
  return lstat(path, &st) == 0;
}

// ---------------------------------------------------------------------------
// MSys: the division read from "/dev/mtd0"

class MsysTable : public flash_test::FlashTest {};

// The offsets add up: each flash_base is the sum of the sizes before it. For example, the kernel
// starts after loader (2 blocks) and loader-env (1 block), that is 3 × 16384 = 0xC000, the start
// its PATCHINFO line logs later.
TEST_F(MsysTable, PartitionInfoGivesEachPartitionTheEndOfTheOneBefore) {
  LayOutMsys();
  FIS_ENTRY fis[8];
  // Every byte is set to 0xAB first, so the checks below can tell the fields the routine filled
  // from those it left alone.
  memset(fis, 0xAB, sizeof(fis));
  ASSERT_EQ(UPDTMSysGetPartitionInfo(fis), 8);
  uint32_t base = 0;
  for (int k = 0; k < 8; ++k) {
    SCOPED_TRACE(k);
    EXPECT_STREQ(fis[k].name, kMsys[k].part);
    EXPECT_EQ(fis[k].flash_base, base);
    EXPECT_EQ(fis[k].size, kMsys[k].blocks * kMsysEraseBlock);
    EXPECT_EQ(fis[k].data_length, kMsys[k].held);
    // Bytes the routine does not own stay as they were.
    EXPECT_EQ(fis[k].mem_base, 0xABABABABU);
    EXPECT_EQ(fis[k].rest[0], 0xAB);
    base += fis[k].size;
  }
  // All eight entries come from a single partition-info request on "/dev/mtd0".
  const auto requests = Ioctls(kMsysPartitionInfoRequest);
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].path, "/dev/mtd0");
}

// The first two cases fail after the device is opened. The row cases fail before it is opened,
// which is why their expected open count is 0.
TEST_F(MsysTable, PartitionInfoFailures) {
  struct Case {
    const char *name;
    std::function<void()> arrange;
    const char *logged;  // "" for no line expected
    bool opens;
  };
  const Case cases[] = {
      {"no flash device", [] { unlink("/run/vexa-devsim/mtd0"); },
       "UPDTMSysGetPartitionInfo\\(\\d+\\): fail to open /dev/mtd0, errno = 2", true},
      {"the driver refuses the request",
       [] { devsim::AddMtd(0, devsim::MtdInfo{}, {{kMsysPartitionInfoRequest, 5}}); },
       "UPDTMSysGetPartitionInfo\\(\\d+\\): fail to get partition information, errno = 5", true},
      {"a row name of 16 characters",
       [] { bootFileTable[3].part = "ramdisk-0123456789"; }, "", false},
      {"a row without a name", [] { bootFileTable[7].part = nullptr; }, "", false},
      {"fewer than 8 rows", [] { bootFileTableCount = 7; },
       "UPDTMSysGetPartitionInfo\\(\\d+\\): parameter error", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh layout restores the device and the rows that an earlier case's arrange changed.
    LayOutMsys();
    // Enable also forgets the recorded requests, so Opens counts only the call made in this case.
    devsim::Enable();
    c.arrange();
    FIS_ENTRY fis[8] = {};
    EXPECT_EQ(UPDTMSysGetPartitionInfo(fis), -1);
    // An empty expected line means only the return value and the open count are checked.
    if (c.logged[0] != '\0') {
      EXPECT_TRUE(HasSyslog(c.logged));
    }
    EXPECT_EQ(Opens("/dev/mtd0"), c.opens ? 1 : 0);
  }
  // A null FIS table is refused as well.
  EXPECT_EQ(UPDTMSysGetPartitionInfo(nullptr), -1);
}

// ---------------------------------------------------------------------------
// MSys: the fill

TEST_F(MsysTable, FillMarksCarriedImagesAndCountsEveryPartition) {
  LayOutMsys();
  FIS_ENTRY fis[8] = {};
  ASSERT_EQ(UPDTMSysGetPartitionInfo(fis), 8);
  // 21 × 16384 + 1 bytes round up to 22 blocks, and the kernel partition has 20, so its balance
  // becomes -2.
  PutImage("zImage", Pattern(50, 21 * kMsysEraseBlock + 1));  // 22 blocks in 20
  // An empty image still marks its row for writing, with a datalen of 0 and 0 blocks used, so its
  // balance is the whole 3 blocks.
  PutImage("config.bin", Pattern(51, 0));
  PutImage("loader.bin", Pattern(52, kMsysEraseBlock));
  ASSERT_EQ(UPDTMSysInitPatchInfo(fis, 8), 0);
  EXPECT_EQ(gEraseBlockSize, kMsysEraseBlock);

  struct Want {
    int64_t datalen;
    int32_t balance, fneedupdate;
  };
  // Balance is the partition's blocks minus the blocks its data needs, rounded up. A carried image
  // counts by its file size, any other row by the data the partition holds. For example, ramdisk
  // holds 400000 bytes, which is 25 blocks of its 30, giving 5; loader carries one full block of
  // its 2, giving 1.
  const Want want[8] = {
      {16384, 1, 1},  {300, 0, 0},     {21 * 16384 + 1, -2, 1}, {400000, 5, 0},
      {1000, 1, 0},   {100000, 3, 0},  {300000, 11, 0},         {0, 3, 1},
  };
  for (int k = 0; k < 8; ++k) {
    SCOPED_TRACE(kMsys[k].part);
    const PATCHINFO &row = bootFileTable[k];
    EXPECT_EQ(row.start, fis[k].flash_base);
    EXPECT_EQ(row.size, fis[k].size);
    EXPECT_EQ(row.datalen, want[k].datalen);
    EXPECT_EQ(row.balance, want[k].balance);
    EXPECT_EQ(row.fneedupdate, want[k].fneedupdate);
    EXPECT_EQ(row.nblockmoved, 0);
  }
  // The available count, 967 blocks, is more than the 98 blocks the eight partitions take up; it
  // is the limit the next test checks.
  EXPECT_TRUE(HasSyslog("Available flash units = 967 blocks, eraseblock = 16384 bytes"));
  EXPECT_TRUE(HasSyslog("UPDTMSysInitPatchInfo\\(\\d+\\): file \\[env.bin\\] not included in the "
                        "patch package "));
  // Decoded: start 0xC000 is 3 blocks, size 327680 is 20 × 16384, datalen 0x54001 is 21 × 16384 +
  // 1, and nblock 22 is that length rounded up.
  EXPECT_TRUE(HasSyslog("PATCHINFO: partition\\[kernel\\] file\\[zImage\\] start = \\[0x0000C000\\] "
                        "size\\[0x327680\\] datalen=\\[0x00054001\\] nblock\\[22\\] balance\\[-2\\] "
                        "fneedupdate\\[1\\]"));
}

TEST_F(MsysTable, FillCountsEveryImageAgainstTheWholeFlash) {
  // The partitions whose images the patch lacks hold 2 + 1 + 13 + 25 + 1 +
  // 7 + 1 = 50 blocks of data; the rootfs image takes the rest.
  const std::pair<size_t, int> cases[] = {
      {917 * size_t{kMsysEraseBlock}, 0},
      {917 * size_t{kMsysEraseBlock} + 1, -1},
  };
  // With 917 blocks of rootfs the total is 50 + 917 = 967, which is exactly the available count,
  // so the fill succeeds. One more byte rounds up to 918 blocks, the total becomes 968, and the
  // fill fails and logs that total.
  for (const auto &[bytes, result] : cases) {
    SCOPED_TRACE(bytes);
    LayOutMsys();
    FIS_ENTRY fis[8] = {};
    ASSERT_EQ(UPDTMSysGetPartitionInfo(fis), 8);
    PutImage("rootfs.img", std::string(bytes, 'r'));
    // The log is cleared so that a line from the first pass cannot satisfy the second pass's
    // check.
    appliance::ClearSyslog();
    EXPECT_EQ(UPDTMSysInitPatchInfo(fis, 8), result);
    EXPECT_EQ(HasSyslog("UPDTMSysInitPatchInfo\\(\\d+\\): the binary size exceeds flash size "
                        "limit\\(total = 968 blocks\\)"),
              result != 0);
  }
}

// Either the count passed in or the number of table rows being other than 8 is refused.
TEST_F(MsysTable, FillArgumentsOutsideTheEightPartitions) {
  LayOutMsys();
  FIS_ENTRY fis[8] = {};
  ASSERT_EQ(UPDTMSysGetPartitionInfo(fis), 8);
  struct Case {
    const char *name;
    const FIS_ENTRY *fis;
    int count, rows;
  };
  const Case cases[] = {
      {"no FIS table", nullptr, 8, 8}, {"a count of 0", fis, 0, 8}, {"7 entries", fis, 7, 8},
      {"9 rows", fis, 9, 9},           {"7 rows", fis, 8, 7},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The erase size is set to a marker value first. Since it is unchanged afterwards, each
    // refusal happens before the fill sets gEraseBlockSize.
    gEraseBlockSize = 4096;
    bootFileTableCount = c.rows;
    EXPECT_EQ(UPDTMSysInitPatchInfo(c.fis, c.count), -1);
    EXPECT_EQ(gEraseBlockSize, 4096U);
  }
  EXPECT_TRUE(HasSyslog("UPDTMSysInitPatchInfo\\(\\d+\\): parameter error "));
}

// ---------------------------------------------------------------------------
// RedBoot: the fill

constexpr uint32_t kRedBootErase = 65536;

class RedBootTable : public flash_test::FlashTest {
 protected:
  // The five partitions lie back to back in 64 KiB blocks: RedBoot at block 0, its config at 4,
  // kernel at 5, ramdisk at 25, and the FIS directory at 55, for 56 blocks in all.
  void LayOut(const std::string &loader) {
    flash_ = devsim::LayOutRedBootFlash(
        {
            {"RedBoot", 4 * kRedBootErase, loader},
            {"RedBoot config", 1 * kRedBootErase, Pattern(1, 100)},
            {"kernel", 20 * kRedBootErase, Pattern(2, 900000)},
            {"ramdisk", 30 * kRedBootErase, Pattern(3, 1500000)},
            {"FIS directory", 1 * kRedBootErase, ""},
        },
        kRedBootErase);
    // The simulated FIS directory must hold exactly five entries, because it is copied into
    // fis_[5].
    ASSERT_EQ(flash_.fis.size(), 5 * sizeof(FIS_ENTRY));
    memcpy(fis_, flash_.fis.data(), flash_.fis.size());
    std::vector<FLASHDEVICE> devices;
    // The device rows point into strings that flash_ owns; flash_ is a member, so those strings
    // live as long as the fixture.
    for (const auto &[name, path] : flash_.devices) devices.push_back({name.c_str(), path.c_str()});
    ASSERT_EQ(UPDTSetFlashDeviceTable(devices.data(), static_cast<int>(devices.size())), 0);
    // Two row names differ in case from the FIS names ("redboot" and "RAMDISK"), yet their
    // partitions are found in the test below, so the lookup ignores case.
    const PATCHINFO rows[] = {
        {"redboot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 0},
        {"kernel", "zImage", 0, 0, 0, 0, 0, 0, 0},
        {"RAMDISK", "rd.gz", 0, 0, 0, 0, 0, 0, 0},
    };
    memcpy(bootFileTable, rows, sizeof(rows));
    bootFileTableCount = 3;
  }

  devsim::RedBootFlash flash_;
  FIS_ENTRY fis_[5];
};

// No "RedBoot.msys" is put in the directory, so row 0 keeps fneedupdate 0. Its balance is 4 blocks
// minus the 2 blocks that 70000 bytes need.
TEST_F(RedBootTable, FillFindsPartitionsByNameAndCountsOnlyImagesToWrite) {
  LayOut(Pattern(0, 70000));
  PutImage("zImage", Pattern(20, 21 * kRedBootErase + 1));
  ASSERT_EQ(UPDTInitPatchInfo(fis_, 5), 0);
  EXPECT_EQ(gEraseBlockSize, kRedBootErase);

  const PATCHINFO &redboot = bootFileTable[0];  // not carried: left in place
  EXPECT_EQ(redboot.start, 0U);
  EXPECT_EQ(redboot.size, 4 * kRedBootErase);
  EXPECT_EQ(redboot.datalen, 70000);
  EXPECT_EQ(redboot.balance, 2);
  EXPECT_EQ(redboot.fneedupdate, 0);
  const PATCHINFO &kernel = bootFileTable[1];
  EXPECT_EQ(kernel.start, 5 * kRedBootErase);
  EXPECT_EQ(kernel.datalen, 21 * kRedBootErase + 1);
  EXPECT_EQ(kernel.balance, -2);
  EXPECT_EQ(kernel.fneedupdate, 1);
  // The ramdisk is not carried. Its datalen is the 1500000 bytes the partition holds, which is 23
  // blocks of 30, so it logs balance 7 but nblock 0.
  const PATCHINFO &ramdisk = bootFileTable[2];
  EXPECT_EQ(ramdisk.start, 25 * kRedBootErase);
  EXPECT_EQ(ramdisk.datalen, 1500000);
  EXPECT_EQ(ramdisk.fneedupdate, 0);
  // 0x380000 is 56 × 0x10000: the whole simulated flash from RedBoot to the FIS directory.
  EXPECT_TRUE(HasSyslog("flashsize = 0x00380000, eraseblock = 0x00010000"));
  EXPECT_TRUE(HasSyslog("PATCHINFO: part\\[kernel\\] file\\[zImage\\] start = \\[0x00050000\\] "
                        "size\\[0x1310720\\] datalen=\\[0x00150001\\] nblock\\[22\\] "
                        "balance\\[-2\\] fneedupdate\\[1\\]"));
  EXPECT_TRUE(HasSyslog("PATCHINFO: part\\[RAMDISK\\] .* nblock\\[0\\] balance\\[7\\] "
                        "fneedupdate\\[0\\]"));
}

// Each case starts from the standard layout and breaks one input; the fill must return -1 and,
// where a line is given, log it.
TEST_F(RedBootTable, FillRefusals) {
  struct Case {
    const char *name;
    std::function<void(FIS_ENTRY *)> arrange;
    int count;
    const char *logged;
  };
  const Case cases[] = {
      {"no FIS table entries", [](FIS_ENTRY *) {}, 0, "UPDTInitPatchInfo\\(\\d+\\): parameter error "},
      {"no device for the FIS directory", [](FIS_ENTRY *) { UPDTSetFlashDeviceTable(nullptr, 0); },
       5, "UPDTInitPatchInfo\\(\\d+\\): fail to get device info"},
      {"an erase size of 0",
       [](FIS_ENTRY *) { devsim::AddMtd(4, devsim::MtdInfo{3, 0, 65536, 0, 1, 0}); }, 5,
       "UPDTInitPatchInfo\\(\\d+\\): gEraseBlockSize == 0"},
      {"a FIS directory before RedBoot",
       [](FIS_ENTRY *fis) { fis[4].flash_base = 0; }, 5,
       "UPDTInitPatchInfo\\(\\d+\\): ulAddrMtd7 = 0, ulAddrMtd0 = 0, ulSizeMtd7 = 10000"},
      {"a row whose partition is not in the table",
       [](FIS_ENTRY *) { bootFileTable[2].part = "rootfs"; }, 5,
       "UPDTInitPatchInfo\\(\\d+\\): get idx of partition 2 \\[rootfs\\] fail"},
      {"images over the flash between RedBoot and the FIS directory",
       [](FIS_ENTRY *) { PutImage("rd.gz", Pattern(9, 56 * kRedBootErase + 1)); }, 5,
       "UPDTInitPatchInfo\\(\\d+\\): the binary size exceeds flash size limit\\(total = 57\\)"},
      {"a copy of RedBoot.msys whose command does not fit",
       [](FIS_ENTRY *) {
         // A 230-character directory makes the path, and the command built from it, longer than
         // the routine accepts, so it logs and refuses.
         const std::string dir = "/volume1/" + std::string(230, 'd');
         appliance::WriteFile(dir + "/RedBoot.msys", "image");
         UPDTSetUpdaterDir(dir.c_str());
       },
       5, "UPDTInitPatchInfo\\(\\d+\\): path or command too long"},
      {"no tool directory", [](FIS_ENTRY *) { UPDTSetUpdaterDir(""); }, 5, ""},
      {"a relative tool directory", [](FIS_ENTRY *) { UPDTSetUpdaterDir("upd@te"); }, 5, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case resets the tool directory, removes an oversized rd.gz left by an earlier case, and
    // lays out the flash again, which also rebuilds the device table and the rows.
    UPDTSetUpdaterDir(kPatchDir);
    std::filesystem::remove(std::string(kPatchDir) + "/rd.gz");
    LayOut(Pattern(0, 70000));
    c.arrange(fis_);
    appliance::ClearSyslog();
    EXPECT_EQ(UPDTInitPatchInfo(fis_, c.count), -1);
    if (c.logged[0] != '\0') {
      EXPECT_TRUE(HasSyslog(c.logged));
    }
  }
  // The images fit exactly: 56 blocks from the start of RedBoot to the end
  // of the FIS directory, 20 of them the kernel's.
  UPDTSetUpdaterDir(kPatchDir);
  LayOut(Pattern(0, 70000));
  PutImage("zImage", Pattern(20, 20 * kRedBootErase));
  PutImage("rd.gz", Pattern(9, 36 * kRedBootErase));
  EXPECT_EQ(UPDTInitPatchInfo(fis_, 5), 0);
}

// ---------------------------------------------------------------------------
// RedBoot: "RedBoot.msys" is written only when it differs from the flash

class RedBootImage : public RedBootTable {
 protected:
  void SetUp() override {
    RedBootTable::SetUp();
    image_ = Pattern(7, 70000);
  }

  // The fill's decision on "RedBoot.msys": 1 rewrite, 0 left in place.
  int Decide() {
    // Besides the decision, each call must remove the scratch copy it compared, whether the
    // comparison matched or not.
    EXPECT_EQ(UPDTInitPatchInfo(fis_, 5), 0);
    EXPECT_FALSE(Exists(kFlashImageScratch));
    return bootFileTable[0].fneedupdate;
  }

  std::string image_;
};

TEST_F(RedBootImage, TheSameImageIsLeftInPlace) {
  LayOut(image_);
  PutImage("RedBoot.msys", image_);
  EXPECT_EQ(Decide(), 0);
  // Exactly one open of the RedBoot device: the checksum of the flash side is taken from
  // "/dev/mtd0" itself.
  EXPECT_EQ(Opens("/dev/mtd0"), 1);  // cksum read the device
  EXPECT_EQ(bootFileTable[0].datalen, 70000);
  EXPECT_TRUE(HasSyslog("Skipping RedBoot.msys due to the checksum matches"));
}

TEST_F(RedBootImage, AnotherImageIsWritten) {
  LayOut(image_);
  std::string changed = image_;
  // A single flipped bit in the middle is enough to make the checksums differ.
  changed[40000] ^= 1;
  PutImage("RedBoot.msys", changed);
  EXPECT_EQ(Decide(), 1);
  EXPECT_FALSE(HasSyslog("Skipping.*"));
}

// Only the exact name "RedBoot.msys" is compared; any other spelling is written without reading
// the device.
TEST_F(RedBootImage, ANameDifferingInCaseIsNotComparedAndAlwaysWritten) {
  LayOut(image_);
  bootFileTable[0].file = "redboot.MSYS";
  PutImage("redboot.MSYS", image_);
  EXPECT_EQ(Decide(), 1);
  EXPECT_EQ(Opens("/dev/mtd0"), 0);
}

TEST_F(RedBootImage, AChecksumThatDiffersOnceMakesItWritten) {
  LayOut(image_);
  PutImage("RedBoot.msys", image_);
  // The fault makes one checksum come out different, which is enough to force the rewrite.
  appliance::SetCksumFault(1);
  EXPECT_EQ(Decide(), 1);
}

TEST_F(RedBootImage, AFailedCopyMakesItWritten) {
  LayOut(image_);
  PutImage("RedBoot.msys", image_);
  // A cp stub that exits with status 1 makes the copy to scratch fail, and the image is then
  // written rather than compared.
  appliance::InstallStub("/bin/cp", 1);
  EXPECT_EQ(Decide(), 1);
  EXPECT_TRUE(HasSyslog("updater:\\d+ fail to copy Image \\(RedBoot.msys\\) to a temp file. "
                        "WEXITSTATUS\\(\\)=1"));
}

// The image is changed in every case, yet cksum output without a usable checksum and byte count
// leads to 0 and the same skip line a match produces.
TEST_F(RedBootImage, AChecksumNotHadLeavesItInPlace) {
  struct Case {
    const char *name;
    const char *out;
  };
  const Case cases[] = {
      {"no output", ""},
      {"a CRC of 16 characters", "1234567890123456 70000 /dev/mtd0\n"},
      {"no byte count", "123\n"},
      {"a byte count of 16 characters", "123 1234567890123456\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LayOut(image_);
    std::string changed = image_;
    changed[0] ^= 1;
    PutImage("RedBoot.msys", changed);
    appliance::InstallStub("/usr/bin/cksum", 0, c.out);
    appliance::ClearSyslog();
    EXPECT_EQ(Decide(), 0);
    EXPECT_TRUE(HasSyslog("Skipping RedBoot.msys due to the checksum matches"));
  }
}

// Both buffers hold 16 bytes, so a word fits only with at most 15 characters plus the terminator.
// The 20-digit checksum is dropped and logged; the 15-digit size is kept. crc is first filled with
// 'x' to show that the routine writes the empty string itself.
TEST_F(RedBootImage, LongWordsAreNotTakenForAChecksum) {
  appliance::InstallStub("/usr/bin/cksum", 0, "12345678901234567890 123456789012345 x\n");
  char crc[16], size[16];
  memset(crc, 'x', sizeof(crc));
  EXPECT_EQ(UPDTGetChecksum("/etc/hostname", crc, size), 0);
  EXPECT_STREQ(crc, "");
  EXPECT_STREQ(size, "123456789012345");
  EXPECT_TRUE(HasSyslog("updater:\\d+ Fail to get checksum, err=.*"));
  EXPECT_FALSE(HasSyslog("updater:\\d+ Fail to get file size.*"));
}

TEST_F(RedBootImage, ALinkPlantedAtTheScratchFileIsNeverFollowed) {
  LayOut(image_);
  PutImage("RedBoot.msys", image_);
  appliance::WriteFile("/etc/victim", "keep me\n");
  // A symbolic link placed at the scratch path must not redirect the copy. The victim file keeps
  // its contents, and Decide checks that the link itself is gone.
  ASSERT_EQ(symlink("/etc/victim", kFlashImageScratch), 0);
  EXPECT_EQ(Decide(), 0);
  EXPECT_EQ(appliance::ReadFile("/etc/victim"), "keep me\n");
}

TEST_F(RedBootImage, TheImageIsPaddedToTheDeviceBeforeComparing) {
  // "/dev/mtd0" holds the image and erased bytes; the device's own length
  // counts, whatever the FIS table says it holds.
  LayOut(Erased(image_, 4 * kRedBootErase));
  // The image alone matches because it is padded with 0xFF to the device's length. An extra 0xFF
  // byte still matches, but an extra 0xFE byte falls inside the padding and differs.
  PutImage("RedBoot.msys", image_);
  EXPECT_EQ(Decide(), 0);
  PutImage("RedBoot.msys", image_ + "\xFF");
  EXPECT_EQ(Decide(), 0);
  PutImage("RedBoot.msys", image_ + "\xFE");
  EXPECT_EQ(Decide(), 1);
}

}  // namespace
