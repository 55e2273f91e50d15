// More about the appliance's disks and mounted file systems, besides
// appliance_volumes.h: file systems without file types, mount state, room.
// Like appliance.h, every function reports a problem as a fatal gtest
// failure and ends the current test by throwing.
#pragma once

#include <cstdint>
#include <string>

namespace appliance {

// Adds (or replaces) /dev/<name> holding a fresh ext2 file system of sizeMiB
// whose directory entries carry no file type, so that a directory listing
// reports every entry as DT_UNKNOWN. Mount it with MountDevice
// (appliance_volumes.h).
void AddExt2DeviceWithoutFileTypes(const std::string &name, int sizeMiB);

// Whether something is mounted at dir (as /proc/mounts lists it).
bool IsMounted(const std::string &dir);
// Room for an unprivileged writer below dir as statfs reports it: f_bsize x
// f_bavail, in KiB.
uint64_t FreeKiB(const std::string &dir);
// Fills the file system of dir until no byte more fits, with the file
// "<dir>/<name>"; returns its path.
std::string FillUp(const std::string &dir, const std::string &name = ".filler");

}  // namespace appliance
