// A whole upgrade run on a patch whose system archive is a 256 MiB tar of
// mixed data, against "xz -dc" of the same archive into the same volume
// plus the 5-second pause that the verification of the boot files must
// make. The volume is an ext4 file system on a disk of its own, as on an
// appliance, so that a flush costs what it costs there; it is flushed before
// each timed command, which then pays only for its own writes. Runs inside
// the simulated appliance:
//   appliance-run -- run_bench [MiB]
// prints one line: "<run s> <xz -dc + 5 s> peak RSS <KiB> KiB of the tool
// itself (...)", with the time of an fsync of xz's output (a flush's
// share). The tool's own peak is its VmHWM, read from /proc while it runs:
// what getrusage reports for a waited-for child also counts the child's
// children (xz, cp, cksum). Best of three runs each. The notes also
// split the best run by its progress stages, from the first value of a
// stage's letter in /tmp/update.progress to the next letter's (the last
// span ends with the run), so that a run's excess over its baseline can be
// placed: the boot stage against its 5-second pause, the staging against
// "xz -dc".
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <appliance.h>
#include <appliance_volumes.h>
#include <installed_system.h>
#include <patch_builder.h>

namespace {

constexpr char kVolume[] = "/volume1";
constexpr char kPatch[] = "/volume1/upd@te";
constexpr int kRuns = 3;
constexpr double kVerificationPause = 5.0;

double Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

long HighWaterKiB(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[4096];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return -1;
  text[got] = '\0';
  const char *line = strstr(text, "VmHWM:");
  return line ? atol(line + 6) : -1;
}

// Seconds that an fsync of the file takes now: what flushing a freshly
// decompressed archive costs on this volume, a share of any run that
// flushes its staged archive before it reports success.
double FlushSeconds(const char *path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const double start = Now();
  const int synced = fsync(fd);
  const double elapsed = Now() - start;
  close(fd);
  return synced == 0 ? elapsed : -1;
}

// The stage letter of the progress file ("P" of "P:40:"), or 0.
char ProgressStage() {
  char text[8] = {};
  const int fd = open("/tmp/update.progress", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  return got >= 2 && text[1] == ':' ? text[0] : 0;
}

// Each stage letter with the time since the start when it first appeared.
using Stages = std::vector<std::pair<char, double>>;

std::string DescribeStages(const Stages &stages, double total) {
  std::string text;
  for (size_t i = 0; i < stages.size(); ++i) {
    const double end = i + 1 < stages.size() ? stages[i + 1].second : total;
    char span[48];
    snprintf(span, sizeof span, "%s%c %.3f s", text.empty() ? "" : ", ", stages[i].first, end - stages[i].second);
    text += span;
  }
  return text.empty() ? "no progress seen" : text;
}

// Runs argv to its end: its time, and its own peak RSS and progress
// stages sampled meanwhile.
double Timed(const std::vector<std::string> &argv, long *peakKiB = nullptr, Stages *stages = nullptr) {
  unlink("/tmp/update.progress");
  const double start = Now();
  const pid_t child = fork();
  if (child == 0) {
    std::vector<char *> args;
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  long peak = 0;
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    peak = std::max(peak, HighWaterKiB(child));
    if (stages) {
      const char stage = ProgressStage();
      if (stage != 0 && (stages->empty() || stages->back().first != stage)) stages->emplace_back(stage, Now() - start);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double elapsed = Now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "run_bench: %s failed (%d)\n", argv[0].c_str(), status);
    exit(2);
  }
  if (peakKiB) *peakKiB = peak;
  return elapsed;
}

void FlushVolume() {
  const int volume = open(kVolume, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (volume < 0 || syncfs(volume) != 0) {
    fprintf(stderr, "run_bench: cannot flush %s\n", kVolume);
    exit(2);
  }
  close(volume);
}

void Shell(const std::string &line) {
  if (system(line.c_str()) != 0) {
    fprintf(stderr, "run_bench: %s failed\n", line.c_str());
    exit(2);
  }
}

// What a run changed, undone, so that the next one starts alike: the old
// boot files, the payloads back in the patch, nothing staged.
void Reset() {
  appliance::InstallBootSet(2);
  Shell("rm -rf /volume1/VexaUpgrade.tar /volume1/checksum.vexa /volume1/vexab@ckup");
  Shell("mv /volume1/VexaUpgradePackages /volume1/upd@te/packages");
  Shell("mv /volume1/VexaUpgradeIndexdb.txz /volume1/upd@te/indexdb.txz");
  Shell("mv /volume1/VexaUpgradeVexahdpackImg.txz /volume1/upd@te/vexahdpack_img.txz");
}

}  // namespace

int main(int argc, char **argv) {
  if (!appliance::Inside()) {
    fprintf(stderr, "run_bench: run me inside the simulated appliance (appliance-run -- %s)\n", argv[0]);
    return 2;
  }
  const uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 256;
  try {
    // The installed system keeps a volume that is mounted already.
    appliance::MountDiskVolume(kVolume, static_cast<int>(mib) * 4 + 64, "volume1");
    appliance::InstallSystem(appliance::InstalledSystemRecipe{});
    appliance::PatchRecipe patch = appliance::RunnablePatchRecipe();
    patch.hda1 = appliance::ArchiveRecipe{mib * 1024 * 1024, true, 1};
    appliance::BuildPatch(kPatch, patch);
  } catch (const std::exception &e) {
    fprintf(stderr, "run_bench: %s\n", e.what());
    return 2;
  }

  double run = 1e9, xz = 1e9, flush = 1e9;
  long peak = 0;
  std::string bestStages;
  for (int i = 0; i < kRuns; ++i) {
    FlushVolume();
    xz = std::min(xz, Timed({"/bin/sh", "-c", "/usr/bin/xz -dc /volume1/upd@te/hda1.tgz > /volume1/baseline.tar"}));
    flush = std::min(flush, FlushSeconds("/volume1/baseline.tar"));
    unlink("/volume1/baseline.tar");
    long runPeak = 0;
    Stages stages;
    FlushVolume();
    const double thisRun = Timed({std::string(kPatch) + "/updater"}, &runPeak, &stages);
    if (thisRun < run) {
      run = thisRun;
      bestStages = DescribeStages(stages, thisRun);
    }
    peak = std::max(peak, runPeak);
    if (i + 1 < kRuns) Reset();
  }
  printf("%.3f %.3f peak RSS %ld KiB of the tool itself; xz -dc alone %.3f s, an fsync of its output %.3f s; stages of the best run: %s "
         "(%llu MiB mixed tar, best of %d)\n",
         run, xz + kVerificationPause, peak, xz, flush, bestStages.c_str(), static_cast<unsigned long long>(mib), kRuns);
  return 0;
}
