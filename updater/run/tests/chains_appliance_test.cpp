// Chains of runs: a first run ended from outside (a kill of the tool or a
// power cut) at a stage boundary, right after a payload's move or at an
// instant from a seed; a second run under one of the injected faults, or
// none; a third, clean one. After every run nothing of the running patch
// may be lost, nothing of another patch may be in it, and no run may claim
// a success it did not have. Every chain prints its row of its table.
//
// Besides: the moved archive damaged between the first run and the second;
// a second patch unpacked into the patch directory after the first one's
// run was ended after its moves; and a failing run cut off by a lossy
// power cut at each flush of its failure end, or right after it.
//
// ctest runs a subset in which every fault is the second run's at least
// once, every boundary ends a first run at least once and every kind of
// chain is run; scripts/chains runs the whole tables (CHAINS_ALL=1).
// CHAINS_VERBOSE=1 prints what each run logged, and each flush counted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <appliance.h>
#include <appliance_faults.h>
#include <patch_builder.h>

#include "chain_support.h"
#include "fault_support.h"
#include "injected_faults.h"

using namespace fault_run;
using namespace chain_run;

namespace {

// --- where the first run ends ------------------------------------------------

struct FirstEnd {
  std::string name;                           // "P:60", "after the move of packages", "at 1234 ms"
  std::optional<appliance::ProgressPoint> point;  // a stage boundary
  std::string movedSource;                    // the patch name whose move it follows
  int instantMs = -1;                         // an instant from the seed
  bool damage = false;                        // the moved archive is damaged afterwards
};

constexpr uint32_t kSeed = 23;
constexpr int kInstants = 6;
constexpr int kSpanMs = 8000;  // a whole first run: the pause and the rest

constexpr char kLastMoved[] = "vexahdpack_img.txz";

// The stage boundaries (the first ones in the table), then the instants,
// then the move of the archive whose result is damaged before run 2.
std::vector<FirstEnd> FirstEnds() {
  std::vector<FirstEnd> ends;
  for (const appliance::ProgressPoint &point : appliance::StageBoundaries()) ends.push_back({point.Name(), point, "", -1});
  for (const char *source : {"hda1.tgz", "packages", "indexdb.txz", kLastMoved})
    ends.push_back({std::string("after the move of ") + source, std::nullopt, source, -1});
  for (int instant : appliance::SpreadInstants(kSeed, kInstants, kSpanMs))
    ends.push_back({"at " + std::to_string(instant) + " ms", std::nullopt, "", instant});
  ends.push_back({"after the move of hda1.tgz, damaged afterwards", std::nullopt, "hda1.tgz", -1, true});
  return ends;
}

int Boundaries() { return static_cast<int>(appliance::StageBoundaries().size()) + 4; }

int FirstEndNamed(const std::string &name) {
  const std::vector<FirstEnd> ends = FirstEnds();
  for (size_t i = 0; i < ends.size(); ++i)
    if (ends[i].name == name) return static_cast<int>(i);
  ADD_FAILURE() << "no first end " << name;
  return 0;
}

int Faults() { return static_cast<int>(InjectedFaults().size()); }

int FaultNamed(const std::string &name) {
  for (int i = 0; i < Faults(); ++i)
    if (InjectedFaults()[i].name == name) return i;
  ADD_FAILURE() << "no fault " << name;
  return -1;
}

std::string FaultName(int fault) { return fault < 0 ? "no fault" : InjectedFaults()[fault].fault; }

// A patch whose extract sizes the volume lacks room for: its archive is
// moved onto the volume instead of decompressed.
appliance::PatchRecipe MovedArchivePatch() {
  appliance::PatchRecipe patch = FaultPatch();
  patch.sizesFromPayloads = false;
  appliance::SetExtractSizes(*patch.version, int64_t{1} << 20, 64, 12, 20);
  return patch;
}

// --- the runs of a chain -----------------------------------------------------------

// Starts a run of the patch in the patch directory and ends it from outside
// at the first end given (the run may end by itself before).
RunEnd EndedRun(const std::string &label, const FirstEnd &first, appliance::Ending ending,
                const Prepared &prepared, ChainState &chain) {
  const bool afterMove = !first.movedSource.empty();
  // An earlier run's progress would show the point before this run starts.
  unlink(whole_run::kProgress);
  appliance::ClearSyslog();
  appliance::BackgroundRun run(ToolArgv(), "/", /*holdFlushes=*/afterMove);
  bool moved = false;
  if (first.point) {
    appliance::WaitForProgress(run, *first.point);
  } else if (afterMove) {
    moved = HoldAfterMoveOf(run, first.movedSource);
    EXPECT_TRUE(moved) << "the run never recorded " << first.movedSource << " moved\n" << run.Output();
  } else {
    SleepUntil(run, first.instantMs);
  }
  const bool ended = run.Running();
  // Right after a move, the cut comes once the kernel has written the
  // move and its record back: the patch no longer holds the payload, or
  // holds it beside a staged copy that the record proves. (A cut before the
  // write-back undoes the move, as a cut before the move would.)
  if (ended && afterMove && ending == appliance::Ending::kPowerCut) whole_run::FlushVolume();
  if (ended) appliance::End(run, ending);
  const int status = run.Wait();
  if (ended && ending == appliance::Ending::kToolKilled) {
    EXPECT_TRUE(run.WaitGroupGone(60000)) << "what the killed tool started still runs";
  }
  RunEnd end = JudgeRun(label, ended ? std::nullopt : std::optional<int>(status), prepared, chain, run.Output());
  if (!ended) end.exit = std::to_string(status) + " (not ended)";
  if (first.damage && moved) {
    chain.archiveDamaged = DamageMovedArchive();
    EXPECT_TRUE(chain.archiveDamaged) << "the moved archive could not be damaged";
    chain.damagedHda1 = FileIfThere(kVol + "VexaUpgrade.tar.gz");
    end.state += "; archive damaged";
  }
  return end;
}

// A whole run under the fault (-1: none).
RunEnd FaultRun(const std::string &label, int faultIndex, const Prepared &prepared, ChainState &chain) {
  const FaultCase *fault = faultIndex < 0 ? nullptr : &InjectedFaults()[faultIndex];
  if (fault != nullptr && fault->before) fault->before();
  appliance::ClearSyslog();
  appliance::BackgroundRun run(ToolArgv(fault != nullptr ? fault->options : std::vector<std::string>{}));
  if (fault != nullptr && fault->during) fault->during(run);
  const int status = run.Wait();
  if (fault != nullptr && fault->clear) fault->clear();
  return JudgeRun(label, status, prepared, chain, run.Output());
}

void PrintRow(const std::string &header, const std::string &name, const std::vector<RunEnd> &ends) {
  printf("chain table row:\n%s\n| %s |", header.c_str(), name.c_str());
  for (const RunEnd &end : ends) printf(" %s: %s |", end.exit.c_str(), end.state.c_str());
  printf("\n");
  fflush(stdout);
}

// --- chains of one patch ---------------------------------------------------------

struct Chain {
  int first;  // into FirstEnds()
  appliance::Ending ending;
  int fault;  // into InjectedFaults(); -1: none
};

// Every first end by both endings, each followed by every fault and by none.
std::vector<Chain> AllChainList() {
  std::vector<Chain> chains;
  const int firsts = static_cast<int>(FirstEnds().size());
  for (int first = 0; first < firsts; ++first)
    for (appliance::Ending ending : {appliance::Ending::kToolKilled, appliance::Ending::kPowerCut})
      for (int fault = -1; fault < Faults(); ++fault) chains.push_back({first, ending, fault});
  return chains;
}

// CI's share: boundary b by ending e is chain 2b + e, whose second run gets
// fault (2b + e) mod (faults + 1); so every boundary ends a first run by
// both endings and every fault (and none) is a second run's. Then the
// damaged archive, once with each ending, and the moved archive whose
// second run's cksum lies at every verification.
std::vector<Chain> CiChainList() {
  std::vector<Chain> chains;
  const int count = std::max(2 * Boundaries(), Faults() + 1);
  for (int i = 0; i < count; ++i) {
    const appliance::Ending ending = i % 2 == 0 ? appliance::Ending::kToolKilled : appliance::Ending::kPowerCut;
    chains.push_back({(i / 2) % Boundaries(), ending, i % (Faults() + 1) - 1});
  }
  const int damaged = FirstEndNamed("after the move of hda1.tgz, damaged afterwards");
  chains.push_back({damaged, appliance::Ending::kPowerCut, -1});
  chains.push_back({damaged, appliance::Ending::kToolKilled, FaultNamed("CksumLiesAtEveryVerification")});
  chains.push_back({FirstEndNamed("after the move of hda1.tgz"), appliance::Ending::kPowerCut,
                    FaultNamed("CksumLiesAtEveryVerification")});
  // The decompression fills the volume again before the payloads move: their
  // record must already be on disk.
  chains.push_back(
      {FirstEndNamed("C:70"), appliance::Ending::kToolKilled, FaultNamed("VolumeFullAfterTheBootStageWithX")});
  return chains;
}

std::string ChainName(const Chain &chain) {
  return FirstEnds()[chain.first].name + " by " + appliance::EndingName(chain.ending) + "; " + FaultName(chain.fault);
}

void RunChain(const Chain &chain) {
  const FirstEnd first = FirstEnds()[chain.first];
  SCOPED_TRACE(ChainName(chain));
  const Prepared prepared = PrepareAfresh(first.movedSource == "hda1.tgz" ? MovedArchivePatch() : FaultPatch());
  ChainState state;
  state.carried = CarriedPayloads(prepared.tar);
  std::vector<RunEnd> ends;
  ends.push_back(EndedRun("run 1", first, chain.ending, prepared, state));
  ends.push_back(FaultRun("run 2", chain.fault, prepared, state));
  ends.push_back(FaultRun("run 3", -1, prepared, state));
  PrintRow("| chain | run 1 | run 2 | run 3 |", ChainName(chain), ends);
}

// --- a second patch in place of the first ---------------------------------------

// What the owner unpacks over the patch directory once patch X's run was
// ended after its moves: patch Y, a newer build of its own bytes, which may
// lack an optional payload or bring boot files byte for byte X's.
struct SecondPatch {
  const char *name;
  bool packages = true, indexdb = true, vexahdpackImg = true;
  bool sameBootFiles = false;
};

const std::vector<SecondPatch> &SecondPatches() {
  static const std::vector<SecondPatch> kinds = {
      {"Y with every payload"},
      {"Y without vexahdpack_img.txz", true, true, false},
      {"Y without packages", false, true, true},
      {"Y without indexdb.txz", true, false, true},
      {"Y without vexahdpack_img.txz, X's boot files", true, true, false, true},
  };
  return kinds;
}

appliance::PatchRecipe SecondPatchRecipe(const SecondPatch &kind) {
  const appliance::PatchRecipe first = FaultPatch();
  appliance::PatchRecipe patch = FaultPatch();
  patch.seed = "newer";
  patch.version->Set("buildnumber", "7394");
  if (!kind.packages) patch.packages.reset();
  if (!kind.indexdb) patch.indexdbBytes.reset();
  if (!kind.vexahdpackImg) patch.vexahdpackImgBytes.reset();
  if (kind.sameBootFiles) {
    patch.bootFiles.clear();
    for (const appliance::PatchFile &file : first.bootFiles)
      patch.bootFiles.push_back(
          appliance::PatchFile::Text(file.name, appliance::FileContent(file.name, file.size, first.seed), file.mode));
  }
  return patch;
}

struct TwoPatchChain {
  appliance::Ending ending;  // of X's run, right after its last move
  int kind;                  // into SecondPatches()
  bool secondCut;            // Y's first run loses power after its boot stage
  int fault;                 // of Y's next run; -1: none
};

std::vector<TwoPatchChain> AllTwoPatchChains() {
  std::vector<TwoPatchChain> chains;
  for (appliance::Ending ending : {appliance::Ending::kToolKilled, appliance::Ending::kPowerCut})
    for (int kind = 0; kind < static_cast<int>(SecondPatches().size()); ++kind)
      for (bool secondCut : {false, true})
        for (int fault = -1; fault < Faults(); ++fault) chains.push_back({ending, kind, secondCut, fault});
  return chains;
}

// CI's share: every kind of Y once, most of them where the replaced
// patch's payloads are at stake (Y's run rolls back or fails its staging,
// or succeeds while X's payload that Y lacks is still staged).
std::vector<TwoPatchChain> CiTwoPatchChains() {
  const int lies = FaultNamed("CksumLiesAtEveryVerification");
  return {
      {appliance::Ending::kPowerCut, 0, false, -1},
      {appliance::Ending::kToolKilled, 1, false, -1},
      {appliance::Ending::kPowerCut, 1, true, lies},
      {appliance::Ending::kToolKilled, 2, true, FaultNamed("XzFails")},
      {appliance::Ending::kPowerCut, 3, true, FaultNamed("MountFailsOnADualHead")},
      {appliance::Ending::kToolKilled, 4, false, lies},
  };
}

std::string TwoPatchChainName(const TwoPatchChain &chain) {
  return std::string("X after its moves by ") + appliance::EndingName(chain.ending) + "; " +
         SecondPatches()[chain.kind].name + "; " + (chain.secondCut ? "power cut at C:0; " : "") +
         FaultName(chain.fault);
}

void RunTwoPatchChain(const TwoPatchChain &chain) {
  SCOPED_TRACE(TwoPatchChainName(chain));
  Prepared prepared = PrepareAfresh(FaultPatch());
  ChainState state;
  state.carried = CarriedPayloads(prepared.tar);
  std::vector<RunEnd> ends;
  const FirstEnd afterMoves{std::string("after the move of ") + kLastMoved, std::nullopt, kLastMoved, -1};
  ends.push_back(EndedRun("X's run", afterMoves, chain.ending, prepared, state));

  // The owner unpacks Y over what is left of X, and it reaches the disk.
  const appliance::PatchRecipe second = SecondPatchRecipe(SecondPatches()[chain.kind]);
  appliance::BuildPatch(kPatch, second);
  whole_run::FlushVolume();
  prepared.tar = appliance::ArchiveTar(*second.hda1, second.seed);
  state.earlier = state.carried;
  state.carried = CarriedPayloads(prepared.tar);
  state.archiveDamaged = false;
  state.damagedHda1.reset();

  if (chain.secondCut) {
    const FirstEnd afterBootStage{"C:0", appliance::ProgressPoint{'C', 0}, "", -1};
    ends.push_back(EndedRun("Y's first run", afterBootStage, appliance::Ending::kPowerCut, prepared, state));
  } else {
    ends.push_back({"-", "-"});
  }
  ends.push_back(FaultRun("Y's run under the fault", chain.fault, prepared, state));
  ends.push_back(FaultRun("Y's clean run", -1, prepared, state));
  PrintRow("| chain | X's run | Y's run cut | Y's run, fault | Y's clean run |", TwoPatchChainName(chain), ends);
}

// --- a lossy cut in a failure end ----------------------------------------------------

// A run that fails with a rollback after a first run that moved everything
// out of the patch: its failure end puts the old boot set back and the
// payloads back into the patch. Its flushes from the failing step on are
// the failure end's; the marker is a line that step logs.
struct FailureEnd {
  const char *fault;   // InjectedFaults()'s name
  const char *marker;  // logged by the failing step
};

const std::vector<FailureEnd> &FailureEnds() {
  static const std::vector<FailureEnd> ends = {
      {"CksumLiesAtEveryVerification", "failed to verify images, retry 4"},
      {"XzFails", "xz -cd"},
      {"MountFailsOnADualHead", "fail to mount root partition"},
  };
  return ends;
}

constexpr char kFlushCutHeader[] = "| chain | run 1 | run 2, cut | run 3 |";

struct FlushCut {
  int end;                   // into FailureEnds()
  appliance::Ending ending;  // of the first run, right after its last move
};

std::vector<FlushCut> AllFlushCuts() {
  std::vector<FlushCut> cuts;
  for (int end = 0; end < static_cast<int>(FailureEnds().size()); ++end)
    for (appliance::Ending ending : {appliance::Ending::kToolKilled, appliance::Ending::kPowerCut})
      cuts.push_back({end, ending});
  return cuts;
}

// The writes that sit in the caches of the boot partition mounted at
// "/tmp/bootmnt" reach its disk now, those of the volume do not: the
// restore's writes may reach the disk at any instant, and the cut that
// follows then finds the old boot set beside whatever the volume's disk
// still holds.
void WriteBackBootPartition() {
  struct stat mounted {}, tmp {};
  if (stat("/tmp/bootmnt", &mounted) != 0 || stat("/tmp", &tmp) != 0 || mounted.st_dev == tmp.st_dev) return;
  const int fd = open("/tmp/bootmnt", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  EXPECT_EQ(syncfs(fd), 0) << "write back /tmp/bootmnt";
  close(fd);
}

std::string FlushCutName(const FlushCut &cut) {
  const FailureEnd &end = FailureEnds()[cut.end];
  return std::string("after the move of ") + kLastMoved + " by " + appliance::EndingName(cut.ending) + "; " +
         InjectedFaults()[FaultNamed(end.fault)].fault;
}

// The first run, then the failing one held at its flushes: cut at the
// flush-th flush of its failure end (counting from 1), with the boot
// partition's writes on its disk, or, when the run ends before, right
// after its end; then a clean run. Returns how many
// failure-end flushes the failing run came to (the cut's one, or all).
int RunFlushCut(const FlushCut &cut, int flush, std::vector<RunEnd> &ends) {
  const FailureEnd &end = FailureEnds()[cut.end];
  const FaultCase &fault = InjectedFaults()[FaultNamed(end.fault)];
  const Prepared prepared = PrepareAfresh(FaultPatch());
  ChainState state;
  state.carried = CarriedPayloads(prepared.tar);
  const FirstEnd afterMoves{std::string("after the move of ") + kLastMoved, std::nullopt, kLastMoved, -1};
  ends.push_back(EndedRun("run 1", afterMoves, cut.ending, prepared, state));

  if (fault.before) fault.before();
  appliance::ClearSyslog();
  appliance::BackgroundRun run(ToolArgv(fault.options), "/", /*holdFlushes=*/true);
  const auto print = [](int seen) {
    if (getenv("CHAINS_VERBOSE") == nullptr) return;
    const std::vector<appliance::SyslogLine> log = appliance::SyslogLines();
    printf("flush %d after: %s\n", seen, log.empty() ? "" : log.back().message.c_str());
  };
  const int seen = CutAtCountedFlush(run, end.marker, flush, print, WriteBackBootPartition);
  const bool cutThere = flush > 0 && seen == flush;
  const int status = run.Wait();
  // Right after the end, before anything else writes the caches back.
  if (!cutThere) appliance::PowerCut();
  if (fault.clear) fault.clear();
  {
    SCOPED_TRACE(cutThere ? "cut at flush " + std::to_string(flush) + " of the failure end" : "cut after the end");
    const Judged judged = Judge(prepared);
    const std::vector<std::string> staged = whole_run::StagedLeft();
    EXPECT_FALSE(judged.boot.asBefore && !staged.empty())
        << "the old boot set beside the staged " << Joined(staged) << "\n" << run.Output();
    RunEnd failing = JudgeRun("run 2", std::nullopt, prepared, state, run.Output());
    failing.exit = cutThere ? "cut at flush " + std::to_string(flush) : std::to_string(status) + ", cut after it";
    if (judged.boot.asBefore && !staged.empty()) failing.state += "; OLD SET BESIDE STAGED " + Joined(staged);
    ends.push_back(failing);
  }
  ends.push_back(FaultRun("run 3", -1, prepared, state));
  return seen;
}

// Every flush of the failure end in turn, and right after the end.
void RunFlushCuts(const FlushCut &cut) {
  SCOPED_TRACE(FlushCutName(cut));
  // A first pass counts the failure end's flushes.
  std::vector<RunEnd> ends;
  const int count = RunFlushCut(cut, 0, ends);
  PrintRow(kFlushCutHeader, FlushCutName(cut) + "; cut after the end", ends);
  EXPECT_GT(count, 0) << "the failure end flushed nothing";
  for (int flush = 1; flush <= count; ++flush) {
    ends.clear();
    RunFlushCut(cut, flush, ends);
    PrintRow(kFlushCutHeader,
             FlushCutName(cut) + "; cut at flush " + std::to_string(flush) + " of " + std::to_string(count), ends);
  }
}

// --- the cases -----------------------------------------------------------------------

// Chains per test case: each costs three whole runs.
constexpr int kChainsPerCase = 2;

int CiCases() { return (static_cast<int>(CiChainList().size()) + kChainsPerCase - 1) / kChainsPerCase; }

class ChainSubset : public ::testing::TestWithParam<int> {};

TEST_P(ChainSubset, LoseNothingAndClaimNoFalseSuccess) {
  const std::vector<Chain> chains = CiChainList();
  for (int i = GetParam(); i < static_cast<int>(chains.size()); i += CiCases()) RunChain(chains[i]);
}

INSTANTIATE_TEST_SUITE_P(Ci, ChainSubset, ::testing::Range(0, CiCases()));

class TwoPatchSubset : public ::testing::TestWithParam<int> {};

TEST_P(TwoPatchSubset, NeverGiveOnePatchsPayloadToTheOther) { RunTwoPatchChain(CiTwoPatchChains()[GetParam()]); }

INSTANTIATE_TEST_SUITE_P(Ci, TwoPatchSubset, ::testing::Range(0, static_cast<int>(CiTwoPatchChains().size())));

// CI's share: the dual-head end of the first run's story cut right after
// it and at a few of its flushes (a flush past the last one is a cut after
// the end), and the staging failure's end at its first flush and after it.
struct FlushCutRow {
  FlushCut cut;
  int flush;  // from 1; 0: right after the end
};

std::vector<FlushCutRow> CiFlushCuts() {
  const FlushCut dualHead{2, appliance::Ending::kToolKilled}, staging{1, appliance::Ending::kPowerCut};
  return {{dualHead, 0}, {dualHead, 1}, {dualHead, 6}, {dualHead, 12}, {staging, 0}, {staging, 1}};
}

class FlushCutSubset : public ::testing::TestWithParam<int> {};

TEST_P(FlushCutSubset, NeverLeaveTheOldBootSetBesideStagedFiles) {
  const FlushCutRow row = CiFlushCuts()[GetParam()];
  SCOPED_TRACE(FlushCutName(row.cut));
  std::vector<RunEnd> ends;
  const int seen = RunFlushCut(row.cut, row.flush, ends);
  const bool cut = row.flush > 0 && seen == row.flush;
  PrintRow(kFlushCutHeader,
           FlushCutName(row.cut) + (cut ? "; cut at flush " + std::to_string(row.flush) : "; cut after the end"), ends);
}

INSTANTIATE_TEST_SUITE_P(Ci, FlushCutSubset, ::testing::Range(0, static_cast<int>(CiFlushCuts().size())));

// The whole tables, one chain (or one failure end) a case; registered
// only when asked for.
bool AllAsked() { return getenv("CHAINS_ALL") != nullptr; }

class ChainTable : public ::testing::TestWithParam<int> {};

TEST_P(ChainTable, LoseNothingAndClaimNoFalseSuccess) { RunChain(AllChainList()[GetParam()]); }

INSTANTIATE_TEST_SUITE_P(All, ChainTable,
                         ::testing::Range(0, AllAsked() ? static_cast<int>(AllChainList().size()) : 0));
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ChainTable);

class TwoPatchTable : public ::testing::TestWithParam<int> {};

TEST_P(TwoPatchTable, NeverGiveOnePatchsPayloadToTheOther) { RunTwoPatchChain(AllTwoPatchChains()[GetParam()]); }

INSTANTIATE_TEST_SUITE_P(All, TwoPatchTable,
                         ::testing::Range(0, AllAsked() ? static_cast<int>(AllTwoPatchChains().size()) : 0));
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TwoPatchTable);

class FlushCutTable : public ::testing::TestWithParam<int> {};

TEST_P(FlushCutTable, NeverLeaveTheOldBootSetBesideStagedFiles) {
  RunFlushCuts(AllFlushCuts()[GetParam()]);
}

INSTANTIATE_TEST_SUITE_P(All, FlushCutTable,
                         ::testing::Range(0, AllAsked() ? static_cast<int>(AllFlushCuts().size()) : 0));
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FlushCutTable);

}  // namespace
