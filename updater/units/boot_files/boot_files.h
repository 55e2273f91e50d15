// The boot file table: the boot-loader files a patch may carry, their backup
// into "vexab@ckup" on the volume, their installation on the boot partition
// mounted at "/tmp/bootmnt" with a checksum list assembled from the patch's,
// their verification and their restore. The flash patcher keeps its
// partitions in rows of the same record.
#pragma once

#include <stdint.h>

struct PATCHINFO {
  const char *part;      // name on the boot partition (flash: partition name)
  const char *file;      // name in the patch directory
  uint32_t start;        // flash only: start offset of the partition
  int64_t datalen;       // allocated bytes of the patch's file (else of the
                         // partition's copy, 0 when neither exists); flash:
                         // the image's length
  uint32_t size;         // flash only: size of the partition
  int32_t balance;       // flash only: spare erase blocks
  int32_t nblockmoved;   // flash only: erase blocks moved in (+) or out (-)
  int32_t fneedupdate;   // 1: the patch carries the file (backed up,
                         // installed, restored); 0: left alone
  int32_t frequired;     // 1: the patch must carry it, its backup must work
};

// Rows of the template; the working tables have room for more, and the
// flash code finds their end at the first row without a part name.
inline constexpr int kBootFileTemplateRows = 8;
inline constexpr int kBootFileTableRows = 32;

inline constexpr PATCHINFO kBootFileTemplate[kBootFileTemplateRows] = {
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.gz", 0, 0, 0, 0, 0, 0, 1},
    // The only row whose names differ: it arrives on the partition as "vender".
    {"vendor", "vender", 0, 0, 0, 0, 0, 0, 0},
    {"grub_cksum.vexa", "grub_cksum.vexa", 0, 0, 0, 0, 0, 0, 1},
    {"hda1.tgz", "hda1.tgz", 0, 0, 0, 0, 0, 0, 0},
    {"updater", "updater", 0, 0, 0, 0, 0, 0, 0},
    {"VERSION", "VERSION", 0, 0, 0, 0, 0, 0, 0},
    {"checksum.vexa", "checksum.vexa", 0, 0, 0, 0, 0, 0, 0},
};

// The working tables, zero at start: boot partition 2's and the eMMC boot
// partition's, each with its row count.
extern PATCHINFO bootFileTable[kBootFileTableRows];
extern int bootFileTableCount;
extern PATCHINFO emmcBootFileTable[kBootFileTableRows];
extern int emmcBootFileTableCount;

// Zeroes every row of table, copies the template into its first rows and
// sets *count to kBootFileTemplateRows.
void UPDTLoadBootFileTemplate(PATCHINFO *table, int *count);

// Where the boot partition is mounted and where backups go on the volume.
inline constexpr char kBootMountPoint[] = "/tmp/bootmnt";
inline constexpr char kBootBackupDir[] = "vexab@ckup";

// Fills fneedupdate and datalen from the patch directory (the current
// directory) and the mounted partition; a FIFO, socket or device in the
// patch counts as absent. 0 filled; -1 a required file is missing or a
// stat failed.
int VEXABootInitPatch(PATCHINFO *rows, int count);

// Copies the partition's files that the patch replaces into "vexab@ckup" on
// volumePath. 0 done; -1 the directory cannot be made or a copy failed that
// a restore would need.
int VEXABootBackupPatch(PATCHINFO *rows, int count);

// Installs the carried files from the patch directory (the current
// directory) with their lines of the patch's "checksum.vexa" (unless
// smallUpdate). 0 installed; -1 a command failed; or the positive error code
// of a version reader that failed.
int VEXABootInstallPatch(PATCHINFO *rows, int count, int smallUpdate);

// Puts every carried row back from the backup, or removes it from the
// partition when there is no backup. 0 all restored; -1 some row failed
// (every row is still handled).
int VEXABootRestorePatch(PATCHINFO *rows, int count);

// 0 when dir matches its "checksum.vexa"; -1 otherwise.
int VEXABootVerifyPatch(const char *dir);

// 0 when every file in "vexab@ckup" on volumePath is on the mounted
// partition byte for byte (also when there is no backup); -1 otherwise.
// The backup may hold the only good copies of the replaced files: it may go
// only when this holds.
int UPDTBackupOnPartition();

// Removes name from boot partition 2 (mounting it for that). 0 removed or
// absent; -1 the partition cannot be mounted or no shell; a positive wait
// status when rm failed (callers treat only negative results as failure).
int UPDTRemoveBootFile(const char *name);
