/*
 * Drives fault tests. A tool runs in the background in its own process group, optionally with its
 * sync, syncfs, fsync and fdatasync calls held through a seccomp listener, so a test can let each
 * call go on or make it fail. PowerCut imitates a loss of power: it kills every process but this
 * one's ancestors, captures each appliance disk with O_DIRECT, unmounts, writes the captured bytes
 * back over whatever the unmounts flushed, and remounts the volumes. Other helpers read the tool's
 * progress file, break and repair programs with stubs, remove and restore device nodes, and judge
 * the boot partition and staged upgrade afterwards. Saved programs, boot mounts and run outputs
 * share StateDir.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string_view>
#include <stdexcept>

#include "failure.h"
#include "appliance.h"
#include "appliance_faults.h"
#include "appliance_held_calls.h"
#include "files.h"
#include "layout.h"
#include "mount_table.h"
#include "vexa.h"

namespace appliance {
namespace {

using support::ErrnoText;
using support::Fail;

// The appliance's own place for what this file keeps.
std::string StateDir() {
  // Created on every call, so no helper needs a setup step first.
  const std::string dir = std::string(layout::kStateDir) + "/faults";
  if (!files::MakeDirs(dir)) Fail(ErrnoText("mkdir -p " + dir));
  return dir;
}

int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // CLOCK_MONOTONIC keeps the timeouts below unaffected by changes to the wall clock.
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void SleepMicros(long micros) {
  // 2500 µs becomes 0 s and 2500000 ns. After an interruption, nanosleep leaves the remaining time
  // in pause, so the sleep resumes instead of starting over.
  timespec pause{micros / 1000000, (micros % 1000000) * 1000};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// The fields of /proc/<pid>/stat that matter here.
struct ProcStat {
  char state = '?';
  pid_t ppid = 0, pgrp = 0;
};

bool ReadStat(pid_t pid, ProcStat &out) {
  std::string text;
  if (!files::ReadFile("/proc/" + std::to_string(pid) + "/stat", text)) return false;
  // The command name may hold blanks and parentheses: the fields after it
  // start behind the last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  // Right after ')' come the state, the parent pid and the process group (the third to fifth
  // fields). "12 (a b) S 1 12 ..." reads as 'S', 1 and 12.
  return sscanf(text.c_str() + close + 1, " %c %d %d", &out.state, &out.ppid, &out.pgrp) == 3;
}

std::vector<pid_t> AllProcesses() {
  std::vector<pid_t> pids;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) Fail(ErrnoText("opendir /proc"));
  while (dirent *entry = readdir(proc)) {
    char *end = nullptr;
    // Entries such as "self" or "." leave end on a non-digit and are skipped; only all-digit names
    // are processes.
    const long pid = strtol(entry->d_name, &end, 10);
    if (*end == '\0' && pid > 0) pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return pids;
}

bool Alive(pid_t pid) {
  ProcStat st;
  // A process whose stat cannot be read has gone. Zombies (Z) and dead ones (X) count as gone too.
  return ReadStat(pid, st) && st.state != 'Z' && st.state != 'X';
}

template <typename Ready>
bool WaitFor(Ready ready, int timeoutMs, long stepMicros = 2000) {
  const int64_t start = NowMs();
  for (;;) {
    if (ready()) return true;
    if (NowMs() - start > timeoutMs) return false;
    SleepMicros(stepMicros);
  }
}

// The mount points listed in /proc/mounts, in their order (octal escapes
// of blanks resolved).
std::vector<std::string> MountPoints() {
  const std::string mounts = ReadFile("/proc/mounts");
  std::vector<std::string> points;
  size_t pos = 0;
  while (pos < mounts.size()) {
    size_t end = mounts.find('\n', pos);
    if (end == std::string::npos) end = mounts.size();
    const std::string line = mounts.substr(pos, end - pos);
    pos = end + 1;
    const size_t first = line.find(' ');
    if (first == std::string::npos) continue;
    const size_t second = line.find(' ', first + 1);
    const std::string point = files::UnescapeMountField(line.substr(first + 1, second - first - 1));
    points.push_back(point);
  }
  return points;
}

// Unmounts everything mounted at dir or below it, the latest mount first.
void UnmountAllAt(const std::string &dir) {
  // Each round removes at most one mount, the last listed under dir, so a mount stacked on or
  // inside another goes first. More than 50 unmounts or busy retries end in a failure.
  for (int round = 0; round < 50; ++round) {
    std::vector<std::string> points = MountPoints();
    auto below = [&](const std::string &point) { return point == dir || point.starts_with(dir + "/"); };
    auto last = std::find_if(points.rbegin(), points.rend(), below);
    if (last == points.rend()) return;
    if (umount(last->c_str()) != 0) {
      if (errno != EBUSY) Fail(ErrnoText("umount " + *last));
      // A process killed a moment ago may still be letting go of it.
      SleepMicros(20000);
      // In the last round, a mount still busy is detached lazily instead.
      if (round == 49 && umount2(last->c_str(), MNT_DETACH) != 0) Fail(ErrnoText("umount -l " + *last));
    }
  }
  Fail("cannot unmount everything at " + dir);
}

// Copies a file byte for byte with its mode, without any program (the
// program being copied may be the one that is broken).
void CopyFile(const std::string &from, const std::string &to) {
  struct stat st {};
  std::string content;
  if (stat(from.c_str(), &st) != 0 || !files::ReadFile(from, content)) Fail(ErrnoText("read " + from));
  // Unlinking first makes to a new file instead of rewriting the one in place.
  unlink(to.c_str());
  // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
  if (!files::WriteFile(to, content, st.st_mode & 07777) || chmod(to.c_str(), st.st_mode & 07777) != 0)
    Fail(ErrnoText("write " + to));
}

// One copy per program, under a name that layout::HexName makes from its path, so programs with
// the same base name do not clash.
std::string SavedProgram(const std::string &path) { return StateDir() + "/original-" + layout::HexName(path); }

// Files at the top of dir (no subdirectories), name -> content.
BootFiles TopFiles(const std::string &dir) {
  BootFiles found;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) Fail(ErrnoText("opendir " + dir));
  while (dirent *entry = readdir(d)) {
    const std::string path = dir + "/" + entry->d_name;
    struct stat st {};
    // lstat, so symbolic links and directories are passed over, not followed.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string content;
    if (!files::ReadFile(path, content)) {
      // Fail throws, so the directory is closed first.
      closedir(d);
      Fail(ErrnoText("read " + path));
    }
    found[entry->d_name] = std::move(content);
  }
  closedir(d);
  return found;
}

// Boot partition n mounted at a private point for the life of the object.
class PrivateBootMount {
 public:
  explicit PrivateBootMount(int n) : dir_(StateDir() + "/boot" + std::to_string(n)) {
    const std::string device = "/dev/vexaboot" + std::to_string(n);
    // A mount point left by an earlier use is reused.
    if (mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST) Fail(ErrnoText("mkdir " + dir_));
    // Read-write, like every other mount of the partition: a read-only
    // mount beside a read-write one of the same file system is refused.
    if (mount(device.c_str(), dir_.c_str(), "ext2", MS_SILENT, nullptr) != 0) Fail(ErrnoText("mount " + device));
  }
  // A lazy detach goes through even while files on it are open. Its result is ignored, as a
  // destructor is noexcept by default.
  ~PrivateBootMount() { umount2(dir_.c_str(), MNT_DETACH); }
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_;
};

bool Exists(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}


// With dir "/volume1", the points "/volume1" and "/volume1/a" are below it, "/volume10" is not.
bool Below(const std::string &point, const std::string &dir) {
  return point == dir || point.starts_with(dir + "/");
}

// A mount of one of the appliance's own disks.
struct DiskMount {
  std::string node;   // "/dev/volume1"
  std::string root;   // the directory of the file system mounted, "/" mostly
  std::string point;  // "/volume1"
  std::string type;   // "ext4"
  // The MS_* bits as the mount table gives them; Remount passes them back to mount.
  unsigned long flags = 0;
  std::string data;  // the file system's own options, e.g. "commit=300"
};

// The mounts of the appliance's disks, in the order they were made.
std::vector<DiskMount> DiskMounts() {
  // Device numbers of the appliance's disks mapped to node names. Mount lines whose device is not
  // in the map are skipped.
  const std::map<dev_t, std::string> disks = support::ApplianceDisks();
  std::vector<DiskMount> mounts;
  for (const support::MountLine &line : support::MountTable()) {
    const auto disk = disks.find(line.dev);
    if (disk == disks.end()) continue;
    mounts.push_back({disk->second, line.root, line.point, line.type, line.flags, line.data});
  }
  return mounts;
}

// The disks a cut takes as they are: both boot partitions, and every disk
// mounted somewhere.
std::vector<std::string> CutDisks(const std::vector<DiskMount> &mounts) {
  // The set sorts the nodes and keeps each once, also when a disk is mounted at several points.
  std::set<std::string> nodes;
  for (const char *boot : {"/dev/vexaboot1", "/dev/vexaboot2"})
    if (Exists(boot)) nodes.insert(boot);
  for (const DiskMount &mount : mounts) nodes.insert(mount.node);
  return {nodes.begin(), nodes.end()};
}

// Pieces start at multiples of 1 MiB, which keeps the offsets aligned for O_DIRECT.
constexpr size_t kPiece = 1 << 20;

// A buffer that O_DIRECT accepts.
struct AlignedPiece {
  AlignedPiece() {
    // O_DIRECT needs the buffer aligned to the device's logical block size; 4096 covers blocks of
    // 512 and 4096 bytes.
    if (posix_memalign(&data, 4096, kPiece) != 0) Fail("no memory for a piece of a disk");
  }
  ~AlignedPiece() { free(data); }
  // Copying is deleted because the destructor frees data; a copy would free it a second time.
  AlignedPiece(const AlignedPiece &) = delete;
  AlignedPiece &operator=(const AlignedPiece &) = delete;
  char *bytes() { return static_cast<char *>(data); }
  void *data = nullptr;
};

// A disk's content read past every cache, piece by piece; pieces of zeros
// are left out.
struct DiskImage {
  std::string node;
  uint64_t size = 0;
  // Keyed by offset; an offset without a piece stands for zeros.
  std::map<uint64_t, std::string> pieces;
};

uint64_t DiskSize(int fd, const std::string &node) {
  uint64_t size = 0;
  // BLKGETSIZE64 gives the device size in bytes.
  if (ioctl(fd, BLKGETSIZE64, &size) != 0) Fail(ErrnoText("size of " + node));
  return size;
}

bool AllZero(const char *bytes, size_t count) {
  return std::all_of(bytes, bytes + count, [](char byte) { return byte == 0; });
}

void ReadPiece(int fd, const std::string &node, AlignedPiece &piece, uint64_t offset, size_t count) {
  // A short read fails just like an error.
  if (pread(fd, piece.data, count, static_cast<off_t>(offset)) != static_cast<ssize_t>(count))
    Fail(ErrnoText("read " + node + " at " + std::to_string(offset)));
}

DiskImage CaptureDisk(const std::string &node) {
  const int fd = open(node.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0) Fail(ErrnoText("open " + node));
  DiskImage image{node, DiskSize(fd, node), {}};
  AlignedPiece piece;
  for (uint64_t offset = 0; offset < image.size; offset += kPiece) {
    // For a 2.5 MiB disk the pieces start at 0, 1 MiB and 2 MiB, with lengths 1 MiB, 1 MiB and 512
    // KiB.
    const size_t count = static_cast<size_t>(std::min<uint64_t>(kPiece, image.size - offset));
    ReadPiece(fd, node, piece, offset, count);
    // Leaving zero pieces out keeps a mostly empty disk small in memory.
    if (!AllZero(piece.bytes(), count)) image.pieces.emplace(offset, std::string(piece.bytes(), count));
  }
  close(fd);
  return image;
}

// Writes back every piece that differs from the image, past the caches,
// and drops what the device's own cache still holds.
void PutBack(const DiskImage &image) {
  const int fd = open(image.node.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
  if (fd < 0) Fail(ErrnoText("open " + image.node));
  AlignedPiece piece;
  for (uint64_t offset = 0; offset < image.size; offset += kPiece) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(kPiece, image.size - offset));
    // The current content is read first, so pieces that already match are not written at all.
    ReadPiece(fd, image.node, piece, offset, count);
    auto kept = image.pieces.find(offset);
    // An offset with no kept piece must hold zeros.
    const bool same = kept == image.pieces.end() ? AllZero(piece.bytes(), count)
                                                 : memcmp(piece.bytes(), kept->second.data(), count) == 0;
    if (same) continue;
    if (kept == image.pieces.end())
      memset(piece.bytes(), 0, count);
    else
      memcpy(piece.bytes(), kept->second.data(), count);
    if (pwrite(fd, piece.data, count, static_cast<off_t>(offset)) != static_cast<ssize_t>(count))
      Fail(ErrnoText("write " + image.node + " at " + std::to_string(offset)));
  }
  // fsync makes the writes reach the device. BLKFLSBUF then empties the block device's buffer
  // cache, so a later mount reads the restored bytes, not cached ones.
  if (fsync(fd) != 0 || ioctl(fd, BLKFLSBUF, 0) != 0) Fail(ErrnoText("flush " + image.node));
  close(fd);
}

void Remount(const DiskMount &mount) {
  if (!files::MakeDirs(mount.point)) Fail(ErrnoText("mkdir -p " + mount.point));
  // A mount of a subdirectory of a file system cannot be made again from the node alone, so it
  // fails instead.
  if (mount.root != "/") Fail("cannot mount again a part of " + mount.node + " at " + mount.point);
  // The recorded flags and options are reused; MS_SILENT only keeps the kernel log quiet.
  if (::mount(mount.node.c_str(), mount.point.c_str(), mount.type.c_str(), mount.flags | MS_SILENT,
              mount.data.c_str()) != 0)
    Fail(ErrnoText("mount " + mount.node + " at " + mount.point + " after the cut"));
}

}  // namespace

// ---------------------------------------------------------------------------

namespace {

// The held call's name, caller and, for a call on a descriptor, the path
// it names.
BackgroundRun::Flush DescribeFlush(int listener, const seccomp_notif &call) {
  BackgroundRun::Flush flush;
  flush.pid = static_cast<pid_t>(call.pid);
  // A call number without a name here is shown as the number itself.
  switch (call.data.nr) {
    case __NR_sync: flush.call = "sync"; break;
    case __NR_syncfs: flush.call = "syncfs"; break;
    case __NR_fsync: flush.call = "fsync"; break;
    case __NR_fdatasync: flush.call = "fdatasync"; break;
    default: flush.call = std::to_string(call.data.nr); break;
  }
  // Every call named here except sync takes a descriptor as its first argument; its path is looked
  // up through the listener.
  if (call.data.nr != __NR_sync)
    flush.path = HeldCallDescriptorPath(listener, call, static_cast<int>(call.data.args[0]));
  return flush;
}

}  // namespace

BackgroundRun::BackgroundRun(const std::vector<std::string> &argv, const std::string &cwd, bool holdFlushes) {
  if (argv.empty()) Fail("BackgroundRun without a program");
  // A counter shared by all runs in this process keeps their output files apart: run-<pid>-1.out,
  // run-<pid>-2.out, and so on.
  static int serial = 0;
  outputPath_ = StateDir() + "/run-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + ".out";
  const int out = open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) Fail(ErrnoText("open " + outputPath_));
  int sockets[2] = {-1, -1};
  // With holdFlushes, the child hands the listener of its held calls back over this socket pair.
  if (holdFlushes && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) Fail(ErrnoText("socketpair"));
  startMs_ = NowMs();
  pid_ = fork();
  if (pid_ == 0) {
    // Its own process group lets the destructor, Wait and WaitGroupGone reach the tool and
    // everything it starts.
    setpgid(0, 0);
    // Set up before execvp, so the filter covers the program it starts and the processes that
    // program forks.
    if (holdFlushes) HoldCallsFrom(sockets[1], {__NR_sync, __NR_syncfs, __NR_fsync, __NR_fdatasync});
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    // Standard output and error share one file, which Output reads back.
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    if (chdir(cwd.c_str()) != 0) {
      dprintf(STDERR_FILENO, "chdir %s: %s\n", cwd.c_str(), strerror(errno));
      _exit(127);
    }
    std::vector<char *> args;
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    dprintf(STDERR_FILENO, "%s: %s\n", args[0], strerror(errno));
    _exit(127);
  }
  close(out);
  if (pid_ < 0) Fail(ErrnoText("fork"));
  setpgid(pid_, pid_);  // also here: the group must exist before anyone signals it
  if (holdFlushes) {
    close(sockets[1]);
    // If the child ends before sending the listener, the descriptor is negative and the failure
    // shows what the child wrote.
    flushes_ = ReceiveDescriptor(sockets[0]);
    close(sockets[0]);
    if (flushes_ < 0) Fail("no listener of the run's flushes:\n" + Output());
  }
}

BackgroundRun::~BackgroundRun() {
  if (flushes_ >= 0) close(flushes_);
  if (pid_ <= 0) return;
  // The whole group is killed, not only the tool, so nothing it started outlives the object.
  kill(-pid_, SIGKILL);
  // Unless Running already reaped it, the tool is killed and waited for, so no zombie is left.
  if (status_ < 0) {
    kill(pid_, SIGKILL);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// Counted from just before the fork.
int64_t BackgroundRun::ElapsedMs() const { return NowMs() - startMs_; }

bool BackgroundRun::Running() {
  // status_ stays -1 until the tool is reaped. From then on the answer comes from it, since
  // waitpid cannot report the same child twice.
  if (status_ >= 0) return false;
  int status = 0;
  const pid_t got = waitpid(pid_, &status, WNOHANG);
  if (got == 0) return true;
  if (got < 0) Fail(ErrnoText("waitpid " + std::to_string(pid_)));
  // Exit 3 gives 3; death by SIGKILL gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

int BackgroundRun::Wait(int timeoutMs) {
  // Checks every 5 ms. On timeout the whole group is killed before the failure, so it does not run
  // on into later tests.
  if (!WaitFor([&] { return !Running(); }, timeoutMs, 5000)) {
    kill(-pid_, SIGKILL);
    Fail("the run " + std::to_string(pid_) + " still goes after " + std::to_string(timeoutMs) + " ms; output:\n" +
         Output());
  }
  return status_;
}

std::string BackgroundRun::Output() const {
  std::string text;
  // A failed read is ignored; the text read so far, possibly empty, is returned, also while the
  // tool still writes.
  files::ReadFile(outputPath_, text);
  return text;
}

void BackgroundRun::KillTool() {
  if (status_ >= 0) return;
  // Only the tool itself is killed; processes it started remain, which WaitGroupGone can observe.
  // ESRCH means it has already gone.
  if (kill(pid_, SIGKILL) != 0 && errno != ESRCH) Fail(ErrnoText("kill " + std::to_string(pid_)));
  Wait(10000);
}

bool BackgroundRun::WaitGroupGone(int timeoutMs) {
  return WaitFor(
      [&] {
        for (pid_t pid : AllProcesses()) {
          ProcStat st;
          // A member that is a zombie counts as gone.
          if (ReadStat(pid, st) && st.pgrp == pid_ && st.state != 'Z' && st.state != 'X') return false;
        }
        return true;
      },
      timeoutMs, 10000);
}

bool BackgroundRun::WaitForFlush(int timeoutMs) {
  if (flushes_ < 0) Fail("the run was not started with its flushes held");
  // One flush is held at a time; a second call reports the one still held.
  if (heldFlush_ != 0) return true;
  const int64_t start = NowMs();
  // Stops once the tool ends, since it can then hold no flush.
  while (Running() && NowMs() - start <= timeoutMs) {
    seccomp_notif call{};
    // ReceiveHeldCall is given 5 each round; when no call has come, the loop checks the tool and
    // the clock again.
    if (!ReceiveHeldCall(flushes_, call, 5)) continue;
    // The id answers the call later through ContinueFlush or FailFlush; 0 marks none held.
    heldFlush_ = call.id;
    held_ = DescribeFlush(flushes_, call);
    return true;
  }
  return false;
}

void BackgroundRun::ContinueFlush() {
  if (heldFlush_ == 0) return;
  const uint64_t id = heldFlush_;
  // Cleared first, so a held call is answered at most once, even when the answer fails.
  heldFlush_ = 0;
  if (!ContinueHeldCall(flushes_, id)) Fail(ErrnoText("let a flush go on"));
}

void BackgroundRun::FailFlush(int error) {
  if (heldFlush_ == 0) return;
  const uint64_t id = heldFlush_;
  heldFlush_ = 0;
  // error goes to FailHeldCall as the error that the tool's flush call gets.
  if (!FailHeldCall(flushes_, id, error)) Fail(ErrnoText("make a flush fail"));
}

void PowerCut() {
  // Process 1 and every ancestor of this process are spared: for a chain 1, 40, 57 (this test)
  // that is {1, 40, 57}. The walk stops at 1 or at a parent whose stat cannot be read.
  std::set<pid_t> spared{1};
  for (pid_t pid = getpid(); pid > 1;) {
    spared.insert(pid);
    ProcStat st;
    if (!ReadStat(pid, st)) break;
    pid = st.ppid;
  }
  // Processes may start others while we kill: go round until none is left.
  const bool allGone = WaitFor(
      [&] {
        bool any = false;
        for (pid_t pid : AllProcesses()) {
          if (spared.count(pid) || !Alive(pid)) continue;
          any = true;
          // SIGKILL cannot be caught, so no process runs any handler before it dies.
          kill(pid, SIGKILL);
        }
        return !any;
      },
      20000, 1000);
  if (!allGone) Fail("processes still live after the power cut");

  // The instant of the cut: each disk as its backing store holds it. Every
  // unmount below writes caches back; the images then undo that.
  const std::vector<DiskMount> mounts = DiskMounts();
  std::vector<DiskImage> images;
  for (const std::string &node : CutDisks(mounts)) images.push_back(CaptureDisk(node));

  UnmountAllAt("/tmp/bootmnt");
  UnmountAllAt("/tmpRoot");
  // Disk mounts come off newest first, so a mount inside another goes before it.
  for (auto mount = mounts.rbegin(); mount != mounts.rend(); ++mount) UnmountAllAt(mount->point);
  // Put back only after every unmount has flushed, so no later writeback lands over the images.
  for (const DiskImage &image : images) PutBack(image);
  // The power comes back: the volumes are mounted again, the boot
  // partitions and the root partition are not.
  for (const DiskMount &mount : mounts) {
    // Mounts at or below /tmp/bootmnt and /tmpRoot stay off.
    if (Below(mount.point, "/tmp/bootmnt") || Below(mount.point, "/tmpRoot")) continue;
    Remount(mount);
  }

  // Flags 0 look up an existing set. ENOENT means none exists, which is fine.
  const int id = semget(VEXA_BOOT_SEM_KEY, 0, 0);
  if (id >= 0 && semctl(id, 0, IPC_RMID) != 0) Fail(ErrnoText("remove the boot semaphore"));
  if (id < 0 && errno != ENOENT) Fail(ErrnoText("look up the boot semaphore"));
  // The install flag under /proc/sys/kernel is set back to 0.
  const int flag = open("/proc/sys/kernel/vexa_install_flag", O_WRONLY | O_CLOEXEC);
  if (flag < 0 || write(flag, "0", 1) != 1) Fail(ErrnoText("reset the install flag"));
  close(flag);
}

// Any value other than kPowerCut reads as "tool killed".
const char *EndingName(Ending ending) { return ending == Ending::kPowerCut ? "power cut" : "tool killed"; }

void End(BackgroundRun &run, Ending ending) {
  if (ending == Ending::kPowerCut) {
    PowerCut();
    // PowerCut killed the tool, as it is no ancestor; Wait reaps it and records its status.
    run.Wait(10000);
  } else {
    run.KillTool();
  }
}

// ---------------------------------------------------------------------------

std::string ReadProgress() {
  std::string text;
  // A missing progress file reads as empty, which reaches no point.
  if (!files::ReadFile(kProgressFile, text) && errno != ENOENT) Fail(ErrnoText(std::string("read ") + kProgressFile));
  return text;
}

bool ProgressParses(const std::string &text) {
  // A stage letter, a colon, an optionally negative number of one to ten digits, a colon and any
  // blanks: "P:60: " matches, "P:60" does not.
  static const std::regex form("[APCRS]:-?[0-9]{1,10}: *");
  return std::regex_match(text, form);
}

std::string ProgressPoint::Name() const {
  // "P:60" for a point with a value, "A" for one without.
  return value ? std::string(1, stage) + ":" + std::to_string(*value) : std::string(1, stage);
}

std::vector<ProgressPoint> StageBoundaries() {
  // The points in run order: A, P at 0 and 60, C at 0 and 70, then R.
  return {{'A', std::nullopt}, {'P', 0}, {'P', 60}, {'C', 0}, {'C', 70}, {'R', std::nullopt}};
}

namespace {

// Where a stage letter stands in a run; -1 for none.
int StageRank(char stage) {
  switch (stage) {
    case 'A': return 0;
    case 'P': return 1;
    case 'C': return 2;
    case 'R':
    // R and S share the last rank.
    case 'S': return 3;
    default: return -1;
  }
}

}  // namespace

bool ProgressReached(const std::string &text, const ProgressPoint &point) {
  // Text that does not start with a known stage letter and a colon reaches nothing.
  if (text.size() < 3 || text[1] != ':' || StageRank(text[0]) < 0) return false;
  // A later stage has passed every point of an earlier one: "C:10:" reaches P:60, while "P:70:"
  // does not reach C:0.
  if (StageRank(text[0]) != StageRank(point.stage)) return StageRank(text[0]) > StageRank(point.stage);
  // A point with no value is reached anywhere within its stage.
  if (!point.value) return true;
  char *end = nullptr;
  // Within the stage the number decides: "P:45:" is short of P:60; "P:60:" and "P:-1:" reach it.
  const long value = strtol(text.c_str() + 2, &end, 10);
  // A negative value is the stage's failure: nothing comes after it.
  return *end == ':' && (value >= *point.value || value < 0);
}

bool WaitForProgress(BackgroundRun &run, const ProgressPoint &point, int timeoutMs, std::string *seen) {
  const int64_t start = NowMs();
  for (;;) {
    // The point is checked before the tool's state, so a point written just before the tool ended
    // still counts.
    const std::string text = ReadProgress();
    if (ProgressReached(text, point)) {
      if (seen != nullptr) *seen = text;
      return true;
    }
    if (!run.Running() || NowMs() - start > timeoutMs) {
      // seen gets a fresh read: the last progress the tool left.
      if (seen != nullptr) *seen = ReadProgress();
      return false;
    }
    // Polls every 0.5 ms.
    SleepMicros(500);
  }
}

// The span is cut into count equal slices with one instant drawn in each, so the instants cover
// the whole span and never decrease.
std::vector<int> SpreadInstants(uint32_t seed, int count, int spanMs) {
  std::mt19937 draw(seed);  // its sequence is fixed by the standard
  std::vector<int> instants;
  for (int i = 0; i < count; ++i) {
    const int64_t from = static_cast<int64_t>(spanMs) * i / count;
    // width is at least 1, so the modulo never divides by zero. With spanMs 1000 and count 4,
    // slice 1 starts at 250 and is 250 wide, giving an instant from 250 to 499.
    const int64_t width = std::max<int64_t>(1, static_cast<int64_t>(spanMs) * (i + 1) / count - from);
    instants.push_back(static_cast<int>(from + static_cast<int64_t>(draw() % static_cast<uint64_t>(width))));
  }
  return instants;
}

// ---------------------------------------------------------------------------

void BreakProgram(const std::string &path, int exitCode) {
  const std::string saved = SavedProgram(path);
  // The original is saved only once, so breaking a program twice keeps the real one, not the first
  // stub.
  if (!Exists(saved)) CopyFile(path, saved);
  InstallStub(path, exitCode);
}

void RepairProgram(const std::string &path) {
  const std::string saved = SavedProgram(path);
  if (!Exists(saved)) Fail("no original of " + path + " was kept");
  // The saved copy stays, so the program can be broken and repaired again.
  CopyFile(saved, path);
}

DeviceNode RemoveDevice(const std::string &path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) Fail(ErrnoText("lstat " + path));
  if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) Fail(path + " is not a device node");
  if (unlink(path.c_str()) != 0) Fail(ErrnoText("unlink " + path));
  // The mode (type and permission bits) and the device number are all RestoreDevice needs to make
  // the node again.
  return {path, st.st_mode, st.st_rdev};
}

void RestoreDevice(const DeviceNode &node) {
  // An existing node counts as restored.
  if (mknod(node.path.c_str(), node.mode, node.rdev) != 0 && errno != EEXIST) Fail(ErrnoText("mknod " + node.path));
  // mknod's mode is cut by the umask; chmod sets the recorded permissions.
  chmod(node.path.c_str(), node.mode & 07777);
}

// ---------------------------------------------------------------------------

BootFiles ReadBootPartition(int n) {
  PrivateBootMount boot(n);
  // The partition is mounted and its top files are copied into the map; the mount goes when boot
  // leaves scope.
  return TopFiles(boot.dir());
}

std::string BootState::Describe() const {
  std::string text;
  // The strongest verdict comes first: untouched, then a new set that verifies, then old files
  // recoverable, else the names lost. For example: "new set verifies (+a b), backup kept".
  if (asBefore)
    text = "old set";
  else if (verifies)
    text = "new set verifies";
  else if (oldRecoverable)
    text = "old set in backup";
  else {
    text = "LOST:";
    for (const std::string &name : missing) text += " " + name;
  }
  if (!added.empty()) {
    text += " (+";
    for (size_t i = 0; i < added.size(); ++i) text += (i ? " " : "") + added[i];
    text += ")";
  }
  if (backupPresent) text += ", backup kept";
  return text;
}

BootState InspectBoot(const BootFiles &before, const std::string &volume) {
  // Writes 0 to layout::kCksumFault before the checks below.
  SetCksumFault(0);
  BootState state;
  // Only partition 2 is inspected.
  PrivateBootMount boot(2);
  state.verifies = VEXACksumDirCheck(boot.dir().c_str()) == 0;
  const BootFiles now = TopFiles(boot.dir());
  for (const auto &[name, content] : now)
    if (before.count(name) == 0) state.added.push_back(name);
  const std::string backupDir = volume + "/vexab@ckup";
  state.backupPresent = Exists(backupDir);
  for (const auto &[name, content] : before) {
    auto onPartition = now.find(name);
    // An old file counts as kept when it is unchanged on the partition or has an identical copy in
    // the backup directory on volume.
    if (onPartition != now.end() && onPartition->second == content) continue;
    std::string backedUp;
    if (state.backupPresent && files::ReadFile(backupDir + "/" + name, backedUp) && backedUp == content) continue;
    state.missing.push_back(name);
  }
  // Recoverable means no old file is missing.
  state.oldRecoverable = state.missing.empty();
  // Added files do not matter here; it is enough that every old file is unchanged on the
  // partition.
  state.asBefore = std::all_of(before.begin(), before.end(), [&](const auto &file) {
    auto onPartition = now.find(file.first);
    return onPartition != now.end() && onPartition->second == file.second;
  });
  return state;
}

std::string StagedState::Describe() const {
  if (archive.empty()) return listPresent ? "nothing staged (a list left)" : "nothing staged";
  if (Agree()) return archive + " with its list";
  if (!listPresent) return archive + " WITHOUT a list";
  if (!listNamesArchive) return archive + " with a list of another file";
  return archive + " with a list that does NOT verify";
}

StagedState InspectStaged(const std::string &volume) {
  SetCksumFault(0);
  StagedState state;
  const bool tar = Exists(volume + "/VexaUpgrade.tar"), gz = Exists(volume + "/VexaUpgrade.tar.gz");
  // With both archives present, the name lists both, which then matches no single name in the
  // list.
  state.archive = tar ? "VexaUpgrade.tar" : gz ? "VexaUpgrade.tar.gz" : "";
  if (tar && gz) state.archive = "VexaUpgrade.tar and VexaUpgrade.tar.gz";
  std::string list;
  state.listPresent = files::ReadFile(volume + "/checksum.vexa", list);
  if (state.listPresent) {
    state.listVerifies = VEXACksumDirCheck(volume.c_str()) == 0;
    char crc[64] = "", size[64] = "", name[512] = "";
    // The list's first three blank-separated words go into crc, size and name, bounded by the
    // buffer sizes. "1234 5678 VexaUpgrade.tar" names the archive when only VexaUpgrade.tar is
    // present.
    state.listNamesArchive = sscanf(list.c_str(), "%63s %63s %511s", crc, size, name) == 3 && state.archive == name;
  }
  return state;
}

// ---------------------------------------------------------------------------

void PrintMatrixRow(const MatrixRow &row) {
  // A table header and row in markdown style on stdout. The fflush puts them out before anything
  // written to the same stream later.
  printf("fault matrix row:\n| fault | exit | last progress | state after | re-run |\n");
  printf("| %s | %d | %s | %s | %s |\n", row.fault.c_str(), row.exitCode, row.progress.c_str(),
         row.stateAfter.c_str(), row.rerun.c_str());
  fflush(stdout);
}

}  // namespace appliance
