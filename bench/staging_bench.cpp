// Staging a 256 MiB system archive by decompression, against "xz -dc" into
// the same volume, an ext4 file system on a disk of its own as on an
// appliance (flushed before each timed command, so that each pays only for
// its own writes). Runs inside the simulated appliance:
//   appliance-run -- staging_bench [MiB]
// prints one line: "<staging s> <xz -dc s> peak RSS <KiB> KiB of the stager"
// and the time of the list's cksum run on its own, which the staging
// includes, and of an fsync of xz's output, a flush's share (the best of
// five runs each: on a shared machine the best of fewer wanders).
#include <appliance.h>
#include <appliance_volumes.h>
#include <fcntl.h>
#include <patch_builder.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "settings/settings.h"
#include "stages/staging/staging.h"

namespace {

constexpr char kPatch[] = "/upd/patch";
constexpr char kVolume[] = "/volume1";
constexpr int kRuns = 5;

double Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Runs argv, returns its time; its standard output goes to out.
double Timed(const char *const argv[], std::string *out = nullptr) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) exit(2);
  const double start = Now();
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    close(pipeFds[0]);
    execv(argv[0], const_cast<char *const *>(argv));
    _exit(127);
  }
  close(pipeFds[1]);
  char buffer[4096];
  ssize_t got;
  while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0)
    if (out) out->append(buffer, static_cast<size_t>(got));
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  const double elapsed = Now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "staging_bench: %s failed\n", argv[0]);
    exit(2);
  }
  return elapsed;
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

void FlushVolume() {
  const int volume = open(kVolume, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (volume < 0 || syncfs(volume) != 0) {
    fprintf(stderr, "staging_bench: cannot flush %s\n", kVolume);
    exit(2);
  }
  close(volume);
}

// The stager alone, in a process of its own: its peak RSS is its own.
// Prints the post-action's time, that peak and the time of cksum alone.
int Stage(int64_t extractKB) {
  UPDTSettingsReset();
  UPDTSetVolumePath(kVolume);
  UPDTSetUpdaterDir(kPatch);
  forceDecompress = 1;
  if (chdir(kPatch) != 0) return 2;
  PatchVersionInfo patch{};
  patch.extractsize = extractKB;
  const double start = Now();
  const int rc = UPDTPostAction(patch);
  const double staging = Now() - start;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // What the checksum list's cksum run alone takes, once more on its own.
  const char *cksum[] = {"/usr/bin/cksum", "-o", "3", "/volume1/VexaUpgrade.tar", nullptr};
  const double cksumTime = Timed(cksum);
  printf("%.3f %ld %.3f\n", staging, usage.ru_maxrss, cksumTime);
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::string(argv[1]) == "--stage") return Stage(atoll(argv[2]));
  if (!appliance::Inside()) {
    fprintf(stderr, "staging_bench: run me inside the simulated appliance (appliance-run -- %s)\n", argv[0]);
    return 2;
  }
  const uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 256;
  const int64_t extractKB = static_cast<int64_t>(mib) * 1024;
  try {
    appliance::WriteFile("/etc.defaults/vexainfo.conf", "unique=\"vexa_x86_64_vx1000\"\nusbnook=\"yes\"\n");
    appliance::MountTmpfs("/upd", static_cast<long>(mib) * 1024 * 2);
    appliance::MountDiskVolume(kVolume, static_cast<int>(mib) * 2 + 64, "volume1");
    appliance::PatchRecipe recipe;
    recipe.hda1 = appliance::ArchiveRecipe{mib * 1024 * 1024, true, 1};
    appliance::BuildPatch(kPatch, recipe);
  } catch (const std::exception &e) {
    fprintf(stderr, "staging_bench: %s\n", e.what());
    return 2;
  }

  double staging = 1e9, baseline = 1e9, cksum = 1e9, flush = 1e9;
  long rss = 0;
  char here[4096] = "";
  const std::string self = argv[0][0] == '/' ? argv[0] : std::string(getcwd(here, sizeof here)) + "/" + argv[0];
  const std::string extract = std::to_string(extractKB);
  for (int run = 0; run < kRuns; ++run) {
    const char *xz[] = {"/bin/sh", "-c", "/usr/bin/xz -dc /upd/patch/hda1.tgz > /volume1/baseline.tar", nullptr};
    FlushVolume();
    baseline = std::min(baseline, Timed(xz));
    flush = std::min(flush, FlushSeconds("/volume1/baseline.tar"));
    unlink("/volume1/baseline.tar");

    FlushVolume();
    std::string out;
    const char *stage[] = {self.c_str(), "--stage", extract.c_str(), nullptr};
    Timed(stage, &out);
    long runRss = 0;
    double runStaging = 0, runCksum = 0;
    if (sscanf(out.c_str(), "%lf %ld %lf", &runStaging, &runRss, &runCksum) != 3) return 2;
    staging = std::min(staging, runStaging);
    rss = std::max(rss, runRss);
    cksum = std::min(cksum, runCksum);
    unlink("/volume1/VexaUpgrade.tar");
    unlink("/volume1/checksum.vexa");
  }
  printf("%.3f %.3f peak RSS %ld KiB of the stager; its cksum of the archive alone %.3f s, an fsync of "
         "xz's output %.3f s (%llu MiB mixed tar, best of %d)\n",
         staging, baseline, rss, cksum, flush, static_cast<unsigned long long>(mib), kRuns);
  return 0;
}
