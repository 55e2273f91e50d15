/*
 * Manages loop devices backed by anonymous memory (memfd). Each device is tagged with its
 * launcher's pid and process start time in the memory file's name, and that name appears as the
 * loop device's backing file. AttachLoop creates such a device. ReleaseLoops waits until the
 * devices with one tag are gone, and forces them off after a delay. SweepStaleLoops detaches
 * devices whose launcher no longer runs; comparing start times keeps a reused pid from passing for
 * a live launcher.
 */
#include "loops.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "files.h"
#include "vexa_owners.h"

namespace appliance {
namespace {

constexpr std::string_view kTagPrefix = "vexa-appliance-";

struct BoundLoop {
  int number;
  std::string backingFile;  // e.g. "/memfd:vexa-appliance-12-345-vexaboot1 (deleted)"
};

// Lists bound loop devices read from sysfs. sscanf returns 1 only for a plain "loopN", so
// partitions such as "loop3p1" (which return 2) are skipped. Unbound devices have no backing_file
// and are skipped too.
std::vector<BoundLoop> BoundLoops() {
  std::vector<BoundLoop> loops;
  vexa::UniqueDir dir(opendir("/sys/block"));
  if (!dir) return loops;
  while (dirent *entry = readdir(dir.get())) {
    int number;
    char extra;
    if (sscanf(entry->d_name, "loop%d%c", &number, &extra) != 1) continue;
    std::string backing;
    if (!files::ReadFile("/sys/block/" + std::string(entry->d_name) + "/loop/backing_file", backing)) continue;
    if (!backing.empty() && backing.back() == '\n') backing.pop_back();
    loops.push_back({number, backing});
  }
  return loops;
}

// The start time of a process (field 22 of /proc/<pid>/stat), or "" when it
// does not run.
std::string StartTime(pid_t pid) {
  std::string stat;
  if (!files::ReadFile("/proc/" + std::to_string(pid) + "/stat", stat)) return {};
  // The search starts from the last ')', because the command name inside the parentheses may
  // contain spaces. Each loop step moves to the space that comes before the next field, so after
  // 20 steps pos is just before field 22.
  size_t pos = stat.rfind(')');
  for (int field = 2; field < 22 && pos != std::string::npos; ++field) pos = stat.find(' ', pos + 1);
  if (pos == std::string::npos) return {};
  return stat.substr(pos + 1, stat.find(' ', pos + 1) - pos - 1);
}

// The tag within a backing-file name, or "" for other loop devices.
std::string TagOf(const std::string &backingFile) {
  size_t start = backingFile.find(kTagPrefix);
  if (start == std::string::npos) return {};
  pid_t pid;
  unsigned long long startTime;
  int used = 0;
  // For "...vexa-appliance-12-345-vexaboot1 (deleted)", pid=12 and startTime=345 are read, and
  // used=6 ("12-345"), which gives the tag "vexa-appliance-12-345".
  if (sscanf(backingFile.c_str() + start + kTagPrefix.size(), "%d-%llu%n", &pid, &startTime, &used) != 2) return {};
  return backingFile.substr(start, kTagPrefix.size() + static_cast<size_t>(used));
}

bool LauncherRuns(const std::string &tag) {
  pid_t pid;
  unsigned long long startTime;
  if (sscanf(tag.c_str() + kTagPrefix.size(), "%d-%llu", &pid, &startTime) != 2) return false;
  // A pid that was reused has a different start time, so its tag counts as stale.
  return StartTime(pid) == std::to_string(startTime);
}

void Detach(int number) {
  vexa::UniqueFd fd(open(("/dev/loop" + std::to_string(number)).c_str(), O_RDWR | O_CLOEXEC));
  // A device still in use gets detached by the kernel when its last user
  // lets go (it carries the autoclear flag).
  if (fd) ioctl(fd.get(), LOOP_CLR_FD, 0);
}

}  // namespace

// The tag format here is the one that TagOf and LauncherRuns parse back.
std::string OwnTag() { return std::string(kTagPrefix) + std::to_string(getpid()) + "-" + StartTime(getpid()); }

void SweepStaleLoops() {
  for (const BoundLoop &loop : BoundLoops()) {
    std::string tag = TagOf(loop.backingFile);
    // Loop devices with no tag belong to others and are left alone.
    if (!tag.empty() && !LauncherRuns(tag)) Detach(loop.number);
  }
}

bool ReleaseLoops(const std::string &tag) {
  // The kernel lets go of the devices as the appliance's mounts and
  // descriptors go away, which is normally over before we get here.
  constexpr int kWaitMs = 10000, kStepMs = 2;
  // Checks every 2 ms for up to 10 s. After 200 ms, the devices still bound are detached by force
  // once. Returns false, naming each device, if any are still bound at the end.
  for (int waited = 0;; waited += kStepMs) {
    std::vector<int> left;
    for (const BoundLoop &loop : BoundLoops())
      if (TagOf(loop.backingFile) == tag) left.push_back(loop.number);
    if (left.empty()) return true;
    if (waited >= kWaitMs) {
      for (int number : left) fprintf(stderr, "appliance-run: /dev/loop%d stays attached\n", number);
      return false;
    }
    if (waited == 200)
      for (int number : left) Detach(number);
    timespec step{0, kStepMs * 1000000L};
    nanosleep(&step, nullptr);
  }
}

int AttachLoop(int loopControl, const std::string &tag, const std::string &nodePath, int sizeMiB, std::string &error) {
  // The memory's name is tag-plus-node (for example "vexa-appliance-12-345-vexaboot1"), and that
  // name is what makes the device findable by its tag.
  std::string name = tag + "-" + nodePath.substr(nodePath.rfind('/') + 1);
  vexa::UniqueFd memory(memfd_create(name.c_str(), MFD_CLOEXEC));
  // The shift turns MiB into bytes; for example, 32 gives 33554432. The off_t cast comes first so
  // large sizes do not overflow int.
  if (!memory || ftruncate(memory.get(), static_cast<off_t>(sizeMiB) << 20) != 0) {
    error = "memory for " + nodePath + ": " + strerror(errno);
    return -1;
  }
  // Another appliance may take the free device between our question and our
  // claim; then we ask again.
  for (int attempt = 0; attempt < 64; ++attempt) {
    int number = ioctl(loopControl, LOOP_CTL_GET_FREE);
    if (number < 0) {
      error = std::string("no free loop device: ") + strerror(errno);
      return -1;
    }
    std::string devNumbers;
    unsigned major, minor;
    if (!files::ReadFile("/sys/block/loop" + std::to_string(number) + "/dev", devNumbers) ||
        sscanf(devNumbers.c_str(), "%u:%u", &major, &minor) != 2) {
      error = "no device numbers for loop" + std::to_string(number);
      return -1;
    }
    // A node left from an earlier device under this name is replaced, so the path always points at
    // the device that was just claimed.
    unlink(nodePath.c_str());
    if (mknod(nodePath.c_str(), S_IFBLK | 0660, makedev(major, minor)) != 0) {
      error = "mknod " + nodePath + ": " + strerror(errno);
      return -1;
    }
    vexa::UniqueFd device(open(nodePath.c_str(), O_RDWR | O_CLOEXEC));
    if (!device) {
      error = "open " + nodePath + ": " + strerror(errno);
      return -1;
    }
    loop_config config{};
    config.fd = static_cast<unsigned>(memory.get());
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    snprintf(reinterpret_cast<char *>(config.info.lo_file_name), LO_NAME_SIZE, "%s", name.c_str());
    // When this succeeds, the caller owns the device descriptor. Because of autoclear, the device
    // detaches once the last holder closes it.
    if (ioctl(device.get(), LOOP_CONFIGURE, &config) == 0) return device.release();
    if (errno != EBUSY) {
      error = "attach " + nodePath + ": " + strerror(errno);
      return -1;
    }
  }
  // This is reached only after 64 claims in a row fail with EBUSY.
  error = "no loop device could be claimed for " + nodePath;
  return -1;
}

}  // namespace appliance
