// The soft pre-check as the user interface meets it: `updater -p` run from
// an unpacked patch with its texts, timed one run at a time, against
// `updater -h` (the same program's start-up and option handling alone).
// Runs inside the simulated appliance:
//   appliance-run -- softcheck_bench UPDATER [RUNS]
// prints one line: "<median -p s> <median -h s> worst ..." over RUNS runs
// each (default 200).
//
// Under load, as a user interface polls while an upgrade goes on:
//   appliance-run -- softcheck_bench --under-load [WHOLE_RUNS]
// installs a system and a patch with this build's `updater`, times -p
// asked in a loop while a whole run of the patch's tool goes on (WHOLE_RUNS
// runs, default 2), against -p on the same appliance at rest, and prints
// "<median -p during a run s> <median -p at rest s> worst ...". The worst
// call during a run should stay within one poll of the run's own progress
// (1000 ms): the notes say so when it does not.
#include <appliance.h>
#include <appliance_faults.h>
#include <appliance_volumes.h>
#include <fcntl.h>
#include <installed_system.h>
#include <patch_builder.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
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

Figures Of(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times.back()};
}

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
  figures = Of(std::move(times));
  return true;
}

// One poll of the run's progress: the staging reports once a second.
constexpr double kOnePoll = 1.0;
constexpr char kRunPatch[] = "/volume1/upd@te";
constexpr int kCallsAtRest = 100;

// A fresh installed system with the runnable patch: what an earlier whole
// run staged or left goes first.
void PrepareRun() {
  appliance::Run({"/bin/sh", "-c", "rm -rf /volume1/* /volume1/.[!.]* /tmp/update.progress /var/log/vexaupdate.log"});
  appliance::InstallSystem();
  appliance::BuildPatch(kRunPatch, appliance::RunnablePatchRecipe());
}

int UnderLoad(int wholeRuns) {
  const std::string tool = std::string(kRunPatch) + "/updater";
  const char *softCheck[] = {tool.c_str(), "-p", nullptr};
  std::vector<double> during;
  Figures rest{};
  try {
    PrepareRun();
    if (!Measure(softCheck, 0, kCallsAtRest, rest)) return 2;
    for (int run = 0; run < wholeRuns; ++run) {
      if (run > 0) PrepareRun();
      appliance::BackgroundRun whole({tool});
      while (whole.Running()) {
        const double t = Timed(softCheck, 0);
        // The volume keeps its room: nothing stands against the upgrade.
        if (t < 0) {
          fprintf(stderr, "softcheck_bench: -p during a run did not exit with 0\n");
          return 2;
        }
        during.push_back(t);
      }
      if (const int status = whole.Wait(); status != 0) {
        fprintf(stderr, "softcheck_bench: the whole run ended with %d\n%s", status, whole.Output().c_str());
        return 2;
      }
    }
  } catch (const std::exception &e) {
    fprintf(stderr, "softcheck_bench: %s\n", e.what());
    return 2;
  }
  if (during.empty()) {
    fprintf(stderr, "softcheck_bench: no -p was asked during a run\n");
    return 2;
  }
  const Figures load = Of(during);
  printf("%.4f %.4f during %d run(s): %zu calls, median %.1f ms, worst %.1f ms%s; at rest: median %.1f ms, "
         "worst %.1f ms (%d calls)\n",
         load.median, rest.median, wholeRuns, during.size(), load.median * 1e3, load.worst * 1e3,
         load.worst > kOnePoll ? " ABOVE ONE POLL (1000 ms)" : " (within one poll, 1000 ms)", rest.median * 1e3,
         rest.worst * 1e3, kCallsAtRest);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: softcheck_bench UPDATER [RUNS] | softcheck_bench --under-load [WHOLE_RUNS]\n");
    return 2;
  }
  if (!appliance::Inside()) {
    fprintf(stderr, "softcheck_bench: run me inside the simulated appliance (appliance-run -- %s)\n", argv[0]);
    return 2;
  }
  if (std::string(argv[1]) == "--under-load") return UnderLoad(argc > 2 ? std::max(1, atoi(argv[2])) : 2);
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
