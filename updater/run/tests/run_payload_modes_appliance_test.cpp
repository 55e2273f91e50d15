// Payloads that are a patch's very own although group members may write to
// them or they have a second name: a patch unpacked under umask 002 (a
// common default of a build user) brings a 0664 "indexdb.txz" and a 0775
// "packages" directory, and a patch tool that links its image in from
// elsewhere leaves "vexahdpack_img.txz" a second hard link in the patch.
// The tool moves such payloads out like any other, so it must prove them
// back through every later run: by the owner and mode it learned when it
// placed them, not by rules of its own that they never met.
//
// Each row is a chain of whole runs on one of both roads (staged on the
// patch's own volume, or with -v on another one, every move a copy between
// file systems):
//   - a run whose flush of the staged set fails (EIO), then a clean run;
//   - a run killed once its moves are done, then a re-run;
//   - a completed run, then a re-run of the same patch;
//   - a completed run, a run that fails its recovery copy (61) and rolls
//     back, then a clean run.
// After every run each payload is whole in the patch or staged (or waits
// in the volume's kept directory), a run that ends 0 has every payload and
// the archive staged whole, and the last run of every chain ends 0.
//
// Every row runs in CI: each costs two or three whole runs.
// PAYLOAD_MODES_VERBOSE=1 prints what each run logged.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <appliance.h>
#include <appliance_faults.h>
#include <appliance_volumes.h>
#include <installed_system.h>
#include <patch_builder.h>

#include "chain_support.h"
#include "fault_support.h"
#include "injected_faults.h"
#include "whole_run.h"

namespace {

using chain_run::Holds;
using chain_run::Joined;
using chain_run::Payloads;
using whole_run::kPatch;
using whole_run::kVolume;

constexpr char kOtherVolume[] = "/volume2";
constexpr int kOtherVolumeMiB = 64;
// The payload whose move comes last: once the record reads it moved, the
// run has done every move.
constexpr char kLastMoved[] = "vexahdpack_img.txz";
// The image's second name in the patch.
constexpr char kImageLink[] = "vexahdpack.txz";

using chain_run::kPat;

// --- the rows ------------------------------------------------------------------------

enum class Chain { kFlushFails, kKilledAfterTheMoves, kCompletedThenRerun, kRolledBack };

struct Row {
  const char *volume;  // where the run stages
  Chain chain;
};

std::string VolumeName(const Row &row) {
  return row.volume == std::string(kVolume) ? "the patch's volume" : std::string("-v ") + row.volume;
}

std::string ChainName(Chain chain) {
  switch (chain) {
    case Chain::kFlushFails:
      return "the flush of the staged index fails, then a clean run";
    case Chain::kKilledAfterTheMoves:
      return "killed after its moves, then a re-run";
    case Chain::kCompletedThenRerun:
      return "completed, then a re-run";
    case Chain::kRolledBack:
      return "completed, then a rollback (61), then a clean run";
  }
  return "?";
}

std::string RowName(const Row &row) { return VolumeName(row) + "; " + ChainName(row.chain); }

void PrintTo(const Row &row, std::ostream *os) { *os << RowName(row); }

std::string TestName(const ::testing::TestParamInfo<Row> &info) {
  static const char *const kChains[] = {"FlushOfTheStagedIndexFails", "KilledAfterTheMoves", "CompletedThenRerun",
                                        "RolledBackAfterACompletedRun"};
  const std::string volume = info.param.volume == std::string(kVolume) ? "PatchsVolume" : "OtherVolume";
  return volume + "_" + kChains[static_cast<int>(info.param.chain)];
}

std::vector<Row> Rows() {
  std::vector<Row> rows;
  for (const char *volume : {kVolume, kOtherVolume})
    for (Chain chain : {Chain::kFlushFails, Chain::kKilledAfterTheMoves, Chain::kCompletedThenRerun,
                        Chain::kRolledBack})
      rows.push_back({volume, chain});
  return rows;
}

std::vector<std::string> Options(const Row &row) {
  if (row.volume == std::string(kVolume)) return {};
  return {"-v", row.volume};
}

// --- the patch ---------------------------------------------------------------------

// What a chain starts from: the installed system, the patch with its
// modes and link, and what it carried.
struct Start {
  appliance::BootFiles boot2;
  std::string tar;
  Payloads carried;
};

mode_t ModeOf(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

nlink_t LinksOf(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

Start Prepare(const Row &row) {
  const whole_run::Prepared prepared = whole_run::Prepare();
  if (row.volume != std::string(kVolume)) appliance::MountDiskVolume(row.volume, kOtherVolumeMiB, "volume2");
  // As the patch was unpacked and linked. The list's lines (CRC and size)
  // are the same whatever the modes; the second name is a plain file of the
  // patch like any other, so the list has a line for it too (the recovery
  // copy takes every plain file at the top of the patch by its line).
  EXPECT_EQ(chmod((kPat + "indexdb.txz").c_str(), 0664), 0);
  EXPECT_EQ(chmod((kPat + "packages").c_str(), 0775), 0);
  EXPECT_EQ(link((kPat + "vexahdpack_img.txz").c_str(), (kPat + kImageLink).c_str()), 0);
  appliance::WriteFile(kPat + "checksum.vexa",
                       appliance::ReadFile(kPat + "checksum.vexa") + appliance::ChecksumLine(kPatch, kImageLink));
  EXPECT_EQ(ModeOf(kPat + "indexdb.txz"), 0664u);
  EXPECT_EQ(ModeOf(kPat + "packages"), 0775u);
  EXPECT_EQ(LinksOf(kPat + "vexahdpack_img.txz"), 2u);
  whole_run::FlushVolume();
  Start start;
  start.boot2 = prepared.boot2;
  start.tar = prepared.tar;
  start.carried = chain_run::CarriedPayloads(prepared.tar);
  EXPECT_TRUE(start.carried.hda1 && start.carried.packages && !start.carried.packages->empty() &&
              start.carried.indexdb && start.carried.vexahdpackImg)
      << "the patch lacks a payload";
  return start;
}

// --- where the payloads are ------------------------------------------------------------

// A payload's staged name on the volume, and its name in the volume's kept
// directory, where a copy that could not go back waits for the next run.
std::vector<std::string> StagedPlaces(const std::string &volume, const std::string &staged) {
  return {volume + "/" + staged, volume + "/.vexakept/" + staged};
}

bool HeldAnywhere(const std::string &volume, const std::string &source, const std::string &staged,
                  const std::string &content) {
  if (Holds(kPat + source, content)) return true;
  for (const std::string &place : StagedPlaces(volume, staged))
    if (Holds(place, content)) return true;
  return false;
}

// The payloads found whole nowhere: neither in the patch, nor staged, nor
// kept on the volume; and the image's second name, when the patch lost it.
std::vector<std::string> Lost(const Payloads &carried, const std::string &volume, const std::string &tar) {
  std::vector<std::string> lost;
  if (!HeldAnywhere(volume, "hda1.tgz", "VexaUpgrade.tar.gz", *carried.hda1) &&
      !Holds(volume + "/VexaUpgrade.tar", tar))
    lost.push_back("hda1.tgz");
  for (const auto &[name, content] : *carried.packages)
    if (!HeldAnywhere(volume, "packages/" + name, "VexaUpgradePackages/" + name, content))
      lost.push_back("packages/" + name);
  if (!HeldAnywhere(volume, "indexdb.txz", "VexaUpgradeIndexdb.txz", *carried.indexdb))
    lost.push_back("indexdb.txz");
  if (!HeldAnywhere(volume, kLastMoved, "VexaUpgradeVexahdpackImg.txz", *carried.vexahdpackImg))
    lost.push_back(kLastMoved);
  // The image's other name is a file of the patch that no move takes.
  if (!Holds(kPat + kImageLink, *carried.vexahdpackImg)) lost.push_back(kImageLink);
  return lost;
}

// The payloads not staged whole under their staged names.
std::vector<std::string> Unstaged(const Payloads &carried, const std::string &volume) {
  std::vector<std::string> missing;
  for (const auto &[name, content] : *carried.packages)
    if (!Holds(volume + "/VexaUpgradePackages/" + name, content)) missing.push_back("packages/" + name);
  if (!Holds(volume + "/VexaUpgradeIndexdb.txz", *carried.indexdb)) missing.push_back("indexdb.txz");
  if (!Holds(volume + "/VexaUpgradeVexahdpackImg.txz", *carried.vexahdpackImg)) missing.push_back(kLastMoved);
  return missing;
}

// Staged names that hold something beside an old boot set.
std::vector<std::string> StagedNamesTaken(const std::string &volume) {
  std::vector<std::string> taken;
  for (const char *name : {"VexaUpgrade.tar", "VexaUpgrade.tar.gz", "VexaUpgradePackages", "VexaUpgradeIndexdb.txz",
                           "VexaUpgradeVexahdpackImg.txz"})
    if (whole_run::Exists(volume + "/" + name)) taken.push_back(name);
  return taken;
}

// Whether the staged archive named is this patch's: its tar, or the
// archive itself moved.
bool StagedArchiveIsThePatchs(const std::string &archive, const std::string &volume, const Start &start) {
  if (archive == "VexaUpgrade.tar") return Holds(volume + "/" + archive, start.tar);
  if (archive == "VexaUpgrade.tar.gz") return Holds(volume + "/" + archive, *start.carried.hda1);
  return false;
}

// --- one run, judged -------------------------------------------------------------------------

struct RunEnd {
  std::string exit;
  std::string state;
};

// What a run left: the boot partition against the set before the chain,
// every payload somewhere whole, and for a run that ended 0 everything
// staged whole beside the new boot set. exitCode is empty for a run ended
// from outside.
RunEnd Judge(const std::string &label, std::optional<int> exitCode, const Row &row, const Start &start,
             const std::string &output) {
  SCOPED_TRACE(label);
  if (getenv("PAYLOAD_MODES_VERBOSE") != nullptr)
    printf("--- %s logged:\n%s", label.c_str(), whole_run::SyslogText().c_str());
  const appliance::BootState boot = appliance::InspectBoot(start.boot2, row.volume);
  const appliance::StagedState staged = appliance::InspectStaged(row.volume);
  const std::string progress = appliance::ReadProgress();
  const std::vector<std::string> lost = Lost(start.carried, row.volume, start.tar);
  EXPECT_TRUE(boot.NothingLost()) << boot.Describe();
  EXPECT_TRUE(progress.empty() || appliance::ProgressParses(progress)) << "\"" << progress << "\"";
  EXPECT_TRUE(lost.empty()) << "payloads lost: " << Joined(lost) << "\n" << whole_run::SyslogText();

  std::string state = boot.Describe() + "; staged: " + staged.Describe();
  if (!lost.empty()) state += "; LOST " + Joined(lost);
  if (exitCode && *exitCode == 0) {
    const std::vector<std::string> unstaged = Unstaged(start.carried, row.volume);
    const bool archive = staged.Agree() && StagedArchiveIsThePatchs(staged.archive, row.volume, start);
    EXPECT_TRUE(boot.verifies && !boot.asBefore) << "a success without the new set: " << boot.Describe();
    EXPECT_TRUE(archive) << "a success without this patch's archive staged: " << staged.Describe() << "\n"
                         << output;
    EXPECT_TRUE(unstaged.empty()) << "a success without " << Joined(unstaged) << "\n" << whole_run::SyslogText();
    if (!archive) state += "; ARCHIVE NOT STAGED";
    if (!unstaged.empty()) state += "; NOT STAGED " + Joined(unstaged);
  }
  if (exitCode && *exitCode != 0 && boot.asBefore) {
    const std::vector<std::string> taken = StagedNamesTaken(row.volume);
    EXPECT_TRUE(taken.empty()) << "staged beside the old set after a rollback: " << Joined(taken);
    if (!taken.empty()) state += "; LEFT " + Joined(taken);
  }
  return {exitCode ? std::to_string(*exitCode) : "ended", state};
}

std::vector<std::string> ToolArgv(const Row &row) { return fault_run::ToolArgv(Options(row)); }

void Fresh() {
  // An earlier run's progress would show a point before this run starts.
  unlink(whole_run::kProgress);
  appliance::ClearSyslog();
}

// A whole run to its end.
RunEnd WholeRun(const std::string &label, const Row &row, const Start &start, int expected) {
  Fresh();
  appliance::BackgroundRun run(ToolArgv(row));
  const int status = run.Wait();
  EXPECT_EQ(status, expected) << label << "\n" << whole_run::SyslogText();
  return Judge(label, status, row, start, run.Output());
}

// A run whose flush of the staged index, once every payload is moved, fails
// as a disk that cannot write its data back would: the staging fails (26)
// and its cleanup takes what this run moved back into the patch.
RunEnd FlushFailingRun(const std::string &label, const Row &row, const Start &start) {
  Fresh();
  appliance::BackgroundRun run(ToolArgv(row), "/", /*holdFlushes=*/true);
  const bool moved = chain_run::HoldAfterMoveOf(run, kLastMoved);
  EXPECT_TRUE(moved) << "the run never recorded " << kLastMoved << " moved\n" << run.Output();
  const std::string index = std::string(row.volume) + "/VexaUpgradeIndexdb.txz";
  bool failed = false;
  if (moved) {
    do {
      if (!failed && run.HeldFlush().path == index) {
        EXPECT_FALSE(appliance::ProgressReached(appliance::ReadProgress(), {'C', 100}));
        run.FailFlush(EIO);
        failed = true;
      } else {
        run.ContinueFlush();
      }
    } while (run.WaitForFlush());
  }
  const int status = run.Wait();
  EXPECT_TRUE(failed) << "the run never flushed " << index << "\n" << whole_run::SyslogText();
  EXPECT_EQ(status, 26) << whole_run::SyslogText();
  return Judge(label, status, row, start, run.Output());
}

// A run whose tool is killed right after its record says the last payload
// moved: past 'C' 70, every move done, nothing flushed of the staged set.
RunEnd KilledRun(const std::string &label, const Row &row, const Start &start) {
  Fresh();
  appliance::BackgroundRun run(ToolArgv(row), "/", /*holdFlushes=*/true);
  const bool moved = chain_run::HoldAfterMoveOf(run, kLastMoved);
  EXPECT_TRUE(moved) << "the run never recorded " << kLastMoved << " moved\n" << run.Output();
  EXPECT_TRUE(appliance::ProgressReached(appliance::ReadProgress(), {'C', 70})) << appliance::ReadProgress();
  const bool ended = run.Running();
  if (ended) appliance::End(run, appliance::Ending::kToolKilled);
  const int status = run.Wait();
  // What the tool started (a removal of a source) ends before the next run.
  if (ended) {
    EXPECT_TRUE(run.WaitGroupGone(60000)) << "what the killed tool started still runs";
  }
  RunEnd end = Judge(label, ended ? std::nullopt : std::optional<int>(status), row, start, run.Output());
  if (!ended) end.exit = std::to_string(status) + " (not ended)";
  return end;
}

// A run whose recovery copy fails on a dual-head system: 61, and the
// rollback gives what earlier runs staged back into the patch.
RunEnd RolledBackRun(const std::string &label, const Row &row, const Start &start) {
  const fault_run::FaultCase *fault = nullptr;
  for (const fault_run::FaultCase &c : fault_run::InjectedFaults())
    if (std::string(c.name) == "MountFailsOnADualHead") fault = &c;
  EXPECT_TRUE(fault != nullptr && fault->exitCode == 61) << "no recovery copy failing with 61";
  if (fault == nullptr) return {"-", "no fault"};
  fault->before();
  Fresh();
  appliance::BackgroundRun run(ToolArgv(row));
  const int status = run.Wait();
  fault->clear();
  EXPECT_EQ(status, 61) << whole_run::SyslogText();
  // The set it restores is the completed run's, so Judge does not look for
  // staged names beside it; they go all the same.
  const std::vector<std::string> taken = StagedNamesTaken(row.volume);
  EXPECT_TRUE(taken.empty()) << "staged after a rollback: " << Joined(taken);
  RunEnd end = Judge(label, status, row, start, run.Output());
  if (!taken.empty()) end.state += "; LEFT " + Joined(taken);
  return end;
}

void PrintRow(const std::string &name, const std::vector<RunEnd> &ends) {
  printf("payload modes row:\n| chain | run 1 | run 2 | run 3 |\n| %s |", name.c_str());
  for (const RunEnd &end : ends) printf(" %s: %s |", end.exit.c_str(), end.state.c_str());
  printf("\n");
  fflush(stdout);
}

// --- the cases -----------------------------------------------------------------------------------

class GroupWritableAndLinkedPayloads : public ::testing::TestWithParam<Row> {};

TEST_P(GroupWritableAndLinkedPayloads, AreNeverLostAndTheLastRunStagesThemWhole) {
  const Row row = GetParam();
  SCOPED_TRACE(RowName(row));
  const Start start = Prepare(row);
  if (HasFailure()) return;
  std::vector<RunEnd> ends;
  switch (row.chain) {
    case Chain::kFlushFails:
      ends.push_back(FlushFailingRun("the run whose flush fails", row, start));
      ends.push_back(WholeRun("the clean run", row, start, 0));
      break;
    case Chain::kKilledAfterTheMoves:
      ends.push_back(KilledRun("the killed run", row, start));
      ends.push_back(WholeRun("the re-run", row, start, 0));
      break;
    case Chain::kCompletedThenRerun:
      ends.push_back(WholeRun("the completed run", row, start, 0));
      ends.push_back(WholeRun("the re-run", row, start, 0));
      break;
    case Chain::kRolledBack:
      ends.push_back(WholeRun("the completed run", row, start, 0));
      ends.push_back(RolledBackRun("the rolled back run", row, start));
      ends.push_back(WholeRun("the clean run", row, start, 0));
      break;
  }
  PrintRow(RowName(row), ends);
}

INSTANTIATE_TEST_SUITE_P(PayloadModes, GroupWritableAndLinkedPayloads, ::testing::ValuesIn(Rows()), TestName);

}  // namespace
