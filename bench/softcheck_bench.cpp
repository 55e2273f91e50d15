// The soft pre-check as the user interface meets it: `updater -p` run from
// an unpacked patch with its texts, timed one run at a time, against
// `updater -h` (the same program's start-up and option handling alone).
// Runs inside the simulated appliance:
//   appliance-run -- softcheck_bench UPDATER [RUNS]
// prints one line: "<median -p s> <median -h s> worst ..." over RUNS runs
// each (default 200).
#include <appliance.h>
#include <appliance_volumes.h>
#include <fcntl.h>
#include <patch_builder.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr char kPatch[] = "/upd/patch";

double Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One run of argv with its output on /dev/null; its time, or -1 when it
// did not exit with expected.
double Timed(const char *const argv[], int expected) {
  const double start = Now();
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execv(argv[0], const_cast<char *const *>(argv));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  const double elapsed = Now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != expected) return -1;
  return elapsed;
}

struct Figures {
  double median, worst;
};

bool Measure(const char *const argv[], int expected, int runs, Figures &figures) {
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    const double t = Timed(argv, expected);
    if (t < 0) {
      fprintf(stderr, "softcheck_bench: %s %s did not exit with %d\n", argv[0], argv[1], expected);
      return false;
    }
    times.push_back(t);
  }
  std::sort(times.begin(), times.end());
  figures.median = times[times.size() / 2];
  figures.worst = times.back();
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: softcheck_bench UPDATER [RUNS]\n");
    return 2;
  }
  if (!appliance::Inside()) {
    fprintf(stderr, "softcheck_bench: run me inside the simulated appliance (appliance-run -- %s)\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 200;
  const std::string tool = std::string(kPatch) + "/updater";
  try {
    appliance::MountTmpfs("/upd", 64 * 1024);
    // An internal volume with room: the room test walks the mount table.
    appliance::MountTmpfs("/volume1", 64 * 1024);
    appliance::KeyValues texts;
    texts.Set("not_enough_version", "Move to %s first.")
        .Set("incompatible_desc", "Incompatible:")
        .Set("never_support_desc", "Never supported:")
        .Set("full_volume_desc", "The volume is full.")
        .Set("confirm_continue", "Go on?");
    appliance::PatchRecipe recipe;
    recipe.extraFiles.push_back(appliance::PatchFile::Text("texts/enu/strings", texts.Text()));
    appliance::BuildPatch(kPatch, recipe);
    if (appliance::Run({"cp", argv[1], tool}).status != 0) throw std::runtime_error("cannot copy " + tool);
  } catch (const std::exception &e) {
    fprintf(stderr, "softcheck_bench: %s\n", e.what());
    return 2;
  }

  const char *softCheck[] = {tool.c_str(), "-p", nullptr};
  const char *help[] = {tool.c_str(), "-h", nullptr};
  Figures subject{}, baseline{};
  if (!Measure(softCheck, 0, runs, subject) || !Measure(help, 0, runs, baseline)) return 2;
  printf("%.4f %.4f -p median %.1f ms worst %.1f ms; -h median %.1f ms worst %.1f ms (%d runs each)\n",
         subject.median, baseline.median, subject.median * 1e3, subject.worst * 1e3, baseline.median * 1e3,
         baseline.worst * 1e3, runs);
  return 0;
}
