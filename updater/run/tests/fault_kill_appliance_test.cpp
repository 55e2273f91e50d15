// Interrupted runs: a whole run ended at each stage boundary and at 50
// instants from a fixed seed, either by a SIGKILL of the tool alone or by a
// power cut of the whole appliance; then nothing may be lost and a second
// run must end as the ending allows. Every kill prints its row of the fault
// matrix.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <tuple>

#include <appliance.h>
#include <appliance_faults.h>
#include <appliance_stubs.h>
#include <patch_builder.h>

#include "fault_support.h"

using namespace fault_run;

namespace {

// The kill instants: 50 from this seed, spread over a span that covers a
// whole run of the fault patch (its five-second verification pause and the
// rest), so that some fall in every stage and a few after the end.
constexpr uint32_t kSeed = 20;
constexpr int kInstants = 50;
constexpr int kSpanMs = 6000;
// Instants per test case: each costs a killed run and a whole second one.
constexpr int kInstantsPerCase = 5;

void SleepUntil(const appliance::BackgroundRun &run, int instantMs) {
  for (int64_t left; (left = instantMs - run.ElapsedMs()) > 0;) {
    const timespec pause{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
    nanosleep(&pause, nullptr);
  }
}

// Starts a whole run on a fresh installed system, waits for the kill point
// (reach), ends the run as told, judges what is left, runs the tool again
// and judges that; prints the row.
void KillAndRunAgain(const std::string &label, appliance::Ending ending,
                     const std::function<void(appliance::BackgroundRun &)> &reach) {
  const Prepared prepared = PrepareAfresh();
  appliance::BackgroundRun run(ToolArgv());
  reach(run);
  const std::string atKill = appliance::ReadProgress();
  const bool killed = run.Running();
  if (killed) appliance::End(run, ending);
  const int status = run.Wait();
  // What the killed tool started goes on by itself until it ends.
  if (killed && ending == appliance::Ending::kToolKilled) {
    EXPECT_TRUE(run.WaitGroupGone(60000)) << "what the killed tool started still runs";
  }
  const Judged after = Judge(prepared);
  ExpectSound(after);

  appliance::BackgroundRun rerun(ToolArgv());
  const int rerunStatus = rerun.Wait();
  const Judged again = Judge(prepared);
  ExpectSound(again);
  if (ending == appliance::Ending::kPowerCut || rerunStatus == 0) {
    ExpectCompleted(rerunStatus, again, prepared, rerun.Output());
  } else {
    // A killed holder of the boot partition leaves its mount behind.
    EXPECT_EQ(rerunStatus, 21) << rerun.Output();
  }

  const std::string fault = label + " (" + (killed ? Head(atKill) : "after the end") + "), " +
                            appliance::EndingName(ending);
  appliance::PrintMatrixRow({fault, status, Head(after.progress), after.Describe(), RerunText(rerunStatus, again)});
}

// --- stage boundaries ------------------------------------------------------

class KillAtBoundary
    : public ::testing::TestWithParam<std::tuple<appliance::ProgressPoint, appliance::Ending>> {};

TEST_P(KillAtBoundary, LosesNothingAndTheNextRunEndsAsTheEndingAllows) {
  const auto &[point, ending] = GetParam();
  KillAndRunAgain("kill at " + point.Name(), ending, [&point](appliance::BackgroundRun &run) {
    appliance::WaitForProgress(run, point);
  });
}

std::string BoundaryName(const ::testing::TestParamInfo<KillAtBoundary::ParamType> &info) {
  const auto &[point, ending] = info.param;
  std::string name = std::string("At") + point.stage + (point.value ? std::to_string(*point.value) : "");
  return name + (ending == appliance::Ending::kPowerCut ? "ByPowerCut" : "ByToolKill");
}

INSTANTIATE_TEST_SUITE_P(StageBoundaries, KillAtBoundary,
                         ::testing::Combine(::testing::ValuesIn(appliance::StageBoundaries()),
                                            ::testing::Values(appliance::Ending::kToolKilled,
                                                              appliance::Ending::kPowerCut)),
                         BoundaryName);

// --- instants from the seed ------------------------------------------------

class KillAtInstants : public ::testing::TestWithParam<int> {};

TEST_P(KillAtInstants, LoseNothingAndTheNextRunEndsAsTheEndingAllows) {
  const std::vector<int> instants = appliance::SpreadInstants(kSeed, kInstants, kSpanMs);
  const int cases = kInstants / kInstantsPerCase;
  // Every case takes instants from the whole span (early ones cost less),
  // so that all take about as long.
  for (int i = GetParam(); i < kInstants; i += cases) {
    // The two endings take turns within a case, and share the 50 evenly.
    const appliance::Ending ending =
        (i + i / cases) % 2 == 0 ? appliance::Ending::kToolKilled : appliance::Ending::kPowerCut;
    SCOPED_TRACE("instant " + std::to_string(i) + ": " + std::to_string(instants[i]) + " ms, " +
                 appliance::EndingName(ending));
    KillAndRunAgain("kill at " + std::to_string(instants[i]) + " ms", ending,
                    [&](appliance::BackgroundRun &run) { SleepUntil(run, instants[i]); });
  }
}

INSTANTIATE_TEST_SUITE_P(Seeded, KillAtInstants, ::testing::Range(0, kInstants / kInstantsPerCase));

}  // namespace

namespace appliance {
// Names a kill point in messages (instead of its bytes).
void PrintTo(const ProgressPoint &point, std::ostream *os) { *os << point.Name(); }
void PrintTo(Ending ending, std::ostream *os) { *os << EndingName(ending); }
}  // namespace appliance

namespace {

// What a run ended between two copies of its install leaves: the backup
// complete, the new kernel on the partition beside the old files and the
// old list. The seeded instants land in that window only by chance, so the
// state is made here as the run makes it.
void LeaveAnInstallHalfDone(const Prepared &prepared) {
  for (const auto &[name, content] : prepared.boot2) {
    if (name != "vendor") appliance::WriteFile(std::string(kVolume) + "/vexab@ckup/" + name, content);
  }
  appliance::Run({"/bin/mkdir", "-p", "/run/half-install"});
  ASSERT_EQ(appliance::Run({"/bin/mount", "/dev/vexaboot2", "/run/half-install"}).status, 0);
  appliance::WriteFile("/run/half-install/zImage", ReadOr(std::string(kPatch) + "/zImage"));
  ASSERT_EQ(appliance::Run({"/bin/umount", "/run/half-install"}).status, 0);
}

// A second run that fails its every verification and rolls back; what it
// left, judged.
Judged RunAgainAndRollBack(const Prepared &prepared, int &status) {
  appliance::SetCksumFault(1000);
  appliance::BackgroundRun rerun(ToolArgv());
  status = rerun.Wait();
  appliance::SetCksumFault(0);
  return Judge(prepared);
}

TEST(KilledInTheInstall, ASecondRunThatRollsBackStillLeavesTheOldSet) {
  const Prepared prepared = PrepareAfresh();
  LeaveAnInstallHalfDone(prepared);
  const Judged left = Judge(prepared);
  ASSERT_FALSE(left.boot.verifies);
  ASSERT_TRUE(left.boot.oldRecoverable) << left.Describe();

  int status = 0;
  const Judged after = RunAgainAndRollBack(prepared, status);
  EXPECT_EQ(status, 21);
  ExpectSound(after);
  EXPECT_TRUE(after.boot.asBefore && after.boot.verifies) << after.Describe();
  appliance::PrintMatrixRow({"install half done, power cut; a second run rolls back", status, Head(after.progress),
                             after.Describe(), "-"});
}

TEST(KilledInThePause, ASecondRunThatRollsBackStillLeavesTheOldSet) {
  const Prepared prepared = PrepareAfresh();
  appliance::BackgroundRun run(ToolArgv());
  ASSERT_TRUE(appliance::WaitForProgress(run, {'P', 60}));
  appliance::End(run, appliance::Ending::kPowerCut);
  const Judged left = Judge(prepared);
  ASSERT_TRUE(left.boot.verifies && !left.boot.asBefore) << left.Describe();

  int status = 0;
  const Judged after = RunAgainAndRollBack(prepared, status);
  EXPECT_EQ(status, 21);
  ExpectSound(after);
  EXPECT_TRUE(after.boot.asBefore && after.boot.verifies) << after.Describe();
  appliance::PrintMatrixRow({"power cut in the pause; a second run rolls back", status, Head(after.progress),
                             after.Describe(), "-"});
}

// A patch whose extract sizes the volume lacks room for: its archive is
// moved onto the volume instead of decompressed.
appliance::PatchRecipe MovedArchivePatch() {
  appliance::PatchRecipe patch = FaultPatch();
  patch.sizesFromPayloads = false;
  appliance::SetExtractSizes(*patch.version, int64_t{1} << 20, 64, 12, 20);
  return patch;
}

TEST(KilledAfterTheMove, TheNextRunListsTheArchiveTheKilledOneMoved) {
  const Prepared prepared = PrepareAfresh(MovedArchivePatch());
  const std::string archive = ReadOr(std::string(kPatch) + "/hda1.tgz");
  appliance::BackgroundRun run(ToolArgv());
  // No cksum runs between the factory partition's check and the staged
  // archive's list: from there on a holding cksum stops the run right
  // after the move.
  ASSERT_TRUE(appliance::WaitForProgress(run, {'P', 100})) << run.Output();
  appliance::BreakProgram("/usr/bin/cksum");
  appliance::StubScenario held;
  held.hold = true;
  appliance::InstallStub("/usr/bin/cksum", held);
  appliance::WaitStubHeld("/usr/bin/cksum", 60000);
  // The kernel had written the move back when the power went; without
  // that, the cut undoes it and the archive is back in the patch.
  whole_run::FlushVolume();
  appliance::End(run, appliance::Ending::kPowerCut);
  appliance::RepairProgram("/usr/bin/cksum");
  const Judged left = Judge(prepared);
  ExpectSound(left);
  ASSERT_EQ(left.staged.Describe(), "VexaUpgrade.tar.gz WITHOUT a list");
  ASSERT_NE(access((std::string(kPatch) + "/hda1.tgz").c_str(), F_OK), 0) << "the archive left the patch";

  appliance::BackgroundRun rerun(ToolArgv());
  const int status = rerun.Wait();
  const Judged again = Judge(prepared);
  ExpectCompleted(status, again, prepared, rerun.Output());
  EXPECT_EQ(again.staged.archive, "VexaUpgrade.tar.gz");
  EXPECT_TRUE(ReadOr(std::string(kVolume) + "/VexaUpgrade.tar.gz") == archive);
  appliance::PrintMatrixRow({"power cut after the archive was moved, before its list", 137, Head(left.progress),
                             left.Describe(), RerunText(status, again)});
}

// A group update whose patch asks for the copy of its kernel, ramdisk and
// "grub.conf" onto the factory partition.
appliance::PatchRecipe FactoryCopyPatch() {
  appliance::PatchRecipe patch = FaultPatch();
  patch.markers.push_back(".update_vexaboot1");
  return patch;
}

// Whether the factory partition is the one mounted at "/tmp/bootmnt" and
// its name there already holds content (as the caches see it).
bool FactoryFileHolds(const std::string &name, const std::string &content) {
  struct stat mounted {}, factory {};
  if (stat("/tmp/bootmnt", &mounted) != 0 || stat("/dev/vexaboot1", &factory) != 0) return false;
  return mounted.st_dev == factory.st_rdev && ReadOr("/tmp/bootmnt/" + name) == content;
}

TEST(CutInTheFactoryCopy, LeavesEachBootFileOnTheFactoryPartitionWholeOldOrNew) {
  for (const char *name : {"rd.gz", "zImage"}) {
    SCOPED_TRACE(name);
    PrepareAfresh(FactoryCopyPatch());
    const std::string before = appliance::ReadBootPartition(1).at(name);
    const std::string brought = ReadOr(std::string(kPatch) + "/" + name);
    ASSERT_NE(before, brought);

    // The power goes at the first flush that finds the file in its place,
    // before that flush writes anything.
    appliance::BackgroundRun run(ToolArgv({"-g"}), "/", /*holdFlushes=*/true);
    bool cut = false;
    while (!cut && run.WaitForFlush()) {
      cut = FactoryFileHolds(name, brought);
      if (cut) {
        appliance::End(run, appliance::Ending::kPowerCut);
      } else {
        run.ContinueFlush();
      }
    }
    ASSERT_TRUE(cut) << "no flush came after " << name << " took its place\n" << run.Output();

    const appliance::BootFiles factory = appliance::ReadBootPartition(1);
    const std::string after = factory.count(name) ? factory.at(name) : "(missing)";
    EXPECT_TRUE(after == before || after == brought)
        << name << " on the factory partition is torn: " << after.size() << " bytes";
    const std::string state = after == brought ? "new " : after == before ? "old " : "TORN ";
    appliance::PrintMatrixRow({std::string("power cut in the factory copy, right after ") + name + " took its place", 137,
                               "-", state + name + " on the factory partition", "-"});
  }
}

}  // namespace
