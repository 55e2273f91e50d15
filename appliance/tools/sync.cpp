// Stand-in for the appliance's /bin/sync. The appliance shares its kernel
// with the host and with every other appliance running beside it, and
// sync(2) writes back the caches of all their file systems: one appliance's
// sync would put another's unflushed writes on its disks just before a
// simulated power cut. On a real appliance its own disks are all there is,
// so this writes back exactly those: every file system mounted from a block
// device at the top of the appliance's /dev, each once.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <set>
#include <string>

#include "files.h"

namespace {

std::set<dev_t> ApplianceDisks() {
  std::set<dev_t> disks;
  DIR *dev = opendir("/dev");
  if (dev == nullptr) return disks;
  while (dirent *entry = readdir(dev)) {
    struct stat st {};
    const std::string node = std::string("/dev/") + entry->d_name;
    if (lstat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) disks.insert(st.st_rdev);
  }
  closedir(dev);
  return disks;
}

// "\040" and the like of the mount table resolved.
std::string Unescape(const std::string &escaped) {
  std::string text;
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '\\' && i + 3 < escaped.size()) {
      text.push_back(static_cast<char>(strtol(escaped.substr(i + 1, 3).c_str(), nullptr, 8)));
      i += 3;
    } else {
      text.push_back(escaped[i]);
    }
  }
  return text;
}

}  // namespace

int main() {
  const std::set<dev_t> disks = ApplianceDisks();
  std::string table;
  if (!appliance::files::ReadFile("/proc/self/mountinfo", table)) {
    perror("sync: /proc/self/mountinfo");
    return 1;
  }
  std::set<dev_t> done;
  int status = 0;
  for (size_t pos = 0; pos < table.size();) {
    size_t end = table.find('\n', pos);
    if (end == std::string::npos) end = table.size();
    const std::string line = table.substr(pos, end - pos);
    pos = end + 1;
    unsigned major = 0, minor = 0;
    char point[4096];
    if (sscanf(line.c_str(), "%*s %*s %u:%u %*s %4095s", &major, &minor, point) != 3) continue;
    const dev_t device = makedev(major, minor);
    if (disks.count(device) == 0 || !done.insert(device).second) continue;
    const std::string path = Unescape(point);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || syncfs(fd) != 0) {
      fprintf(stderr, "sync: %s: %s\n", path.c_str(), strerror(errno));
      status = 1;
    }
    if (fd >= 0) close(fd);
  }
  return status;
}
