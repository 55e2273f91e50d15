// The flash writer: saves the flash partitions, writes the patch's images
// (repartitioning the MSys flash first when an image no longer fits) and
// puts the saved partitions back; single files are copied and compared
// block by block with progress.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "components/flash/flash.h"
#include "components/flash/flash_common.h"
#include "vexa_log.h"
#include "vexa_owners.h"
#include "report/report.h"
#include "settings/settings.h"
#include "units/shell/shell.h"

VEXA_SOURCE("updater")

using flash_internal::FisName;
using flash_internal::Format;
using flash_internal::NameUsable;
using flash_internal::QuotableInCommand;
using flash_internal::UpdaterDirUsable;

namespace {

// Matches bs=16384 in the dd commands, and turns a partition size into a dd block count.
constexpr uint32_t kDdBlock = 16384;

// The MSys routines pair row k with FIS entry k and partition k: exactly 8
// rows and at least 8 entries.
bool MsysShape(const char *routine, const FIS_ENTRY *fis, int count) {
  if (fis == nullptr || count <= 0 || count < kMsysPartitions ||
      bootFileTableCount != kMsysPartitions) {
    VLOG_NAMED(LOG_ERR, routine, "parameter error ");
    return false;
  }
  if (gEraseBlockSize == 0) {
    VLOG_NAMED(LOG_ERR, routine, "gEraseBlockSize == 0");
    return false;
  }
  return UpdaterDirUsable(routine);
}

bool Exists(const char *path) {
  struct stat st {};
  return stat(path, &st) == 0;
}

// Only a regular file passes; a directory, a FIFO or a device node does not.
bool RegularFile(const char *path) {
  struct stat st {};
  return stat(path, &st) == 0 && (st.st_mode & S_IFMT) == S_IFREG;
}

// "<updaterDir>/b@ckup/mtd_<name>" of FIS entry k.
bool SavedImagePath(const char *routine, const FIS_ENTRY &entry, char *path, size_t size) {
  const std::string_view name = FisName(entry.name);
  if (!NameUsable(routine, name, true)) return false;
  return Format(routine, path, size, "%s/%s/mtd_%.*s", updaterDir, kFlashBackupDir,
                static_cast<int>(name.size()), name.data());
}

// What UPDTMSysDoPatch writes to partition k: the patch's image when it has
// one, else the saved partition.
struct Source {
  char path[kFlashCommandSize];
  bool saved;
};
// saved tells UPDTMSysDoPatch that the data is an old dump, which may be longer than a shrunk
// partition. A named image that is absent falls back to the dump without error.
bool SourceOf(const char *routine, int k, const FIS_ENTRY &entry, Source &source) {
  const PATCHINFO &row = bootFileTable[k];
  if (row.file != nullptr) {
    if (!QuotableInCommand(row.file)) {
      VLOG_NAMED(LOG_ERR, routine, "bad file name [%s]", row.file);
      return false;
    }
    if (!Format(routine, source.path, sizeof(source.path), "%s/%s", updaterDir, row.file)) {
      return false;
    }
    if (Exists(source.path)) {
      source.saved = false;
      return true;
    }
  }
  source.saved = true;
  return SavedImagePath(routine, entry, source.path, sizeof(source.path));
}

// True only when the command reports 0.
bool Run(const char *command) { return UPDTExecute(command) == 0; }

// Progress 60..100 of all copies and comparisons; none without a total.
void CopyProgress() {
  // For example, a total of 1000 bytes with 500 done gives 80; done beyond the total is clamped to
  // 100.
  if (copyBytesTotal == 0) return;
  const uint64_t done = static_cast<uint64_t>(copyBytesDone);
  const uint64_t value = 60 + (done * 40) / copyBytesTotal;
  UPDTSetProgress(kStagePatch, value > 100 ? 100 : static_cast<int>(value));
}

}  // namespace

// Dumps each FIS partition with dd into its own file under the backup directory, after emptying
// that directory. Progress starts at 30 and rises by 5 per partition. Returns -1 at the first
// failure, leaving the earlier dumps in place.
int UPDTBackupOldPartition(const FIS_ENTRY *fis, int count) {
  static constexpr char kName[] = "UPDTBackupOldPartition";
  if (fis == nullptr || count <= 0) {
    VLOG_NAMED(LOG_ERR, kName, "parameter error ");
    return -1;
  }
  if (!UpdaterDirUsable(kName)) return -1;
  // Every command is built before the first runs: nothing is removed for a
  // backup that could not be made.
  for (int k = 0; k < count; ++k) {
    if (!NameUsable(kName, FisName(fis[k].name), true)) return -1;
  }
  char command[kFlashCommandSize];
  // The old directory is removed first, so no dump from an earlier run can pass for a backup of
  // this one.
  if (!Format(kName, command, sizeof(command), "/bin/rm -rf %s/%s; /bin/mkdir -p %s/%s", updaterDir,
              kFlashBackupDir, updaterDir, kFlashBackupDir)) {
    return -1;
  }
  VLOG_BARE(LOG_ERR, "szCmd=[%s]", command);
  if (!Run(command)) return -1;
  for (int k = 0; k < count; ++k) {
    const std::string_view name = FisName(fis[k].name);
    const char *device = SzUPDTGetDeviceByName(fis[k].name);
    if (device == nullptr) {
      VLOG_NAMED(LOG_ERR, kName, "fail to get device path");
      return -1;
    }
    // The device path goes between double quotes in the dd command, so it must not carry
    // characters that end or expand inside them.
    if (!QuotableInCommand(device)) {
      VLOG_NAMED(LOG_ERR, kName, "bad device path [%s]", device);
      return -1;
    }
    if (!Format(kName, command, sizeof(command), "/bin/dd if=\"%s\" of=\"%s/%s/mtd_%.*s\" bs=16384",
                device, updaterDir, kFlashBackupDir, static_cast<int>(name.size()),
                name.data())) {
      return -1;
    }
    VLOG_NAMED(LOG_ERR, kName, "command=[%s]", command);
    if (!Run(command)) return -1;
    UPDTSetProgress(kStagePatch, 30 + 5 * k);
  }
  return 0;
}

// Erases the whole MSys flash, then divides it into 8 partitions of the given block counts, in
// that order.
int UPDTMSysFormat(const uint32_t *blocks, int n) {
  static constexpr char kName[] = "UPDTMSysFormat";
  if (blocks == nullptr || n != kMsysPartitions) {
    VLOG_NAMED(LOG_ERR, kName, "parameter error");
    return -1;
  }
  // A division the flash cannot hold is refused before anything is erased.
  uint64_t total = 0;
  // Summed in 64 bits, so large counts cannot wrap to a small total.
  for (int k = 0; k < n; ++k) total += blocks[k];
  if (total > kMsysBlocks) {
    VLOG_NAMED(LOG_ERR, kName, "parameter error");
    return -1;
  }
  vexa::UniqueFd device(open(kMsysFlashDevice, O_RDWR | O_CLOEXEC));
  if (!device) {
    VLOG_NAMED(LOG_ERR, kName, "failed to open /dev/mtd0, errno = %d", errno);
    return -1;
  }
  if (ioctl(device.get(), kMsysFormatRequest, static_cast<unsigned long>(kMsysBlocks)) == -1) {
    VLOG_NAMED(LOG_ERR, kName, "failed to format, errno = %d", errno);
    return -1;
  }
  uint32_t division[kMsysPartitions];
  // Copied so that the ioctl gets a writable array rather than the caller's const one.
  memcpy(division, blocks, sizeof(division));
  if (ioctl(device.get(), kMsysDivideRequest, division) == -1) {
    VLOG_NAMED(LOG_ERR, kName, "failed to partition, errno = %d", errno);
    return -1;
  }
  return 0;
}

// Writes the patch to the MSys flash. If any row lacks blocks, it rebalances the table, reformats
// the flash to the new sizes and sets *frepartition to 1. That flag makes every partition be
// written, from its image or its saved dump. Otherwise only rows marked for update are written,
// unless *frepartition was already set. bootFileTable must be filled and a backup made first.
int UPDTMSysDoPatch(const FIS_ENTRY *fis, int count, int *frepartition) {
  static constexpr char kName[] = "UPDTMSysDoPatch";
  if (fis == nullptr || count <= 0 || frepartition == nullptr) {
    VLOG_NAMED(LOG_ERR, kName, "parameter error ");
    return -1;
  }
  if (!MsysShape(kName, fis, count)) return -1;
  const uint32_t eraseBlock = gEraseBlockSize;

  bool negative = false;
  for (int k = 0; k < bootFileTableCount; ++k) negative = negative || bootFileTable[k].balance < 0;
  uint32_t blocks[kMsysPartitions] = {};
  if (negative) {
    VLOG_NAMED(LOG_ERR, kName, "NEED RE-PARTITION!!");
    // In a group update, a repartition needs every row's image: one missing image refuses the
    // whole patch before the table changes.
    if (groupUpdate == 1) {
      for (int k = 0; k < bootFileTableCount; ++k) {
        char path[kFlashCommandSize];
        const char *file = bootFileTable[k].file;
        if (file == nullptr ||
            !Format(kName, path, sizeof(path), "%s/%s", updaterDir, file) || !Exists(path)) {
          VLOG_NAMED(LOG_ERR, kName, "failed to update. [%s] does not exist",
                     file != nullptr ? file : "(null)");
          return -1;
        }
      }
    }
    if (ErrUPDTAdjustPartitionSize(bootFileTable, bootFileTableCount) != 0) {
      VLOG_NAMED(LOG_ERR, kName, "fail to resize");
      return -1;
    }
    for (int k = 0; k < kMsysPartitions; ++k) {
      // Rounds each new size up to whole erase blocks, so a size of 3 blocks and one byte gives 4.
      blocks[k] = (bootFileTable[k].size + eraseBlock - 1) / eraseBlock;
    }
  }

  // Every image to be written must be there before the flash is erased or
  // a partition overwritten.
  const bool writeAll = negative || *frepartition != 0;
  // Filled only for the rows the write loop does not skip; writeAll selects exactly those rows.
  Source sources[kMsysPartitions];
  for (int k = 0; k < bootFileTableCount; ++k) {
    if (!writeAll && bootFileTable[k].fneedupdate == 0) continue;
    if (!SourceOf(kName, k, fis[k], sources[k])) return -1;
    if (!Exists(sources[k].path)) {
      VLOG_NAMED(LOG_ERR, kName, "image [%s] is missing, the flash is left as it is",
                 sources[k].path);
      return -1;
    }
  }

  if (negative) {
    if (UPDTMSysFormat(blocks, kMsysPartitions) != 0) {
      VLOG_NAMED(LOG_ERR, kName, "fail to resize");
      return -1;
    }
    *frepartition = 1;
  }

  for (int k = 0; k < bootFileTableCount; ++k) {
    const PATCHINFO &row = bootFileTable[k];
    if (*frepartition == 0 && row.fneedupdate == 0) {
      VLOG_BARE(LOG_ERR, "%s: skip updating [%s]", kName, row.part != nullptr ? row.part : "(null)");
      continue;
    }
    char command[kFlashCommandSize];
    bool built;
    // The dd count is in 16384-byte blocks. A partition shrunk to 49152 bytes gets count=3 of its
    // longer old dump, so the write stops at the partition's new end.
    if (sources[k].saved && row.nblockmoved < 0) {
      // The partition gave blocks away: its old dump is longer than it.
      built = Format(kName, command, sizeof(command),
                     "/bin/dd if=\"%s\" of=\"/dev/mtd%d\" bs=16384 count=%u", sources[k].path, k,
                     row.size / kDdBlock);
    } else {
      built = Format(kName, command, sizeof(command), "/bin/dd if=\"%s\" of=\"/dev/mtd%d\" bs=16384",
                     sources[k].path, k);
    }
    if (!built) return -1;
    VLOG_BARE(LOG_ERR, "szCmd=[%s]", command);
    if (!Run(command)) return -1;
    UPDTSetProgress(kStagePatch, 65 + 5 * k);
    VLOG_BARE(LOG_ERR, "%s: Finish updating [%s]", kName, row.part != nullptr ? row.part : "(null)");
  }
  return 0;
}

// Puts the saved dumps back onto the partitions in order. With frepartition equal to 1, the flash
// is first reformatted to the sizes in fis, rounded up to erase blocks, which restores the layout
// the dumps came from.
int UPDTMSysRollBack(const FIS_ENTRY *fis, int count, int frepartition) {
  static constexpr char kName[] = "UPDTMSysRollBack";
  if (fis == nullptr || count <= 0) {
    VLOG_NAMED(LOG_ERR, kName, "parameter error ");
    return -1;
  }
  if (!MsysShape(kName, fis, count)) return -1;
  const uint32_t eraseBlock = gEraseBlockSize;

  // All saved paths are built and checked before the flash is touched.
  char saved[kMsysPartitions][kFlashCommandSize];
  for (int k = 0; k < bootFileTableCount; ++k) {
    if (!SavedImagePath(kName, fis[k], saved[k], sizeof(saved[k]))) return -1;
  }
  if (frepartition == 1) {
    // Formatting erases every partition, so each must have its saved image
    // to come back from before anything is erased.
    for (int k = 0; k < bootFileTableCount; ++k) {
      if (!RegularFile(saved[k])) {
        VLOG_NAMED(LOG_ERR, kName, "saved image [%s] is missing, the flash is not formatted",
                   saved[k]);
        return -1;
      }
    }
    uint32_t blocks[kMsysPartitions];
    for (int k = 0; k < kMsysPartitions; ++k) {
      blocks[k] = (fis[k].size + eraseBlock - 1) / eraseBlock;
    }
    if (UPDTMSysFormat(blocks, kMsysPartitions) != 0) {
      VLOG_NAMED(LOG_ERR, kName, "fail to resize");
      return -1;
    }
  }
  // Without formatting, every partition whose saved image is there comes
  // back up to the first that fails: a missing image fails in dd, but dd
  // is never handed a FIFO or a directory.
  for (int k = 0; k < bootFileTableCount; ++k) {
    struct stat st {};
    if (stat(saved[k], &st) == 0 && (st.st_mode & S_IFMT) != S_IFREG) {
      VLOG_NAMED(LOG_ERR, kName, "saved image [%s] is no regular file", saved[k]);
      return -1;
    }
    char command[kFlashCommandSize];
    if (!Format(kName, command, sizeof(command), "/bin/dd if=\"%s\" of=\"/dev/mtd%d\" bs=16384",
                saved[k], k)) {
      return -1;
    }
    VLOG_NAMED(LOG_ERR, kName, "command=[%s]", command);
    if (!Run(command)) return -1;
    UPDTSetProgress(kStagePatch, 65 + 5 * k);
    const char *part = bootFileTable[k].part;
    VLOG_BARE(LOG_ERR, "%s: Finish updating [%s]", kName, part != nullptr ? part : "(null)");
  }
  return 0;
}

// Copies source onto an existing destination in block-sized reads, adding each chunk to
// copyBytesDone and updating progress. Returns -1 when an open, the allocation, a read or a write
// fails. A total other than expected is only logged and still returns 0, and an expected of 0 is
// refused.
int UPDTCopyFile(const char *source, const char *destination, int64_t expected, size_t block) {
  static constexpr char kName[] = "UPDTCopyFile";
  if (source == nullptr || destination == nullptr || expected == 0 || block == 0) return -1;
  vexa::UniqueFd in(open(source, O_RDONLY | O_CLOEXEC));
  if (!in) {
    VLOG_BARE(LOG_ERR, "%s:%d(%s) open [%s] error: (%d) %s.", kVexaSource, __LINE__, kName,
              source, errno, strerror(errno));
    return -1;
  }
  // A flash device exists already: never create or cut a file.
  vexa::UniqueFd out(open(destination, O_WRONLY | O_CLOEXEC));
  if (!out) {
    VLOG_BARE(LOG_ERR, "%s:%d(%s) open [%s] error: (%d) %s.", kVexaSource, __LINE__, kName,
              destination, errno, strerror(errno));
    return -1;
  }
  vexa::UniqueHeap<unsigned char> buffer(static_cast<unsigned char *>(malloc(block)));
  if (!buffer) {
    VLOG_BARE(LOG_ERR, "%s:%d(%s) malloc [%zd] fail: (%d) %s.", kVexaSource, __LINE__, kName,
              static_cast<ssize_t>(block), errno, strerror(errno));
    return -1;
  }
  int64_t copied = 0;
  for (;;) {
    // Cleared so that a read which sets errno without returning -1 also counts as a failure.
    errno = 0;
    const ssize_t got = read(in.get(), buffer.get(), block);
    if (got == 0) break;
    if (got < 0 || errno > 0) {
      VLOG_BARE(LOG_ERR, "%s:%d(%s) read file [%s] error: (%d) %s.", kVexaSource, __LINE__,
                kName, source, errno, strerror(errno));
      return -1;
    }
    // A partial write counts as a failure and is not retried.
    if (write(out.get(), buffer.get(), static_cast<size_t>(got)) != got) {
      VLOG_BARE(LOG_ERR, "%s:%d(%s) write file [%s] error: (%d) %s.", kVexaSource, __LINE__,
                kName, destination, errno, strerror(errno));
      return -1;
    }
    copyBytesDone += got;
    copied += got;
    CopyProgress();
  }
  if (copied != expected) {
    VLOG_BARE(LOG_ERR, "%s:%d(%s) read file [%s] only %ld bytes, %ld bytes needed: (%d) %s.",
              kVexaSource, __LINE__, kName, source, static_cast<long>(copied),
              static_cast<long>(expected), errno, strerror(errno));
  }
  return 0;
}

// Compares the two files block by block, reading from second exactly as many bytes as first gave.
// Returns -1 when second cannot be opened or read, is shorter, or differs. Bytes of second past
// the end of first are never read, and a length other than expected is only logged.
int UPDTVerifyFile(const char *first, const char *second, int64_t expected, size_t block) {
  static constexpr char kName[] = "UPDTVerifyFile";
  if (first == nullptr || second == nullptr || expected == 0 || block == 0) return -1;
  vexa::UniqueFd one(open(first, O_RDONLY | O_CLOEXEC));
  if (!one) {
    VLOG_BARE(LOG_ERR, "%s:%d(%s) open [%s] error: (%d) %s.", kVexaSource, __LINE__, kName,
              first, errno, strerror(errno));
    return -1;
  }
  vexa::UniqueFd two(open(second, O_RDONLY | O_CLOEXEC));
  if (!two) {
    VLOG_BARE(LOG_ERR, "%s:%d(%s) open [%s] error: (%d) %s.", kVexaSource, __LINE__, kName,
              second, errno, strerror(errno));
    return -1;
  }
  vexa::UniqueHeap<unsigned char> bufferOne(static_cast<unsigned char *>(malloc(block)));
  vexa::UniqueHeap<unsigned char> bufferTwo(static_cast<unsigned char *>(malloc(block)));
  if (!bufferOne || !bufferTwo) {
    VLOG_BARE(LOG_ERR, "%s:%d(%s) malloc [%zd] fail: (%d) %s.", kVexaSource, __LINE__, kName,
              static_cast<ssize_t>(block), errno, strerror(errno));
    return -1;
  }
  int64_t compared = 0;
  for (;;) {
    errno = 0;
    const ssize_t got = read(one.get(), bufferOne.get(), block);
    if (got == 0) break;
    if (got < 0 || errno > 0) {
      VLOG_BARE(LOG_ERR, "%s:%d(%s) read file [%s] error: (%d) %s.", kVexaSource, __LINE__,
                kName, first, errno, strerror(errno));
      return -1;
    }
    if (read(two.get(), bufferTwo.get(), static_cast<size_t>(got)) != got) {
      VLOG_BARE(LOG_ERR, "%s:%d(%s) read file [%s] error: (%d) %s.", kVexaSource, __LINE__,
                kName, second, errno, strerror(errno));
      return -1;
    }
    if (memcmp(bufferOne.get(), bufferTwo.get(), static_cast<size_t>(got)) != 0) {
      // The offset logged is the start of the block holding the difference, not the differing
      // byte.
      VLOG_BARE(LOG_ERR, "%s:%d(%s) compare file [%s] vs [%s] error at offset 0x%ld",
                kVexaSource, __LINE__, kName, first, second, static_cast<long>(compared));
      return -1;
    }
    // Verified bytes add to the same counter as copied ones, so progress runs across both passes.
    copyBytesDone += got;
    compared += got;
    CopyProgress();
  }
  if (compared != expected) {
    VLOG_BARE(LOG_ERR, "%s:%d(%s) read file [%s] only %ld bytes, %ld bytes needed: (%d) %s.",
              kVexaSource, __LINE__, kName, first, static_cast<long>(compared),
              static_cast<long>(expected), errno, strerror(errno));
  }
  return 0;
}
