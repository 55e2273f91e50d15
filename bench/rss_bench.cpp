// The tool's own peak memory (VmHWM of its process; the programs it starts,
// xz, cp, cksum and its decompressing child, are not counted) over a whole
// run on an installed system, against the same program answering -h. Runs
// inside the simulated appliance:
//   appliance-run -- rss_bench [ARCHIVE_MIB]
// prints one line: "<run peak KiB> <-h peak KiB> notes". The figures are
// KiB, not seconds; the ratio still compares them.
#include <appliance.h>
#include <fcntl.h>
#include <installed_system.h>
#include <patch_builder.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace {

constexpr char kPatch[] = "/volume1/upd@te";

// VmHWM of a live process in KiB; -1 when it cannot be read.
long HighWaterKiB(pid_t pid) {
  FILE *status = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (status == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, status) != nullptr)
    if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  fclose(status);
  return kib;
}

// The tool with one option, or none when option is null.
pid_t Start(const std::string &tool, const char *option) {
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execl(tool.c_str(), tool.c_str(), option, static_cast<char *>(nullptr));
    _exit(127);
  }
  return child;
}

// The highest VmHWM seen while the program runs, read every millisecond:
// it only grows, so the last reading before the end is the peak. Also the
// exit status and the wait's figure, which counts its children too.
long PeakWhileRunning(pid_t child, int &status, long &withChildren) {
  long peak = -1;
  for (;;) {
    const long now = HighWaterKiB(child);
    peak = std::max(peak, now);
    rusage usage{};
    const pid_t ended = wait4(child, &status, WNOHANG, &usage);
    withChildren = usage.ru_maxrss;
    if (ended == child) return peak;
    usleep(1000);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (!appliance::Inside()) {
    fprintf(stderr, "rss_bench: run me inside the simulated appliance (appliance-run -- %s)\n", argv[0]);
    return 2;
  }
  const int archiveMiB = argc > 1 ? std::max(1, atoi(argv[1])) : 64;
  const std::string tool = std::string(kPatch) + "/updater";
  try {
    appliance::InstalledSystemRecipe system;
    system.volumeMiB = 4 * archiveMiB + 256;
    appliance::InstallSystem(system);
    appliance::PatchRecipe patch = appliance::RunnablePatchRecipe();
    patch.hda1->tarBytes = static_cast<uint64_t>(archiveMiB) << 20;
    patch.hda1->mixed = true;
    appliance::BuildPatch(kPatch, patch);
  } catch (const std::exception &e) {
    fprintf(stderr, "rss_bench: %s\n", e.what());
    return 2;
  }

  int status = 0;
  long withChildren = 0;
  const long run = PeakWhileRunning(Start(tool, nullptr), status, withChildren);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "rss_bench: the run did not succeed (status %d)\n", status);
    return 2;
  }
  // -h ends before it can be watched: its own figure comes from the wait,
  // which is its own since it starts nothing.
  const pid_t help = Start(tool, "-h");
  rusage usage{};
  if (wait4(help, &status, 0, &usage) != help || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "rss_bench: updater -h failed\n");
    return 2;
  }
  printf("%ld %ld KiB (not seconds): the tool's own peak over a whole run on a %d MiB mixed tar, children "
         "excluded (with its children: %ld KiB); against updater -h\n",
         run, usage.ru_maxrss, archiveMiB, withChildren);
  return 0;
}
