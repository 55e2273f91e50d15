/*
 * Helpers for tests that need disks in particular states: an ext2 device made without the filetype
 * feature, a check whether a directory is a mount point, the free space of a directory's file
 * system, and a way to fill that space completely. Each problem goes to support::Fail.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "failure.h"
#include "appliance.h"
#include "appliance_disks.h"
#include "files.h"

namespace appliance {
namespace {

using support::ErrnoText;
using support::Fail;

// Runs argv through Run. Unless it exits 0, it fails with the joined command line, the status and
// the program's standard error.
void MustRun(const std::vector<std::string> &argv) {
  const RunResult run = Run(argv);
  if (run.status != 0) {
    std::string line;
    for (const std::string &arg : argv) line += (line.empty() ? "" : " ") + arg;
    Fail(line + ": status " + std::to_string(run.status) + ": " + run.err);
  }
}

}  // namespace

void AddExt2DeviceWithoutFileTypes(const std::string &name, int sizeMiB) {
  AddBlockDevice(name, sizeMiB);
  // -F makes mkfs work on the whole device without asking; ^filetype turns the filetype feature
  // off.
  MustRun({"/sbin/mkfs.ext2", "-q", "-F", "-E", "nodiscard", "-O", "^filetype", "/dev/" + name});
}

bool IsMounted(const std::string &dir) {
  const std::string mounts = ReadFile("/proc/mounts");
  size_t pos = 0;
  while (pos < mounts.size()) {
    size_t end = mounts.find('\n', pos);
    if (end == std::string::npos) end = mounts.size();
    const std::string line = mounts.substr(pos, end - pos);
    pos = end + 1;
    const size_t first = line.find(' ');
    if (first == std::string::npos) continue;
    const size_t second = line.find(' ', first + 1);
    // The second blank-separated field is the mount point. It is compared as /proc/mounts writes
    // it, with blanks still in octal escapes.
    if (line.substr(first + 1, second - first - 1) == dir) return true;
  }
  return false;
}

uint64_t FreeKiB(const std::string &dir) {
  struct statfs st{};
  if (statfs(dir.c_str(), &st) != 0) Fail("statfs " + dir + ": " + strerror(errno));
  // f_bavail counts blocks free for unprivileged use; 25 blocks of 4096 bytes give 100 KiB.
  return (static_cast<uint64_t>(st.f_bsize) * st.f_bavail) >> 10;
}

std::string FillUp(const std::string &dir, const std::string &name) {
  const std::string path = dir + "/" + name;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) Fail("open " + path + ": " + strerror(errno));
  static const std::vector<char> block(1 << 16, 'f');
  for (size_t size = block.size(); size > 0;) {
    const ssize_t n = write(fd, block.data(), size);
    if (n < 0 && errno == EINTR) continue;
    // After each failed write the size goes 65536, 32768, ... down to 1. Once a 1-byte write
    // fails, size becomes 0 and the loop ends.
    if (n <= 0) size /= 2;  // the last blocks fill what a whole one no longer does
  }
  close(fd);
  // FreeKiB rounds down, so less than 1 KiB left still passes.
  if (FreeKiB(dir) != 0) Fail("still room on " + dir + " after filling it");
  return path;
}

}  // namespace appliance
