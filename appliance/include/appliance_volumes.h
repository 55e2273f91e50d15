// Test support for mounted file systems inside the simulated appliance:
// block devices holding a file system, and mounts of any kind at any path
// (volumes at /volume1, /volumeUSB1, ..., a root partition at /tmpRoot).
// Like appliance.h, every function reports a problem as a fatal gtest
// failure and then ends the current test by throwing.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace appliance {

// Adds (or replaces) the block device /dev/<name> ("md0", "sda4", ...) of
// sizeMiB holding an empty file system of kind fsKind: "ext2" or "ext4".
void AddFileSystemDevice(const std::string &name, int sizeMiB, const std::string &fsKind = "ext2");

// Mounts a tmpfs of sizeKiB (a multiple of 4 gives exactly that many bytes
// available while it is empty) at path, creating the directory when it is
// missing. source is what /proc/mounts shows as the mount's device; options
// are added to the mount data (e.g. "nr_inodes=100").
void MountTmpfs(const std::string &path, long sizeKiB, bool readOnly = false,
                const std::string &source = "tmpfs", const std::string &options = "");

// Mounts the block device (a name below /dev or a full path) at path under
// the type name typeName: an ext2 file system mounts as "ext2" and also as
// "ext4", and /proc/mounts then shows that name. options are added to the
// mount data (e.g. "errors=remount-ro").
void MountDevice(const std::string &device, const std::string &path, const std::string &typeName = "ext2",
                 bool readOnly = false, const std::string &options = "");

// Writes files onto the file system of the block device (e.g. a disk
// system's "/etc.defaults/VERSION" on "sda1"): each pair is a path below the
// device's root and its content. The device is mounted for the writing only.
void WriteFilesOnDevice(const std::string &device,
                        const std::vector<std::pair<std::string, std::string>> &files);

// A volume on a disk of its own, as an appliance has it: the block device
// /dev/<device> of sizeMiB holding an ext4 file system with no blocks kept
// back for root, mounted at path. The journal commits only every few
// minutes and ext4's flush on a replacing rename is off, so that what a
// program writes without a flush of its own stays in the cache until a
// power cut (appliance_faults.h) takes it.
void MountDiskVolume(const std::string &path, int sizeMiB, const std::string &device);

// Unmounts the file system mounted last at path.
void Unmount(const std::string &path);

// The file system of the appliance's disk mounted at path, mounted there
// again from another disk, as after a reboot that numbers the devices anew
// (a disk on another port, an assembled or mapped device, a btrfs
// subvolume's anonymous device): the mount at path is undone (which writes
// back what the file system's cache held; after a PowerCut it holds
// nothing), every byte of its disk is copied onto the new block device
// /dev/<newDevice> of the same size, and that one is mounted at path under
// the same type, flags and options. The file system's id (statfs f_fsid,
// which ext4 derives from its UUID), its inode numbers and its files stay;
// the device number (st_dev) changes. The old device stays attached,
// unmounted, so that the new one cannot take its number. A disk mounted
// elsewhere too, or a part of a file system mounted at path, is refused.
void RenumberVolume(const std::string &path, const std::string &newDevice);

}  // namespace appliance
