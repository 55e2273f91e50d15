// The flash patcher's FIS directory and its block balancing. FIS entries
// come from the input word by word (names always NUL-terminated, as RedBoot
// writes them); the lookup by name, the fixed-partition test and the erase
// block arithmetic are checked against plain models, and the balancing
// against what it must keep: it succeeds exactly when no fixed partition
// lacks blocks (one could never use them) and the spare blocks of the
// partitions that may give cover what the others lack; then every partition
// has its blocks, none was created or lost, and the fixed partitions stay
// where they are. Input: the erase-block size choice, then
// entries of a name and three words, then rows of the same.
//
// fuzz-covers: GetIdxByName UPDTIsFixedPartition ErrUPDTAdjustPartitionSize
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "components/flash/flash.h"
#include "fuzz_support.h"

namespace {

constexpr const char *kNames[] = {"RedBoot", "vendor", "Vendor", "RedBoot Config", "FIS Directory",
                                  "fis directory", "zImage", "rd.gz", "RedBoot.msys", "x"};
// Erase blocks of real flash: whole blocks of any uint32 partition size, and
// of any image the harness makes, fit an int32.
constexpr uint32_t kEraseBlocks[] = {16384, 65536, 4096, 131072, 12288};

uint32_t Word(vexa_fuzz::Input &input) {
  uint32_t word = 0;
  for (int i = 0; i < 4; ++i) word = word << 8 | input.Byte();
  return word;
}

std::string Name(vexa_fuzz::Input &input) {
  const uint8_t choice = input.Byte();
  if (choice < 200) return kNames[choice % std::size(kNames)];
  return vexa_fuzz::CString(input.String(15));
}

bool Fixed(const std::string &name) {
  return strcasecmp(name.c_str(), "vendor") == 0 || strcasecmp(name.c_str(), "RedBoot Config") == 0 ||
         strcasecmp(name.c_str(), "FIS Directory") == 0;
}

bool MayGive(const std::string &name) {
  return !Fixed(name) && strcasecmp(name.c_str(), "RedBoot.msys") != 0;
}

void CheckLookup(vexa_fuzz::Input &input) {
  const int count = static_cast<int>(input.Pick(12)) + 1;
  std::vector<FIS_ENTRY> fis(static_cast<size_t>(count));
  for (FIS_ENTRY &entry : fis) {
    memset(&entry, 0, sizeof entry);
    const std::string name = Name(input);
    memcpy(entry.name, name.c_str(), name.size() + 1);
    entry.flash_base = Word(input);
    entry.size = Word(input);
    entry.data_length = Word(input);
  }
  const std::string wanted = Name(input);
  int expected = -1;
  for (int i = 0; i < count && expected < 0; ++i) {
    if (strcasecmp(fis[static_cast<size_t>(i)].name, wanted.c_str()) == 0) expected = i;
  }
  const int got = GetIdxByName(wanted.c_str(), fis.data(), count);
  FUZZ_CHECK(got == expected, "lookup gave %d, model %d", got, expected);
  FUZZ_CHECK(UPDTIsFixedPartition(wanted.c_str()) == (Fixed(wanted) ? 1 : 0), "fixed test");
}

void CheckArithmetic(uint32_t erase, int64_t bytes, uint32_t size) {
  const __int128 up = (static_cast<__int128>(bytes) + erase - 1) / erase;
  FUZZ_CHECK(UPDTImageBlocks(bytes, erase) == static_cast<int32_t>(up), "image blocks");
  FUZZ_CHECK(UPDTPartitionBlocks(size, erase) == static_cast<int32_t>(size / erase),
             "partition blocks");
  FUZZ_CHECK(UPDTBalance(size, bytes, erase) ==
                 static_cast<int32_t>(size / erase) - static_cast<int32_t>(up),
             "balance");
}

void CheckBalancing(vexa_fuzz::Input &input, uint32_t erase) {
  const int count = static_cast<int>(input.Pick(10)) + 1;
  // One zeroed row past the last: the second phase stops at a row without a
  // name.
  std::vector<PATCHINFO> rows(static_cast<size_t>(count) + 1, PATCHINFO{});
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) names.push_back(Name(input));
  int64_t lacking = 0;
  int64_t spare = 0;
  bool fixedLacks = false;
  int64_t blocks = 0;
  for (int i = 0; i < count; ++i) {
    PATCHINFO &row = rows[static_cast<size_t>(i)];
    row.part = names[static_cast<size_t>(i)].c_str();
    row.file = row.part;
    row.start = Word(input) % (1u << 24) * erase % (1u << 28);
    row.size = static_cast<uint32_t>(input.Pick(64)) * erase;
    row.datalen = static_cast<int64_t>(input.Pick(64)) * erase - input.Pick(2);
    if (row.datalen < 0) row.datalen = 0;
    row.balance = UPDTBalance(row.size, row.datalen, erase);
    if (row.balance < 0) lacking -= row.balance;
    if (row.balance < 0 && Fixed(names[static_cast<size_t>(i)])) fixedLacks = true;
    if (row.balance > 0 && MayGive(names[static_cast<size_t>(i)])) spare += row.balance;
    blocks += row.size / erase;
  }
  const std::vector<PATCHINFO> before = rows;
  gEraseBlockSize = erase;
  const int rc = ErrUPDTAdjustPartitionSize(rows.data(), count);
  const int expected = !fixedLacks && spare >= lacking ? 0 : -1;
  FUZZ_CHECK(rc == expected, "balancing gave %d with %lld spare, %lld lacking", rc,
             static_cast<long long>(spare), static_cast<long long>(lacking));
  if (rc != 0) return;
  int64_t moved = 0;
  int64_t blocksAfter = 0;
  for (int i = 0; i < count; ++i) {
    const PATCHINFO &row = rows[static_cast<size_t>(i)];
    const PATCHINFO &old = before[static_cast<size_t>(i)];
    FUZZ_CHECK(row.balance >= 0, "row %d still lacks blocks", i);
    FUZZ_CHECK(row.balance - old.balance == row.nblockmoved, "row %d moved otherwise", i);
    if (!MayGive(names[static_cast<size_t>(i)])) FUZZ_CHECK(row.nblockmoved >= 0, "row %d gave", i);
    if (Fixed(names[static_cast<size_t>(i)])) {
      FUZZ_CHECK(row.start == old.start && row.size == old.size, "fixed row %d moved", i);
    } else {
      FUZZ_CHECK(row.size == old.size + static_cast<uint32_t>(row.nblockmoved) * erase,
                 "row %d resized otherwise", i);
    }
    moved += row.nblockmoved;
    blocksAfter += row.size / erase;
  }
  FUZZ_CHECK(moved == 0, "%lld blocks appeared", static_cast<long long>(moved));
  FUZZ_CHECK(blocksAfter == blocks, "the blocks do not add up");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vexa_fuzz::Isolate();  // refusals are logged
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  vexa_fuzz::Input input(data, size);
  const uint32_t erase = kEraseBlocks[input.Pick(std::size(kEraseBlocks))];
  CheckArithmetic(erase, static_cast<int64_t>(Word(input)) << input.Pick(9), Word(input));
  CheckLookup(input);
  CheckBalancing(input, erase);
  return 0;
}
