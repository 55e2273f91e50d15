// Verifying boot partition 2 against its checksum list, as the boot stage
// does after each install, against running cksum -o 3 over the same files
// (one program run per file, as the verification runs it). Runs inside the
// simulated appliance:
//   appliance-run -- boot_verify_bench [RUNS]
// prints one line: "<median verify s> <median cksum s> notes" over RUNS
// rounds each (default 20).
#include <appliance.h>
#include <fcntl.h>
#include <patch_builder.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vexa.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr char kMountPoint[] = "/run/boot-verify-bench";

double Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// cksum -o 3 of one file, its output thrown away; false when it failed.
bool Cksum(const std::string &path) {
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    execl("/usr/bin/cksum", "cksum", "-o", "3", path.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double Median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  if (!appliance::Inside()) {
    fprintf(stderr, "boot_verify_bench: run me inside the simulated appliance (appliance-run -- %s)\n", argv[0]);
    return 2;
  }
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
  // A boot set of the sizes a real one has: a kernel, a ramdisk, the
  // boot-loader's list and a vendor file.
  appliance::BootSetRecipe set;
  set.files = {{"zImage", 4 << 20}, {"rd.gz", 12 << 20}, {"grub_cksum.vexa", 300}, {"vendor", 2048}};
  try {
    appliance::InstallBootSet(2, set);
  } catch (const std::exception &e) {
    fprintf(stderr, "boot_verify_bench: %s\n", e.what());
    return 2;
  }
  mkdir(kMountPoint, 0755);
  if (mount("/dev/vexaboot2", kMountPoint, "ext2", 0, nullptr) != 0) {
    perror("boot_verify_bench: mount /dev/vexaboot2");
    return 2;
  }

  std::vector<double> verify, cksum;
  bool ok = VEXACksumDirCheck(kMountPoint) == 0;  // a first round warms the page cache
  for (int run = 0; ok && run < runs; ++run) {
    double start = Now();
    ok = VEXACksumDirCheck(kMountPoint) == 0;
    verify.push_back(Now() - start);
    start = Now();
    for (const appliance::PatchFile &file : set.files) ok = ok && Cksum(std::string(kMountPoint) + "/" + file.name);
    cksum.push_back(Now() - start);
  }
  umount(kMountPoint);
  if (!ok) {
    fprintf(stderr, "boot_verify_bench: the set did not verify, or cksum failed\n");
    return 2;
  }
  printf("%.4f %.4f %zu files, 16 MiB; median of %d rounds each\n", Median(verify), Median(cksum), set.files.size(),
         runs);
  return 0;
}
