// The flash partition table: where each flash partition lies, how many erase
// blocks its new image needs, and the moves of blocks between partitions.
#include <ctype.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

#include "components/flash/flash.h"
#include "components/flash/flash_common.h"
#include "vexa_fixed_names.h"
#include "vexa_log.h"
#include "vexa_owners.h"
#include "settings/settings.h"
#include "vexa.h"

VEXA_SOURCE("updater")

using flash_internal::EqualNoCase;
using flash_internal::FisName;
using flash_internal::Format;
using flash_internal::NameUsable;
using flash_internal::QuotableInCommand;
using flash_internal::UpdaterDirUsable;

namespace {

// File name of the image handled apart from the rest: its rewrite is decided by CRC, and
// ErrUPDTAdjustPartitionSize never takes blocks from a row of this name, in any case.
constexpr char kRedBootImage[] = "RedBoot.msys";

// Keeps a null string printable where a log format expects a char pointer.
const char *Shown(const char *text) { return text != nullptr ? text : "(null)"; }

// Traits for vexa::Owner, so that a popen stream is closed with pclose (which also waits for the
// child) rather than with fclose.
struct PipeTraits {
  static constexpr FILE *invalid() { return nullptr; }
  static void close(FILE *stream) { pclose(stream); }
};
using UniquePipe = vexa::Owner<FILE *, PipeTraits>;

// Reads one word of at most 15 characters into word (16 bytes, zeroed
// first); false when there is none or it is longer.
bool ReadWord(FILE *stream, char *word) {
  memset(word, 0, 16);
  if (fscanf(stream, "%15s", word) != 1) return false;
  // The character after the word shows whether fscanf stopped at its width limit: whitespace or
  // end of input means the word ended on its own.
  const int next = fgetc(stream);
  if (next == EOF || isspace(next)) return true;
  // Longer than the caller's buffer: not a CRC or size we can compare.
  memset(word, 0, 16);
  // Consumes the rest of an overlong word, so the stream is left at the next word, such as the
  // size after a CRC.
  for (int c = next; c != EOF && !isspace(c); c = fgetc(stream)) {
  }
  return false;
}

// The image file of a row below updaterDir ("%s/%s"), refused when it does
// not fit or cannot stand in a command line.
bool ImagePath(const char *routine, const char *file, char *path, size_t size) {
  if (!QuotableInCommand(file)) {
    VLOG_NAMED(LOG_ERR, routine, "bad file name [%s]", file);
    return false;
  }
  return Format(routine, path, size, "%s/%s", updaterDir, file);
}

// Whether "RedBoot.msys" must be written: only when the image, padded with
// 0xFF to the length of "/dev/mtd0", has another CRC than the device. 1
// write it, 0 leave it in place, -1 its copy command does not fit.
int RedBootImageDiffers(const char *file, const char *path, int64_t datalen) {
  char command[kFlashCommandSize];
  if (!Format("UPDTInitPatchInfo", command, sizeof(command), "/bin/cp %s %s", path,
              kFlashImageScratch)) {
    return -1;
  }
  bool differs = false;
  // The lambda lets each failure return early, while the scratch file is still unlinked below on
  // every path.
  [&] {
    char oldCrc[16], oldSize[16];
    char device[32];
    snprintf(device, sizeof(device), "%s%d", "/dev/mtd", 0);
    // Without the device's CRC and size there is nothing to compare against: differs stays false
    // and the image is left in place.
    if (UPDTGetChecksum(device, oldCrc, oldSize) != 0 || oldCrc[0] == '\0' || oldSize[0] == '\0') {
      return;
    }
    // The scratch file is ours alone before anything is written into it:
    // an entry planted in /tmp is removed or moved aside, a link never
    // followed.
    vexa::UniqueFd scratch = vexa::CreateFixedFile(kFlashImageScratch, O_WRONLY | O_APPEND, 0600);
    if (!scratch) {
      VLOG(LOG_ERR, "fail to open %s", kFlashImageScratch);
      return;
    }
    // The scratch file already exists and is open with O_APPEND before cp runs, so cp writes into
    // it and every padding write below lands after the copied bytes.
    const int status = system(command);
    // Folds the system() status into one shell-style code: 255 when no shell could run, else the
    // exit status, else 128 plus the signal number.
    const int exitCode = status == -1           ? 255
                         : WIFEXITED(status)    ? WEXITSTATUS(status)
                                                : 128 + WTERMSIG(status);
    if (exitCode != 0) {
      VLOG(LOG_ERR, "fail to copy Image (%s) to a temp file. WEXITSTATUS()=%d", file, exitCode);
      // A failed copy leaves nothing to compare, so the image is written anyway.
      differs = true;
      return;
    }
    // Pads up to the device length that cksum reported. For example, a device of 262144 bytes and
    // an image of 200000 give 62144 bytes of 0xFF, written as 15 chunks of 4096 and one of 704. An
    // image as long as the device or longer gets no padding.
    const int64_t padding = static_cast<int64_t>(static_cast<int32_t>(atoi(oldSize))) - datalen;
    char erased[4096];
    memset(erased, 0xFF, sizeof(erased));
    for (int64_t done = 0; done < padding;) {
      const size_t chunk = padding - done < static_cast<int64_t>(sizeof(erased))
                               ? static_cast<size_t>(padding - done)
                               : sizeof(erased);
      const ssize_t written = write(scratch.get(), erased, chunk);
      if (written <= 0) break;
      done += written;
    }
    // Closes the descriptor so that all the padding is in the file before cksum reads it.
    scratch.reset();
    char newCrc[16], newSize[16];
    if (UPDTGetChecksum(kFlashImageScratch, newCrc, newSize) != 0 || newCrc[0] == '\0') return;
    differs = strcmp(newCrc, oldCrc) != 0;
  }();
  // Reached on every path out of the lambda, failures included.
  unlink(kFlashImageScratch);
  if (!differs) VLOG_BARE(LOG_ERR, "Skipping %s due to the checksum matches", file);
  return differs ? 1 : 0;
}

void LogRow(const char *form, const PATCHINFO &row, int32_t nblock) {
  VLOG_BARE(LOG_ERR,
            "PATCHINFO: %s[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] "
            "balance[%d] fneedupdate[%d]",
            form, Shown(row.part), Shown(row.file), row.start, static_cast<int>(row.size),
            static_cast<unsigned long>(row.datalen), nblock, row.balance, row.fneedupdate);
}

}  // namespace

// Runs cksum on path and reads its first two words, the CRC and the byte count, into 16-byte
// buffers that are cleared first. Returns 0 once the command ran, even when a word could not be
// read, so callers must test for an empty string, as RedBootImageDiffers does.
int UPDTGetChecksum(const char *path, char *cksum, char *size) {
  if (path == nullptr || cksum == nullptr || size == nullptr) return -1;
  memset(cksum, 0, 16);
  memset(size, 0, 16);
  char command[kFlashCommandSize];
  if (!Format("UPDTGetChecksum", command, sizeof(command), "%s %s", "/usr/bin/cksum", path)) {
    return -1;
  }
  UniquePipe stream(popen(command, "r"));
  if (!stream) {
    VLOG_BARE(LOG_ERR, "Fail to get checksum of %s\n", path);
    return -1;
  }
  if (!ReadWord(stream.get(), cksum)) VLOG(LOG_ERR, "Fail to get checksum, err=%m");
  if (!ReadWord(stream.get(), size)) VLOG(LOG_ERR, "Fail to get file size, err=%m");
  return 0;
}

const char *SzUPDTGetDeviceByName(const char *name) {
  if (name == nullptr) {
    VLOG_NAMED(LOG_ERR, "SzUPDTGetDeviceByName", "parameter error");
    return nullptr;
  }
  // The table ends at its first row with a null name; a match ignores case and gives that row's
  // device path.
  for (const FLASHDEVICE *row = flashDeviceTable; row->name != nullptr; ++row) {
    if (EqualNoCase(row->name, name)) return row->device;
  }
  VLOG_NAMED(LOG_ERR, "SzUPDTGetDeviceByName", "unknown partition name [%s]", name);
  return nullptr;
}

// Linear search of the first count FIS entries, ignoring case; FisName lets a name fill all 16
// bytes without a NUL. A count of zero or less finds nothing and is logged like an unknown name.
int GetIdxByName(const char *name, const FIS_ENTRY *fis, int count) {
  if (name == nullptr || fis == nullptr) {
    VLOG_NAMED(LOG_ERR, "GetIdxByName", "parameter error");
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    if (EqualNoCase(FisName(fis[i].name), name)) return i;
  }
  VLOG_NAMED(LOG_ERR, "GetIdxByName", "unknown partition name [%s]", name);
  return -1;
}

// Only these three names count, compared whole and ignoring case. A trailing space, or "RedBoot"
// itself, does not match.
int UPDTIsFixedPartition(const char *name) {
  if (name == nullptr) return 0;
  for (const char *fixed : {"vendor", "RedBoot Config", "FIS Directory"}) {
    if (EqualNoCase(name, fixed)) return 1;
  }
  return 0;
}

// Gives each row with a negative balance erase blocks taken one at a time from other rows, then
// turns the moves into new starts and sizes. balance is the count of spare whole blocks, negative
// when the image does not fit; nblockmoved counts blocks gained (positive) or given away
// (negative). On -1, balances may already have changed, but no row is yet marked or moved.
int ErrUPDTAdjustPartitionSize(PATCHINFO *rows, int count) {
  const uint32_t eraseBlock = gEraseBlockSize;
  if (rows == nullptr || count > kBootFileTableRows) {
    VLOG_NAMED(LOG_ERR, "ErrUPDTAdjustPartitionSize", "parameter error");
    return -1;
  }
  if (eraseBlock == 0) {
    VLOG_NAMED(LOG_ERR, "ErrUPDTAdjustPartitionSize", "gEraseBlockSize == 0");
    return -1;
  }
  // A fixed partition is never moved or resized, so blocks given to it
  // could never be used: refuse before any row changes.
  for (int i = 0; i < count; ++i) {
    if (rows[i].balance < 0 && UPDTIsFixedPartition(rows[i].part)) {
      VLOG_NAMED(LOG_ERR, "ErrUPDTAdjustPartitionSize", "negative balance");
      return -1;
    }
  }
  // A donor must be named, must not be fixed and must not be "RedBoot.msys" in any case; the row
  // that lacks blocks is excluded in the loop.
  const auto canGive = [](const PATCHINFO &row) {
    return row.part != nullptr && !UPDTIsFixedPartition(row.part) &&
           !EqualNoCase(row.part, kRedBootImage);
  };
  for (int i = 0; i < count; ++i) {
    while (rows[i].balance < 0) {
      int donor = -1;
      // Picks the donor with the highest balance, and the strict comparison gives a tie to the
      // earlier row. Donors at +3 and +1 give both blocks from the +3 row, while two +2 donors
      // give one block each, the earlier one first.
      for (int j = 0; j < count; ++j) {
        if (j == i || !canGive(rows[j])) continue;
        if (donor < 0 || rows[j].balance > rows[donor].balance) donor = j;
      }
      // Even the richest donor has no spare block, so no later pick could succeed either.
      if (donor < 0 || rows[donor].balance <= 0) {
        VLOG_NAMED(LOG_ERR, "ErrUPDTAdjustPartitionSize", "negative balance");
        return -1;
      }
      --rows[donor].balance;
      --rows[donor].nblockmoved;
      ++rows[i].balance;
      ++rows[i].nblockmoved;
    }
  }
  // shift is the number of blocks by which later movable partitions slide. This pass walks the
  // table up to its first unnamed row or its end, not just count rows.
  int32_t shift = 0;
  for (int i = 0; i < kBootFileTableRows && rows[i].part != nullptr; ++i) {
    PATCHINFO &row = rows[i];
    // A fixed partition keeps its start and size and stays unmarked, but the running shift carries
    // past it.
    if (UPDTIsFixedPartition(row.part)) continue;
    // Rows before the first move that moved nothing themselves stay as they are and unmarked.
    if (shift == 0 && row.nblockmoved == 0) continue;
    row.fneedupdate = 1;
    // A negative shift cast to uint32_t subtracts through wraparound. Take A(start 0, 6 blocks,
    // +4), B(6, 2) and C(8, 2, -3): C takes 3 blocks from A, so A becomes start 0 with size 3, B
    // starts at 3, and C starts at 5 with size 5. After C the shift is 0 again, so later rows are
    // left alone.
    row.start += static_cast<uint32_t>(shift) * eraseBlock;
    shift += row.nblockmoved;
    row.size += static_cast<uint32_t>(row.nblockmoved) * eraseBlock;
  }
  return 0;
}

// Fills each bootFileTable row from the FIS entry of the same name: its start and size, whether
// its image is rewritten, and its block balance. It then checks that all rewritten images fit the
// flash together. It also sets gEraseBlockSize, which the balancing and writing routines refuse to
// run without.
int UPDTInitPatchInfo(const FIS_ENTRY *fis, int count) {
  static constexpr char kName[] = "UPDTInitPatchInfo";
  if (fis == nullptr || count <= 0) {
    VLOG_NAMED(LOG_ERR, kName, "parameter error ");
    return -1;
  }
  const char *device = SzUPDTGetDeviceByName("FIS Directory");
  if (device == nullptr) {
    VLOG_NAMED(LOG_ERR, kName, "fail to get device info");
    return -1;
  }
  unsigned char info[32];
  if (VEXAMTDGetDeviceInfo(device, info, sizeof(info)) != 0) {
    VLOG_NAMED(LOG_ERR, kName, "fail to get device info");
    return -1;
  }
  // The erase block size is copied unchanged from a fixed offset of the device info.
  memcpy(&gEraseBlockSize, info + 12, sizeof(gEraseBlockSize));
  const uint32_t eraseBlock = gEraseBlockSize;
  if (eraseBlock == 0) {
    VLOG_NAMED(LOG_ERR, kName, "gEraseBlockSize == 0");
    return -1;
  }
  if (!UpdaterDirUsable(kName)) return -1;

  uint32_t addrMtd7 = 0, sizeMtd7 = 0, addrMtd0 = 0;
  for (int i = 0; i < count; ++i) {
    if (EqualNoCase(FisName(fis[i].name), "FIS Directory")) {
      addrMtd7 = fis[i].flash_base;
      sizeMtd7 = fis[i].size;
    } else if (EqualNoCase(FisName(fis[i].name), "RedBoot")) {
      addrMtd0 = fis[i].flash_base;
    }
  }
  if (sizeMtd7 == 0 || addrMtd7 <= addrMtd0) {
    VLOG_NAMED(LOG_ERR, kName, "ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx",
               static_cast<unsigned long>(addrMtd7), static_cast<unsigned long>(addrMtd0),
               static_cast<unsigned long>(sizeMtd7));
    VLOG_NAMED(LOG_ERR, kName, "flashsize == 0");
    return -1;
  }
  // The flash counted here runs from RedBoot's base to the end of the FIS Directory, which must
  // lie above it. For example, RedBoot at 0 and a FIS Directory of 0x20000 bytes at 0xFE0000 give
  // 0x1000000 bytes.
  const uint32_t flashSize = addrMtd7 + sizeMtd7 - addrMtd0;
  if (flashSize == 0) {
    VLOG_NAMED(LOG_ERR, kName, "flashsize == 0");
    return -1;
  }
  VLOG_BARE(LOG_ERR, "flashsize = 0x%08X, eraseblock = 0x%08X", flashSize, eraseBlock);

  uint32_t total = 0;
  for (int k = 0; k < bootFileTableCount; ++k) {
    PATCHINFO &row = bootFileTable[k];
    const int idx = GetIdxByName(row.part, fis, count);
    if (idx < 0) {
      VLOG_NAMED(LOG_ERR, kName, "get idx of partition %d [%s] fail", k, Shown(row.part));
      return -1;
    }
    const FIS_ENTRY &entry = fis[idx];
    char path[kFlashCommandSize];
    struct stat st {};
    bool rewrite = false;
    if (row.file != nullptr && !ImagePath(kName, row.file, path, sizeof(path))) return -1;
    // A row with no image in the package keeps the partition's current data length and is not
    // rewritten.
    if (row.file == nullptr || stat(path, &st) != 0) {
      VLOG_NAMED(LOG_ERR, kName, "file [%s] not included in the patch package ", Shown(row.file));
    } else if (strcmp(row.file, kRedBootImage) != 0) {
      rewrite = true;
    } else {
      const int differs = RedBootImageDiffers(row.file, path, static_cast<int64_t>(st.st_size));
      if (differs < 0) return -1;
      rewrite = differs == 1;
    }
    row.start = entry.flash_base;
    row.size = entry.size;
    row.nblockmoved = 0;
    int32_t nblock = 0;
    if (rewrite) {
      row.datalen = static_cast<int64_t>(st.st_size);
      row.fneedupdate = 1;
      nblock = UPDTImageBlocks(row.datalen, eraseBlock);
      // Only rewritten images count toward the total.
      total += static_cast<uint32_t>(nblock);
    } else {
      row.datalen = entry.data_length;
      row.fneedupdate = 0;
    }
    // Computed for every row, rewritten or not. Going by the block tests, it is the partition's
    // whole blocks minus the data's blocks rounded up: a 4-block partition holding one byte more
    // than a block gives 4 - 2 = 2.
    row.balance = UPDTBalance(row.size, row.datalen, eraseBlock);
    LogRow("part", row, nblock);
  }
  // Compared with the whole erase blocks of the flash span, rounded down.
  if (total > flashSize / eraseBlock) {
    VLOG_NAMED(LOG_ERR, kName, "the binary size exceeds flash size limit(total = %d)",
               static_cast<int>(total));
    return -1;
  }
  return 0;
}

// Works like UPDTInitPatchInfo, with three differences for MSys flash. Row k is paired with FIS
// entry k by position, the erase block size is the fixed MSys one, and every row's blocks,
// rewritten or not, count toward the fixed block total.
int UPDTMSysInitPatchInfo(const FIS_ENTRY *fis, int count) {
  static constexpr char kName[] = "UPDTMSysInitPatchInfo";
  // Row k pairs with FIS entry k of the 8 partitions of the flash.
  if (fis == nullptr || count < kMsysPartitions || bootFileTableCount != kMsysPartitions) {
    VLOG_NAMED(LOG_ERR, kName, "parameter error ");
    return -1;
  }
  if (!UpdaterDirUsable(kName)) return -1;
  gEraseBlockSize = kMsysEraseBlock;
  VLOG_BARE(LOG_ERR, "Available flash units = %d blocks, eraseblock = %d bytes",
            static_cast<int>(kMsysBlocks), static_cast<int>(kMsysEraseBlock));
  uint32_t total = 0;
  for (int k = 0; k < bootFileTableCount; ++k) {
    PATCHINFO &row = bootFileTable[k];
    const FIS_ENTRY &entry = fis[k];
    char path[kFlashCommandSize];
    struct stat st {};
    if (row.file != nullptr && !ImagePath(kName, row.file, path, sizeof(path))) return -1;
    row.size = entry.size;
    row.start = entry.flash_base;
    row.nblockmoved = 0;
    if (row.file != nullptr && stat(path, &st) == 0) {
      row.datalen = static_cast<int64_t>(st.st_size);
      row.fneedupdate = 1;
    } else {
      VLOG_NAMED(LOG_ERR, kName, "file [%s] not included in the patch package ", Shown(row.file));
      row.datalen = entry.data_length;
      row.fneedupdate = 0;
    }
    row.balance = UPDTBalance(row.size, row.datalen, kMsysEraseBlock);
    const int32_t nblock = UPDTImageBlocks(row.datalen, kMsysEraseBlock);
    total += static_cast<uint32_t>(nblock);
    LogRow("partition", row, nblock);
  }
  if (total > kMsysBlocks) {
    VLOG_NAMED(LOG_ERR, kName, "the binary size exceeds flash size limit(total = %d blocks)",
               static_cast<int>(total));
    return -1;
  }
  return 0;
}

// Fills the first 8 FIS entries from the device. Names come from bootFileTable, size and data
// length from one ioctl, and the bases are laid end to end from 0. Returns 8, the number of
// entries, or -1.
int UPDTMSysGetPartitionInfo(FIS_ENTRY *fis) {
  static constexpr char kName[] = "UPDTMSysGetPartitionInfo";
  if (fis == nullptr || bootFileTableCount < kMsysPartitions) {
    VLOG_NAMED(LOG_ERR, kName, "parameter error");
    return -1;
  }
  // All names are checked before the device is opened, so a bad table fails without touching the
  // flash.
  for (int k = 0; k < kMsysPartitions; ++k) {
    const char *part = bootFileTable[k].part;
    if (!NameUsable(kName, part != nullptr ? part : "", part != nullptr)) return -1;
  }
  vexa::UniqueFd device(open(kMsysFlashDevice, O_RDWR | O_CLOEXEC));
  if (!device) {
    VLOG_NAMED(LOG_ERR, kName, "fail to open /dev/mtd0, errno = %d", errno);
    return -1;
  }
  // The ioctl fills one pair per partition: the size at the even index and the data length at the
  // odd index after it.
  int32_t pairs[2 * kMsysPartitions] = {};
  if (ioctl(device.get(), kMsysPartitionInfoRequest, pairs) == -1) {
    VLOG_NAMED(LOG_ERR, kName, "fail to get partition information, errno = %d", errno);
    return -1;
  }
  uint32_t base = 0;
  for (int k = 0; k < kMsysPartitions; ++k) {
    FIS_ENTRY &entry = fis[k];
    const char *part = bootFileTable[k].part;
    memcpy(entry.name, part, strlen(part) + 1);
    entry.size = static_cast<uint32_t>(pairs[2 * k]);
    entry.data_length = static_cast<uint32_t>(pairs[2 * k + 1]);
    // Partitions are taken as contiguous: sizes 0x20000 and 0x40000 give bases 0 and 0x20000, and
    // 0x60000 for the third.
    entry.flash_base = base;
    base += entry.size;
  }
  return 8;
}
