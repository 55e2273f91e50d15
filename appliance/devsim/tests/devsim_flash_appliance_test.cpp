// The simulated flash itself: partitions backed by files, the MSys driver's
// requests on "/dev/mtd0" and the write fault, as a program (or the shell
// and dd it starts) sees them.
#include <appliance.h>
#include <devsim.h>
#include <devsim_flash.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Request codes handed to ioctl on the simulated devices. The tests below show the argument
// shapes: pairs of int32 values come out, a block count is passed as the argument value, and eight
// uint32 block counts go in.
constexpr unsigned long kPartitionInfo = 0x80084D1A;
constexpr unsigned long kFormat = 0x40044D18;
constexpr unsigned long kDivide = 0x40084D19;
// One MSys erase block, 16384 bytes; the sizes below are counted in it.
constexpr uint32_t E = devsim::kMsysEraseBlock;

class SimulatedFlash : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(appliance::Inside());
    devsim::Enable();
    // Child processes started through appliance::Run load the simulator too, so shell, cat and dd
    // see the same devices.
    setenv("LD_PRELOAD", VEXA_DEVSIM_LIBRARY, 1);
    const char *asan = getenv("ASAN_OPTIONS");
    // Appends to any ASan options already set; verify_asan_link_order=0 keeps ASan from refusing
    // to start when the preloaded library precedes its runtime.
    setenv("ASAN_OPTIONS",
           (std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
    // Partition k gets k+1 blocks and 100*(k+1) copies of letter 'a'+k, so mtd2 is 49152 bytes
    // starting with 300 'c'.
    std::vector<devsim::FlashPartition> partitions;
    for (int k = 0; k < 8; ++k) {
      partitions.push_back({"p" + std::to_string(k), static_cast<uint32_t>(k + 1) * E,
                            std::string(100 * (k + 1), static_cast<char>('a' + k))});
    }
    devsim::LayOutMsysFlash(partitions);
  }

  // errno of a failed request, 0 for success.
  static int Request(const char *path, unsigned long request, void *argument) {
    const int fd = open(path, O_RDWR);
    // An open failure returns a negative errno, so it never equals an ioctl error.
    if (fd < 0) return -errno;
    const int rc = ioctl(fd, request, argument);
    const int error = rc == -1 ? errno : 0;
    close(fd);
    return error;
  }
};

TEST_F(SimulatedFlash, OpeningNeverCreatesOrCutsAndReadsEndAtTheSize) {
  // O_CREAT and O_TRUNC must neither create a file nor cut the partition; a name that is not a
  // device, such as /dev/mtd0x, cannot be opened.
  const int fd = open("/dev/mtd2", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(devsim::ReadPartition(2).size(), 3 * E);
  EXPECT_EQ(devsim::ReadPartition(2).substr(0, 300), std::string(300, 'c'));
  const appliance::RunResult r = appliance::Run({"sh", "-c", "cat /dev/mtd2 | wc -c"});
  EXPECT_EQ(r.out, std::to_string(3 * E) + "\n");
  EXPECT_LT(open("/dev/mtd0x", O_RDONLY), 0);
}

TEST_F(SimulatedFlash, WritesReplaceBytesAndStopAtTheEnd) {
  const int fd = open("/dev/mtd0", O_WRONLY);
  ASSERT_GE(fd, 0);
  // Four bytes before the end of the one-block mtd0: only "0123" fit, the next write gets ENOSPC,
  // and the data length rises from 100 to the whole block.
  ASSERT_EQ(lseek(fd, E - 4, SEEK_SET), static_cast<off_t>(E - 4));
  EXPECT_EQ(write(fd, "0123456789", 10), 4);  // cut at the end
  errno = 0;
  EXPECT_EQ(write(fd, "x", 1), -1);
  EXPECT_EQ(errno, ENOSPC);
  close(fd);
  const std::string bytes = devsim::ReadPartition(0);
  EXPECT_EQ(bytes.size(), E);
  EXPECT_EQ(bytes.substr(E - 4), "0123");
  EXPECT_EQ(devsim::PartitionDataLength(0), E);
}

TEST_F(SimulatedFlash, AWriteFaultFiresOnce) {
  devsim::SetWriteFault(1, 1000);
  // 3000 zeros go out in one dd block. The fault at 1000 makes dd fail after 1000 bytes, so from
  // byte 1000 on the 0xFF past mtd1's 200 'b' bytes stays. The fault is then spent, and a second
  // run writes all 3000 bytes.
  const std::string dd = "head -c 3000 /dev/zero | dd of=/dev/mtd1 bs=16384 2>/dev/null";
  EXPECT_NE(appliance::Run({"sh", "-c", dd}).status, 0);
  // Bytes up to the fault were written, the rest kept.
  const std::string half = devsim::ReadPartition(1);
  EXPECT_EQ(half.find_first_not_of('\0'), 1000U);
  EXPECT_EQ(half.substr(1000, 2), "\xFF\xFF");
  EXPECT_EQ(appliance::Run({"sh", "-c", dd}).status, 0);
  const std::string whole = devsim::ReadPartition(1);
  EXPECT_EQ(whole.find_first_not_of('\0'), 3000U);
}

TEST_F(SimulatedFlash, TheDriverReportsTheDivisionAndWhatEachPartitionHolds) {
  int32_t pairs[16] = {};
  // Only mtd0 answers, with size and data length per partition (pair 2 is 49152 and 300); other
  // devices give ENOTTY.
  ASSERT_EQ(Request("/dev/mtd0", kPartitionInfo, pairs), 0);
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(pairs[2 * k], static_cast<int32_t>((k + 1) * E));
    EXPECT_EQ(pairs[2 * k + 1], 100 * (k + 1));
  }
  EXPECT_EQ(Request("/dev/mtd1", kPartitionInfo, pairs), ENOTTY);
}

TEST_F(SimulatedFlash, FormatTakesTheWholeFlashOnly) {
  // The argument is the block count itself. Only the whole flash, 967 blocks, is accepted, and 966
  // leaves the contents as they were.
  EXPECT_EQ(Request("/dev/mtd0", kFormat, reinterpret_cast<void *>(966UL)), EINVAL);
  EXPECT_EQ(devsim::ReadPartition(3).substr(0, 400), std::string(400, 'd'));
  EXPECT_EQ(Request("/dev/mtd0", kFormat, reinterpret_cast<void *>(967UL)), 0);
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(devsim::ReadPartition(k), std::string((k + 1) * E, '\xFF'));
    EXPECT_EQ(devsim::PartitionDataLength(k), 0U);
  }
}

TEST_F(SimulatedFlash, ADivisionHoldsForLaterProcessesAndNeverExceedsTheFlash) {
  // Seven 100s and 268 come to 968 blocks, one over the flash, so the division is refused and mtd7
  // keeps its 8 blocks.
  uint32_t over[8] = {100, 100, 100, 100, 100, 100, 100, 268};
  EXPECT_EQ(Request("/dev/mtd0", kDivide, over), EINVAL);
  EXPECT_EQ(devsim::FlashDivision()[7], 8 * E);
  // 1 through 7 makes 28, plus 939 is exactly 967. The new sizes outlast this process, and mtd0
  // comes back erased.
  uint32_t blocks[8] = {1, 2, 3, 4, 5, 6, 7, 939};
  ASSERT_EQ(Request("/dev/mtd0", kDivide, blocks), 0);
  const appliance::RunResult r =
      appliance::Run({"sh", "-c", "cat /dev/mtd6 | wc -c; cat /dev/mtd7 | wc -c"});
  EXPECT_EQ(r.out, std::to_string(7 * E) + "\n" + std::to_string(939 * E) + "\n");
  EXPECT_EQ(devsim::ReadPartition(0), std::string(E, '\xFF'));
  const std::vector<devsim::Request> requests = devsim::Requests();
  bool recorded = false;
  // The log keeps the argument as sent: 8 uint32 values in 32 bytes.
  for (const devsim::Request &request : requests) {
    if (request.op == "ioctl" && request.request == kDivide && request.bytes.size() == 32 &&
        memcmp(request.bytes.data(), blocks, 32) == 0) {
      recorded = true;
    }
  }
  EXPECT_TRUE(recorded);
}

}  // namespace
