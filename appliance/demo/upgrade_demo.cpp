// upgrade-demo: a whole upgrade run on the simulated appliance, watched as
// it goes. Run it inside an appliance with a volume:
//
//     build/appliance/appliance-run --volume1 512 -- build/appliance/upgrade-demo
//
// It sets up an installed system (6.2 build 7321), unpacks a patch for build
// 7393 into /volume1/upd@te, starts the patch's own `updater` there and
// prints each new progress value with its time as it appears, then the exit
// code, the messages of the shell commands the tool runs (its standard
// error, kept out of the progress table), the update log and what the run
// changed on boot partition 2, on the volume and on the disk's root
// partition.
//
// The decompression of its 24 MiB archive takes well under a second, too
// fast to watch the staging's progress: unless --full-speed is given, the
// demo slows the appliance's xz to a rate of its own (and says so).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <appliance.h>
#include <installed_system.h>
#include <patch_builder.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The real xz is moved to this name the first time; SlowDownXz skips the rename once the name
// exists, so a second run never moves the wrapper script over the real program.
constexpr char kRealXz[] = "/usr/bin/.xz-before-demo";
// RunAndWatch polls this file and unlinks it before each run, so a value left from an earlier run
// is never shown.
constexpr char kProgress[] = "/tmp/update.progress";
constexpr char kUpdateLog[] = "/var/log/vexaupdate.log";
// Scratch mount point for SnapshotDevice; a device is mounted there only for the length of one
// snapshot.
constexpr char kMountPoint[] = "/run/upgrade-demo-mnt";

constexpr const char *kUsage =
    "usage: upgrade-demo [--full-speed] [--archive-mib N] [--xz-mib-per-s N] [-- UPDATER-OPTIONS...]\n"
    "Inside a simulated appliance (appliance-run --volume1 512 -- upgrade-demo): installs a\n"
    "system, unpacks a patch into /volume1/upd@te and runs its updater, printing the progress.\n"
    "  --full-speed        leave xz as it is (the staging then passes in a blink)\n"
    "  --archive-mib N     size of the system archive's tar (default 24)\n"
    "  --xz-mib-per-s N    rate of the slowed decompression (default 4)\n";

// Every failure in the demo becomes an exception, which main prints before returning 1.
[[noreturn]] void Die(const std::string &what) { throw std::runtime_error(what); }

// --- the slowed decompressor --------------------------------------------

// Runs the real xz with its output passed on at most rate bytes a second.
// Other uses of xz (compressing) run it as it is.
int ThrottledXz(int argc, char **argv) {
  // argv[1] is "--throttled-xz", argv[2] the rate in MiB/s as SlowDownXz wrote it, and xz's own
  // arguments start at argv[3]; "4", for example, gives 4194304 bytes a second.
  const double rate = atof(argv[2]) * 1024 * 1024;
  std::vector<char *> args = {const_cast<char *>(kRealXz)};
  bool decompress = false;
  for (int i = 3; i < argc; ++i) {
    args.push_back(argv[i]);
    const std::string_view arg = argv[i];
    // A cluster of short options holding a d, such as "-dc" or "-qdc", counts as decompressing;
    // long options fail the test because their second character is '-'.
    if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-' && arg.find('d') != std::string_view::npos) decompress = true;
    if (arg == "--decompress") decompress = true;
  }
  args.push_back(nullptr);
  // Compressing, or a rate of zero or less, replaces this process with the real xz; the return is
  // reached only when execv fails.
  if (!decompress || rate <= 0) {
    execv(kRealXz, args.data());
    return 127;
  }
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return 126;
  const pid_t pid = fork();
  if (pid < 0) return 126;
  // The child's standard output becomes the pipe's write end, so all of xz's output passes through
  // the loop below; its input and error are inherited as they are.
  if (pid == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    execv(kRealXz, args.data());
    _exit(127);
  }
  // The parent must close its copy of the write end, or read would never see end of file after xz
  // exits.
  close(pipeFds[1]);
  const auto start = Clock::now();
  uint64_t passed = 0;
  static char buffer[1 << 16];
  bool outputOk = true;
  for (;;) {
    const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // A failed write stops the passing on, but the loop keeps draining the pipe, so xz never
    // blocks on a full pipe and can still be waited for.
    for (ssize_t done = 0; outputOk && done < got;) {
      const ssize_t written = write(STDOUT_FILENO, buffer + done, static_cast<size_t>(got - done));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) outputOk = false;
      else done += written;
    }
    passed += static_cast<uint64_t>(got);
    // The due time comes from the total passed since the start, not per chunk, so sleeps that
    // overshoot do not add up; after 8 MiB at 4 MiB/s it is the start plus 2 s.
    const auto due = start + std::chrono::duration<double>(static_cast<double>(passed) / rate);
    std::this_thread::sleep_until(std::chrono::time_point_cast<Clock::duration>(due));
  }
  close(pipeFds[0]);
  int status = 0;
  // Only EINTR retries the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A broken output gives 1 even when xz succeeded; otherwise xz's exit code, or 128 plus the
  // signal number, as a shell reports it.
  if (!outputOk) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Replaces /usr/bin/xz with a shell script that runs this same program in its --throttled-xz mode,
// which main checks before anything else; the program's path comes from /proc/self/exe, and the
// zeroed buffer keeps it terminated.
void SlowDownXz(double mibPerSecond) {
  char self[PATH_MAX] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) Die("readlink /proc/self/exe");
  if (access(kRealXz, F_OK) != 0 && rename("/usr/bin/xz", kRealXz) != 0) Die("rename /usr/bin/xz");
  char rate[32];
  snprintf(rate, sizeof rate, "%g", mibPerSecond);
  // The program's path sits in single quotes and "$@" passes xz's arguments on unchanged; mode
  // 0755 lets the script run.
  appliance::WriteFile("/usr/bin/xz",
                       "#!/bin/sh\nexec '" + std::string(self) + "' --throttled-xz " + rate + " \"$@\"\n", 0755);
}

// --- snapshots of file trees ---------------------------------------------

struct Entry {
  // Size and digest are set only for regular files and stay 0 for every other kind, so two
  // directories at one path always compare equal.
  std::string kind;  // "file", "dir", "link", "other"
  uint64_t size = 0;
  uint64_t digest = 0;
};
using Tree = std::map<std::string, Entry>;

uint64_t Digest(const std::string &path) {
  // Each byte is XORed into the hash, which is then multiplied by a 64-bit prime; a file that
  // cannot be opened digests to 0.
  uint64_t hash = 1469598103934665603ULL;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  static char buffer[1 << 16];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
    for (ssize_t i = 0; i < got; ++i) hash = (hash ^ static_cast<unsigned char>(buffer[i])) * 1099511628211ULL;
  }
  close(fd);
  return hash;
}

// Maps each path below top, relative to it, to its Entry; an error ends the walk quietly and
// leaves a partial tree.
Tree Snapshot(const std::string &top) {
  Tree tree;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(top, fs::directory_options::skip_permission_denied, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string relative = fs::relative(it->path(), top).string();
    // lost+found and everything under it are left out, so the file system's own directory never
    // shows up as a change.
    if (relative == "lost+found" || relative.starts_with("lost+found/")) continue;
    struct stat st {};
    // lstat rather than the iterator's status, so a link is recorded as a link and not as its
    // target.
    if (lstat(it->path().c_str(), &st) != 0) continue;
    Entry entry;
    if (S_ISREG(st.st_mode)) {
      entry = {"file", static_cast<uint64_t>(st.st_size), Digest(it->path())};
    } else if (S_ISDIR(st.st_mode)) {
      entry.kind = "dir";
    } else if (S_ISLNK(st.st_mode)) {
      entry.kind = "link";
    } else {
      entry.kind = "other";
    }
    tree[relative] = entry;
  }
  return tree;
}

// A file system on a device, looked at while nothing else uses it.
Tree SnapshotDevice(const std::string &device) {
  // The mkdir result is ignored: on every call after the first the directory already exists.
  mkdir(kMountPoint, 0755);
  // Read-only, so a snapshot never alters the device it looks at.
  if (mount(device.c_str(), kMountPoint, "ext2", MS_RDONLY, nullptr) != 0) Die("mount " + device + ": " + strerror(errno));
  Tree tree = Snapshot(kMountPoint);
  // Unmounted at once, so the updater and the later snapshot find the device free.
  umount2(kMountPoint, 0);
  return tree;
}

// 512 gives "512 B", 1536 gives "1.5 KiB" and 25165824 gives "24.0 MiB".
std::string Size(uint64_t bytes) {
  char text[32];
  if (bytes >= 1024 * 1024) snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
  else if (bytes >= 1024) snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
  else snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  return text;
}

// Directories, links and other kinds print only their kind.
std::string Describe(const Entry &entry) { return entry.kind == "file" ? Size(entry.size) : entry.kind; }

// Walks after for added and replaced paths, then before for removed ones; a path counts as
// replaced when its kind, size or digest differs, so a change of mode or time alone is not
// reported.
void PrintChanges(const std::string &title, const Tree &before, const Tree &after) {
  printf("\n== %s ==\n", title.c_str());
  int changes = 0;
  for (const auto &[path, entry] : after) {
    const auto old = before.find(path);
    if (old == before.end()) {
      printf("  added     %-40s %s\n", path.c_str(), Describe(entry).c_str());
    } else if (old->second.kind != entry.kind || old->second.size != entry.size ||
               old->second.digest != entry.digest) {
      printf("  replaced  %-40s %s -> %s\n", path.c_str(), Describe(old->second).c_str(), Describe(entry).c_str());
    } else {
      continue;
    }
    ++changes;
  }
  for (const auto &[path, entry] : before) {
    if (after.count(path) == 0) {
      printf("  removed   %-40s %s\n", path.c_str(), Describe(entry).c_str());
      ++changes;
    }
  }
  if (changes == 0) printf("  (nothing changed)\n");
}

// --- watching the run ----------------------------------------------------

std::string WallClock() {
  // Local time to the millisecond, such as "14:03:07.250".
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char text[32];
  snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec,
           now.tv_nsec / 1000000);
  return text;
}

// The progress file's stage letter and value ("P:40:"), without the blanks
// (and whatever an earlier, longer text left behind them).
std::string ReadProgress() {
  // At most 63 bytes are read, so the zeroed buffer always stays terminated.
  char buffer[64] = {};
  const int fd = open(kProgress, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t got = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  // A missing or empty file gives an empty string, which RunAndWatch never prints.
  if (got <= 0) return {};
  std::string text(buffer, static_cast<size_t>(got));
  const size_t first = text.find(':');
  const size_t second = first == std::string::npos ? first : text.find(':', first + 1);
  // Cut after the second colon, so "P:40:   " becomes "P:40:"; a text with fewer than two colons
  // comes back whole, blanks included.
  return second == std::string::npos ? text : text.substr(0, second + 1);
}

struct RunResult {
  // The exit code, or 128 plus the signal number when a signal ended the run.
  int code = 0;
  std::string standardError;
};

// pread from offset 0 onward reads the whole memfd wherever the child's writes left its shared
// file offset.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t got = pread(fd, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(buffer, static_cast<size_t>(got));
    at += got;
  }
}

// The tool's standard error goes aside (the shells it starts write there
// too, a cp that finds no file to back up for one), so that the progress
// table holds only progress.
RunResult RunAndWatch(const std::vector<std::string> &argv) {
  unlink(kProgress);
  // MFD_CLOEXEC keeps this descriptor out of the updater, which gets only the copy that dup2
  // places on descriptor 2.
  const int errors = memfd_create("updater-stderr", MFD_CLOEXEC);
  if (errors < 0) Die(std::string("memfd_create: ") + strerror(errno));
  std::string line;
  for (const std::string &arg : argv) line += (line.empty() ? "" : " ") + arg;
  printf("\n== Running: %s ==\n", line.c_str());
  printf("  %-10s %-14s %s\n", "elapsed", "time", "progress");
  fflush(stdout);
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    std::vector<char *> args;
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    // 126 and 127 follow the shell's codes for a program that cannot run and one not found.
    if (dup2(errors, STDERR_FILENO) < 0 || chdir("/") != 0) _exit(126);
    execv(args[0], args.data());
    // Reached only when execv fails; the message goes to the memfd, since descriptor 2 already
    // points there.
    perror(args[0]);
    _exit(127);
  }
  std::string shown;
  int status = 0;
  for (;;) {
    // WNOHANG makes this a poll; the progress file is read once more after the child is reaped, so
    // its last value is still shown.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    const std::string progress = ReadProgress();
    if (!progress.empty() && progress != shown) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      printf("  %7.2f s  %-14s %s\n", elapsed, WallClock().c_str(), progress.c_str());
      fflush(stdout);
      shown = progress;
    }
    if (done == pid) break;
    // A result of 0 means the updater still runs; EINTR just polls again.
    if (done < 0 && errno != EINTR) Die("waitpid");
    // A progress value that lasts less than the half-millisecond poll interval can go unseen.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  RunResult result;
  // Read only after the updater has ended, so every message from it and its shells is in the
  // memfd.
  result.standardError = ReadAll(errors);
  close(errors);
  if (WIFEXITED(status)) {
    printf("\n== Exit code: %d (after %.1f s) ==\n", WEXITSTATUS(status), elapsed);
    result.code = WEXITSTATUS(status);
  } else {
    printf("\n== Ended by signal %d (after %.1f s) ==\n", WTERMSIG(status), elapsed);
    result.code = 128 + WTERMSIG(status);
  }
  return result;
}

void PrintStandardError(const std::string &text) {
  printf("\n== Standard error: the messages of the shell commands the tool runs ==\n");
  if (text.empty()) {
    printf("  (none)\n");
    return;
  }
  // A text that ends in a line feed prints no trailing empty line; a last line without one is
  // still printed whole.
  for (size_t pos = 0; pos < text.size();) {
    const size_t end = text.find('\n', pos);
    printf("  %s\n", text.substr(pos, end - pos).c_str());
    pos = end == std::string::npos ? text.size() : end + 1;
  }
}

// --- the demo --------------------------------------------------------------

struct Options {
  bool fullSpeed = false;
  uint64_t archiveMiB = 24;
  double xzMiBPerSecond = 4;
  std::vector<std::string> toolOptions;
};

// value() prints the usage and exits with 2 when an option lacks its value; -h and --help print it
// to standard output and exit with 0.
Options ParseOptions(int argc, char **argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        fputs(kUsage, stderr);
        exit(2);
      }
      return argv[++i];
    };
    if (arg == "--full-speed") {
      options.fullSpeed = true;
    } else if (arg == "--archive-mib") {
      options.archiveMiB = strtoull(value().c_str(), nullptr, 10);
    } else if (arg == "--xz-mib-per-s") {
      options.xzMiBPerSecond = atof(value().c_str());
    } else if (arg == "--") {
      // Everything after "--" goes to the updater unchanged.
      options.toolOptions.assign(argv + i + 1, argv + argc);
      break;
    } else {
      fputs(kUsage, arg == "-h" || arg == "--help" ? stdout : stderr);
      exit(arg == "-h" || arg == "--help" ? 0 : 2);
    }
  }
  // A value that strtoull or atof cannot read becomes 0 and is rejected here, as is an archive
  // over 4096 MiB.
  if (options.archiveMiB < 1 || options.archiveMiB > 4096 || options.xzMiBPerSecond <= 0) {
    fputs(kUsage, stderr);
    exit(2);
  }
  return options;
}

int Demo(const Options &options) {
  printf("== Installing the system: 6.2 build 7321, boot partitions, /dev/sda1, /volume1 ==\n");
  // Both device snapshots are taken before the patch is built, so they show the installed system
  // only.
  const appliance::InstalledSystem system = appliance::InstallSystem();
  const Tree bootBefore = SnapshotDevice("/dev/vexaboot2");
  const Tree rootBefore = SnapshotDevice("/dev/sda1");

  printf("== Unpacking the patch (build 7393, a %llu MiB system archive) into %s ==\n",
         static_cast<unsigned long long>(options.archiveMiB), system.patchDir.c_str());
  const auto building = Clock::now();
  appliance::PatchRecipe patch = appliance::RunnablePatchRecipe();
  patch.updaterBuild = UPDATER_BUILD_DIR;
  patch.hda1->tarBytes = options.archiveMiB * 1024 * 1024;
  patch.hda1->xzLevel = 0;  // half of it is random bytes: level 0 builds it fastest
  appliance::BuildPatch(system.patchDir, patch);
  printf("   built in %.1f s; the patch's VERSION:\n",
         std::chrono::duration<double>(Clock::now() - building).count());
  const std::string version = appliance::ReadFile(system.patchDir + "/VERSION");
  for (size_t pos = 0; pos < version.size();) {
    const size_t end = version.find('\n', pos);
    printf("     %s\n", version.substr(pos, end - pos).c_str());
    pos = end == std::string::npos ? version.size() : end + 1;
  }
  // The slowdown comes after BuildPatch, so building the patch's archive never waits for it.
  if (!options.fullSpeed) {
    SlowDownXz(options.xzMiBPerSecond);
    printf("== The appliance's xz is slowed to %g MiB/s for the demo, to watch the staging (--full-speed: not) ==\n",
           options.xzMiBPerSecond);
  }
  // Taken after unpacking, so the patch's own files count as unchanged and only the updater's work
  // shows.
  const Tree volumeBefore = Snapshot(system.volume);

  std::vector<std::string> argv = {system.patchDir + "/updater"};
  argv.insert(argv.end(), options.toolOptions.begin(), options.toolOptions.end());
  const RunResult run = RunAndWatch(argv);
  PrintStandardError(run.standardError);

  printf("\n== Update log %s ==\n", kUpdateLog);
  std::string log;
  // Any exception from reading the log is shown as "(none)".
  try {
    log = appliance::ReadFile(kUpdateLog);
  } catch (const std::exception &) {
    log = "(none)\n";
  }
  fputs(log.c_str(), stdout);

  // Snapshots taken after the run, when the updater no longer uses the devices.
  PrintChanges("Boot partition 2 (/dev/vexaboot2)", bootBefore, SnapshotDevice("/dev/vexaboot2"));
  PrintChanges("Volume " + system.volume, volumeBefore, Snapshot(system.volume));
  PrintChanges("Root partition (/dev/sda1)", rootBefore, SnapshotDevice("/dev/sda1"));
  // The demo exits with the updater's code.
  return run.code;
}

}  // namespace

int main(int argc, char **argv) {
  // Checked before ParseOptions, because the xz wrapper starts this program with xz's own
  // arguments, which ParseOptions would reject.
  if (argc >= 3 && strcmp(argv[1], "--throttled-xz") == 0) return ThrottledXz(argc, argv);
  const Options options = ParseOptions(argc, argv);
  // Line buffering lets each progress row reach a pipe or file as soon as it is printed.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // The demo renames /usr/bin/xz and mounts devices, so it refuses to run outside an appliance.
  if (!appliance::Inside()) {
    fprintf(stderr, "upgrade-demo runs inside the simulated appliance:\n"
                    "    build/appliance/appliance-run --volume1 512 -- build/appliance/upgrade-demo\n");
    return 2;
  }
  try {
    return Demo(options);
  } catch (const std::exception &error) {
    fprintf(stderr, "upgrade-demo: %s\n", error.what());
    return 1;
  }
}
