// The appliance's mount table and its disks, as the power cut and the
// renumbering of a volume both read them. Internal to the test support.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace appliance::support {

// A mount as /proc/self/mountinfo shows it, with what it takes to make it
// again.
struct MountLine {
  dev_t dev = 0;
  std::string root;   // the directory of the file system mounted, "/" mostly
  std::string point;  // where
  std::string type;   // "ext4"
  unsigned long flags = 0;
  std::string data;  // the file system's own options, e.g. "commit=300"
};

// Every mount, in the order they were made.
std::vector<MountLine> MountTable();

// The appliance's block devices by device number: the nodes at the top of
// its /dev. (The host's disks may show in the mount table too, under
// numbers that mean other devices here.)
std::map<dev_t, std::string> ApplianceDisks();

}  // namespace appliance::support
