// Injected faults, one table: each row disturbs a whole run in its own
// appliance, then the run's end, what it left and a second run once the
// fault is gone are judged and printed as a row of the fault matrix.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <appliance.h>
#include <appliance_disks.h>
#include <appliance_faults.h>
#include <appliance_stubs.h>
#include <installed_system.h>
#include <patch_builder.h>

#include "fault_support.h"

using namespace fault_run;

namespace {

constexpr char kBootFiller[] = "/run/fault-boot2";

// Boot partition 2 left without a free byte (the filler is not listed, so
// the set still verifies), and freed again; through the mount call itself,
// since a row may have broken the mount program.
void FillBootPartition() {
  mkdir(kBootFiller, 0755);
  ASSERT_EQ(mount("/dev/vexaboot2", kBootFiller, "ext2", 0, nullptr), 0);
  appliance::FillUp(kBootFiller, "filler");
  ASSERT_EQ(umount(kBootFiller), 0);
}

void FreeBootPartition() {
  ASSERT_EQ(mount("/dev/vexaboot2", kBootFiller, "ext2", 0, nullptr), 0);
  unlink((std::string(kBootFiller) + "/filler").c_str());
  ASSERT_EQ(umount(kBootFiller), 0);
}

enum class Boot { kNewSet, kOldSet };

// One row of the table. The steps get the run so far (during) or nothing.
struct FaultCase {
  const char *name;   // the test's name
  const char *fault;  // the matrix's words
  std::vector<std::string> options;
  std::function<void()> before;                       // sets the fault up
  std::function<void(appliance::BackgroundRun &)> during;  // acts while the run goes
  std::function<void()> clear;                        // takes the fault away again
  int exitCode;
  const char *progress;  // the last progress, e.g. "P:-16:"
  Boot boot;
  bool backupKept;
};

// Set on a fault whose device comes back later.
appliance::DeviceNode gVanished;

void WaitForPause(appliance::BackgroundRun &run) {
  ASSERT_TRUE(appliance::WaitForProgress(run, {'P', 60})) << run.Output();
}

const FaultCase kCases[] = {
    {"CksumLiesTwice", "cksum lies twice", {}, [] { appliance::SetCksumFault(2); }, nullptr, [] {}, 0, "R:0:",
     Boot::kNewSet, false},
    {"CksumLiesAtEveryVerification", "cksum lies at every verification", {},
     [] { appliance::SetCksumFault(1000); }, nullptr, [] { appliance::SetCksumFault(0); }, 21, "P:-21:",
     Boot::kOldSet, false},
    {"FullVolume", "full volume", {}, [] { appliance::FillUp(kVolume, ".filler"); }, nullptr,
     [] { appliance::Run({"/bin/rm", "-f", "/volume1/.filler"}); }, 15, "P:-15:", Boot::kOldSet, true},
    {"VolumeFullAfterTheBootStage", "volume full after the boot stage", {}, nullptr,
     [](appliance::BackgroundRun &run) {
       WaitForPause(run);
       appliance::FillUp(kVolume, ".filler");
     },
     [] { appliance::Run({"/bin/rm", "-f", "/volume1/.filler"}); }, 26, "C:-26:", Boot::kOldSet, false},
    {"VolumeFullAfterTheBootStageWithX", "volume full after the boot stage, -x", {"-x"}, nullptr,
     [](appliance::BackgroundRun &run) {
       WaitForPause(run);
       appliance::FillUp(kVolume, ".filler");
     },
     [] { appliance::Run({"/bin/rm", "-f", "/volume1/.filler"}); }, 26, "C:-26:", Boot::kOldSet, false},
    {"FullBootPartition", "full boot partition", {}, [] { FillBootPartition(); }, nullptr,
     [] { FreeBootPartition(); }, 16, "P:-16:", Boot::kOldSet, true},
    {"CpFails", "cp fails", {}, [] { appliance::BreakProgram("/bin/cp"); }, nullptr,
     [] { appliance::RepairProgram("/bin/cp"); }, 15, "P:-15:", Boot::kOldSet, true},
    {"SyncFails", "sync fails", {}, [] { appliance::BreakProgram("/bin/sync"); }, nullptr,
     [] { appliance::RepairProgram("/bin/sync"); }, 16, "P:-16:", Boot::kOldSet, true},
    {"MountFails", "mount fails (the recovery copy's root partition)", {},
     [] { appliance::BreakProgram("/bin/mount"); }, nullptr, [] { appliance::RepairProgram("/bin/mount"); }, 0,
     "R:0:", Boot::kNewSet, false},
    {"XzFails", "xz fails", {"-x"}, [] { appliance::BreakProgram("/usr/bin/xz"); }, nullptr,
     [] { appliance::RepairProgram("/usr/bin/xz"); }, 26, "C:-26:", Boot::kOldSet, false},
    {"BootPartitionMissingAtTheStart", "no /dev/vexaboot2 at the start", {},
     [] { gVanished = appliance::RemoveDevice("/dev/vexaboot2"); }, nullptr,
     [] { appliance::RestoreDevice(gVanished); }, 21, "A:-21:", Boot::kOldSet, false},
    {"BootPartitionVanishesDuringThePause", "vexaboot2 vanishes during the pause", {}, nullptr,
     [](appliance::BackgroundRun &run) {
       WaitForPause(run);
       gVanished = appliance::RemoveDevice("/dev/vexaboot2");
     },
     [] { appliance::RestoreDevice(gVanished); }, 21, "P:-21:", Boot::kNewSet, true},
    {"RollbackMountFails", "the rollback's mount fails (xz fails, vexaboot2 gone)", {"-x"},
     [] {
       appliance::BreakProgram("/usr/bin/xz");
       appliance::StubScenario xz;
       xz.exitCode = 1;
       xz.hold = true;
       appliance::InstallStub("/usr/bin/xz", xz);
     },
     [](appliance::BackgroundRun &) {
       appliance::WaitStubHeld("/usr/bin/xz", 60000);
       gVanished = appliance::RemoveDevice("/dev/vexaboot2");
       appliance::ReleaseStub("/usr/bin/xz");
     },
     [] {
       appliance::RestoreDevice(gVanished);
       appliance::RepairProgram("/usr/bin/xz");
     },
     26, "C:-26:", Boot::kNewSet, true},
};

// Names the row in the test's name and messages (instead of its bytes).
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.fault; }

class FaultMatrix : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultMatrix, EndsAsExpectedLosesNothingAndTheNextRunCompletes) {
  const FaultCase &c = GetParam();
  const Prepared prepared = PrepareAfresh();
  if (c.before) c.before();

  appliance::BackgroundRun run(ToolArgv(c.options));
  if (c.during) c.during(run);
  const int status = run.Wait();
  if (c.clear) c.clear();
  const Judged after = Judge(prepared);

  EXPECT_EQ(status, c.exitCode) << run.Output();
  EXPECT_EQ(Head(after.progress), c.progress);
  ExpectSound(after);
  if (c.boot == Boot::kNewSet) {
    EXPECT_TRUE(after.boot.verifies && !after.boot.asBefore) << after.Describe();
  } else {
    EXPECT_TRUE(after.boot.asBefore && after.boot.verifies) << after.Describe();
  }
  EXPECT_EQ(after.boot.backupPresent, c.backupKept) << after.Describe();
  EXPECT_TRUE(after.staged.Agree()) << after.Describe();

  // The fault is gone: the next run completes.
  appliance::BackgroundRun rerun(ToolArgv(c.options));
  const int rerunStatus = rerun.Wait();
  const Judged again = Judge(prepared);
  ExpectCompleted(rerunStatus, again, prepared, rerun.Output());

  appliance::PrintMatrixRow({c.fault, status, Head(after.progress), after.Describe(), RerunText(rerunStatus, again)});
}

INSTANTIATE_TEST_SUITE_P(Injected, FaultMatrix, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase> &info) { return info.param.name; });

}  // namespace
