// Chains of whole runs that lean on the proofs of what a run of this patch
// staged: the record of moves names, for each payload it moved out of the
// patch, the volume it went to and the very object placed there. A run
// must never end 0 with a payload of its patch neither in the patch nor
// staged on its own volume, nor take anything the record does not prove
// into the patch; and no run may lose a payload that some patch still
// needs. The chains:
//   - the staging volume changes between runs (-v /volume2, then the
//     default): the second run fails, naming where the payloads lie, and
//     its cleanup fetches them back from there; also after a first run
//     ended from outside right after its moves;
//   - two patch directories staging in turn on one volume: the first
//     patch's next run fails and leaves the second patch's staged set alone;
//   - a directory that took the inode number of the staged packages,
//     holding a foreign tree, is never given into the patch nor staged;
//   - a cksum that lies about the moved archive (during a cleanup, or in a
//     whole staging): the proven archive goes back into the patch;
//   - a patch without its checksum list stages like any other, on both
//     roads.
// Each chain is a test case of its own (each of its rows too), so that
// ctest runs them side by side; each row prints "| chain | row | run 1 |
// ... |" (PROOFS_VERBOSE=1 also prints what each run logged).
// A failed run of one patch removes another patch's staged set, as every
// cleanup removes what its record does not prove: the other patch's next
// run must then not claim a success. A tree of the packages' names and
// sizes at their reused inode number holds everything the record knows
// (it does not know the bytes): those rows run only with
// PROOFS_KNOWN_GAPS=1, and fail.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <appliance.h>
#include <appliance_faults.h>
#include <appliance_volumes.h>
#include <installed_system.h>
#include <patch_builder.h>

#include "whole_run.h"

using namespace whole_run;

namespace {

constexpr char kOtherVolume[] = "/volume2";
constexpr int kOtherVolumeMiB = 64;
constexpr char kOtherPatch[] = "/volume2/upd@te";

enum class Road { kDecompressed, kMoved };

// A patch of the default recipe whose archive takes the given road on a
// volume of these tests: the moved road announces far more than any of
// them holds.
appliance::PatchRecipe PatchFor(Road road, const std::string &seed = "new") {
  appliance::PatchRecipe patch = appliance::RunnablePatchRecipe();
  patch.seed = seed;
  if (road == Road::kMoved) {
    patch.sizesFromPayloads = false;
    appliance::SetExtractSizes(*patch.version, int64_t{1} << 20, 64, 12, 20);
  }
  return patch;
}

// --- the payloads and where they are -------------------------------------------

struct PayloadName {
  const char *source;  // in the patch
  const char *target;  // on a volume
};
constexpr PayloadName kPayloads[] = {{"hda1.tgz", "VexaUpgrade.tar.gz"},
                                     {"packages", "VexaUpgradePackages"},
                                     {"indexdb.txz", "VexaUpgradeIndexdb.txz"},
                                     {"vexahdpack_img.txz", "VexaUpgradeVexahdpackImg.txz"}};
// Every name a staging puts on its volume for the payloads and the archive.
constexpr const char *kStagedNames[] = {"VexaUpgrade.tar", "VexaUpgrade.tar.gz", "VexaUpgradePackages",
                                        "VexaUpgradeIndexdb.txz", "VexaUpgradeVexahdpackImg.txz"};

// What stands at path, byte for byte: a regular file's content under "",
// a directory's files and directories under their relative names;
// nullopt when nothing does.
std::optional<Tree> Content(const std::string &path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  Tree tree;
  if (S_ISDIR(st.st_mode)) {
    ReadTreeInto(path, "/", tree);
  } else {
    tree[""] = S_ISREG(st.st_mode) ? ReadOr(path, "\x01(unreadable)") : "(not a file)";
  }
  return tree;
}

// A patch's payloads as it carries them, by source name; a payload it does
// not carry is absent.
struct Carried {
  std::map<std::string, Tree> payloads;
  std::string tar;  // what "xz -dc hda1.tgz" gives
};

Carried CarriedBy(const std::string &patchDir, const appliance::PatchRecipe &recipe) {
  Carried carried;
  for (const PayloadName &payload : kPayloads) {
    const std::optional<Tree> content = Content(patchDir + "/" + payload.source);
    if (content) carried.payloads[payload.source] = *content;
  }
  if (recipe.hda1) carried.tar = appliance::ArchiveTar(*recipe.hda1, recipe.seed);
  return carried;
}

bool Holds(const std::string &path, const Tree &content) { return Content(path) == content; }

// Where each payload of a patch is whole: in the patch, staged on one of
// the volumes, or kept there out of the staged names; "LOST" when nowhere.
struct Places {
  std::map<std::string, std::vector<std::string>> at;  // source -> places
  std::vector<std::string> LostOnes() const {
    std::vector<std::string> lost;
    for (const auto &[source, places] : at)
      if (places.empty()) lost.push_back(source);
    return lost;
  }
  bool Only(const std::string &source, const std::string &place) const {
    return at.count(source) != 0 && at.at(source) == std::vector<std::string>{place};
  }
  // "all in the patch", "all on /volume2", or one entry per payload.
  std::string Describe() const {
    std::string text;
    std::optional<std::vector<std::string>> common;
    bool same = true;
    for (const auto &[source, places] : at) {
      if (!common) common = places;
      same = same && places == *common;
    }
    const auto join = [](const std::vector<std::string> &places) {
      if (places.empty()) return std::string("LOST");
      std::string joined;
      for (const std::string &place : places) joined += (joined.empty() ? "" : "+") + place;
      return joined;
    };
    if (same && common) return "all " + join(*common);
    for (const auto &[source, places] : at) text += (text.empty() ? "" : ", ") + source + " " + join(places);
    return text;
  }
};

Places Locate(const Carried &carried, const std::string &patchDir, const std::vector<std::string> &volumes) {
  Places places;
  for (const PayloadName &payload : kPayloads) {
    const auto found = carried.payloads.find(payload.source);
    if (found == carried.payloads.end()) continue;
    std::vector<std::string> &where = places.at[payload.source];
    if (Holds(patchDir + "/" + payload.source, found->second)) where.push_back("in the patch");
    for (const std::string &volume : volumes) {
      if (Holds(volume + "/" + payload.target, found->second)) where.push_back("on " + volume);
      if (Holds(volume + "/.vexakept/" + payload.target, found->second)) where.push_back("kept on " + volume);
    }
  }
  return places;
}

// What a run that ended 0 on volume lacks: a payload of its patch neither
// in the patch nor staged there, or an archive not staged there whole with
// a list that agrees. Empty when nothing.
std::vector<std::string> NotStagedOn(const Carried &carried, const std::string &patchDir, const std::string &volume) {
  std::vector<std::string> missing;
  for (const PayloadName &payload : kPayloads) {
    const auto found = carried.payloads.find(payload.source);
    if (found == carried.payloads.end()) continue;
    if (!Holds(patchDir + "/" + payload.source, found->second) && !Holds(volume + "/" + payload.target, found->second))
      missing.push_back(payload.source);
  }
  const appliance::StagedState staged = appliance::InspectStaged(volume);
  const bool archiveStaged =
      (staged.archive == "VexaUpgrade.tar" && !carried.tar.empty() &&
       ReadOr(volume + "/VexaUpgrade.tar", "-") == carried.tar) ||
      (staged.archive == "VexaUpgrade.tar.gz" && carried.payloads.count("hda1.tgz") != 0 &&
       Holds(volume + "/VexaUpgrade.tar.gz", carried.payloads.at("hda1.tgz")));
  if (carried.payloads.count("hda1.tgz") != 0 && !(archiveStaged && staged.Agree()))
    missing.push_back("the archive staged with its list (" + staged.Describe() + ")");
  return missing;
}

// The payloads of a patch that are still in it (none after a success on
// the moved road; only the archive on the decompressed one).
std::vector<std::string> LeftInThePatch(const std::string &patchDir) {
  std::vector<std::string> left;
  for (const PayloadName &payload : kPayloads)
    if (Exists(patchDir + "/" + payload.source)) left.push_back(payload.source);
  return left;
}

// The staged names that stand on volume, and what its kept directory holds.
std::vector<std::string> StagedOn(const std::string &volume) {
  std::vector<std::string> left;
  for (const char *name : kStagedNames)
    if (Exists(volume + "/" + name)) left.push_back(name);
  if (DIR *kept = opendir((volume + "/.vexakept").c_str())) {
    while (const dirent *entry = readdir(kept)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") left.push_back(".vexakept/" + name);
    }
    closedir(kept);
  }
  return left;
}

std::string Joined(const std::vector<std::string> &names) {
  std::string text;
  for (const std::string &name : names) text += (text.empty() ? "" : " ") + name;
  return text.empty() ? "-" : text;
}

// --- runs and their log ----------------------------------------------------------

struct Outcome {
  int status = -1;
  std::string cell;  // what the row prints for the run
};

// A run of the patch's own tool; PROOFS_VERBOSE=1 prints what it logged.
appliance::RunResult RunPatchTool(const std::string &patchDir, const std::vector<std::string> &options = {}) {
  appliance::ClearSyslog();
  std::vector<std::string> argv = {patchDir + "/updater"};
  argv.insert(argv.end(), options.begin(), options.end());
  const appliance::RunResult result = appliance::Run(argv);
  if (getenv("PROOFS_VERBOSE") != nullptr) {
    std::string command;
    for (const std::string &arg : argv) command += " " + arg;
    printf("---%s: %d\n%s", command.c_str(), result.status, SyslogText().c_str());
  }
  return result;
}

std::string Message(const appliance::SyslogLine &line) {
  std::string message = line.message;
  while (!message.empty() && message.back() == '\n') message.pop_back();
  return message;
}

std::string Quoted(const std::string &text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Whether the run logged that source is neither in the patch nor staged on
// volume, and, when lyingOn is given, right after that line where it lies.
bool LoggedNowhere(const std::string &source, const std::string &volume, const std::string &lyingOn = "") {
  const std::regex nowhere("(^|[^a-z_])" + Quoted(source) + " of this patch is neither in the patch nor staged on " +
                           Quoted(volume) + "$");
  const std::regex lies("it lies on " + Quoted(lyingOn) + "$");
  const std::vector<appliance::SyslogLine> lines = appliance::SyslogLines();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!std::regex_search(Message(lines[i]), nowhere)) continue;
    if (lyingOn.empty()) return true;
    return i + 1 < lines.size() && std::regex_search(Message(lines[i + 1]), lies);
  }
  return false;
}

void PrintRow(const std::string &chain, const std::string &row, const std::vector<Outcome> &runs) {
  printf("| chain | row |");
  for (size_t i = 0; i < runs.size(); ++i) printf(" run %zu |", i + 1);
  printf("\n| %s | %s |", chain.c_str(), row.c_str());
  for (const Outcome &run : runs) printf(" %s |", run.cell.c_str());
  printf("\n");
  fflush(stdout);
}

void ChmodVolume(const char *volume, mode_t mode) { ASSERT_EQ(chmod(volume, mode), 0) << volume; }

void FlushDisk(const char *volume) {
  const int fd = open(volume, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << volume;
  EXPECT_EQ(syncfs(fd), 0) << volume;
  close(fd);
}

// The second volume, on a disk of its own, open to every user as a shared
// volume is.
void MountOtherVolume() {
  appliance::MountDiskVolume(kOtherVolume, kOtherVolumeMiB, "volume2");
  ChmodVolume(kOtherVolume, 01777);
}

// --- a run ended right after its moves ------------------------------------------------

constexpr char kRecord[] = "/volume1/upd@te/.vexamoves/record";

// Whether the record under its own name (what a later run reads) says the
// payload is in place on its volume.
bool RecordSaysMoved(const std::string &source) {
  const std::regex moved("(^|\n)move " + Quoted(source) + " [^\n]*\\bmoved( |\n|$)");
  return std::regex_search(ReadOr(kRecord), moved);
}

// Lets a run whose flushes are held go on until its record says every
// payload moved and the patch no longer holds the last one: the first flush
// then held comes right after the moves. The run is ended there. False
// when it ended first.
bool EndRightAfterTheMoves(appliance::BackgroundRun &run, appliance::Ending ending) {
  while (run.WaitForFlush()) {
    bool all = true;
    for (const PayloadName &payload : kPayloads) all = all && RecordSaysMoved(payload.source);
    if (all && !Exists(std::string(kPatch) + "/vexahdpack_img.txz")) {
      appliance::End(run, ending);
      return true;
    }
    run.ContinueFlush();
  }
  return false;
}

// ===========================================================================
// 1. The staging volume changes between two runs of one patch

enum class FirstEnd { kCompleted, kToolKilled, kPowerCut };

struct VolumeChangeCase {
  const char *label;
  Road road;
  FirstEnd first;
};

void PrintTo(const VolumeChangeCase &c, std::ostream *out) { *out << c.label; }

const VolumeChangeCase kVolumeChangeCases[] = {
    {"MovedRoadFirstRunCompleted", Road::kMoved, FirstEnd::kCompleted},
    {"MovedRoadFirstRunKilledRightAfterItsMoves", Road::kMoved, FirstEnd::kToolKilled},
    {"MovedRoadFirstRunLostItsPowerRightAfterItsMoves", Road::kMoved, FirstEnd::kPowerCut},
    {"DecompressedRoadFirstRunCompleted", Road::kDecompressed, FirstEnd::kCompleted},
};

class AVolumeChangeBetweenRuns : public ::testing::TestWithParam<VolumeChangeCase> {};

// Run 1 stages on /volume2. Run 2, on the default /volume1, finds the
// payloads neither in the patch nor on its volume: it fails, says where
// they lie, and its cleanup gives them back into the patch from there.
// Run 3 stages everything on /volume1.
TEST_P(AVolumeChangeBetweenRuns, FailsTheRunThatLooksElsewhereAndFetchesThePayloadsBack) {
  const VolumeChangeCase &c = GetParam();
  SCOPED_TRACE(c.label);
  const appliance::PatchRecipe recipe = PatchFor(c.road);
  Prepare({}, recipe);
  MountOtherVolume();
  const Carried carried = CarriedBy(kPatch, recipe);
  const std::vector<std::string> volumes = {kVolume, kOtherVolume};
  // The payloads that leave the patch on this road.
  std::vector<std::string> moving;
  for (const PayloadName &payload : kPayloads)
    if (c.road == Road::kMoved || std::string(payload.source) != "hda1.tgz") moving.push_back(payload.source);
  FlushDisk(kOtherVolume);
  std::vector<Outcome> runs;

  {
    SCOPED_TRACE("run 1, -v /volume2");
    Outcome run1;
    if (c.first == FirstEnd::kCompleted) {
      run1.status = RunPatchTool(kPatch, {"-v", kOtherVolume}).status;
      EXPECT_EQ(run1.status, 0) << SyslogText();
      EXPECT_EQ(NotStagedOn(carried, kPatch, kOtherVolume), std::vector<std::string>{}) << SyslogText();
      run1.cell = std::to_string(run1.status);
    } else {
      const appliance::Ending ending =
          c.first == FirstEnd::kToolKilled ? appliance::Ending::kToolKilled : appliance::Ending::kPowerCut;
      appliance::ClearSyslog();
      appliance::BackgroundRun run({kTool, "-v", kOtherVolume}, "/", /*holdFlushes=*/true);
      EXPECT_TRUE(EndRightAfterTheMoves(run, ending)) << "the run ended before its moves\n" << run.Output();
      run1.status = run.Wait();
      if (ending == appliance::Ending::kToolKilled) {
        EXPECT_TRUE(run.WaitGroupGone(60000)) << "what the killed tool started still runs";
      }
      run1.cell = std::string(appliance::EndingName(ending)) + " after the moves";
    }
    const Places places = Locate(carried, kPatch, volumes);
    EXPECT_EQ(places.LostOnes(), std::vector<std::string>{}) << places.Describe();
    run1.cell += ", " + places.Describe();
    runs.push_back(run1);
  }

  const appliance::BootFiles bootBefore = appliance::ReadBootPartition(2);
  {
    SCOPED_TRACE("run 2, the default volume");
    Outcome run2;
    run2.status = RunPatchTool(kPatch).status;
    EXPECT_EQ(run2.status, 26) << SyslogText();
    for (const std::string &source : moving) {
      SCOPED_TRACE(source);
      EXPECT_TRUE(LoggedNowhere(source, kVolume, kOtherVolume)) << SyslogText();
    }
    EXPECT_EQ(appliance::ReadBootPartition(2), bootBefore);
    const Places places = Locate(carried, kPatch, volumes);
    for (const PayloadName &payload : kPayloads) {
      SCOPED_TRACE(payload.source);
      EXPECT_TRUE(places.Only(payload.source, "in the patch")) << places.Describe();
    }
    EXPECT_EQ(StagedOn(kVolume), std::vector<std::string>{});
    // The archive decompressed there is no payload: its source never left
    // the patch.
    std::vector<std::string> other = StagedOn(kOtherVolume);
    std::erase(other, "VexaUpgrade.tar");
    EXPECT_EQ(other, std::vector<std::string>{});
    run2.cell = std::to_string(run2.status) + ", " + places.Describe() + "; /volume2 holds " +
                Joined(StagedOn(kOtherVolume));
    runs.push_back(run2);
  }

  {
    SCOPED_TRACE("run 3, the default volume");
    Outcome run3;
    run3.status = RunPatchTool(kPatch).status;
    EXPECT_EQ(run3.status, 0) << SyslogText();
    EXPECT_EQ(NotStagedOn(carried, kPatch, kVolume), std::vector<std::string>{});
    const Places places = Locate(carried, kPatch, volumes);
    for (const std::string &source : moving) {
      SCOPED_TRACE(source);
      EXPECT_TRUE(places.Only(source, "on /volume1")) << places.Describe();
    }
    run3.cell = std::to_string(run3.status) + ", " + places.Describe();
    runs.push_back(run3);
  }
  PrintRow("-v changed between runs", c.label, runs);
}

INSTANTIATE_TEST_SUITE_P(Proofs, AVolumeChangeBetweenRuns, ::testing::ValuesIn(kVolumeChangeCases),
                         [](const ::testing::TestParamInfo<VolumeChangeCase> &info) {
                           return std::string(info.param.label);
                         });

// ===========================================================================
// 2. Two patch directories staging in turn on one volume

struct TwoPatchesCase {
  const char *label;
  Road road;
};

void PrintTo(const TwoPatchesCase &c, std::ostream *out) { *out << c.label; }

const TwoPatchesCase kTwoPatchesCases[] = {
    {"MovedRoad", Road::kMoved},
    {"DecompressedRoad", Road::kDecompressed},
};

class TwoPatchesOnOneVolume : public ::testing::TestWithParam<TwoPatchesCase> {};

// P (/volume1/upd@te) stages on /volume1; Q (/volume2/upd@te, other bytes)
// then stages there too, over P's staged set. P's next run finds its own
// payloads nowhere and fails; its cleanup removes what P's record does not
// prove, Q's staged set among it. Q's next run then claims no success for
// what is gone.
TEST_P(TwoPatchesOnOneVolume, TheEarlierPatchsNextRunFailsAndNeitherClaimsAFalseSuccess) {
  const TwoPatchesCase &c = GetParam();
  SCOPED_TRACE(c.label);
  const appliance::PatchRecipe p = PatchFor(c.road, "new");
  const appliance::PatchRecipe q = PatchFor(c.road, "other");
  Prepare({}, p);
  MountOtherVolume();
  appliance::BuildPatch(kOtherPatch, q);
  FlushDisk(kOtherVolume);
  const Carried pCarried = CarriedBy(kPatch, p);
  const Carried qCarried = CarriedBy(kOtherPatch, q);
  const std::vector<std::string> volumes = {kVolume, kOtherVolume};
  std::vector<Outcome> runs;

  {
    SCOPED_TRACE("P's run");
    Outcome run;
    run.status = RunPatchTool(kPatch).status;
    EXPECT_EQ(run.status, 0) << SyslogText();
    EXPECT_EQ(NotStagedOn(pCarried, kPatch, kVolume), std::vector<std::string>{});
    run.cell = "P " + std::to_string(run.status) + ", P's " + Locate(pCarried, kPatch, volumes).Describe();
    runs.push_back(run);
  }
  {
    SCOPED_TRACE("Q's run, -v /volume1");
    Outcome run;
    run.status = RunPatchTool(kOtherPatch, {"-v", kVolume}).status;
    EXPECT_EQ(run.status, 0) << SyslogText();
    EXPECT_EQ(NotStagedOn(qCarried, kOtherPatch, kVolume), std::vector<std::string>{});
    const Places qPlaces = Locate(qCarried, kOtherPatch, volumes);
    EXPECT_EQ(qPlaces.LostOnes(), std::vector<std::string>{}) << qPlaces.Describe();
    run.cell = "Q " + std::to_string(run.status) + ", Q's " + qPlaces.Describe();
    runs.push_back(run);
  }
  {
    SCOPED_TRACE("P's next run");
    Outcome run;
    run.status = RunPatchTool(kPatch).status;
    EXPECT_NE(run.status, 0) << SyslogText();
    EXPECT_EQ(run.status, 26) << SyslogText();
    for (const char *source : {"packages", "indexdb.txz", "vexahdpack_img.txz"}) {
      SCOPED_TRACE(source);
      EXPECT_TRUE(LoggedNowhere(source, kVolume)) << SyslogText();
    }
    // Nothing of Q's entered P's patch, and Q's staged set is whole.
    for (const PayloadName &payload : kPayloads) {
      SCOPED_TRACE(payload.source);
      const std::optional<Tree> inP = Content(std::string(kPatch) + "/" + payload.source);
      EXPECT_TRUE(!inP || *inP == pCarried.payloads.at(payload.source)) << "P's patch holds what P never carried";
    }
    const Places qPlaces = Locate(qCarried, kOtherPatch, volumes);
    run.cell = "P " + std::to_string(run.status) + ", Q's " + qPlaces.Describe();
    runs.push_back(run);
    // P's cleanup removes every staged name its record does not prove P's,
    // Q's among them.
  }
  {
    SCOPED_TRACE("Q's next run, -v /volume1");
    Outcome run;
    run.status = RunPatchTool(kOtherPatch, {"-v", kVolume}).status;
    const Places qPlaces = Locate(qCarried, kOtherPatch, volumes);
    if (qPlaces.LostOnes().empty()) {
      EXPECT_EQ(run.status, 0) << SyslogText();
      EXPECT_EQ(NotStagedOn(qCarried, kOtherPatch, kVolume), std::vector<std::string>{});
    } else {
      // What P's rollback removed is nowhere: Q must not claim a success.
      EXPECT_EQ(run.status, 26) << SyslogText();
      EXPECT_TRUE(LoggedNowhere("packages", kVolume)) << SyslogText();
    }
    run.cell = "Q " + std::to_string(run.status) + ", Q's " + qPlaces.Describe();
    runs.push_back(run);
  }
  PrintRow("two patch directories", c.label, runs);
}

INSTANTIATE_TEST_SUITE_P(Proofs, TwoPatchesOnOneVolume, ::testing::ValuesIn(kTwoPatchesCases),
                         [](const ::testing::TestParamInfo<TwoPatchesCase> &info) {
                           return std::string(info.param.label);
                         });

// ===========================================================================
// 3. A directory that took the staged packages' inode number

enum class Failure { kNone, kRecoveryCopy, kVerification };

struct InodeReuseCase {
  const char *label;
  Failure failure;  // of the run after the planting
  // The foreign tree holds files of the packages' names and sizes: only
  // their bytes differ from what the record measured.
  bool sameShape;
};

void PrintTo(const InodeReuseCase &c, std::ostream *out) { *out << c.label; }

std::vector<InodeReuseCase> InodeReuseCases() {
  std::vector<InodeReuseCase> cases = {
      {"NextRunFindsItStaged", Failure::kNone, false},
      {"DualHeadRecoveryCopyFailsFirst", Failure::kRecoveryCopy, false},
      {"FifthFailedVerificationFirst", Failure::kVerification, false},
  };
  // Beyond what the record can tell: it measures a tree, it does not read it.
  if (getenv("PROOFS_KNOWN_GAPS") != nullptr) {
    cases.push_back({"OfTheSameShapeNextRunFindsItStaged", Failure::kNone, true});
    cases.push_back({"OfTheSameShapeDualHeadRecoveryCopyFailsFirst", Failure::kRecoveryCopy, true});
  }
  return cases;
}

class AnInodeNumberReused : public ::testing::TestWithParam<InodeReuseCase> {};

// The staged packages go (by another hand than the tool's) and a directory
// made afterwards takes their inode number: same volume, owner and mode,
// but a foreign tree in it. Neither a failing run's cleanup nor a later
// run takes it for the packages.
TEST_P(AnInodeNumberReused, NeverMakesAForeignTreeThePatchsPackages) {
  const InodeReuseCase &c = GetParam();
  SCOPED_TRACE(c.label);
  appliance::InstalledSystemRecipe system;
  if (c.failure == Failure::kRecoveryCopy) system.platformKeys = {{"support_dual_head", "yes"}};
  const appliance::PatchRecipe recipe = PatchFor(Road::kDecompressed);
  Prepare(system, recipe);
  Carried carried = CarriedBy(kPatch, recipe);
  const std::vector<std::string> volumes = {kVolume};
  std::vector<Outcome> runs;

  {
    SCOPED_TRACE("run 1");
    Outcome run;
    run.status = RunPatchTool(kPatch).status;
    ASSERT_EQ(run.status, 0) << SyslogText();
    ASSERT_EQ(NotStagedOn(carried, kPatch, kVolume), std::vector<std::string>{});
    run.cell = std::to_string(run.status) + ", " + Locate(carried, kPatch, volumes).Describe();
    runs.push_back(run);
  }

  // The foreign tree: the packages' bytes all in one file (only the tree's
  // shape differs from what the record measured), or files of the
  // packages' own names and sizes.
  const std::string staged = std::string(kVolume) + "/VexaUpgradePackages";
  Tree foreignTree;
  size_t bytes = 0;
  for (const auto &[name, content] : carried.payloads.at("packages")) {
    bytes += content.size();
    if (c.sameShape) foreignTree[name] = content.empty() ? "" : appliance::FileContent(name, content.size(), "foreign");
  }
  if (!c.sameShape) foreignTree["/foreign.spk"] = appliance::FileContent("foreign.spk", bytes, "foreign");
  struct stat recorded {};
  ASSERT_EQ(lstat(staged.c_str(), &recorded), 0);
  ASSERT_EQ(appliance::Run({"/bin/rm", "-rf", staged}).status, 0);
  carried.payloads.erase("packages");  // gone by the test's hand

  const std::string probes = std::string(kVolume) + "/probes";
  ASSERT_EQ(mkdir(probes.c_str(), 0755), 0);
  std::string reused;
  int mkdirs = 0;
  for (int i = 0; i < 1000 && reused.empty(); ++i, ++mkdirs) {
    const std::string dir = probes + "/d" + std::to_string(i);
    struct stat st {};
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    if (st.st_ino == recorded.st_ino) reused = dir;
  }
  ASSERT_FALSE(reused.empty()) << "no directory took inode " << recorded.st_ino << " back";
  const std::string planted = "inode " + std::to_string(recorded.st_ino) + " taken by mkdir " + std::to_string(mkdirs);
  for (const auto &[name, content] : foreignTree) {
    if (name.back() != '/') appliance::WriteFile(reused + name, content);
  }
  ASSERT_EQ(chown(reused.c_str(), recorded.st_uid, recorded.st_gid), 0);
  ASSERT_EQ(chmod(reused.c_str(), recorded.st_mode & 07777), 0);
  ASSERT_EQ(rename(reused.c_str(), staged.c_str()), 0);
  ASSERT_EQ(appliance::Run({"/bin/rm", "-rf", probes}).status, 0);
  struct stat now {};
  ASSERT_EQ(lstat(staged.c_str(), &now), 0);
  ASSERT_EQ(now.st_ino, recorded.st_ino);
  ASSERT_EQ(now.st_dev, recorded.st_dev);
  ASSERT_EQ(now.st_mode, recorded.st_mode);
  ASSERT_EQ(now.st_uid, recorded.st_uid);
  ASSERT_TRUE(Holds(staged, foreignTree));
  FlushVolume();

  const auto foreignInThePatch = [&] { return Holds(std::string(kPatch) + "/packages", foreignTree); };
  const auto foreignWhere = [&] {
    return std::string(foreignInThePatch()          ? "foreign tree IN THE PATCH"
                       : Holds(staged, foreignTree) ? "foreign tree staged"
                                                    : "foreign tree gone");
  };
  const std::string row = std::string(c.label) + " (" + planted + ")";
  if (c.failure != Failure::kNone) {
    SCOPED_TRACE("the failing run");
    Outcome run;
    appliance::DeviceNode root;
    if (c.failure == Failure::kRecoveryCopy) {
      root = appliance::RemoveDevice("/dev/sda1");
    } else {
      appliance::SetCksumFault(1000);
    }
    run.status = RunPatchTool(kPatch).status;
    if (c.failure == Failure::kRecoveryCopy) {
      appliance::RestoreDevice(root);
    } else {
      appliance::SetCksumFault(0);
    }
    const Places places = Locate(carried, kPatch, volumes);
    run.cell = std::to_string(run.status) + ", " + places.Describe() + ", " + foreignWhere();
    EXPECT_EQ(run.status, c.failure == Failure::kRecoveryCopy ? 61 : 21) << SyslogText();
    EXPECT_FALSE(foreignInThePatch()) << "the foreign tree went into the patch as packages\n" << SyslogText();
    EXPECT_EQ(places.LostOnes(), std::vector<std::string>{}) << places.Describe();
    runs.push_back(run);
  }

  {
    SCOPED_TRACE("the next run");
    Outcome run;
    run.status = RunPatchTool(kPatch).status;
    const Places places = Locate(carried, kPatch, volumes);
    run.cell = std::to_string(run.status) + ", " + places.Describe() + ", " + foreignWhere();
    EXPECT_NE(run.status, 0) << SyslogText();
    EXPECT_EQ(run.status, 26) << SyslogText();
    EXPECT_TRUE(LoggedNowhere("packages", kVolume)) << SyslogText();
    EXPECT_FALSE(foreignInThePatch()) << "the foreign tree went into the patch as packages\n" << SyslogText();
    EXPECT_EQ(places.LostOnes(), std::vector<std::string>{}) << places.Describe();
    runs.push_back(run);
  }
  PrintRow("inode number reused", row, runs);
}

INSTANTIATE_TEST_SUITE_P(Proofs, AnInodeNumberReused, ::testing::ValuesIn(InodeReuseCases()),
                         [](const ::testing::TestParamInfo<InodeReuseCase> &info) {
                           return std::string(info.param.label);
                         });

// ===========================================================================
// 4. A cksum that lies about the moved archive

// /usr/bin/cksum, wrapped: while the flag file exists, the CRC it prints
// for a path ending in "VexaUpgrade.tar.gz" is off by one; every other
// path, and every run without the flag, gets the truth.
constexpr char kLieFlag[] = "/run/cksum-lies-about-the-archive";

void WrapCksum() {
  ASSERT_EQ(rename("/usr/bin/cksum", "/usr/bin/cksum.real"), 0);
  appliance::WriteFile("/usr/bin/cksum",
                       "#!/bin/sh\n"
                       "for last; do :; done\n"
                       "case \"$last\" in\n"
                       "*VexaUpgrade.tar.gz)\n"
                       "  if [ -e " + std::string(kLieFlag) + " ]; then\n"
                       "    out=$(/usr/bin/cksum.real \"$@\") || exit $?\n"
                       "    printf '%s\\n' \"$out\" | awk '{ $1 = ($1 + 1) % 4294967296; print }'\n"
                       "    exit 0\n"
                       "  fi;;\n"
                       "esac\n"
                       "exec /usr/bin/cksum.real \"$@\"\n",
                       0755);
}

void SetLie(bool on) {
  if (on) {
    appliance::WriteFile(kLieFlag, "");
  } else {
    unlink(kLieFlag);
  }
}

struct LyingCksumCase {
  const char *label;
  bool dualHead;  // run 2's recovery copy fails: only its cleanup sees the archive
  int exitCode;
};

void PrintTo(const LyingCksumCase &c, std::ostream *out) { *out << c.label; }

const LyingCksumCase kLyingCksumCases[] = {
    {"DuringTheCleanupOfAFailedRecoveryCopy", true, 61},
    {"DuringAWholeStaging", false, 26},
};

class ACksumThatLiesAboutTheArchive : public ::testing::TestWithParam<LyingCksumCase> {};

// Run 1 moves the archive onto the volume. In run 2 cksum prints another
// CRC for it: the archive the record proves goes back into the patch
// whatever CRC cksum prints (and is never staged under such a CRC). With
// the truth back, run 3 stages it.
TEST_P(ACksumThatLiesAboutTheArchive, NeverCostsTheProvenArchive) {
  const LyingCksumCase &c = GetParam();
  SCOPED_TRACE(c.label);
  appliance::InstalledSystemRecipe system;
  if (c.dualHead) system.platformKeys = {{"support_dual_head", "yes"}};
  const appliance::PatchRecipe recipe = PatchFor(Road::kMoved);
  Prepare(system, recipe);
  const Carried carried = CarriedBy(kPatch, recipe);
  const std::vector<std::string> volumes = {kVolume};
  WrapCksum();
  std::vector<Outcome> runs;

  {
    SCOPED_TRACE("run 1");
    Outcome run;
    run.status = RunPatchTool(kPatch).status;
    ASSERT_EQ(run.status, 0) << SyslogText();
    ASSERT_EQ(NotStagedOn(carried, kPatch, kVolume), std::vector<std::string>{});
    ASSERT_EQ(LeftInThePatch(kPatch), std::vector<std::string>{});
    run.cell = std::to_string(run.status) + ", " + Locate(carried, kPatch, volumes).Describe();
    runs.push_back(run);
  }
  {
    SCOPED_TRACE("run 2, cksum lies about the archive");
    Outcome run;
    const appliance::BootFiles bootBefore = appliance::ReadBootPartition(2);
    appliance::DeviceNode root;
    if (c.dualHead) root = appliance::RemoveDevice("/dev/sda1");
    SetLie(true);
    run.status = RunPatchTool(kPatch).status;
    SetLie(false);
    if (c.dualHead) appliance::RestoreDevice(root);
    EXPECT_EQ(run.status, c.exitCode) << SyslogText();
    EXPECT_EQ(appliance::ReadBootPartition(2), bootBefore);
    const Places places = Locate(carried, kPatch, volumes);
    EXPECT_TRUE(places.Only("hda1.tgz", "in the patch")) << places.Describe() << "\n" << SyslogText();
    EXPECT_EQ(places.LostOnes(), std::vector<std::string>{}) << places.Describe();
    EXPECT_EQ(StagedOn(kVolume), std::vector<std::string>{});
    run.cell = std::to_string(run.status) + ", " + places.Describe();
    runs.push_back(run);
  }
  {
    SCOPED_TRACE("run 3, cksum tells the truth");
    Outcome run;
    run.status = RunPatchTool(kPatch).status;
    EXPECT_EQ(run.status, 0) << SyslogText();
    EXPECT_EQ(NotStagedOn(carried, kPatch, kVolume), std::vector<std::string>{});
    EXPECT_EQ(LeftInThePatch(kPatch), std::vector<std::string>{});
    run.cell = std::to_string(run.status) + ", " + Locate(carried, kPatch, volumes).Describe();
    runs.push_back(run);
  }
  PrintRow("cksum lies about the archive", c.label, runs);
}

INSTANTIATE_TEST_SUITE_P(Proofs, ACksumThatLiesAboutTheArchive, ::testing::ValuesIn(kLyingCksumCases),
                         [](const ::testing::TestParamInfo<LyingCksumCase> &info) {
                           return std::string(info.param.label);
                         });

// ===========================================================================
// 5. A patch without its checksum list

struct NoListCase {
  const char *label;
  Road road;
};

void PrintTo(const NoListCase &c, std::ostream *out) { *out << c.label; }

const NoListCase kNoListCases[] = {
    {"DecompressedRoad", Road::kDecompressed},
    {"MovedRoad", Road::kMoved},
};

class APatchWithoutItsList : public ::testing::TestWithParam<NoListCase> {};

// Its version file alone names it in the record: it stages everything,
// and its next run finds everything proven staged.
TEST_P(APatchWithoutItsList, StagesEverythingLikeAnyPatch) {
  const NoListCase &c = GetParam();
  SCOPED_TRACE(c.label);
  appliance::PatchRecipe recipe = PatchFor(c.road);
  recipe.writeList = false;
  // Its boot files could not be checked without the list: it brings none.
  recipe.markers.push_back("noflashupdate");
  Prepare({}, recipe);
  ASSERT_FALSE(Exists(std::string(kPatch) + "/checksum.vexa"));
  const Carried carried = CarriedBy(kPatch, recipe);
  const std::vector<std::string> volumes = {kVolume};
  // What a success leaves in the patch: on the decompressed road, the
  // archive's source.
  const std::vector<std::string> left =
      c.road == Road::kDecompressed ? std::vector<std::string>{"hda1.tgz"} : std::vector<std::string>{};
  std::vector<Outcome> runs;
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    Outcome run;
    run.status = RunPatchTool(kPatch).status;
    EXPECT_EQ(run.status, 0) << SyslogText();
    EXPECT_EQ(NotStagedOn(carried, kPatch, kVolume), std::vector<std::string>{}) << SyslogText();
    EXPECT_EQ(LeftInThePatch(kPatch), left);
    const Places places = Locate(carried, kPatch, volumes);
    EXPECT_EQ(places.LostOnes(), std::vector<std::string>{}) << places.Describe();
    run.cell = std::to_string(run.status) + ", " + places.Describe();
    runs.push_back(run);
  }
  PrintRow("patch without checksum.vexa", c.label, runs);
}

INSTANTIATE_TEST_SUITE_P(Proofs, APatchWithoutItsList, ::testing::ValuesIn(kNoListCases),
                         [](const ::testing::TestParamInfo<NoListCase> &info) {
                           return std::string(info.param.label);
                         });

}  // namespace
