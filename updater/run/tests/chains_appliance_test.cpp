// Chains of runs: a first run ended from outside (a kill of the tool or a
// power cut) at a stage boundary, right after a payload's move or at an
// instant from a seed; a second run under one of the injected faults, or
// none; a third, clean one. After every run nothing of the patch may be
// lost and no run may claim a success it did not have. Every chain prints
// its row of the chain table.
//
// ctest runs a subset in which every fault is the second run's at least
// once and every boundary ends a first run at least once; scripts/chains
// runs the whole table (CHAINS_ALL=1).
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <appliance.h>
#include <appliance_faults.h>
#include <patch_builder.h>

#include "fault_support.h"
#include "injected_faults.h"

using namespace fault_run;

namespace {

// --- where the first run ends ------------------------------------------------

struct FirstEnd {
  std::string name;                           // "P:60", "after the move of packages", "at 1234 ms"
  std::optional<appliance::ProgressPoint> point;  // a stage boundary
  std::string movedSource;                    // the patch name whose move it follows
  int instantMs = -1;                         // an instant from the seed
};

constexpr uint32_t kSeed = 23;
constexpr int kInstants = 6;
constexpr int kSpanMs = 8000;  // a whole first run: the pause and the rest

// The stage boundaries (the first ones in the table), then the instants.
std::vector<FirstEnd> FirstEnds() {
  std::vector<FirstEnd> ends;
  for (const appliance::ProgressPoint &point : appliance::StageBoundaries()) ends.push_back({point.Name(), point, "", -1});
  for (const char *source : {"hda1.tgz", "packages", "indexdb.txz", "vexahdpack_img.txz"})
    ends.push_back({std::string("after the move of ") + source, std::nullopt, source, -1});
  for (int instant : appliance::SpreadInstants(kSeed, kInstants, kSpanMs))
    ends.push_back({"at " + std::to_string(instant) + " ms", std::nullopt, "", instant});
  return ends;
}

int Boundaries() { return static_cast<int>(appliance::StageBoundaries().size()) + 4; }

struct Chain {
  int first;  // into FirstEnds()
  appliance::Ending ending;
  int fault;  // into InjectedFaults(); -1: none
};

int Faults() { return static_cast<int>(InjectedFaults().size()); }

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
// both endings and every fault (and none) is a second run's.
std::vector<Chain> CiChainList() {
  std::vector<Chain> chains;
  const int count = std::max(2 * Boundaries(), Faults() + 1);
  for (int i = 0; i < count; ++i) {
    const appliance::Ending ending = i % 2 == 0 ? appliance::Ending::kToolKilled : appliance::Ending::kPowerCut;
    chains.push_back({(i / 2) % Boundaries(), ending, i % (Faults() + 1) - 1});
  }
  return chains;
}

std::string ChainName(const Chain &chain) {
  return FirstEnds()[chain.first].name + " by " + appliance::EndingName(chain.ending) + "; " +
         (chain.fault < 0 ? "no fault" : InjectedFaults()[chain.fault].fault);
}

// --- what the patch carried --------------------------------------------------

// Every regular file below dir, by its path relative to dir.
void ReadTree(const std::string &dir, const std::string &prefix, std::map<std::string, std::string> &files) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent *entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ReadTree(path, prefix + name + "/", files);
    } else if (S_ISREG(st.st_mode)) {
      files[prefix + name] = ReadOr(path);
    }
  }
  closedir(d);
}

// The payloads as the patch brought them.
struct Payloads {
  std::string hda1, tar, indexdb, vexahdpackImg;
  std::map<std::string, std::string> packages;
};

Payloads CarriedPayloads(const Prepared &prepared) {
  Payloads carried;
  carried.hda1 = ReadOr(std::string(kPatch) + "/hda1.tgz");
  carried.tar = prepared.tar;
  carried.indexdb = ReadOr(std::string(kPatch) + "/indexdb.txz");
  carried.vexahdpackImg = ReadOr(std::string(kPatch) + "/vexahdpack_img.txz");
  ReadTree(std::string(kPatch) + "/packages", "", carried.packages);
  return carried;
}

bool Holds(const std::string &path, const std::string &content) {
  return whole_run::Exists(path) && ReadOr(path, "\x01(unreadable)") == content;
}

const std::string kVol = std::string(kVolume) + "/";
const std::string kPat = std::string(kPatch) + "/";

// The payloads found nowhere whole: neither in the patch under their own
// names nor staged on the volume.
std::vector<std::string> LostPayloads(const Payloads &carried) {
  std::vector<std::string> lost;
  if (!Holds(kPat + "hda1.tgz", carried.hda1) && !Holds(kVol + "VexaUpgrade.tar.gz", carried.hda1) &&
      !(!carried.tar.empty() && Holds(kVol + "VexaUpgrade.tar", carried.tar)))
    lost.push_back("hda1.tgz");
  for (const auto &[name, content] : carried.packages) {
    if (!Holds(kPat + "packages/" + name, content) && !Holds(kVol + "VexaUpgradePackages/" + name, content))
      lost.push_back("packages/" + name);
  }
  if (!Holds(kPat + "indexdb.txz", carried.indexdb) && !Holds(kVol + "VexaUpgradeIndexdb.txz", carried.indexdb))
    lost.push_back("indexdb.txz");
  if (!Holds(kPat + "vexahdpack_img.txz", carried.vexahdpackImg) &&
      !Holds(kVol + "VexaUpgradeVexahdpackImg.txz", carried.vexahdpackImg))
    lost.push_back("vexahdpack_img.txz");
  return lost;
}

// The payloads that are not staged whole.
std::vector<std::string> UnstagedPayloads(const Payloads &carried) {
  std::vector<std::string> missing;
  for (const auto &[name, content] : carried.packages)
    if (!Holds(kVol + "VexaUpgradePackages/" + name, content)) missing.push_back("packages/" + name);
  if (!Holds(kVol + "VexaUpgradeIndexdb.txz", carried.indexdb)) missing.push_back("indexdb.txz");
  if (!Holds(kVol + "VexaUpgradeVexahdpackImg.txz", carried.vexahdpackImg)) missing.push_back("vexahdpack_img.txz");
  return missing;
}

std::string Joined(const std::vector<std::string> &names) {
  std::string text;
  for (const std::string &name : names) text += (text.empty() ? "" : " ") + name;
  return text;
}

// --- one run of a chain, judged ----------------------------------------------

struct RunEnd {
  std::string exit;  // "137", "0", "26"
  std::string state;
};

// Staged files left beside an old boot set that no logged failure of the
// run accounts for.
std::vector<std::string> UnaccountedStaged() {
  std::vector<std::string> left;
  const std::vector<appliance::SyslogLine> log = appliance::SyslogLines();
  for (const std::string &name : whole_run::StagedLeft()) {
    const bool logged = std::any_of(log.begin(), log.end(), [&](const appliance::SyslogLine &line) {
      return line.message.find(name) != std::string::npos && line.message.find("fail") != std::string::npos;
    });
    if (!logged) left.push_back(name);
  }
  return left;
}

// Judges what a run left; exitCode is empty for a run ended from outside.
RunEnd JudgeRun(const std::string &label, std::optional<int> exitCode, const Prepared &prepared,
                const Payloads &carried, const std::string &output) {
  SCOPED_TRACE(label);
  const Judged judged = Judge(prepared);
  const std::vector<std::string> lost = LostPayloads(carried);
  EXPECT_TRUE(judged.boot.NothingLost()) << judged.Describe();
  EXPECT_TRUE(judged.progressParses) << "\"" << judged.progress << "\"";
  EXPECT_TRUE(lost.empty()) << "payloads lost: " << Joined(lost);

  std::string state = judged.Describe();
  if (!lost.empty()) state += "; LOST " + Joined(lost);
  // A success is claimed by the exit code, or by the progress file before
  // the run is ended: what the user was told must be true either way.
  if ((exitCode && *exitCode == 0) || Head(judged.progress) == "R:0:") {
    const std::vector<std::string> unstaged = UnstagedPayloads(carried);
    EXPECT_TRUE(judged.boot.verifies && !judged.boot.asBefore) << "a success without the new set: " << judged.Describe();
    EXPECT_TRUE(judged.staged.Agree() && !judged.staged.archive.empty())
        << "a success without the archive staged: " << judged.Describe() << "\n" << output;
    EXPECT_TRUE(unstaged.empty()) << "a success without " << Joined(unstaged);
    if (!unstaged.empty()) state += "; NOT STAGED " + Joined(unstaged);
  }
  const bool rolledBackCode = exitCode && (*exitCode == 21 || *exitCode == 26 || *exitCode == 61);
  if (rolledBackCode && judged.boot.asBefore) {
    const std::vector<std::string> left = UnaccountedStaged();
    EXPECT_TRUE(left.empty()) << "staged beside the old set after a rollback: " << Joined(left);
    if (!left.empty()) state += "; LEFT " + Joined(left);
  }
  return {exitCode ? std::to_string(*exitCode) : "ended", state};
}

// --- the first run's end -------------------------------------------------------

constexpr char kChainsDir[] = "/run/chains";
constexpr char kMvKept[] = "/run/chains/mv";
constexpr char kHold[] = "/run/chains/hold";
constexpr char kHeld[] = "/run/chains/held";

// /bin/mv moves as ever, and holds once it has moved source (while the
// hold flag exists), so that the run stands right after that move.
void HoldAfterMoveOf(const std::string &source) {
  appliance::Run({"/bin/mkdir", "-p", kChainsDir});
  ASSERT_EQ(appliance::Run({"/bin/cp", "-a", "/bin/mv", kMvKept}).status, 0);
  appliance::WriteFile(kHold, "");
  unlink(kHeld);
  appliance::WriteFile("/bin/mv",
                       "#!/bin/sh\n" + std::string(kMvKept) + " \"$@\"\nstatus=$?\n"
                       "if [ \"${2##*/}\" = \"" + source + "\" ] && [ -e " + kHold + " ]; then\n"
                       "  : > " + kHeld + "\n"
                       "  while [ -e " + kHold + " ]; do sleep 0.01; done\n"
                       "fi\nexit $status\n",
                       0755);
}

void ReleaseMove() {
  unlink(kHold);
  ASSERT_EQ(appliance::Run({kMvKept, "-f", kMvKept, "/bin/mv"}).status, 0);
}

void SleepUntil(const appliance::BackgroundRun &run, int instantMs) {
  for (int64_t left; (left = instantMs - run.ElapsedMs()) > 0;) {
    const timespec pause{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
    nanosleep(&pause, nullptr);
  }
}

bool WaitForHeld(appliance::BackgroundRun &run) {
  while (run.Running()) {
    if (whole_run::Exists(kHeld)) return true;
    usleep(500);
  }
  return false;
}

// A patch whose extract sizes the volume lacks room for: its archive is
// moved onto the volume instead of decompressed.
appliance::PatchRecipe MovedArchivePatch() {
  appliance::PatchRecipe patch = FaultPatch();
  patch.sizesFromPayloads = false;
  appliance::SetExtractSizes(*patch.version, int64_t{1} << 20, 64, 12, 20);
  return patch;
}

// --- a chain ---------------------------------------------------------------------

void RunChain(const Chain &chain) {
  const FirstEnd first = FirstEnds()[chain.first];
  SCOPED_TRACE(ChainName(chain));
  const Prepared prepared = PrepareAfresh(first.movedSource == "hda1.tgz" ? MovedArchivePatch() : FaultPatch());
  const Payloads carried = CarriedPayloads(prepared);
  std::vector<RunEnd> ends;

  // Run 1, ended from outside.
  {
    if (!first.movedSource.empty()) HoldAfterMoveOf(first.movedSource);
    appliance::ClearSyslog();
    appliance::BackgroundRun run(ToolArgv());
    if (first.point) {
      appliance::WaitForProgress(run, *first.point);
    } else if (!first.movedSource.empty()) {
      EXPECT_TRUE(WaitForHeld(run)) << "the run never moved " << first.movedSource << "\n" << run.Output();
    } else {
      SleepUntil(run, first.instantMs);
    }
    const bool ended = run.Running();
    // Right after a move, the cut comes once the kernel has written the
    // move back: the patch no longer holds the payload. (A cut before the
    // write-back undoes the move, as a cut before the move would.)
    if (ended && !first.movedSource.empty() && chain.ending == appliance::Ending::kPowerCut) whole_run::FlushVolume();
    if (ended) appliance::End(run, chain.ending);
    if (!first.movedSource.empty()) ReleaseMove();
    const int status = run.Wait();
    if (ended && chain.ending == appliance::Ending::kToolKilled) {
      EXPECT_TRUE(run.WaitGroupGone(60000)) << "what the killed tool started still runs";
    }
    ends.push_back(JudgeRun("run 1", ended ? std::nullopt : std::optional<int>(status), prepared, carried,
                            run.Output()));
    if (!ended) ends.back().exit = std::to_string(status) + " (not ended)";
  }

  // Run 2, under the fault.
  {
    const FaultCase *fault = chain.fault < 0 ? nullptr : &InjectedFaults()[chain.fault];
    if (fault != nullptr && fault->before) fault->before();
    appliance::ClearSyslog();
    appliance::BackgroundRun run(ToolArgv(fault != nullptr ? fault->options : std::vector<std::string>{}));
    if (fault != nullptr && fault->during) fault->during(run);
    const int status = run.Wait();
    if (fault != nullptr && fault->clear) fault->clear();
    ends.push_back(JudgeRun("run 2", status, prepared, carried, run.Output()));
  }

  // Run 3, clean.
  {
    appliance::ClearSyslog();
    appliance::BackgroundRun run(ToolArgv());
    const int status = run.Wait();
    ends.push_back(JudgeRun("run 3", status, prepared, carried, run.Output()));
  }

  printf("chain table row:\n| chain | run 1 | run 2 | run 3 |\n| %s |", ChainName(chain).c_str());
  for (const RunEnd &end : ends) printf(" %s: %s |", end.exit.c_str(), end.state.c_str());
  printf("\n");
  fflush(stdout);
}

// --- the cases -----------------------------------------------------------------------

// Chains per test case: each costs three whole runs.
constexpr int kChainsPerCase = 2;

class ChainSubset : public ::testing::TestWithParam<int> {};

TEST_P(ChainSubset, LoseNothingAndClaimNoFalseSuccess) {
  const std::vector<Chain> chains = CiChainList();
  const int cases = (static_cast<int>(chains.size()) + kChainsPerCase - 1) / kChainsPerCase;
  for (int i = GetParam(); i < static_cast<int>(chains.size()); i += cases) RunChain(chains[i]);
}

INSTANTIATE_TEST_SUITE_P(Ci, ChainSubset,
                         ::testing::Range(0, (std::max(2 * Boundaries(), Faults() + 1) + kChainsPerCase - 1) /
                                                 kChainsPerCase));

// The whole table, one chain a case; registered only when asked for.
class ChainTable : public ::testing::TestWithParam<int> {};

TEST_P(ChainTable, LoseNothingAndClaimNoFalseSuccess) { RunChain(AllChainList()[GetParam()]); }

int AllChainCount() { return getenv("CHAINS_ALL") != nullptr ? static_cast<int>(AllChainList().size()) : 0; }

INSTANTIATE_TEST_SUITE_P(All, ChainTable, ::testing::Range(0, AllChainCount()));
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ChainTable);

}  // namespace
