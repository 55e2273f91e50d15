// Building the appliance inside the launcher's child. The host's root file
// system is the lower layer of an overlay whose upper layer is a private
// tmpfs, so that anything may be created or removed; over it come a fresh
// /proc (with the platform's kernel files), a private /dev, and tmpfs on
// /tmp, /run and /var/log. Nothing of this is visible from the host, and all
// of it goes away with the namespace.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "config.h"
#include "files.h"
#include "init.h"
#include "layout.h"

namespace appliance {
namespace {

// Where the new root is assembled before we enter it: a tmpfs mounted over
// /tmp in our own mount namespace only.
constexpr const char *kStaging = "/tmp";
const std::string kRoot = "/tmp/root";

struct SetupError {
  std::string what;
};

[[noreturn]] void Fail(const std::string &what) { throw SetupError{what + ": " + strerror(errno)}; }

void Mount(const char *source, const std::string &target, const char *type, unsigned long flags,
           const std::string &data = {}) {
  if (mount(source, target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0)
    Fail("mount " + std::string(type ? type : source) + " on " + target);
}

void MakeDirs(const std::string &path, mode_t mode = 0755) {
  if (!files::MakeDirs(path, mode)) Fail("mkdir " + path);
}

void Write(const std::string &path, std::string_view content, mode_t mode = 0644) {
  unlink(path.c_str());
  if (!files::WriteFile(path, content, mode, O_TRUNC | O_EXCL) || chmod(path.c_str(), mode) != 0) Fail("write " + path);
}

void Symlink(const std::string &target, const std::string &path) {
  unlink(path.c_str());
  if (symlink(target.c_str(), path.c_str()) != 0) Fail("symlink " + path);
}

void CharDevice(const std::string &path, unsigned major, unsigned minor) {
  if (mknod(path.c_str(), S_IFCHR | 0666, makedev(major, minor)) != 0 || chmod(path.c_str(), 0666) != 0)
    Fail("mknod " + path);
}

// A directory of the host that becomes the lower layer of an overlay of its
// own: the overlay of "/" shows only the root file system, not what is
// mounted on it. Opened before we cover /tmp, so that a directory below
// /tmp stays reachable through its descriptor.
struct HostDir {
  std::string path;
  int fd;
  bool required;  // holds the build tree; others are left out should their overlay fail
};

std::string Unescape(std::string_view field) {  // mountinfo writes ' ' as \040
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(field.substr(i + 1, 3)), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

bool Below(const std::string &path, std::string_view dir) {
  if (dir == "/") return true;
  return path.compare(0, dir.size(), dir) == 0 && (path.size() == dir.size() || path[dir.size()] == '/');
}

// Directories that the appliance replaces by fresh ones.
bool Replaced(const std::string &path) {
  for (std::string_view dir : {"/proc", "/sys", "/dev", "/run", "/tmp", "/var/log"})
    if (Below(path, dir)) return true;
  return false;
}

struct MountEntry {
  std::string point, type;
};

std::vector<MountEntry> MountTable() {
  std::string info;
  if (!files::ReadFile("/proc/self/mountinfo", info)) Fail("read /proc/self/mountinfo");
  std::vector<MountEntry> table;
  size_t lineStart = 0;
  while (lineStart < info.size()) {
    size_t lineEnd = info.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = info.size();
    std::string_view line(info.data() + lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 1;
    std::vector<std::string_view> fields;
    for (size_t pos = 0; pos < line.size();) {
      size_t end = line.find(' ', pos);
      if (end == std::string_view::npos) end = line.size();
      fields.push_back(line.substr(pos, end - pos));
      pos = end + 1;
    }
    size_t dash = 6;  // the optional fields end with "-"; the type follows
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 1 < fields.size()) table.push_back({Unescape(fields[4]), std::string(fields[dash + 1])});
  }
  return table;
}

// The host's other disk file systems, and the build tree (where the test
// binaries and the stand-ins are) wherever it lies, parents first.
std::vector<HostDir> CarriedOver(const std::string &buildTree) {
  static constexpr std::string_view kFileSystems[] = {"ext2", "ext3", "ext4", "xfs",  "btrfs",    "f2fs",
                                                      "zfs",  "9p",   "nfs",  "nfs4", "virtiofs", "overlay"};
  std::vector<std::string> paths;
  std::string buildTreeMount = "/";
  for (const MountEntry &entry : MountTable()) {
    // The deepest mount holds it; of two on one point the later covers the other.
    if (Below(buildTree, entry.point) && entry.point.size() >= buildTreeMount.size()) buildTreeMount = entry.point;
    bool holdsFiles = std::find(std::begin(kFileSystems), std::end(kFileSystems), entry.type) != std::end(kFileSystems);
    if (entry.point != "/" && holdsFiles && !Replaced(entry.point)) paths.push_back(entry.point);
  }
  bool buildTreeSeen = buildTreeMount == "/" || std::find(paths.begin(), paths.end(), buildTreeMount) != paths.end();
  if (Replaced(buildTree) || !buildTreeSeen) paths.push_back(buildTree);
  std::sort(paths.begin(), paths.end());  // a parent sorts before what lies below it
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());

  std::vector<HostDir> dirs;
  for (const std::string &path : paths) {
    int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) dirs.push_back({path, fd, Below(buildTree, path)});
  }
  return dirs;
}

void MountRoot() {
  Mount("appliance", kStaging, "tmpfs", 0, "mode=0755");
  MakeDirs(kRoot);
  MakeDirs(kStaging + std::string("/upper/0"));
  MakeDirs(kStaging + std::string("/work/0"));
  Mount("overlay", kRoot, "overlay", 0, "lowerdir=/,upperdir=/tmp/upper/0,workdir=/tmp/work/0");
}

// Creates dir of the new root with its missing parents. This is done before
// we enter it, so each must be a real directory: a link of the host's tree
// (also one hidden below a mount point of the host) would lead the mkdir or
// the mount onto the host. False (errno ENOTDIR) when one is not.
bool MakeRootDirs(const std::string &dir) {
  for (size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    std::string path = kRoot + dir.substr(0, pos);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      if (mkdir(path.c_str(), 0755) != 0) return false;
    } else if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return false;
    }
    if (pos == std::string::npos) return true;
  }
}

// Overlays the carried-over directories that lie out of (or in) the
// directories the appliance replaces; the latter after those are in place.
void MountCarriedOver(const std::vector<HostDir> &dirs, bool replaced) {
  for (size_t i = 0; i < dirs.size(); ++i) {
    if (Replaced(dirs[i].path) != replaced) continue;
    if (!MakeRootDirs(dirs[i].path)) {
      if (dirs[i].required) Fail("mkdir " + dirs[i].path);
      continue;
    }
    std::string n = std::to_string(i + 1);
    MakeDirs(kStaging + std::string("/upper/") + n);
    MakeDirs(kStaging + std::string("/work/") + n);
    std::string options = "lowerdir=/proc/self/fd/" + std::to_string(dirs[i].fd) + ",upperdir=/tmp/upper/" + n +
                          ",workdir=/tmp/work/" + n;
    if (mount("overlay", (kRoot + dirs[i].path).c_str(), "overlay", 0, options.c_str()) != 0 && dirs[i].required)
      Fail("mount overlay on " + dirs[i].path);
  }
}

// A fresh tmpfs on dir of the new root.
void MountScratch(const std::string &dir, const char *options) {
  if (!MakeRootDirs(dir)) Fail(dir + " of the host");
  Mount("appliance", kRoot + dir, "tmpfs", MS_NOSUID | MS_NODEV, options);
}

// Makes the assembled tree our root; the host's tree is let go entirely.
// From here on every path, and every link in the host's tree (such as an
// absolute /sbin -> /usr/sbin), resolves inside the appliance.
void EnterRoot() {
  if (chdir(kRoot.c_str()) != 0) Fail("chdir " + kRoot);
  if (syscall(SYS_pivot_root, ".", ".") != 0) Fail("pivot_root");
  if (umount2(".", MNT_DETACH) != 0) Fail("detach the host's root");
  if (chdir("/") != 0) Fail("chdir /");
}

// Makes path (a directory or a file) read-only here.
void ReadOnly(const char *path) {
  Mount(path, path, nullptr, MS_BIND);
  Mount(nullptr, path, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC);
}

// /proc of our own PID namespace; /proc/sys/kernel becomes a tmpfs with the
// platform's two files. Programs do read a few of the host's entries there
// (the C library, libcap), so those are carried over as they were. The rest
// of /proc/sys, and the trigger that stops the machine at once, are the
// host's own settings: read-only.
void BuildProc(const Config &config) {
  const std::string kernel = "/proc/sys/kernel";
  Mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
  ReadOnly("/proc/sys");
  if (access("/proc/sysrq-trigger", F_OK) == 0) ReadOnly("/proc/sysrq-trigger");
  static constexpr const char *kKept[] = {"osrelease",   "ostype",      "version",     "hostname",
                                          "domainname",  "ngroups_max", "pid_max",     "cap_last_cap",
                                          "overflowuid", "overflowgid", "threads-max", "random/boot_id"};
  std::vector<std::pair<std::string, std::string>> kept;
  for (const char *name : kKept) {
    std::string content;
    if (files::ReadFile(kernel + "/" + name, content)) kept.emplace_back(name, content);
  }
  Mount("appliance", kernel, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0555");
  for (const auto &[name, content] : kept) {
    if (std::string_view(name).find('/') != std::string_view::npos) MakeDirs(kernel + "/random", 0555);
    Write(kernel + "/" + name, content, 0444);
  }
  Write(kernel + "/vexa_install_flag", "0", 0644);
  Write(kernel + "/vexa_hw_version", config.hwVersion, 0644);
  Mount("sysfs", "/sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC);
}

void BuildDev() {
  Mount("appliance", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=1m");
  CharDevice("/dev/null", 1, 3);
  CharDevice("/dev/zero", 1, 5);
  CharDevice("/dev/full", 1, 7);
  CharDevice("/dev/random", 1, 8);
  CharDevice("/dev/urandom", 1, 9);
  CharDevice("/dev/tty", 5, 0);
  MakeDirs("/dev/pts");
  Mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620,gid=5");
  Symlink("pts/ptmx", "/dev/ptmx");
  MakeDirs("/dev/shm");
  Mount("appliance", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
  Symlink("/proc/self/fd", "/dev/fd");
  Symlink("/proc/self/fd/0", "/dev/stdin");
  Symlink("/proc/self/fd/1", "/dev/stdout");
  Symlink("/proc/self/fd/2", "/dev/stderr");
}

void WriteStub(const std::string &path) {
  MakeDirs(path.substr(0, path.rfind('/')));
  Write(path, "#!" + std::string(layout::kStubInterpreter) + "\n", 0755);
}

void BuildFiles(const Config &config) {
  if (!files::RemoveTree("/initrd")) Fail("remove /initrd");
  if (config.initrd) MakeDirs("/initrd");
  MakeDirs("/etc.defaults");
  Write("/etc.defaults/VERSION", config.version);
  Write("/etc.defaults/vexainfo.conf", config.vexainfo);

  if (config.volume1MiB > 0) {
    MakeDirs("/volume1");
    Mount("tmpfs", "/volume1", "tmpfs", MS_NOSUID | MS_NODEV, "size=" + std::to_string(config.volume1MiB) + "m");
  }

  MakeDirs(layout::kBinDir);
  MakeDirs(layout::kStubsDir);
  Write(layout::kMarker, layout::kMarkerText);
  Symlink(config.toolDir + "/appliance-stub", layout::kStubInterpreter);
  Symlink(config.toolDir + "/appliance-cksum", std::string(layout::kBinDir) + "/cksum");
  Symlink(std::string(layout::kBinDir) + "/cksum", "/usr/bin/cksum");
  Symlink(config.toolDir + "/appliance-sync", std::string(layout::kBinDir) + "/sync");
  Symlink(std::string(layout::kBinDir) + "/sync", "/usr/bin/sync");
  struct stat bin {};
  if (lstat("/bin", &bin) == 0 && !S_ISLNK(bin.st_mode)) Symlink(std::string(layout::kBinDir) + "/sync", "/bin/sync");

  // The platform's own programs, and every way of stopping the machine: a
  // test must never reach the host's reboot, halt or poweroff, nor the
  // host's PostgreSQL through pg_dumpall.
  for (const char *path : {"/sbin/sfdisk", "/usr/vexa/etc/rc.d/J30DisableNCQ.sh", "/sbin/reboot", "/sbin/halt",
                           "/sbin/poweroff", "/usr/sbin/reboot", "/usr/sbin/halt", "/usr/sbin/poweroff",
                           "/usr/bin/pg_dumpall"})
    WriteStub(path);
  for (const char *path : {"/sbin/shutdown", "/sbin/telinit", "/sbin/init", "/usr/sbin/shutdown", "/usr/sbin/telinit",
                           "/usr/sbin/init", "/bin/systemctl", "/usr/bin/systemctl"}) {
    struct stat st {};
    if (lstat(path, &st) == 0) WriteStub(path);
  }
}

}  // namespace

int RunInside(const Config &config) {
  int loopControl = -1;
  try {
    if (sethostname("appliance", 9) != 0) Fail("sethostname");
    Mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE);
    // Until we are inside, only mounts are made (and the directories they
    // need): a link in the host's tree could lead a write onto the host.
    std::vector<HostDir> carried = CarriedOver(config.toolDir.substr(0, config.toolDir.rfind('/')));
    MountRoot();
    MountCarriedOver(carried, false);
    MountScratch("/tmp", "mode=1777");
    MountScratch("/run", "mode=0755");
    MountScratch("/var/log", "mode=0755");
    MountCarriedOver(carried, true);
    for (const HostDir &dir : carried) close(dir.fd);
    loopControl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (loopControl < 0) Fail("open /dev/loop-control");
    EnterRoot();
    BuildProc(config);
    BuildDev();
    MakeDirs("/run/lock");
    if (chmod("/run/lock", 01777) != 0) Fail("chmod /run/lock");
    BuildFiles(config);
    if (chdir(config.cwd.c_str()) != 0 && chdir("/") != 0) Fail("chdir /");
  } catch (const SetupError &error) {
    fprintf(stderr, "appliance-run: %s\n", error.what.c_str());
    return 125;
  }
  return RunInit(config, loopControl);
}

}  // namespace appliance
