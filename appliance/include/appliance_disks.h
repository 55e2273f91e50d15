// Disks and mounted file systems of the simulated appliance beyond its boot
// partitions: a root partition for "/tmpRoot", volumes of a chosen size.
// Like appliance.h, every function reports a problem as a fatal gtest
// failure and ends the current test by throwing.
#pragma once

#include <cstdint>
#include <string>

namespace appliance {

// Adds (or replaces) /dev/<name> holding a fresh ext2 file system of
// sizeMiB. Without fileTypes its directory entries carry no file type, so
// a directory listing reports every entry as DT_UNKNOWN.
void MakeExt2Device(const std::string &name, int sizeMiB, bool fileTypes = true);

// Mounts device at dir (created when missing); type and options as mount(8)
// takes them, empty for none.
void Mount(const std::string &device, const std::string &dir, const std::string &type = {},
           const std::string &options = {});
// A tmpfs of sizeKiB at dir, e.g. a volume with exactly so much room.
void MountTmpfs(const std::string &dir, uint64_t sizeKiB);
void Unmount(const std::string &dir);
// Whether something is mounted at dir (as /proc/mounts lists it).
bool IsMounted(const std::string &dir);
// Room for an unprivileged writer below dir as statfs reports it: f_bsize x
// f_bavail, in KiB.
uint64_t FreeKiB(const std::string &dir);
// Fills the file system of dir until no byte more fits, with the file
// "<dir>/<name>"; returns its path.
std::string FillUp(const std::string &dir, const std::string &name = ".filler");

}  // namespace appliance
