/*
 * Builds the simulated flash from files in /run/vexa-devsim. For partition n, AddMtd() writes
 * "mtd<n>" (the MEMGETINFO answer), and WriteContents() writes "mtd<n>.data", the backing bytes
 * padded with 0xFF to the partition size, and "mtd<n>.length", how many of them were given. The
 * readers go back to these files, so FlashDivision() and ReadPartition() see whatever the
 * simulated driver has since done to them. SetWriteFault() appends to "mtd<n>", which AddMtd()
 * truncates, so it must follow the layout. The RedBoot layout builds the whole FIS directory
 * before writing any device, because the "FIS Directory" partition carries it.
 */
#include "devsim_flash.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "devsim.h"

namespace devsim {

namespace {

constexpr char kStateDir[] = "/run/vexa-devsim";

[[noreturn]] void Fail(const std::string &what) {
  fprintf(stderr, "devsim: %s\n", what.c_str());
  abort();
}

// An empty suffix names the device's own file: (3, "") gives "mtd3", and (3, "data") gives
// "mtd3.data".
std::string StatePath(int n, const char *suffix) {
  return std::string(kStateDir) + "/mtd" + std::to_string(n) + (suffix[0] != '\0' ? "." : "") +
         suffix;
}

// Writes the partition's bytes past the simulator's size check: the file
// is the device's backing store, not the device.
void WriteContents(int n, uint32_t size, const std::string &contents) {
  if (contents.size() > size) Fail("contents larger than partition " + std::to_string(n));
  std::string bytes = contents;
  // Pads with erased bytes: size 16384 with 100 bytes of contents leaves 16284 bytes of 0xFF.
  bytes.resize(size, '\xFF');
  int fd = open(StatePath(n, "data").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Fail("cannot create the contents of mtd" + std::to_string(n));
  size_t done = 0;
  // pwrite may write less than asked, so the loop continues until every byte is down.
  while (done < bytes.size()) {
    ssize_t written = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (written <= 0) Fail("cannot write the contents of mtd" + std::to_string(n));
    done += static_cast<size_t>(written);
  }
  close(fd);
  std::ofstream length(StatePath(n, "length"), std::ios::trunc);
  // Records the length given, not the padded size.
  length << contents.size() << "\n";
  if (!length) Fail("cannot write the length of mtd" + std::to_string(n));
}

void PutUint32(std::vector<uint8_t> &bytes, size_t offset, uint32_t value) {
  // memcpy stores the value in host byte order and needs no alignment at the offset.
  memcpy(bytes.data() + offset, &value, sizeof(value));
}

}  // namespace

void LayOutMsysFlash(const std::vector<FlashPartition> &partitions) {
  if (partitions.size() != kMsysPartitions) Fail("the MSys flash has 8 partitions");
  uint64_t blocks = 0;
  for (int n = 0; n < kMsysPartitions; ++n) {
    const FlashPartition &partition = partitions[static_cast<size_t>(n)];
    if (partition.size % kMsysEraseBlock != 0) Fail("partitions are whole erase blocks");
    blocks += partition.size / kMsysEraseBlock;
    MtdInfo info;
    info.type = 4;  // NAND
    info.flags = 0x400;
    info.size = partition.size;
    info.erasesize = kMsysEraseBlock;
    info.writesize = 512;
    AddMtd(n, info);
    WriteContents(n, partition.size, partition.contents);
  }
  // The total is checked only after all eight partitions are written; the test layout of 1 through
  // 8 blocks uses 36 of 967.
  if (blocks > kMsysBlocks) Fail("the MSys flash has 967 blocks");
}

std::vector<uint32_t> FlashDivision() {
  std::vector<uint32_t> sizes;
  for (int n = 0; n < kMsysPartitions; ++n) {
    struct stat st{};
    // A partition without a data file counts as size 0.
    sizes.push_back(stat(StatePath(n, "data").c_str(), &st) == 0 ? static_cast<uint32_t>(st.st_size)
                                                                 : 0);
  }
  return sizes;
}

std::string ReadPartition(int n) {
  std::ifstream in(StatePath(n, "data"), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

uint32_t PartitionDataLength(int n) {
  std::ifstream in(StatePath(n, "length"));
  uint64_t length = 0;
  in >> length;
  // A missing or unreadable length file leaves length at 0.
  return static_cast<uint32_t>(length);
}

void SetWriteFault(int n, uint64_t afterBytes) {
  // Appends, so the info and failure lines that AddMtd() wrote stay.
  std::ofstream out(StatePath(n, ""), std::ios::app);
  out << "fail-write " << afterBytes << "\n";
  if (!out) Fail("cannot set the write fault of mtd" + std::to_string(n));
}

RedBootFlash LayOutRedBootFlash(const std::vector<FlashPartition> &partitions,
                                uint32_t eraseSize) {
  if (partitions.size() > kMsysPartitions) Fail("at most 8 flash devices");
  RedBootFlash flash;
  flash.count = static_cast<int>(partitions.size());
  flash.fis.assign(partitions.size() * kFisEntrySize, 0xFF);
  uint32_t base = 0;
  for (size_t k = 0; k < partitions.size(); ++k) {
    const FlashPartition &partition = partitions[k];
    if (partition.name.size() > 15) Fail("FIS names have at most 15 characters");
    uint8_t *entry = flash.fis.data() + k * kFisEntrySize;
    // Zeroes the 16-byte name field so a name of at most 15 characters keeps a terminating 0.
    memset(entry, 0, 16);
    memcpy(entry, partition.name.data(), partition.name.size());
    PutUint32(flash.fis, k * kFisEntrySize + 16, base);
    PutUint32(flash.fis, k * kFisEntrySize + 24, partition.size);
    PutUint32(flash.fis, k * kFisEntrySize + 32, static_cast<uint32_t>(partition.contents.size()));
    flash.devices.emplace_back(partition.name, "/dev/mtd" + std::to_string(k));
    // Partitions follow each other with no gap: sizes 0x20000 and 0x40000 get bases 0 and 0x20000.
    base += partition.size;
  }
  for (size_t k = 0; k < partitions.size(); ++k) {
    const FlashPartition &partition = partitions[k];
    const int n = static_cast<int>(k);
    MtdInfo info;
    info.type = 3;  // NOR
    info.flags = 0xC00;
    info.size = partition.size;
    info.erasesize = eraseSize;
    info.writesize = 1;
    AddMtd(n, info);
    std::string contents = partition.contents;
    // Matched without regard to case. This partition's given contents are replaced by the
    // directory, cut to its size, and its length file records that length.
    if (strcasecmp(partition.name.c_str(), "FIS Directory") == 0) {
      contents.assign(flash.fis.begin(), flash.fis.end());
      if (contents.size() > partition.size) contents.resize(partition.size);
    }
    WriteContents(n, partition.size, contents);
  }
  return flash;
}

}  // namespace devsim
