/*
 * Reads the process's mount table from /proc/self/mountinfo into MountLine records holding what
 * mount() needs to make each mount again. Each record keeps the device number, root, mount point
 * and type. It also keeps the MS_ flags from the per-mount options and the remaining super-block
 * options as data. ApplianceDisks maps device numbers to the block-device nodes found directly
 * under /dev.
 */
#include "mount_table.h"

#include <dirent.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <sstream>
#include <string_view>
#include <utility>

#include "appliance.h"
#include "failure.h"
#include "files.h"

namespace appliance::support {
namespace {

// Unknown options, rw among them, map to 0 and so add no flag.
unsigned long MountFlag(std::string_view option) {
  static constexpr std::pair<std::string_view, unsigned long> kFlags[] = {
      {"ro", MS_RDONLY},         {"nosuid", MS_NOSUID},         {"nodev", MS_NODEV},
      {"noexec", MS_NOEXEC},     {"noatime", MS_NOATIME},       {"nodiratime", MS_NODIRATIME},
      {"relatime", MS_RELATIME}, {"sync", MS_SYNCHRONOUS},      {"dirsync", MS_DIRSYNC},
      {"lazytime", MS_LAZYTIME}, {"strictatime", MS_STRICTATIME}};
  for (const auto &[name, flag] : kFlags)
    if (option == name) return flag;
  return 0;
}

}  // namespace

std::vector<MountLine> MountTable() {
  std::istringstream table(ReadFile("/proc/self/mountinfo"));
  std::vector<MountLine> mounts;
  for (std::string text; std::getline(table, text);) {
    std::istringstream line(text);
    std::string id, parent, numbers, root, point, options, field;
    line >> id >> parent >> numbers >> root >> point >> options;
    // The optional fields vary in number and end at the lone "-" separator.
    while (line >> field && field != "-") {
    }
    std::string type, source, superOptions;
    line >> type >> source >> superOptions;
    unsigned major = 0, minor = 0;
    // A line whose device field is not major:minor is skipped.
    if (sscanf(numbers.c_str(), "%u:%u", &major, &minor) != 2) continue;
    MountLine mount{makedev(major, minor), files::UnescapeMountField(root), files::UnescapeMountField(point), type, 0,
                    ""};
    std::istringstream perMount(options), perSuper(superOptions);
    for (std::string option; std::getline(perMount, option, ',');) mount.flags |= MountFlag(option);
    for (std::string option; std::getline(perSuper, option, ',');) {
      // Example: super options "rw,commit=300,errors=remount-ro" leave data as
      // "commit=300,errors=remount-ro".
      if (option == "rw" || option == "ro" || MountFlag(option) != 0) continue;
      mount.data += (mount.data.empty() ? "" : ",") + option;
    }
    mounts.push_back(mount);
  }
  return mounts;
}

std::map<dev_t, std::string> ApplianceDisks() {
  std::map<dev_t, std::string> disks;
  DIR *dev = opendir("/dev");
  if (dev == nullptr) Fail(ErrnoText("opendir /dev"));
  while (dirent *entry = readdir(dev)) {
    const std::string node = std::string("/dev/") + entry->d_name;
    struct stat st {};
    // lstat keeps symbolic links out. When two nodes share a device number, emplace keeps the
    // first one readdir returns.
    if (lstat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) disks.emplace(st.st_rdev, node);
  }
  closedir(dev);
  return disks;
}

}  // namespace appliance::support
