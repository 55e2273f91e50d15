// The flash patcher: boot images kept on raw flash (MTD) partitions instead
// of files on a boot partition. It describes the partitions in rows of the
// boot file table, saves them into "b@ckup" in the tool's directory, writes
// the patch's images (moving erase blocks between partitions of the MSys
// flash first when an image no longer fits) and puts the saved partitions
// back. No run calls it: it is a component of its own.
//
// Two layouts: RedBoot (the caller hands in the FIS directory and fills the
// device table) and MSys (the whole flash is "/dev/mtd0", divided by its
// driver into 8 partitions of 16384-byte erase blocks, 967 in all; row k is
// "/dev/mtd<k>").
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "units/boot_files/boot_files.h"

// One entry of a RedBoot FIS directory, laid out as RedBoot lays it out.
// Only name, flash_base, size and data_length are read or written.
struct FIS_ENTRY {
  char name[16];         // NUL-terminated, compared without regard to case
  uint32_t flash_base;   // byte offset of the partition in the flash
  uint32_t mem_base;
  uint32_t size;         // bytes reserved for the partition
  uint32_t entry_point;
  uint32_t data_length;  // bytes of image data it holds
  unsigned char rest[220];
};
static_assert(sizeof(FIS_ENTRY) == 256);
static_assert(offsetof(FIS_ENTRY, flash_base) == 16);
static_assert(offsetof(FIS_ENTRY, size) == 24);
static_assert(offsetof(FIS_ENTRY, data_length) == 32);

// ---------------------------------------------------------------------------
// Constants

inline constexpr char kMsysFlashDevice[] = "/dev/mtd0";
inline constexpr int kMsysPartitions = 8;
inline constexpr uint32_t kMsysEraseBlock = 16384;
inline constexpr uint32_t kMsysBlocks = 967;
// Driver requests of "/dev/mtd0".
inline constexpr unsigned long kMsysPartitionInfoRequest = 0x80084D1A;  // 8 x {size, data length}
inline constexpr unsigned long kMsysFormatRequest = 0x40044D18;         // the block count itself
inline constexpr unsigned long kMsysDivideRequest = 0x40084D19;         // 8 block counts
inline constexpr char kFlashBackupDir[] = "b@ckup";
inline constexpr char kFlashImageScratch[] = "/tmp/imgbuff.tmp";
// Every name or path that goes into a command line fits here with it.
inline constexpr size_t kFlashCommandSize = 256;

// ---------------------------------------------------------------------------
// Process-wide state

// Erase-block size of the flash in bytes, set by either fill.
extern uint32_t gEraseBlockSize;

// One flash partition's device: name (compared without regard to case) and
// device path. The table ends at the first row whose name is null; it starts
// empty.
struct FLASHDEVICE {
  const char *name;
  const char *device;
};
inline constexpr int kFlashDeviceTableRows = 32;
extern FLASHDEVICE flashDeviceTable[kFlashDeviceTableRows + 1];

// Copies count rows into flashDeviceTable (count 0 empties it). 0, or -1
// (table left empty) for more than 32 rows, a null name or device, a name
// over 15 characters or a device over 63, or a character that a command
// line cannot carry inside double quotes (" $ ` \ newline).
int UPDTSetFlashDeviceTable(const FLASHDEVICE *rows, int count);
// The MSys devices: the part of row k of the boot file table (k 0..7) is
// "/dev/mtd<k>". 0, or -1 (table left empty) as above, or when the table
// has fewer than 8 rows or a row has no name.
int UPDTSetMSysFlashDeviceTable();

// Bytes handled by UPDTCopyFile and UPDTVerifyFile so far, and the bytes all
// copies and comparisons of a run handle together (progress 60 to 100).
extern int64_t copyBytesDone;
extern uint64_t copyBytesTotal;
// While the total is 0 the copies write no progress.
void UPDTSetCopyBytesTotal(uint64_t total);

// ---------------------------------------------------------------------------
// Block arithmetic, with E the erase-block size (not 0)

// Blocks an image of n bytes needs: rounded up.
inline int32_t UPDTImageBlocks(int64_t bytes, uint32_t eraseBlock) {
  return static_cast<int32_t>((bytes + eraseBlock - 1) / eraseBlock);
}
// Whole blocks of a partition of size bytes: rounded down.
inline int32_t UPDTPartitionBlocks(uint32_t size, uint32_t eraseBlock) {
  return static_cast<int32_t>(size / eraseBlock);
}
// Spare (positive) or missing (negative) blocks.
inline int32_t UPDTBalance(uint32_t size, int64_t datalen, uint32_t eraseBlock) {
  return UPDTPartitionBlocks(size, eraseBlock) - UPDTImageBlocks(datalen, eraseBlock);
}

// ---------------------------------------------------------------------------
// Partition table

// Runs "/usr/bin/cksum <path>" and stores its first two words (CRC, byte
// count) into cksum and size, 16 bytes each, "" for a word not read or
// longer than 15 characters. 0 once the command ran; -1 when it could not
// be started (or its line does not fit).
int UPDTGetChecksum(const char *path, char *cksum, char *size);

// The device path of name in flashDeviceTable (the stored string), or null.
const char *SzUPDTGetDeviceByName(const char *name);

// Index of the first of count FIS entries named name (without regard to
// case), or -1.
int GetIdxByName(const char *name, const FIS_ENTRY *fis, int count);

// 1 for "vendor", "RedBoot Config" and "FIS Directory" (any case), else 0.
int UPDTIsFixedPartition(const char *name);

// Gives every row with a negative balance the blocks it lacks from the
// non-fixed rows with the most spare blocks, then moves and resizes the
// rows accordingly (marking them for rewriting). 0, or -1 when a partition
// cannot get its blocks.
int ErrUPDTAdjustPartitionSize(PATCHINFO *rows, int count);

// RedBoot layout: fills every row of the boot file table from the FIS
// directory and the images in updaterDir; sets gEraseBlockSize from the
// device of "FIS Directory". 0 or -1.
int UPDTInitPatchInfo(const FIS_ENTRY *fis, int count);

// MSys layout: fills row k from FIS entry k (8 rows, count at least 8);
// gEraseBlockSize becomes 16384. 0 or -1.
int UPDTMSysInitPatchInfo(const FIS_ENTRY *fis, int count);

// Reads the division of "/dev/mtd0" into FIS entries 0..7, named after rows
// 0..7 of the boot file table. 8, or -1.
int UPDTMSysGetPartitionInfo(FIS_ENTRY *fis);

// ---------------------------------------------------------------------------
// Backup, write and rollback

// Saves the count partitions of the FIS table into a fresh
// "<updaterDir>/b@ckup" as "mtd_<name>". Progress 'P' 30 + 5k. 0 or -1.
int UPDTBackupOldPartition(const FIS_ENTRY *fis, int count);

// Erases "/dev/mtd0" and divides it into 8 partitions of these block counts
// (n must be 8, the sum at most 967). 0 or -1.
int UPDTMSysFormat(const uint32_t *blocks, int n);

// Writes the patch's images to the MSys partitions, balancing and
// repartitioning first when some row has a negative balance (then
// *frepartition becomes 1 and every partition is written, from the backup
// when the patch lacks its image). A nonzero *frepartition on entry writes
// every partition. Progress 'P' 65 + 5k. 0 or -1.
int UPDTMSysDoPatch(const FIS_ENTRY *fis, int count, int *frepartition);

// Writes every saved partition back in order, after restoring the division
// of the FIS table when frepartition is 1 (refused, with nothing erased,
// unless every saved image is there). Stops at the first partition that
// cannot be written back; those before it stay restored. Progress 'P'
// 65 + 5k. 0 or -1.
int UPDTMSysRollBack(const FIS_ENTRY *fis, int count, int frepartition);

// Copies source into the existing destination (never created or cut),
// block bytes at a time. 0 (also when the source holds fewer than expected
// bytes, which is logged) or -1.
int UPDTCopyFile(const char *source, const char *destination, int64_t expected, size_t block);

// Compares first with second block by block. 0 when equal as far as first
// goes, or -1.
int UPDTVerifyFile(const char *first, const char *second, int64_t expected, size_t block);
