// The injected faults, one table: what disturbs a whole run (a lying cksum,
// a full volume or boot partition, a broken program, a vanishing device),
// how the fault is set up, acted out during the run and taken away again,
// and how a run from a fresh installed system ends under it. The fault
// matrix runs each once; the chains run each after an interrupted run.
#pragma once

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

#include "fault_support.h"

namespace fault_run {

inline constexpr char kBootFiller[] = "/run/fault-boot2";

// Boot partition 2 left without a free byte (the filler is not listed, so
// the set still verifies), and freed again; through the mount call itself,
// since a row may have broken the mount program.
inline void FillBootPartition() {
  mkdir(kBootFiller, 0755);
  ASSERT_EQ(mount("/dev/vexaboot2", kBootFiller, "ext2", 0, nullptr), 0);
  appliance::FillUp(kBootFiller, "filler");
  ASSERT_EQ(umount(kBootFiller), 0);
}

inline void FreeBootPartition() {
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
inline appliance::DeviceNode gVanished;

// Waits for the verification pause; false when the run ended before it
// (a run after an interrupted one may).
inline bool WaitForPause(appliance::BackgroundRun &run) { return appliance::WaitForProgress(run, {'P', 60}); }

inline const std::vector<FaultCase> &InjectedFaults() {
  static const std::vector<FaultCase> cases = {
    {"CksumLiesTwice", "cksum lies twice", {}, [] { appliance::SetCksumFault(2); }, nullptr, [] {}, 0, "R:0:",
     Boot::kNewSet, false},
    {"CksumLiesAtEveryVerification", "cksum lies at every verification", {},
     [] { appliance::SetCksumFault(1000); }, nullptr, [] { appliance::SetCksumFault(0); }, 21, "P:-21:",
     Boot::kOldSet, false},
    // A full disk has no block left for the backup directory either.
    {"FullVolume", "full volume", {}, [] { appliance::FillUp(kVolume, ".filler"); }, nullptr,
     [] { appliance::Run({"/bin/rm", "-f", "/volume1/.filler"}); }, 15, "P:-15:", Boot::kOldSet, false},
    {"VolumeFullAfterTheBootStage", "volume full after the boot stage", {}, nullptr,
     [](appliance::BackgroundRun &run) {
       if (WaitForPause(run)) appliance::FillUp(kVolume, ".filler");
     },
     [] { appliance::Run({"/bin/rm", "-f", "/volume1/.filler"}); }, 26, "C:-26:", Boot::kOldSet, false},
    {"VolumeFullAfterTheBootStageWithX", "volume full after the boot stage, -x", {"-x"}, nullptr,
     [](appliance::BackgroundRun &run) {
       if (WaitForPause(run)) appliance::FillUp(kVolume, ".filler");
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
    {"MountFailsOnADualHead", "mount fails on a dual-head system", {},
     [] {
       appliance::WriteFile("/etc.defaults/vexainfo.conf",
                            appliance::ReadFile("/etc.defaults/vexainfo.conf") + "support_dual_head=yes\n");
       unlink("/tmp/.not.dualhead");
       appliance::BreakProgram("/bin/mount");
     },
     nullptr,
     [] {
       appliance::RepairProgram("/bin/mount");
       std::string conf = appliance::ReadFile("/etc.defaults/vexainfo.conf");
       conf.erase(conf.find("support_dual_head=yes\n"));
       appliance::WriteFile("/etc.defaults/vexainfo.conf", conf);
       unlink("/tmp/.dualhead");
     },
     61, "C:-61:", Boot::kOldSet, false},
    {"XzFails", "xz fails", {"-x"}, [] { appliance::BreakProgram("/usr/bin/xz"); }, nullptr,
     [] { appliance::RepairProgram("/usr/bin/xz"); }, 26, "C:-26:", Boot::kOldSet, false},
    {"BootPartitionMissingAtTheStart", "no /dev/vexaboot2 at the start", {},
     [] { gVanished = appliance::RemoveDevice("/dev/vexaboot2"); }, nullptr,
     [] {
       if (gVanished.mode != 0) appliance::RestoreDevice(gVanished);
       gVanished = {};
     }, 21, "A:-21:", Boot::kOldSet, false},
    {"BootPartitionVanishesDuringThePause", "vexaboot2 vanishes during the pause", {}, nullptr,
     [](appliance::BackgroundRun &run) {
       if (WaitForPause(run)) gVanished = appliance::RemoveDevice("/dev/vexaboot2");
     },
     [] {
       if (gVanished.mode != 0) appliance::RestoreDevice(gVanished);
       gVanished = {};
     }, 21, "P:-21:", Boot::kNewSet, true},
    {"RollbackMountFails", "the rollback's mount fails (xz fails, vexaboot2 gone)", {"-x"},
     [] {
       appliance::BreakProgram("/usr/bin/xz");
       appliance::StubScenario xz;
       xz.exitCode = 1;
       xz.hold = true;
       appliance::InstallStub("/usr/bin/xz", xz);
     },
     [](appliance::BackgroundRun &run) {
       // A run whose archive was moved already decompresses nothing.
       while (run.Running() && access("/run/appliance/stubs/usr/bin/xz/held", F_OK) != 0) usleep(1000);
       if (!run.Running()) return;
       appliance::WaitStubHeld("/usr/bin/xz", 60000);
       gVanished = appliance::RemoveDevice("/dev/vexaboot2");
       appliance::ReleaseStub("/usr/bin/xz");
     },
     [] {
       if (gVanished.mode != 0) appliance::RestoreDevice(gVanished);
       gVanished = {};
       appliance::RepairProgram("/usr/bin/xz");
     },
     26, "C:-26:", Boot::kNewSet, true},
};
  return cases;
}

// Names the row in a test's name and messages (instead of its bytes).
inline void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.fault; }

}  // namespace fault_run
