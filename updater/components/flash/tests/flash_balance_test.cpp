// The pure part of the flash patcher: block arithmetic, moving erase blocks
// between partitions and the positions that follow from the moves.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "components/flash/flash.h"

namespace {

// The erase block size of every test; the cases with 967 * E span 967 blocks.
constexpr uint32_t E = 16384;

TEST(FlashBlocks, ImagesRoundUpAndPartitionsRoundDown) {
  struct Case {
    int64_t image;
    uint32_t partition;
    int32_t imageBlocks, partitionBlocks, balance;
  };
  // Columns: image bytes, partition bytes, image blocks (rounded up), partition blocks (rounded
  // down), then their difference as the balance. E + 1 bytes in a partition of 4 * E give 2 and 4,
  // so the balance is 2; a partition one byte short of 3 blocks holds only 2.
  const Case cases[] = {
      {0, 0, 0, 0, 0},
      {1, E - 1, 1, 0, -1},
      {E, E, 1, 1, 0},
      {E + 1, E, 2, 1, -1},
      {E + 1, 4 * E, 2, 4, 2},
      {2 * E, 3 * E - 1, 2, 2, 0},
      {0, 967 * E, 0, 967, 967},
      {int64_t{967} * E + 1, 967 * E, 968, 967, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("image " + std::to_string(c.image) + ", partition " + std::to_string(c.partition));
    EXPECT_EQ(UPDTImageBlocks(c.image, E), c.imageBlocks);
    EXPECT_EQ(UPDTPartitionBlocks(c.partition, E), c.partitionBlocks);
    EXPECT_EQ(UPDTBalance(c.partition, c.image, E), c.balance);
  }
}

TEST(FlashBlocks, FixedPartitionsAreKnownWithoutRegardToCase) {
  // Only the whole names match, case aside. A trailing space, a near spelling, RedBoot,
  // RedBoot.msys and the empty string are not fixed, and null gives 0.
  const std::pair<const char *, int> cases[] = {
      {"vendor", 1},        {"VENDOR", 1},        {"RedBoot Config", 1}, {"redboot config", 1},
      {"FIS Directory", 1}, {"fis DIRECTORY", 1}, {"FIS Directory ", 0}, {"vender", 0},
      {"RedBoot", 0},       {"RedBoot.msys", 0},  {"", 0},               {nullptr, 0},
  };
  for (const auto &[name, fixed] : cases) {
    SCOPED_TRACE(name != nullptr ? name : "(null)");
    EXPECT_EQ(UPDTIsFixedPartition(name), fixed);
  }
}

// A row of the table: name, start block, size in blocks, balance, and what
// the balancing leaves.
struct Row {
  const char *part;
  uint32_t startBlocks, sizeBlocks;
  int32_t balance;
};
// A row after balancing, in blocks: moved is nblockmoved and marked is fneedupdate. PrintTo makes
// gtest failures readable.
struct After {
  uint32_t startBlocks, sizeBlocks;
  int32_t balance, moved, marked;
  bool operator==(const After &) const = default;
  friend void PrintTo(const After &a, std::ostream *os) {
    *os << "{start " << a.startBlocks << ", size " << a.sizeBlocks << ", balance " << a.balance
        << ", moved " << a.moved << ", marked " << a.marked << "}";
  }
};

class Balancing : public ::testing::Test {
 protected:
  // ErrUPDTAdjustPartitionSize refuses a zero erase block size, so each test sets the global here
  // and resets it afterwards.
  void SetUp() override { gEraseBlockSize = E; }
  void TearDown() override { gEraseBlockSize = 0; }

  // Runs the balancing on rows (followed by a row without a name) and
  // gives its result and each row as it was left.
  int Balance(const std::vector<Row> &rows, std::vector<After> &after) {
    // The whole table is cleared, so the rows after those given are unnamed and end the position
    // pass.
    table_.assign(kBootFileTableRows, PATCHINFO{});
    for (size_t i = 0; i < rows.size(); ++i) {
      table_[i].part = rows[i].part;
      table_[i].start = rows[i].startBlocks * E;
      table_[i].size = rows[i].sizeBlocks * E;
      table_[i].balance = rows[i].balance;
    }
    const int rc = ErrUPDTAdjustPartitionSize(table_.data(), static_cast<int>(rows.size()));
    after.clear();
    for (size_t i = 0; i < rows.size(); ++i) {
      const PATCHINFO &row = table_[i];
      // Every start and size must stay a whole number of blocks after the moves.
      EXPECT_EQ(row.start % E, 0U);
      EXPECT_EQ(row.size % E, 0U);
      after.push_back({row.start / E, row.size / E, row.balance, row.nblockmoved, row.fneedupdate});
    }
    return rc;
  }

  std::vector<PATCHINFO> table_;
};

TEST_F(Balancing, MovesBlocksFromTheRichestEligiblePartitions) {
  struct Case {
    const char *name;
    std::vector<Row> rows;
    std::vector<After> after;
  };
  // In the first case, X gives both blocks and shrinks to 4, starting at 6 after W's growth; Y and
  // vendor see the shift back at 0 and stay unmarked. In the fourth case, RedBoot Config keeps
  // start 2, and B starts at 3 + 1 = 4.
  const Case cases[] = {
      {"a row lacking two blocks takes both from the +3 row, not the +1 row; the fixed +5 row "
       "gives nothing",
       {{"W", 0, 4, -2}, {"X", 4, 6, 3}, {"Y", 10, 2, 1}, {"vendor", 12, 8, 5}},
       {{0, 6, 0, 2, 1}, {6, 4, 1, -2, 1}, {10, 2, 1, 0, 0}, {12, 8, 5, 0, 0}}},
      {"two +2 donors: the earlier gives the first block, the later the second",
       {{"W", 0, 2, -2}, {"X", 2, 3, 2}, {"Y", 5, 3, 2}},
       {{0, 4, 0, 2, 1}, {4, 2, 1, -1, 1}, {6, 2, 1, -1, 1}}},
      {"a donor before the row that grows: the rows between move forward",
       {{"A", 0, 6, 4}, {"B", 6, 2, 0}, {"C", 8, 2, -3}, {"D", 10, 2, 0}},
       {{0, 3, 1, -3, 1}, {3, 2, 0, 0, 1}, {5, 5, 0, 3, 1}, {10, 2, 0, 0, 0}}},
      {"a fixed row between keeps its place; the shift carries past it",
       {{"A", 0, 2, -1}, {"RedBoot Config", 2, 1, 0}, {"B", 3, 3, 2}, {"C", 6, 2, 0}},
       {{0, 3, 0, 1, 1}, {2, 1, 0, 0, 0}, {4, 2, 1, -1, 1}, {6, 2, 0, 0, 0}}},
      {"nothing lacking: nothing moves or is marked",
       {{"A", 0, 2, 0}, {"B", 2, 3, 1}},
       {{0, 2, 0, 0, 0}, {2, 3, 1, 0, 0}}},
      {"RedBoot.msys may take blocks",
       {{"RedBoot.msys", 0, 2, -1}, {"B", 2, 3, 2}},
       {{0, 3, 0, 1, 1}, {3, 2, 1, -1, 1}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<After> after;
    EXPECT_EQ(Balance(c.rows, after), 0);
    EXPECT_EQ(after, c.after);
  }
}

TEST_F(Balancing, FailsWhenNoEligiblePartitionHasSpareBlocks) {
  struct Case {
    const char *name;
    std::vector<Row> rows;
  };
  // Each case fails in the donor search. Fixed rows and RedBoot.msys in any case never give; X and
  // Y give one block each, leaving W short of its third; a lone row has no donor.
  const Case cases[] = {
      {"only fixed partitions have spare blocks",
       {{"W", 0, 1, -1}, {"vendor", 1, 9, 8}, {"FIS Directory", 10, 4, 3}}},
      {"only RedBoot.msys has spare blocks, in any case",
       {{"W", 0, 1, -1}, {"redboot.MSYS", 1, 9, 8}}},
      {"the donors run dry", {{"W", 0, 1, -3}, {"X", 1, 3, 1}, {"Y", 4, 3, 1}}},
      {"a row cannot give to itself", {{"W", 0, 1, -1}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<After> after;
    EXPECT_EQ(Balance(c.rows, after), -1);
    // No row is marked, because the position pass never runs after a failure.
    for (const After &row : after) EXPECT_EQ(row.marked, 0);
  }
}

TEST_F(Balancing, AFixedPartitionLackingBlocksFailsBeforeAnyRowChanges) {
  // Blocks given to a fixed partition could never be used: it is not moved
  // or resized.
  const std::vector<Row> rows = {{"W", 0, 4, -1}, {"X", 4, 9, 6}, {"Vendor", 13, 1, -1}};
  std::vector<After> after;
  EXPECT_EQ(Balance(rows, after), -1);
  // The fixed row's negative balance is caught by the first check, so even W, which X could have
  // served, is left unchanged.
  const std::vector<After> unchanged = {{0, 4, -1, 0, 0}, {4, 9, 6, 0, 0}, {13, 1, -1, 0, 0}};
  EXPECT_EQ(after, unchanged);
}

TEST_F(Balancing, RefusesWithoutAnEraseBlockSize) {
  gEraseBlockSize = 0;
  std::vector<After> after;
  // Refused before any row changes.
  EXPECT_EQ(Balance({{"W", 0, 1, -1}, {"X", 1, 3, 2}}, after), -1);
  EXPECT_EQ(after[0], (After{0, 1, -1, 0, 0}));
}

TEST_F(Balancing, TheSecondPhaseStopsAtTheFirstRowWithoutAName) {
  // Rows beyond the count but before the end of the table still move.
  table_.assign(kBootFileTableRows, PATCHINFO{});
  const char *names[] = {"A", "B", "C"};
  for (int i = 0; i < 3; ++i) {
    table_[i].part = names[i];
    table_[i].start = static_cast<uint32_t>(i) * 2 * E;
    table_[i].size = 2 * E;
  }
  table_[0].balance = -1;
  table_[1].balance = 1;
  ASSERT_EQ(ErrUPDTAdjustPartitionSize(table_.data(), 2), 0);
  // A takes one block from B, so A grows to 3 blocks and B starts at 3 with 1 block. C lies beyond
  // count 2 but is still walked; with the shift back at 0 it keeps start 4 * E and stays unmarked.
  EXPECT_EQ(table_[1].start, 3 * E);
  EXPECT_EQ(table_[2].start, 4 * E);
  EXPECT_EQ(table_[2].fneedupdate, 0);

  // A full table of named rows ends at its 32nd row.
  table_.assign(kBootFileTableRows + 1, PATCHINFO{});
  for (PATCHINFO &row : table_) {
    row.part = "P";
    row.size = 2 * E;
  }
  // A marker start on the row past the table's end, which must come through unchanged.
  table_[kBootFileTableRows].start = 77;
  table_[0].balance = -1;
  table_[1].balance = 1;
  ASSERT_EQ(ErrUPDTAdjustPartitionSize(table_.data(), 2), 0);
  EXPECT_EQ(table_[kBootFileTableRows].start, 77U);
  EXPECT_EQ(table_[kBootFileTableRows].fneedupdate, 0);
}

TEST(FlashDevices, NamesAreFoundWithoutRegardToCase) {
  const FLASHDEVICE rows[] = {{"RedBoot", "/dev/mtd0"}, {"FIS Directory", "/dev/mtd7"}};
  // Lookups see only the 2 rows set here.
  ASSERT_EQ(UPDTSetFlashDeviceTable(rows, 2), 0);
  EXPECT_STREQ(SzUPDTGetDeviceByName("fis directory"), "/dev/mtd7");
  EXPECT_STREQ(SzUPDTGetDeviceByName("REDBOOT"), "/dev/mtd0");
  EXPECT_EQ(SzUPDTGetDeviceByName("RedBoot Config"), nullptr);
  EXPECT_EQ(SzUPDTGetDeviceByName(nullptr), nullptr);
  // Setting a null table with no rows leaves it empty, so any later lookup fails.
  ASSERT_EQ(UPDTSetFlashDeviceTable(nullptr, 0), 0);
  EXPECT_EQ(SzUPDTGetDeviceByName("RedBoot"), nullptr);
}

TEST(FlashDevices, RowsACommandCannotCarryLeaveTheTableEmpty) {
  const FLASHDEVICE good = {"RedBoot", "/dev/mtd0"};
  // One bad row rejects the whole table, leaving even the good first row unset. A name of 16
  // characters is refused, while 15 fit.
  const std::pair<const char *, FLASHDEVICE> cases[] = {
      {"a name of 16 characters", {"ABCDEFGHIJKLMNOP", "/dev/mtd1"}},
      {"a null name", {nullptr, "/dev/mtd1"}},
      {"a null device", {"kernel", nullptr}},
      {"a quote in the name", {"ker\"nel", "/dev/mtd1"}},
      {"a dollar in the device", {"kernel", "/dev/$mtd1"}},
      {"a backquote", {"ker`nel", "/dev/mtd1"}},
      {"a backslash", {"kernel", "/dev/mtd\\1"}},
      {"a newline", {"ker\nnel", "/dev/mtd1"}},
  };
  for (const auto &[name, bad] : cases) {
    SCOPED_TRACE(name);
    const FLASHDEVICE rows[] = {good, bad};
    EXPECT_EQ(UPDTSetFlashDeviceTable(rows, 2), -1);
    EXPECT_EQ(flashDeviceTable[0].name, nullptr);
  }
  const FLASHDEVICE fifteen[] = {{"ABCDEFGHIJKLMNO", "/dev/mtd1"}};
  EXPECT_EQ(UPDTSetFlashDeviceTable(fifteen, 1), 0);
  EXPECT_STREQ(SzUPDTGetDeviceByName("abcdefghijklmno"), "/dev/mtd1");
  UPDTSetFlashDeviceTable(nullptr, 0);
}

TEST(FlashDevices, FisEntriesAreFoundByNameWithoutRegardToCase) {
  FIS_ENTRY fis[3] = {};
  strcpy(fis[0].name, "RedBoot");
  strcpy(fis[1].name, "kernel");
  strcpy(fis[2].name, "KERNEL");
  // Fills fis[2]'s 16 name bytes with no terminator; the lookup below still matches all 16 and
  // rejects a 17th character.
  memcpy(fis[2].name, "ABCDEFGHIJKLMNOP", 16);  // no NUL inside the field
  strcpy(fis[1].name, "FIS directory");
  EXPECT_EQ(GetIdxByName("fis Directory", fis, 3), 1);
  EXPECT_EQ(GetIdxByName("redboot", fis, 3), 0);
  EXPECT_EQ(GetIdxByName("redboot", fis, 0), -1);
  EXPECT_EQ(GetIdxByName("redboot", fis, -1), -1);
  EXPECT_EQ(GetIdxByName("ABCDEFGHIJKLMNOP", fis, 3), 2);
  EXPECT_EQ(GetIdxByName("ABCDEFGHIJKLMNOPQ", fis, 3), -1);
  EXPECT_EQ(GetIdxByName(nullptr, fis, 3), -1);
  EXPECT_EQ(GetIdxByName("RedBoot", nullptr, 3), -1);
}

}  // namespace
