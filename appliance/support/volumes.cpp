#include "failure.h"
#include "appliance_volumes.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <stdexcept>

#include "appliance.h"
#include "files.h"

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
  if (mount(source.c_str(), path.c_str(), type.c_str(), readOnly ? MS_RDONLY : 0, data.c_str()) != 0)
    Fail("mount -t " + type + " -o " + data + " " + source + " " + path + ": " + strerror(errno));
}

void MakeFileSystem(const std::string &name, int sizeMiB, const std::string &fsKind,
                    const std::vector<std::string> &extra) {
  if (fsKind != "ext2" && fsKind != "ext4") Fail("no file system of kind " + fsKind + " is made here");
  AddBlockDevice(name, sizeMiB);
  std::vector<std::string> argv = {"/sbin/mkfs." + fsKind, "-q", "-F"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("/dev/" + name);
  const RunResult made = Run(argv);
  if (made.status != 0) Fail("mkfs." + fsKind + " /dev/" + name + ": " + made.err);
}

}  // namespace

void AddFileSystemDevice(const std::string &name, int sizeMiB, const std::string &fsKind) {
  MakeFileSystem(name, sizeMiB, fsKind, {"-E", "nodiscard"});
}

void MountDiskVolume(const std::string &path, int sizeMiB, const std::string &device) {
  // Inode tables and journal written now, so that no background thread of
  // the kernel writes to the disk while a test watches what reaches it.
  MakeFileSystem(device, sizeMiB, "ext4", {"-m", "0", "-E", "nodiscard,lazy_itable_init=0,lazy_journal_init=0"});
  Mount("/dev/" + device, path, "ext4", false, "commit=300,noauto_da_alloc");
}

void MountTmpfs(const std::string &path, long sizeKiB, bool readOnly, const std::string &source,
                const std::string &options) {
  Mount(source, path, "tmpfs", readOnly, "size=" + std::to_string(sizeKiB) + "k" + (options.empty() ? "" : "," + options));
}

void MountDevice(const std::string &device, const std::string &path, const std::string &typeName, bool readOnly,
                 const std::string &options) {
  Mount(device.starts_with('/') ? device : "/dev/" + device, path, typeName, readOnly, options);
}

void WriteFilesOnDevice(const std::string &device, const std::vector<std::pair<std::string, std::string>> &files) {
  char scratch[] = "/run/appliance/device-XXXXXX";
  if (mkdtemp(scratch) == nullptr) Fail(std::string("mkdtemp: ") + strerror(errno));
  const std::string node = device.starts_with('/') ? device : "/dev/" + device;
  if (mount(node.c_str(), scratch, "ext4", 0, "") != 0) {
    const std::string error = strerror(errno);
    rmdir(scratch);
    Fail("mount " + node + ": " + error);
  }
  std::string failure;
  for (const auto &[path, content] : files) {
    try {
      WriteFile(std::string(scratch) + "/" + path, content);
    } catch (const std::exception &error) {
      failure = error.what();
      break;
    }
  }
  const bool unmounted = umount2(scratch, 0) == 0;
  const std::string umountError = strerror(errno);
  rmdir(scratch);
  if (!failure.empty()) throw support::Failure(failure);
  if (!unmounted) Fail("umount " + node + ": " + umountError);
}

void Unmount(const std::string &path) {
  if (umount2(path.c_str(), 0) != 0) Fail("umount " + path + ": " + strerror(errno));
}

}  // namespace appliance
