// System support library of the appliance platform.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <vlibc.h>

// ---------------------------------------------------------------------------
// Boot partition lock and mount

// Key of the System V semaphore that every process on the appliance takes
// before it mounts a boot partition at "/tmp/bootmnt".
inline constexpr key_t VEXA_BOOT_SEM_KEY = 0x2677483;

// 1: the system has the boot partitions "/dev/vexaboot1" and "/dev/vexaboot2".
int VEXABootPartitionsExist();
// 1 with the semaphore set's id in *id (the set is created with the lock free
// when absent); 0 on failure.
int VEXABootSemGet(int *id);
// Gives back the lock this process took in VEXABootDeviceMount. 1 released
// (or nothing held by this process, so nothing to give back); 0 failed.
int VEXABootSemSignal();
// Lowers the install flag this process raised and gives back its lock.
// 1, or 0 when lowering the flag failed.
int VEXABootUnlock();
// mount == 1: takes the lock, raises the install flag and mounts device
// (null: "/dev/vexaboot2") at "/tmp/bootmnt"; 0 mounted with the lock held,
// -1 not mounted and nothing held. Any other value unmounts and gives back
// what this process holds; always 0.
int VEXABootDeviceMount(const char *szDevice, int mount);
int VEXABoot1Mount();
int VEXABoot1Umount();
int VEXABoot2Mount();
int VEXABoot2Umount();

// ---------------------------------------------------------------------------
// Checksum lists

// The results are error codes (0 on success); these routines neither log nor
// touch the error record.

// Sample checksum of path: in *offset the list's size-plus-position value
// (negative: choose a position); out: the position read, the sum of the
// sampled bytes and the size.
int VEXACksumFileSampleGet(const char *szPath, int64_t *offset, int64_t *sum,
                           int64_t *size);
// Verifies dir against its "checksum.vexa".
int VEXACksumDirCheck(const char *szDir);
// flag nonzero: the list must end with its totals line.
int VEXACksumFileListCheck(const char *szDir, int flag);
// Compares the first two fields of "/tmp/cksum.tmp" with crc and size.
int VEXACksumResultCompare(const char *szCrc, const char *szSize);

// ---------------------------------------------------------------------------
// BIOS device and hardware information

// Request record of a hardware command on "/dev/vexabios".
struct VEXAHWCommand {
  int64_t command;
  int64_t length;
  char data[128];
};
static_assert(sizeof(VEXAHWCommand) == 144 && offsetof(VEXAHWCommand, length) == 8 &&
              offsetof(VEXAHWCommand, data) == 16);

// One automatic power-on time, in local time as the caller gives it.
struct VEXAAutoPowerOnEntry {
  uint8_t minute;  // 0..59
  uint8_t hour;    // 0..23
  uint8_t days;    // bits 0..6: days of the week in order, bit 0 after bit 6
};
static_assert(sizeof(VEXAAutoPowerOnEntry) == 3);

inline constexpr int VEXA_AUTO_POWER_ON_MAX = 100;

// Request record of the automatic power-on schedule.
struct VEXAAutoPowerOnSchedule {
  int32_t count;    // entries in use, 0..100
  int32_t enabled;  // 0 off, otherwise on
  VEXAAutoPowerOnEntry entries[VEXA_AUTO_POWER_ON_MAX];
};
static_assert(sizeof(VEXAAutoPowerOnSchedule) == 308 &&
              offsetof(VEXAAutoPowerOnSchedule, enabled) == 4 &&
              offsetof(VEXAAutoPowerOnSchedule, entries) == 8);

// Requests of the BIOS device: _IOWR('K', 1, VEXAHWCommand) and
// _IOWR('K', 19, VEXAAutoPowerOnSchedule).
inline constexpr unsigned long VEXA_IOCTL_HW_COMMAND = 0xC0904B01UL;
inline constexpr unsigned long VEXA_IOCTL_AUTO_POWER_ON = 0xC1344B13UL;

// Hardware commands that switch scheduled power-on on and off.
inline constexpr int VEXA_HW_CMD_AUTO_POWER_ON_ENABLE = 0x5700;
inline constexpr int VEXA_HW_CMD_AUTO_POWER_ON_DISABLE = 0x5701;

// Descriptor of "/dev/vexabios" (the caller closes it), or -1.
int VEXABiosOpen();
// Sends one hardware command, over the BIOS device or, where the platform
// says "supportuart2", as characters on "/dev/ttyS1". 0 or -1.
int VEXAHWCommandSet(int command, int length, const char *data);
// Sends the schedule (enabled entries moved from local time to UTC), then
// switches scheduled power-on on or off. 0 or -1.
int VEXAExternalAutoPowerOnHWSet(const VEXAAutoPowerOnSchedule *pSchedule);
// The kernel's hardware version text, cut at "-j". 0 or -1.
int VEXAHWVersionGet(char *szBuf, int size);
// The flash device's mtd_info_user record into buffer (size at least 32).
// 0 or -1.
int VEXAMTDGetDeviceInfo(const char *szDevice, void *buffer, int size);


// ---------------------------------------------------------------------------
// Mounted file systems

// One mounted file system, a zero-filled heap block that its receiver gives
// back with VEXAFSInfoFree.
struct FS_INFO {
  char szMountPath[256];  // the requested path (= the mount point), cut at 255 bytes
  char szDevice[256];     // the mount source, cut at 255 bytes
  uint64_t availBytes;    // f_bavail * f_bsize
  uint64_t totalBytes;    // f_blocks * f_bsize
  int state;              // VEXA_FS_STATE_*
  int type;               // VEXA_FS_TYPE_*
  uint64_t freeInodes;    // f_ffree
  uint64_t totalInodes;   // f_files
};
static_assert(offsetof(FS_INFO, availBytes) == 512 && offsetof(FS_INFO, state) == 528 &&
              offsetof(FS_INFO, type) == 532 && offsetof(FS_INFO, freeInodes) == 536 &&
              sizeof(FS_INFO) == 552);

inline constexpr int VEXA_FS_STATE_RW = 1;
// Read-only, or mounted with options that say the file system is corrupt.
inline constexpr int VEXA_FS_STATE_RO = 2;

inline constexpr int VEXA_FS_TYPE_VFAT = 0;
inline constexpr int VEXA_FS_TYPE_EXT = 1;  // ext2/3 (or ext4 under another name), tmpfs
inline constexpr int VEXA_FS_TYPE_EXT4 = 2;
inline constexpr int VEXA_FS_TYPE_BTRFS = 3;
inline constexpr int VEXA_FS_TYPE_ZFS = 4;
inline constexpr int VEXA_FS_TYPE_NTFS = 5;  // also any FUSE file system
inline constexpr int VEXA_FS_TYPE_CIFS = 6;
inline constexpr int VEXA_FS_TYPE_HFSPLUS = 7;
inline constexpr int VEXA_FS_TYPE_ISO9660 = 8;
inline constexpr int VEXA_FS_TYPE_UDF = 9;
inline constexpr int VEXA_FS_TYPE_GLUSTERFS = 10;
inline constexpr int VEXA_FS_TYPE_UBIFS = 11;
inline constexpr int VEXA_FS_TYPE_AUFS = 13;
inline constexpr int VEXA_FS_TYPE_NFS = 14;
inline constexpr int VEXA_FS_TYPE_EXFAT = 18;

// Which mount points VEXAFSPathEnum takes.
struct VEXAFSPathFilter {
  const char *szPrefix;  // null: any; else the mount point begins with it
  int flags;             // 0: any; VEXA_FS_PATH_RW and/or VEXA_FS_PATH_RO
};
inline constexpr int VEXA_FS_PATH_RW = 1;  // options beginning with "rw"
inline constexpr int VEXA_FS_PATH_RO = 2;  // options beginning with "ro"

// For every path of the list that is a mount point, a record in the slot of
// the same position of *rgpFSInfo (others null). Returns the number of
// records, or -1 with *rgpFSInfo null. The caller frees each record with
// VEXAFSInfoFree and the array with free, also when no slot holds one.
int FSInfoGetAll(const VLIBCList *pList, FS_INFO ***rgpFSInfo);
// 1 with the record in *ppInfo when szPath is a mount point, 0 with null
// when it is not, -1 (*ppInfo untouched) on failure.
int VEXAFSInfoGet(const char *szPath, FS_INFO **ppInfo);
void VEXAFSInfoFree(FS_INFO *pInfo);
// Appends the mount points that pass the filter (null: all), in the order of
// the mount table, to *ppList. 0, or -1 with *ppList holding what it held.
int VEXAFSPathEnum(const VEXAFSPathFilter *pFilter, VLIBCList **ppList);
// Bytes available to unprivileged users on the file system holding szPath;
// 0 when unknown.
uint64_t VEXAFSGetFSAvailSize(const char *szPath);

// ---------------------------------------------------------------------------
// Volume paths

// Kinds of volume, by the prefix of their mount points.
inline constexpr int VEXA_VOLUME_TYPE_INTERNAL = 1;  // "/volume<N>"
inline constexpr int VEXA_VOLUME_TYPE_X = 2;         // "/volumeX<N>"
inline constexpr int VEXA_VOLUME_TYPE_USB = 4;       // "/volumeUSB<N>"
inline constexpr int VEXA_VOLUME_TYPE_SATA = 8;      // "/volumeSATA<N>"
inline constexpr int VEXA_VOLUME_TYPE_GLUSTER = 0x40;  // "/volumeGluster<N>"

struct VEXAVolumePathInfo {
  int number;  // atoi of what follows the prefix
  int type;    // VEXA_VOLUME_TYPE_*
};

struct VEXAVolumeRootPathInfo {
  char szRootPath[128];  // cut at 127 bytes
  int type;              // VEXA_VOLUME_TYPE_*
};

// 1 with *pInfo filled when szPath names a supported volume, 0 (info
// untouched) when not, -1 (VLIBC_ERR_BAD_PARAMETER) for a null argument.
int VEXAVolumePathParse(const char *szPath, VEXAVolumePathInfo *pInfo);
// 0 with *pInfo filled: the root of the volume, snapshot or share holding
// szPath; -1 when the path names none (or an argument is null, then with
// VLIBC_ERR_BAD_PARAMETER). Only the text of the path is looked at.
int VEXAVolumeRootPathGet(const char *szPath, VEXAVolumeRootPathInfo *pInfo);

// ---------------------------------------------------------------------------
// System disk and partitions

// The block device of the system partition ("/dev/md0" on RAID platforms,
// else "/dev/sda1"), cut to length bytes with its NUL. 0, or -1 for a null
// buffer or a length of 0 or less.
int VEXADiskSysDevicePathGet(char *szDevPath, int length);
// Asks "/sbin/sfdisk" about partition number partition of szDisk ("sda" or
// "/dev/sda"): its size in sectors, with its start sector and partition id
// in *pStart and *pId; -1 on any failure (outputs then untouched).
int64_t RCPartitionConfigs(int partition, const char *szDisk, uint64_t *pStart, uint64_t *pId);

// ---------------------------------------------------------------------------
// Patch file list

// One slot of the patch file list: a name of at most 63 characters.
inline constexpr int VEXA_PATCH_FILE_NAME_SIZE = 64;

// Lists the regular files of dir (in directory order) that a patch copies as
// they are: not "hda1.tgz", "indexdb.txz", "vexahdpack_img.txz",
// "checksum.vexa" nor "RedBoot.msys". capacity is the array's size in bytes.
// 0 every file listed; -1 a null argument or capacity <= 0; -5 dir cannot be
// opened; -7 a further file found no slot (or a name is too long for one),
// with *count the names stored before.
int VEXASystemPatchFileGet(const char *szDir, char rgszPathInfo[][VEXA_PATCH_FILE_NAME_SIZE],
                           int capacity, int *count);

// ---------------------------------------------------------------------------
// Recursive directory creation

// Creates szPath with every missing parent. replace nonzero: a component that
// exists but is no directory is removed and made a directory. Directories
// this call creates get mode exactly (the umask is 0 meanwhile; (mode_t)-1:
// 0777 under the umask) and, unless uid and gid are both -1, that owner (-1:
// the effective id). *pszEnd (when not null) points into szPath: at the end
// of the path on success, after the component that failed on a failure of
// the walk. 0, or -1 with the error record set.
int VEXAFSMkdirP(const char *szPath, const char **pszEnd, int replace, uid_t uid, gid_t gid,
                 mode_t mode);

// ---------------------------------------------------------------------------
// Service configuration files
//
// A service is described by a JSON object in up to three files (layers):
// base, override and runtime. The service's configuration is the base object
// with the override's and then the runtime's top-level keys laid over it.
// Returned objects carry one reference for the caller (json_object_put).

struct json_object;

enum VEXAServiceCfgType : int {
  VEXA_SERVICECFG_BASE = 0,      // "/usr/vexa/etc/vexaservice.d/%s.cfg"
  VEXA_SERVICECFG_OVERRIDE = 1,  // "/usr/vexa/etc/vexaservice.override/%s.cfg"
  VEXA_SERVICECFG_RUNTIME = 2,   // "/run/vexaservice/service/%s.cfg"
};

// One row of the schema base files are checked against.
struct VEXAServiceCfgSchemaItem {
  const char *key;     // null ends the table
  const char *parent;  // null: top level; else the top-level object holding key
  int type;            // json_type the value must have
  int optional;        // nonzero: key (or its parent) may be absent
};

// The layer's file of szServ into szPath (cbPath bytes). 0, or -1 (0x0D00:
// a bad argument or type, or a path that does not fit).
int VEXAServiceCfgConfigPathGet(VEXAServiceCfgType type, const char *szServ, char *szPath,
                                int cbPath);
// One layer. A missing or unparsable override or runtime file reads as an
// empty object; one holding JSON that is no object is removed (null). The
// base must exist and pass VEXAServiceCfgValidate. Null on failure.
json_object *VEXAServiceCfgRootObjectGetByType(const char *szServ, VEXAServiceCfgType type);
// The merged configuration; null when the base cannot be had.
json_object *VEXAServiceCfgRootObjectGet(const char *szServ);
// Lays the top-level keys of source over destination (values shared; a
// replaced key moves to the end).
void VEXAServiceCfgObjectMerge(json_object *pSource, json_object *pDestination);
// Writes pObj pretty-printed to szPath through a temporary file beside it,
// synced and renamed into place, then mode 0644; the parent directory is
// made (0755, 0:0) when missing. 0, or -1. The caller keeps its reference.
int VEXAServiceCfgObjectWrite(const char *szPath, json_object *pObj);
// Writes pObj as szServ's layer file of that type. 0, or -1.
int VEXAServiceCfgRootObjectSet(const char *szServ, json_object *pObj, VEXAServiceCfgType type);
// 0 when the base file at szPath is a JSON object that passes the schema,
// else -1.
int VEXAServiceCfgValidate(const char *szPath);
// Appends the full paths of the valid base files to *ppList; invalid ones
// are moved into "/usr/vexa/etc/vexaservice.d/error". 0, or -1.
int VEXAServiceCfgEnum(VLIBCList **ppList);
// Appends the names of the services whose base files are valid. 0, or -1.
int VEXAServiceEnum(VLIBCList **ppList);

// ---------------------------------------------------------------------------
// Service configuration items

// One list of strings of a service's configuration.
struct VEXAServiceCfgInfoItem {
  int flag;             // the item's single bit
  const char *key;      // key of its JSON array of strings; null ends the table
  const char *section;  // null: top level; else the top-level object holding key
  int fileType;         // the VEXAServiceCfgType written by VEXAServiceCfgConfigInfoSet
};

inline constexpr int VEXA_SERVICECFG_INFO_VOLUME = 0x001;
inline constexpr int VEXA_SERVICECFG_INFO_SHARE = 0x002;
inline constexpr int VEXA_SERVICECFG_INFO_UPSTART = 0x004;
inline constexpr int VEXA_SERVICECFG_INFO_SYSV = 0x008;
inline constexpr int VEXA_SERVICECFG_INFO_REQUIRED = 0x010;
inline constexpr int VEXA_SERVICECFG_INFO_CONFLICT = 0x020;
inline constexpr int VEXA_SERVICECFG_INFO_FIREWALL = 0x040;
inline constexpr int VEXA_SERVICECFG_INFO_CUSTOM = 0x080;
inline constexpr int VEXA_SERVICECFG_INFO_REQUEST = 0x100;

// The item table, ended by a row of zeros.
const VEXAServiceCfgInfoItem *VEXAServiceCfgInfoTableGet();
// Adds the strings of the item (one flag exactly) of the merged
// configuration to *ppList, each once. 0, or -1.
int VEXAServiceCfgConfigInfoGet(const char *szServ, int flag, VLIBCList **ppList);
// Replaces the item's strings in the one layer the table names (a null or
// empty list removes the key). An existing layer file that cannot be read
// is left as it is and the call fails. 0, or -1.
int VEXAServiceCfgConfigInfoSet(const char *szServ, int flag, VLIBCList *pList);
// Adds the strings of the array under key in pObj that *ppList lacks. The
// list's count; 0 when the key is absent, null or no array; -1 on failure.
int VEXAServiceCfgListGetFromArray(json_object *pObj, const char *szKey, VLIBCList **ppList);
// The top-level string value of key in the merged configuration into
// szBuf. 1 copied, 0 absent or null, -1 on failure.
int VEXAServiceCfgStringValueGet(const char *szServ, const char *szKey, char *szBuf, int size);
// 1 when the service's "is_package" is exactly "yes", else 0.
int VEXAServiceIsPackage(const char *szService);
