/*
 * Creates and mounts the file systems a test works on: ext2 or ext4 on block devices made for it,
 * tmpfs, or existing devices. It can also move a mounted disk volume to a device of a new name.
 * Each failing step calls Fail with the command and the system's error text, after closing what it
 * opened. RenumberVolume reads the mount table and checks that the path is the only, whole mount
 * of an appliance disk. It then unmounts it, makes a block device of the same size, copies the
 * disk onto it with O_DIRECT and mounts the copy at the same path with the old type, flags and
 * data.
 */
#include "failure.h"
#include "appliance_volumes.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <string.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "appliance.h"
#include "files.h"
#include "mount_table.h"

namespace appliance {
namespace {

using support::ErrnoText;
using support::Fail;

void MakeMountPoint(const std::string &path) {
  if (!files::MakeDirs(path)) Fail("mkdir -p " + path + ": " + strerror(errno));
}

void Mount(const std::string &source, const std::string &path, const std::string &type, bool readOnly,
           const std::string &data) {
  MakeMountPoint(path);
  // Only the read-only flag is passed as a flag; every other choice goes to the file system as the
  // data string.
  if (mount(source.c_str(), path.c_str(), type.c_str(), readOnly ? MS_RDONLY : 0, data.c_str()) != 0)
    Fail("mount -t " + type + " -o " + data + " " + source + " " + path + ": " + strerror(errno));
}

void MakeFileSystem(const std::string &name, int sizeMiB, const std::string &fsKind,
                    const std::vector<std::string> &extra) {
  // Only these two kinds are accepted, since the mkfs program is named after the kind.
  if (fsKind != "ext2" && fsKind != "ext4") Fail("no file system of kind " + fsKind + " is made here");
  AddBlockDevice(name, sizeMiB);
  // -F makes mkfs write to the device without asking, and -q quiets its output.
  std::vector<std::string> argv = {"/sbin/mkfs." + fsKind, "-q", "-F"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("/dev/" + name);
  const RunResult made = Run(argv);
  if (made.status != 0) Fail("mkfs." + fsKind + " /dev/" + name + ": " + made.err);
}

uint64_t DiskBytes(int fd, const std::string &node) {
  uint64_t size = 0;
  // BLKGETSIZE64 gives the size in bytes of the block device behind fd.
  if (ioctl(fd, BLKGETSIZE64, &size) != 0) Fail(ErrnoText("size of " + node));
  return size;
}

// Copies a disk past every cache onto another of the same size, which
// holds only zeros yet: pieces of zeros are left out.
void CopyDisk(const std::string &from, const std::string &to) {
  // O_DIRECT needs buffers, offsets and lengths aligned to the device's block size; a 4096-aligned
  // buffer and offsets in whole MiB meet that.
  constexpr size_t kPiece = 1 << 20;
  const int in = open(from.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (in < 0) Fail(ErrnoText("open " + from));
  const int out = open(to.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
  if (out < 0) {
    const std::string error = ErrnoText("open " + to);
    close(in);
    Fail(error);
  }
  void *buffer = nullptr;
  std::string error;
  const uint64_t size = DiskBytes(in, from);
  // The sizes must match, because the copy relies on the target holding zeros wherever a piece is
  // skipped.
  if (DiskBytes(out, to) != size) {
    error = to + " is not of the size of " + from;
  } else if (posix_memalign(&buffer, 4096, kPiece) != 0) {
    buffer = nullptr;
    error = "no memory for a piece of " + from;
  }
  // The loop stops at the first error and keeps its text for the end, so both descriptors and the
  // buffer are still released.
  for (uint64_t offset = 0; error.empty() && offset < size; offset += kPiece) {
    // The last piece may be short: a disk of 2.5 MiB ends with a piece of 0.5 MiB.
    const size_t count = static_cast<size_t>(std::min<uint64_t>(kPiece, size - offset));
    const char *bytes = static_cast<const char *>(buffer);
    if (pread(in, buffer, count, static_cast<off_t>(offset)) != static_cast<ssize_t>(count)) {
      error = ErrnoText("read " + from + " at " + std::to_string(offset));
    } else if (!std::all_of(bytes, bytes + count, [](char byte) { return byte == 0; }) &&
               pwrite(out, buffer, count, static_cast<off_t>(offset)) != static_cast<ssize_t>(count)) {
      error = ErrnoText("write " + to + " at " + std::to_string(offset));
    }
  }
  // fsync pushes the written data to the device and BLKFLSBUF drops its cached buffers, so later
  // readers of the copy see what is on the disk.
  if (error.empty() && (fsync(out) != 0 || ioctl(out, BLKFLSBUF, 0) != 0)) error = ErrnoText("flush " + to);
  free(buffer);
  close(in);
  close(out);
  if (!error.empty()) Fail(error);
}

}  // namespace

void AddFileSystemDevice(const std::string &name, int sizeMiB, const std::string &fsKind) {
  // nodiscard keeps mkfs from discarding the device's blocks first.
  MakeFileSystem(name, sizeMiB, fsKind, {"-E", "nodiscard"});
}

void MountDiskVolume(const std::string &path, int sizeMiB, const std::string &device) {
  // Inode tables and journal written now, so that no background thread of
  // the kernel writes to the disk while a test watches what reaches it.
  MakeFileSystem(device, sizeMiB, "ext4", {"-m", "0", "-E", "nodiscard,lazy_itable_init=0,lazy_journal_init=0"});
  // A 300-second commit interval and noauto_da_alloc keep ext4 from writing data back soon after a
  // write or a rename over a file, so unflushed data stays in caches.
  Mount("/dev/" + device, path, "ext4", false, "commit=300,noauto_da_alloc");
}

void MountTmpfs(const std::string &path, long sizeKiB, bool readOnly, const std::string &source,
                const std::string &options) {
  // Example: a sizeKiB of 1024 with options "mode=755" gives "size=1024k,mode=755".
  Mount(source, path, "tmpfs", readOnly, "size=" + std::to_string(sizeKiB) + "k" + (options.empty() ? "" : "," + options));
}

void MountDevice(const std::string &device, const std::string &path, const std::string &typeName, bool readOnly,
                 const std::string &options) {
  // A name without a leading slash is taken to be under /dev.
  Mount(device.starts_with('/') ? device : "/dev/" + device, path, typeName, readOnly, options);
}

void WriteFilesOnDevice(const std::string &device, const std::vector<std::pair<std::string, std::string>> &files) {
  // mkdtemp fills in the XXXXXX in place, so scratch must be a writable array.
  char scratch[] = "/run/appliance/device-XXXXXX";
  if (mkdtemp(scratch) == nullptr) Fail(std::string("mkdtemp: ") + strerror(errno));
  const std::string node = device.starts_with('/') ? device : "/dev/" + device;
  // The device is always mounted as ext4 with no flags, so it must hold a file system that mounts
  // that way.
  if (mount(node.c_str(), scratch, "ext4", 0, "") != 0) {
    const std::string error = strerror(errno);
    rmdir(scratch);
    Fail("mount " + node + ": " + error);
  }
  std::string failure;
  for (const auto &[path, content] : files) {
    // A failed write is kept instead of raised at once, so the device is still unmounted and the
    // directory removed first.
    try {
      WriteFile(std::string(scratch) + "/" + path, content);
    } catch (const std::exception &error) {
      failure = error.what();
      break;
    }
  }
  const bool unmounted = umount2(scratch, 0) == 0;
  // errno is read right after umount2, before rmdir can change it, and is used only when the
  // unmount failed.
  const std::string umountError = strerror(errno);
  rmdir(scratch);
  // A write error is reported ahead of an unmount error.
  if (!failure.empty()) throw support::Failure(failure);
  if (!unmounted) Fail("umount " + node + ": " + umountError);
}

void Unmount(const std::string &path) {
  if (umount2(path.c_str(), 0) != 0) Fail("umount " + path + ": " + strerror(errno));
}

void RenumberVolume(const std::string &path, const std::string &newDevice) {
  using support::MountLine;
  const std::vector<MountLine> before = support::MountTable();
  // The search runs from the end, since the last mount at a path is the one visible there.
  const auto last = std::find_if(before.rbegin(), before.rend(), [&](const MountLine &m) { return m.point == path; });
  if (last == before.rend()) Fail("nothing is mounted at " + path);
  const MountLine mount = *last;
  const std::map<dev_t, std::string> disks = support::ApplianceDisks();
  const auto disk = disks.find(mount.dev);
  if (disk == disks.end()) Fail("no disk of the appliance is mounted at " + path);
  const std::string node = disk->second;
  if (node == "/dev/" + newDevice) Fail(path + " is mounted from /dev/" + newDevice + " already");
  // Only a disk mounted whole, from its root, can be copied and mounted again the same way.
  if (mount.root != "/") Fail("a part of " + node + " is mounted at " + path);
  // The disk must not be in use at another mount point while it is copied.
  if (std::count_if(before.begin(), before.end(), [&](const MountLine &m) { return m.dev == mount.dev; }) != 1)
    Fail(node + " is mounted elsewhere too");

  // A process killed a moment ago (a power cut) may still be letting go.
  for (int round = 0; umount2(path.c_str(), 0) != 0; ++round) {
    // Only a busy mount is retried: up to 100 pauses of 20 ms, about 2 s, while any other error
    // fails at once.
    if (errno != EBUSY || round == 100) Fail(ErrnoText("umount " + path));
    const timespec pause{0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  const int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail(ErrnoText("open " + node));
  const uint64_t size = DiskBytes(fd, node);
  close(fd);
  // AddBlockDevice takes whole MiB, so 67108864 bytes becomes 64.
  if (size == 0 || size % (uint64_t{1} << 20) != 0) Fail(node + " is not a whole number of MiB");
  AddBlockDevice(newDevice, static_cast<int>(size >> 20));
  CopyDisk(node, "/dev/" + newDevice);
  MakeMountPoint(path);
  const std::string copy = "/dev/" + newDevice;
  // The type, flags and data come from the old mount's line, and MS_SILENT is added to quiet
  // kernel messages.
  if (::mount(copy.c_str(), path.c_str(), mount.type.c_str(), mount.flags | MS_SILENT, mount.data.c_str()) != 0)
    Fail(ErrnoText("mount " + copy + " at " + path));
}

}  // namespace appliance
