// Runs that stage on another volume than the patch's (-v /volume2, the patch
// unpacked on /volume1, each volume on a disk of its own) ended at the worst
// instants of their moves. Every move there is a copy between two file
// systems: until the copy has reached its disk, the source must stay in the
// patch, whatever else reaches the patch's disk meanwhile. So after a lossy
// power cut at any flush from the start of the staging, or a cut between two
// flushes while a neighbour flushes its own file on the patch's volume, each
// payload is whole in the patch or staged, and the next run stages every one
// of them whole. A copy that finds no room leaves nothing of itself behind.
//
// Once the copy is proven, the source's removal (a /bin/rm of a session of
// its own) may end anywhere. A power cut in its middle, with a neighbour's
// flush committing part of it, leaves a partial source beside the proven
// copy: the next run stages the copy, and so does a run after a rollback
// that comes first. A kill of the tool's process group does not reach the
// removal, which goes on to its end: the next run finds the copy proven.
//
// Each cut is a test case of its own: it costs a whole run up to the staging
// and a second run. CI cuts at a few flushes of each road and at one instant
// of the removal; CROSS_VOLUME_CUTS_ALL=1 (scripts/cross-volume-cuts) cuts at
// every flush and at three instants of the removal, and a cut past a run's
// last flush checks the uncut run.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <appliance.h>
#include <appliance_faults.h>
#include <appliance_volumes.h>
#include <installed_system.h>
#include <patch_builder.h>

#include "fault_support.h"
#include "whole_run.h"

using namespace whole_run;

namespace {

constexpr char kOtherVolume[] = "/volume2";
constexpr int kOtherVolumeMiB = 64;
constexpr char kRecord[] = "/volume1/upd@te/.vexamoves/record";

std::string InPatch(const std::string &name) { return std::string(kPatch) + "/" + name; }
std::string Staged(const std::string &name) { return std::string(kOtherVolume) + "/" + name; }
// Where a rollback that could not give a payload back keeps it.
std::string Kept(const std::string &name) { return std::string(kOtherVolume) + "/.vexakept/" + name; }

void SleepMs(int ms) {
  const timespec pause{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  nanosleep(&pause, nullptr);
}

// --- the payloads and where they are ----------------------------------------

// A directory's files and directories (whole_run::ReadTreeInto); nullopt
// when no directory stands there.
std::optional<Tree> ReadTree(const std::string &path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  Tree tree;
  ReadTreeInto(path, "", tree);
  return tree;
}

// The regular files below path, counted as fast as a walk can: the kill
// points of a removal follow this count.
int CountFiles(const std::string &path) {
  DIR *dir = opendir(path.c_str());
  if (dir == nullptr) return 0;
  int count = 0;
  while (const dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (entry->d_type == DT_DIR) {
      if (name != "." && name != "..") count += CountFiles(path + "/" + name);
    } else {
      ++count;
    }
  }
  closedir(dir);
  return count;
}

size_t FilesOf(const Tree &tree) {
  size_t files = 0;
  for (const auto &[name, content] : tree) files += name.back() != '/';
  return files;
}

// How many of the original tree's files a tree holds byte for byte.
size_t WholeFilesOf(const Tree &original, const std::optional<Tree> &tree) {
  if (!tree) return 0;
  size_t whole = 0;
  for (const auto &[name, content] : original) {
    if (name.back() == '/') continue;
    const auto found = tree->find(name);
    whole += found != tree->end() && found->second == content;
  }
  return whole;
}

enum class Road { kDecompressed, kMoved };

const char *RoadName(Road road) { return road == Road::kDecompressed ? "decompressed" : "moved"; }

// The payloads as the patch brought them.
struct Originals {
  Road road = Road::kDecompressed;
  std::string hda1;
  std::string tar;
  Tree packages;
  std::string indexdb;
  std::string image;
};

// Where each payload is after a fault, byte for byte: "patch", "staged",
// "patch+staged", or "LOST" with what is left of it.
struct Placement {
  std::vector<std::pair<std::string, std::string>> where;
  bool NothingLost() const {
    for (const auto &[payload, place] : where)
      if (place.rfind("LOST", 0) == 0) return false;
    return true;
  }
  std::string Describe() const {
    std::string text;
    for (const auto &[payload, place] : where) text += (text.empty() ? "" : ", ") + payload + " " + place;
    return text;
  }
};

std::string PlaceOf(bool inPatch, bool staged, bool kept = false) {
  if (inPatch && staged) return "patch+staged";
  if (inPatch) return "patch";
  if (staged) return "staged";
  if (kept) return "kept";
  return "LOST";
}

Placement Place(const Originals &originals) {
  Placement placement;
  const bool archiveStaged = ReadOr(Staged("VexaUpgrade.tar.gz"), "-") == originals.hda1 ||
                             (!originals.tar.empty() && ReadOr(Staged("VexaUpgrade.tar"), "-") == originals.tar);
  placement.where.emplace_back("hda1.tgz", PlaceOf(ReadOr(InPatch("hda1.tgz"), "-") == originals.hda1, archiveStaged,
                                                   ReadOr(Kept("VexaUpgrade.tar.gz"), "-") == originals.hda1));

  const std::optional<Tree> inPatch = ReadTree(InPatch("packages"));
  const std::optional<Tree> staged = ReadTree(Staged("VexaUpgradePackages"));
  std::string packages = PlaceOf(inPatch == originals.packages, staged == originals.packages,
                                 ReadTree(Kept("VexaUpgradePackages")) == originals.packages);
  const size_t all = FilesOf(originals.packages);
  if (packages == "LOST") {
    packages += " (patch holds " + std::to_string(WholeFilesOf(originals.packages, inPatch)) + " of " +
                std::to_string(all) + " files, /volume2 " + std::to_string(WholeFilesOf(originals.packages, staged)) +
                ")";
  } else if (inPatch && inPatch != originals.packages) {
    packages += " (a partial source of " + std::to_string(FilesOf(*inPatch)) + " of " + std::to_string(all) +
                " files in the patch)";
  }
  placement.where.emplace_back("packages", packages);

  for (const auto &[source, target, content] :
       {std::tuple{"indexdb.txz", "VexaUpgradeIndexdb.txz", &originals.indexdb},
        std::tuple{"vexahdpack_img.txz", "VexaUpgradeVexahdpackImg.txz", &originals.image}}) {
    placement.where.emplace_back(source, PlaceOf(ReadOr(InPatch(source), "-") == *content,
                                                 ReadOr(Staged(target), "-") == *content,
                                                 ReadOr(Kept(target), "-") == *content));
  }
  return placement;
}

// How many of the packages' files are whole somewhere, file by file: in the
// patch, staged, or kept on /volume2.
size_t PackageFilesWholeSomewhere(const Originals &originals) {
  const std::optional<Tree> places[] = {ReadTree(InPatch("packages")), ReadTree(Staged("VexaUpgradePackages")),
                                        ReadTree(Kept("VexaUpgradePackages"))};
  size_t whole = 0;
  for (const auto &[name, content] : originals.packages) {
    if (name.back() == '/') continue;
    bool found = false;
    for (const std::optional<Tree> &tree : places) {
      if (!tree) continue;
      const auto file = tree->find(name);
      found = found || (file != tree->end() && file->second == content);
    }
    whole += found;
  }
  return whole;
}

// What is not staged whole on /volume2 after a run that ended 0; empty
// when everything is.
std::string NotStaged(const Originals &originals) {
  std::string missing;
  const auto add = [&missing](const std::string &what) { missing += (missing.empty() ? "" : ", ") + what; };
  if (originals.road == Road::kMoved ? ReadOr(Staged("VexaUpgrade.tar.gz"), "-") != originals.hda1
                                     : ReadOr(Staged("VexaUpgrade.tar"), "-") != originals.tar) {
    add(originals.road == Road::kMoved ? "VexaUpgrade.tar.gz" : "VexaUpgrade.tar");
  }
  const std::optional<Tree> packages = ReadTree(Staged("VexaUpgradePackages"));
  if (packages != originals.packages) {
    add("VexaUpgradePackages (" + std::to_string(WholeFilesOf(originals.packages, packages)) + " of " +
        std::to_string(FilesOf(originals.packages)) + " files)");
  }
  if (ReadOr(Staged("VexaUpgradeIndexdb.txz"), "-") != originals.indexdb) add("VexaUpgradeIndexdb.txz");
  if (ReadOr(Staged("VexaUpgradeVexahdpackImg.txz"), "-") != originals.image) add("VexaUpgradeVexahdpackImg.txz");
  const appliance::StagedState list = appliance::InspectStaged(kOtherVolume);
  if (!list.Agree() || list.archive.empty()) add("a list that agrees (" + list.Describe() + ")");
  return missing;
}

// --- the run's set-up ---------------------------------------------------------

// The packages tree of the default patch, and one directory below it: a
// copy makes directories too.
std::vector<appliance::PatchFile> SmallPackages() {
  return {{"base.spk", 40 * 1024}, {"media.spk", 24 * 1024}, {"extra/codec.spk", 8 * 1024}};
}

// Thousands of small files in a few directories: their removal takes long
// enough to be killed half-way.
std::vector<appliance::PatchFile> ManyPackages(int files) {
  std::vector<appliance::PatchFile> packages;
  for (int i = 0; i < files; ++i) {
    char name[64];
    snprintf(name, sizeof name, "d%02d/p%04d.spk", i % 30, i);
    packages.emplace_back(name, 64 + i % 200);
  }
  return packages;
}

void FlushOtherVolume() {
  const int fd = open(kOtherVolume, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(syncfs(fd), 0);
  close(fd);
}

// The installed system, the patch on /volume1 and an empty /volume2 of
// otherMiB, all on their disks; the road taken follows from the extract
// sizes: the moved road announces far more than /volume2 holds.
Originals PrepareAcrossVolumes(Road road, const std::vector<appliance::PatchFile> &packages,
                               int otherMiB = kOtherVolumeMiB) {
  // The flushes are counted from the staging's first progress: none of an
  // earlier run may stand in the file.
  unlink(kProgress);
  appliance::PatchRecipe patch = appliance::RunnablePatchRecipe();
  patch.packages = packages;
  if (road == Road::kMoved) {
    patch.sizesFromPayloads = false;
    appliance::SetExtractSizes(*patch.version, int64_t{1} << 20, 64, 12, 20);
  }
  const Prepared prepared = Prepare({}, patch);
  appliance::MountDiskVolume(kOtherVolume, otherMiB, "volume2");
  Originals originals;
  originals.road = road;
  originals.hda1 = prepared.hda1;
  originals.tar = prepared.tar;
  originals.packages = ReadTree(InPatch("packages")).value_or(Tree{});
  originals.indexdb = ReadOr(InPatch("indexdb.txz"));
  originals.image = ReadOr(InPatch("vexahdpack_img.txz"));
  FlushVolume();
  FlushOtherVolume();
  appliance::ClearSyslog();
  return originals;
}

std::vector<std::string> ToolArgs() { return fault_run::ToolArgv({"-v", kOtherVolume}); }

// --- cutting a held run ----------------------------------------------------------

constexpr const char *kSources[] = {"hda1.tgz", "packages", "indexdb.txz", "vexahdpack_img.txz"};

// Whether the record of moves (or its next version, while it is being
// written) says the payload is in place on the volume: its line holds the
// word "moved".
bool RecordSaysMoved(const std::string &source) {
  const std::regex moved("(^|\n)move " + std::regex_replace(source, std::regex("\\."), "\\.") +
                         " [^\n]*\\bmoved( |\n|$)");
  return std::regex_search(ReadOr(kRecord), moved) || std::regex_search(ReadOr(std::string(kRecord) + ".new"), moved);
}

// A flush of the run to cut at: the n-th counted from the start of the
// staging (progress 'C' 0), or with `after` a payload's source, the n-th
// counted from the first one at which the record says that payload moved.
struct CutPoint {
  const char *after;
  int n;
  std::string Name() const {
    std::string name = "Flush" + std::to_string(n);
    if (after == nullptr) return name;
    std::string payload;
    for (const char *c = after; *c != '\0' && *c != '.'; ++c)
      if (*c != '_') payload += payload.empty() || c[-1] == '_' ? static_cast<char>(toupper(*c)) : *c;
    return name + "After" + payload + "Moved";
  }
  std::string Text() const {
    if (after == nullptr) return "flush " + std::to_string(n) + " of the staging";
    return "flush " + std::to_string(n) + " from " + after + " moved";
  }
};

// What a cut found: whether the run was cut at all, the held flush there
// and how many flushes of the staging it came to.
struct Cut {
  bool cut = false;
  int counted = 0;
  appliance::BackgroundRun::Flush held;
  std::string progress;
  // "flush 2 from packages moved = flush 14 of the staging (fsync /volume1/upd@te/.vexamoves)".
  std::string At(const CutPoint &point) const {
    std::string text = point.Text();
    if (point.after != nullptr) text += " = flush " + std::to_string(counted) + " of the staging";
    return text + " (" + (held.call.empty() ? "-" : held.call + " " + (held.path.empty() ? "-" : held.path)) + ")";
  }
};

// Lets the held run go on from flush to flush until the cut point; there,
// either the power goes before the held flush, or (letGoMs >= 0) the flush
// is let go and the power goes that many milliseconds later, between two of
// the run's flushes.
Cut CutAt(appliance::BackgroundRun &run, const CutPoint &point, int letGoMs = -1) {
  Cut cut;
  std::map<std::string, int> sinceMoved;
  while (run.WaitForFlush()) {
    if (cut.counted > 0 || appliance::ProgressReached(appliance::ReadProgress(), {'C', 0})) ++cut.counted;
    if (cut.counted > 0) {
      for (const char *source : kSources)
        if (sinceMoved[source] > 0 || RecordSaysMoved(source)) ++sinceMoved[source];
    }
    // CROSS_VOLUME_CUTS_TRACE=1 shows the flushes a table of cuts walks.
    if (cut.counted > 0 && getenv("CROSS_VOLUME_CUTS_TRACE") != nullptr) {
      printf("flush %d: %s %s\n", cut.counted, run.HeldFlush().call.c_str(), run.HeldFlush().path.c_str());
    }
    const int at = point.after == nullptr ? cut.counted : sinceMoved[point.after];
    if (point.n > 0 && at == point.n) {
      cut.cut = true;
      cut.held = run.HeldFlush();
      if (letGoMs >= 0) {
        run.ContinueFlush();
        SleepMs(letGoMs);
      }
      cut.progress = fault_run::Head(appliance::ReadProgress());
      appliance::End(run, appliance::Ending::kPowerCut);
      return cut;
    }
    run.ContinueFlush();
  }
  cut.progress = fault_run::Head(appliance::ReadProgress());
  return cut;
}

// After a fault: nothing lost, and the next run stages every payload whole.
// Prints the row.
void JudgeAndRunAgain(const Originals &originals, const std::string &fault, int status, const std::string &progress) {
  const Placement placement = Place(originals);
  EXPECT_TRUE(placement.NothingLost()) << placement.Describe() << "\n" << SyslogText();

  appliance::ClearSyslog();
  const appliance::RunResult next = RunTool({"-v", kOtherVolume});
  const std::string missing = NotStaged(originals);
  EXPECT_EQ(next.status, 0) << SyslogText();
  EXPECT_EQ(missing, "") << SyslogText();
  appliance::PrintMatrixRow({fault, status, progress, placement.Describe(),
                             std::to_string(next.status) + ", " +
                                 (missing.empty() ? "all staged whole" : "NOT staged whole: " + missing)});
}

// --- 1. a lossy power cut at each flush of the staging ---------------------------

// CI cuts at these: the first flush of the staging, flushes right after a
// payload's record says "moved" (the third is the one after its source was
// removed), and none; the whole table at every flush of the staging and
// past its last.
struct RoadCut {
  Road road;
  CutPoint point;
};

const RoadCut kCiCuts[] = {
    {Road::kDecompressed, {nullptr, 1}},
    {Road::kDecompressed, {"packages", 3}},
    {Road::kDecompressed, {"indexdb.txz", 3}},
    {Road::kDecompressed, {nullptr, 1000}},
    {Road::kMoved, {"hda1.tgz", 3}},
    {Road::kMoved, {"packages", 1}},
    {Road::kMoved, {"vexahdpack_img.txz", 3}},
    {Road::kMoved, {nullptr, 1000}},
};

// The staging's flushes on each road (37 and 44 now), and a few more.
int AllCuts(Road road) { return road == Road::kDecompressed ? 40 : 47; }

void PrintTo(const RoadCut &cut, std::ostream *out) { *out << RoadName(cut.road) << " " << cut.point.Text(); }

class PowerCutAtAFlush : public ::testing::TestWithParam<RoadCut> {};

TEST_P(PowerCutAtAFlush, LosesNoPayloadAndTheNextRunStagesEveryOneWhole) {
  const RoadCut &param = GetParam();
  const Originals originals = PrepareAcrossVolumes(param.road, SmallPackages());
  appliance::BackgroundRun run(ToolArgs(), "/", /*holdFlushes=*/true);
  const Cut cut = CutAt(run, param.point);
  const int status = run.Wait();
  if (!cut.cut) {
    EXPECT_EQ(status, 0) << SyslogText();
    EXPECT_GT(cut.counted, 0) << "the staging had no flush to cut at";
  }
  const std::string fault =
      std::string(RoadName(param.road)) + " road, power cut at " +
      (cut.cut ? cut.At(param.point) : "none (the staging's " + std::to_string(cut.counted) + " flushes all let go)");
  JudgeAndRunAgain(originals, fault, status, cut.progress);
}

std::vector<RoadCut> PowerCuts() {
  if (getenv("CROSS_VOLUME_CUTS_ALL") == nullptr) return {std::begin(kCiCuts), std::end(kCiCuts)};
  std::vector<RoadCut> all;
  for (Road road : {Road::kDecompressed, Road::kMoved})
    for (int n = 1; n <= AllCuts(road); ++n) all.push_back({road, {nullptr, n}});
  // CI's cuts named by a payload's move, besides.
  for (const RoadCut &cut : kCiCuts)
    if (cut.point.after != nullptr) all.push_back(cut);
  return all;
}

std::string CutName(const ::testing::TestParamInfo<RoadCut> &info) {
  const RoadCut &cut = info.param;
  return std::string(cut.road == Road::kDecompressed ? "Decompressed" : "Moved") +
         (cut.point.after == nullptr && cut.point.n >= 1000 ? "Uncut" : cut.point.Name());
}

INSTANTIATE_TEST_SUITE_P(AcrossVolumes, PowerCutAtAFlush, ::testing::ValuesIn(PowerCuts()), CutName);

// --- 2. a neighbour that flushes its own file on the patch's volume -------------

// Its flushes commit to the patch's disk whatever the run changed there by
// then (a source removed) while the run itself does not flush.
std::vector<std::string> NeighbourArgv() {
  return {"/bin/sh", "-c",
          "while :; do /bin/dd if=/dev/zero of=/volume1/neighbour.log bs=512 count=1 conv=notrunc,fsync "
          "2>/dev/null; /bin/sleep 0.02; done"};
}

struct NeighbourCut {
  Road road;
  CutPoint point;
  int letGoMs;
};

void PrintTo(const NeighbourCut &cut, std::ostream *out) {
  *out << RoadName(cut.road) << " " << cut.point.Text() << " +" << cut.letGoMs << " ms";
}

// The instants right after a move's record says "moved" and after the
// flush that follows, when the source's removal runs: whether the copy had
// reached its disk before decides. The cut comes once the neighbour has
// flushed a few times more (the run is held at its next flush meanwhile),
// or a few milliseconds after, in the middle of what the run does next.
constexpr int kNeighbourMs = 100;

const NeighbourCut kNeighbourCuts[] = {
    {Road::kMoved, {"hda1.tgz", 2}, kNeighbourMs},
    {Road::kMoved, {"packages", 1}, 5},
    {Road::kMoved, {"packages", 2}, kNeighbourMs},
    {Road::kMoved, {"indexdb.txz", 2}, kNeighbourMs},
    {Road::kDecompressed, {"packages", 2}, kNeighbourMs},
    {Road::kDecompressed, {"vexahdpack_img.txz", 2}, kNeighbourMs},
};

class NeighbourFlushing : public ::testing::TestWithParam<NeighbourCut> {};

TEST_P(NeighbourFlushing, APowerCutBetweenTwoFlushesOfTheRunLosesNoPayload) {
  const NeighbourCut &param = GetParam();
  const Originals originals = PrepareAcrossVolumes(param.road, SmallPackages());
  appliance::BackgroundRun neighbour(NeighbourArgv());
  appliance::BackgroundRun run(ToolArgs(), "/", /*holdFlushes=*/true);
  const Cut cut = CutAt(run, param.point, param.letGoMs);
  if (param.point.after != nullptr) {
    ASSERT_TRUE(cut.cut) << "the run never came to " << param.point.Text() << "\n" << SyslogText();
  }
  const int status = run.Wait();
  if (!cut.cut) {
    EXPECT_EQ(status, 0) << SyslogText();
  }
  const std::string fault =
      std::string(RoadName(param.road)) + " road, neighbour flushing, power cut " +
      (cut.cut ? std::to_string(param.letGoMs) + " ms after " + cut.At(param.point) + " was let go"
               : "none (the staging's " + std::to_string(cut.counted) + " flushes all let go)");
  JudgeAndRunAgain(originals, fault, status, cut.progress);
}

// The whole table adds a cut after each flush of the staging is let go.
std::vector<NeighbourCut> NeighbourCuts() {
  std::vector<NeighbourCut> cuts(std::begin(kNeighbourCuts), std::end(kNeighbourCuts));
  if (getenv("CROSS_VOLUME_CUTS_ALL") == nullptr) return cuts;
  for (Road road : {Road::kDecompressed, Road::kMoved})
    for (int n = 1; n <= AllCuts(road); ++n) cuts.push_back({road, {nullptr, n}, kNeighbourMs});
  return cuts;
}

INSTANTIATE_TEST_SUITE_P(AcrossVolumes, NeighbourFlushing, ::testing::ValuesIn(NeighbourCuts()),
                         [](const ::testing::TestParamInfo<NeighbourCut> &info) {
                           const NeighbourCut &cut = info.param;
                           return std::string(cut.road == Road::kDecompressed ? "Decompressed" : "Moved") +
                                  cut.point.Name() + "Plus" + std::to_string(cut.letGoMs) + "Ms";
                         });

// --- 3. the packages' source removed half-way -----------------------------------

constexpr int kManyPackages = 3000;

void SleepUs(int us) {
  const timespec pause{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  nanosleep(&pause, nullptr);
}

// The /bin/rm that removes the packages' source from the patch once their
// copy is proven; 0 while none runs. It runs in a session of its own, out
// of the reach of a kill of the tool's process group.
pid_t FindTheSourcesRemoval() {
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return 0;
  const std::string argument = std::string(1, '\0') + InPatch("packages") + std::string(1, '\0');
  pid_t found = 0;
  while (const dirent *entry = readdir(proc)) {
    char *end = nullptr;
    const long pid = strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string argv = ReadOr("/proc/" + std::string(entry->d_name) + "/cmdline");
    if (argv.rfind("/bin/rm", 0) == 0 && argv.find(argument) != std::string::npos) {
      found = static_cast<pid_t>(pid);
      break;
    }
  }
  closedir(proc);
  return found;
}

// A process's state letter ('R', 'S', 'D', 'T', 'Z', ...); 0 once it is gone.
char ProcessState(pid_t pid) {
  const std::string stat = ReadOr("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '\0' : stat[close + 2];
}

// Stops the process and waits until it is stopped; false when it ended
// first.
bool Stop(pid_t pid) {
  if (kill(pid, SIGSTOP) != 0) return false;
  for (int waited = 0; waited < 5000000; waited += 50) {
    const char state = ProcessState(pid);
    if (state == 'T' || state == 't') return true;
    if (state == '\0' || state == 'Z' || state == 'X') return false;
    SleepUs(50);
  }
  return false;
}

// The removal of the packages' source, stopped at the first instant the
// patch holds at most filesLeft of their files: it runs on a slice at a
// time until then, shorter ones the nearer it comes, so that it stops
// short of its end. pid 0 when the removal (or the run) ended first.
struct HeldRemoval {
  pid_t pid = 0;
  int left = -1;
  int slices = 0;
};

HeldRemoval HoldTheRemovalAt(appliance::BackgroundRun &run, int filesLeft) {
  HeldRemoval held;
  // The payloads move once the archive is staged.
  if (!appliance::WaitForProgress(run, {'C', 70})) return held;
  pid_t pid = 0;
  while (run.Running() && (pid = FindTheSourcesRemoval()) == 0) SleepUs(200);
  if (pid == 0) return held;
  for (;;) {
    if (!Stop(pid)) return held;
    const int left = CountFiles(InPatch("packages"));
    if (left <= filesLeft) {
      held.pid = pid;
      held.left = left;
      return held;
    }
    kill(pid, SIGCONT);
    ++held.slices;
    SleepUs(std::clamp((left - filesLeft) * 2, 50, 20000));
  }
}

// A neighbour flushes its own file on the patch's volume: the disk takes
// with it whatever the file system holds by then, the removal so far too
// (the disk volume commits by itself only every few minutes).
void NeighbourFlushesOnce() {
  const appliance::RunResult dd = appliance::Run({"/bin/dd", "if=/dev/zero", "of=/volume1/neighbour.log", "bs=512",
                                                  "count=1", "conv=notrunc,fsync"});
  ASSERT_EQ(dd.status, 0) << dd.err;
}

// A large packages tree, its copy on /volume2 proven and the removal of its
// source stopped with at most filesLeft files left; then the power goes
// once a neighbour's flush has committed that much of the removal. The
// patch then holds a partial source beside the whole copy.
struct CutRemoval {
  int status = -1;
  int heldAt = -1;  // files left in the patch when the removal was stopped
  int left = -1;    // files left in the patch after the cut
  std::string progress;
  std::string Text(int filesLeft) const {
    return "power cut during the removal of the packages' source, stopped at " + std::to_string(heldAt) +
           " of " + std::to_string(kManyPackages) + " files left (at most " + std::to_string(filesLeft) +
           "), a neighbour's flush on /volume1 committing it: " + std::to_string(left) +
           " left after the cut";
  }
};

CutRemoval CutDuringTheSourcesRemoval(int filesLeft) {
  CutRemoval cut;
  appliance::BackgroundRun run(ToolArgs());
  const HeldRemoval held = HoldTheRemovalAt(run, filesLeft);
  EXPECT_NE(held.pid, 0) << "the removal of the packages' source was never met\n" << SyslogText();
  if (held.pid != 0) {
    EXPECT_TRUE(RecordSaysMoved("packages")) << "the source's removal began before the record's word";
    NeighbourFlushesOnce();
    cut.heldAt = held.left;
    if (getenv("CROSS_VOLUME_CUTS_TRACE") != nullptr)
      printf("removal stopped at %d files left after %d slices\n", held.left, held.slices);
  }
  cut.progress = fault_run::Head(appliance::ReadProgress());
  appliance::End(run, appliance::Ending::kPowerCut);
  cut.status = run.Wait();
  cut.left = CountFiles(InPatch("packages"));
  return cut;
}

void ExpectAPartialSource(const CutRemoval &cut) {
  EXPECT_GT(cut.left, 0) << "the cut left no package file in the patch: no partial source";
  EXPECT_LT(cut.left, kManyPackages) << "the cut left every package file in the patch: no partial source";
}

// When the removal is stopped: at most so many of the package files left
// in the patch.
struct RemovalPoint {
  const char *label;
  int filesLeft;
};

void PrintTo(const RemovalPoint &point, std::ostream *out) { *out << point.label; }

// CI cuts half-way; the whole table also right after the start and near
// the end.
const RemovalPoint kRemovalPoints[] = {
    {"HalfWayThroughTheRemoval", kManyPackages / 2},
    {"OnceTheRemovalStarted", kManyPackages - 1},
    {"NearTheEndOfTheRemoval", 100},
};

std::vector<RemovalPoint> RemovalPoints() {
  if (getenv("CROSS_VOLUME_CUTS_ALL") == nullptr) return {kRemovalPoints[0]};
  return {std::begin(kRemovalPoints), std::end(kRemovalPoints)};
}

class PowerCutDuringTheSourcesRemoval : public ::testing::TestWithParam<RemovalPoint> {};

TEST_P(PowerCutDuringTheSourcesRemoval, LeavesAPartialSourceAndTheNextRunStagesTheProvenCopyWhole) {
  const RemovalPoint &point = GetParam();
  const Originals originals = PrepareAcrossVolumes(Road::kMoved, ManyPackages(kManyPackages));
  ASSERT_EQ(FilesOf(originals.packages), static_cast<size_t>(kManyPackages));
  const CutRemoval cut = CutDuringTheSourcesRemoval(point.filesLeft);
  ExpectAPartialSource(cut);
  JudgeAndRunAgain(originals, cut.Text(point.filesLeft), cut.status, cut.progress);
  // The next run met the partial source, judged it a leftover and removed it.
  EXPECT_TRUE(appliance::SyslogContains("/volume1/upd@te/packages is left over from a move that was completed",
                                        LOG_ERR))
      << SyslogText();
  EXPECT_FALSE(Exists(InPatch("packages"))) << CountFiles(InPatch("packages")) << " package files left in the patch";
}

INSTANTIATE_TEST_SUITE_P(ManyPackages, PowerCutDuringTheSourcesRemoval, ::testing::ValuesIn(RemovalPoints()),
                         [](const ::testing::TestParamInfo<RemovalPoint> &info) { return info.param.label; });

// A kill of the whole process group half-way through the removal does not
// stop it: the next run, once it has ended, finds the source gone and the
// copy proven.
TEST(KillOfTheGroupDuringTheSourcesRemoval, LeavesTheRemovalToEndAndTheNextRunFindsTheCopyProven) {
  const Originals originals = PrepareAcrossVolumes(Road::kMoved, ManyPackages(kManyPackages));
  ASSERT_EQ(FilesOf(originals.packages), static_cast<size_t>(kManyPackages));
  appliance::BackgroundRun run(ToolArgs());
  const HeldRemoval held = HoldTheRemovalAt(run, kManyPackages / 2);
  ASSERT_NE(held.pid, 0) << "the removal of the packages' source was never met\n" << SyslogText();
  const std::string progress = fault_run::Head(appliance::ReadProgress());
  kill(-run.pid(), SIGKILL);
  const int status = run.Wait();
  EXPECT_TRUE(run.WaitGroupGone());
  // Let go again: the kill never reached it. Until its count stops
  // changing, the patch is not what the next run meets.
  kill(held.pid, SIGCONT);
  int left = CountFiles(InPatch("packages"));
  for (int waited = 0; waited < 30000; waited += 100) {
    SleepMs(100);
    const int now = CountFiles(InPatch("packages"));
    if (now == left && FindTheSourcesRemoval() == 0) break;
    left = now;
  }
  EXPECT_EQ(FindTheSourcesRemoval(), 0) << "the removal still runs";
  EXPECT_FALSE(Exists(InPatch("packages"))) << left << " package files left in the patch: the removal did not end";
  const std::string fault = "kill of the group half-way through the removal of the packages' source (" +
                            std::to_string(held.left) + " of " + std::to_string(kManyPackages) +
                            " files left), which goes on: " + std::to_string(left) + " left when it ended";
  JudgeAndRunAgain(originals, fault, status, progress);
  // Nothing of the packages was left to settle, and the copy stayed.
  EXPECT_FALSE(appliance::SyslogContains("upd@te/packages is left over", LOG_ERR)) << SyslogText();
  EXPECT_FALSE(appliance::SyslogContains("VexaUpgradePackages.*(removed|goes back)", LOG_ERR)) << SyslogText();
}

// --- 4. no room on the target in the middle of a copy ---------------------------

// /volume2 holds the archive, the index and the image, but not the large
// package: its copy starts and fails half-way.
TEST(NoRoomOnTheTarget, APackagesCopyThatRunsOutOfRoomLeavesNothingOfItselfAndThePatchWhole) {
  std::vector<appliance::PatchFile> packages = SmallPackages();
  packages.emplace_back("large.spk", 12 * 1024 * 1024);
  const Originals originals = PrepareAcrossVolumes(Road::kMoved, packages, /*otherMiB=*/8);

  const appliance::RunResult run = RunTool({"-v", kOtherVolume});
  EXPECT_EQ(run.status, 0) << SyslogText();
  EXPECT_TRUE(appliance::SyslogContains(" mv packages to /volume2/VexaUpgradePackages fail\\.$", LOG_ERR))
      << SyslogText();
  EXPECT_TRUE(ReadTree(InPatch("packages")) == originals.packages) << "the packages are not whole in the patch";
  const std::optional<Tree> left = ReadTree(Staged("VexaUpgradePackages"));
  EXPECT_FALSE(Exists(Staged("VexaUpgradePackages")))
      << (left ? std::to_string(FilesOf(*left)) + " files" : "something") << " under VexaUpgradePackages";
  const std::string copies =
      appliance::Run({"/bin/sh", "-c", "ls -A /volume2 | grep '^\\.vexamove-'; true"}).out;
  EXPECT_EQ(copies, "") << "a copy left on /volume2";
  EXPECT_EQ(ReadOr(Staged("VexaUpgrade.tar.gz"), "-"), originals.hda1);
  EXPECT_EQ(ReadOr(Staged("VexaUpgradeIndexdb.txz"), "-"), originals.indexdb);
  EXPECT_EQ(ReadOr(Staged("VexaUpgradeVexahdpackImg.txz"), "-"), originals.image);
  appliance::PrintMatrixRow({"no room on /volume2 for the 12 MiB package", run.status,
                             fault_run::Head(appliance::ReadProgress()), Place(originals).Describe(),
                             left ? std::to_string(FilesOf(*left)) + " files left under VexaUpgradePackages"
                                  : "nothing under VexaUpgradePackages"});
}

// --- 5. a rollback that comes first -----------------------------------------

// The power goes while the source of a large packages tree leaves the patch,
// its copy proven on /volume2; the next run fails its boot stage's
// verification and rolls back before any staging could settle the cut move;
// then a clean run. The rollback gives back what it finds proven (or keeps
// it), never removes the proven copy for the partial source; the clean run
// stages every file.
TEST(RollbackFirst, AfterACutDuringTheSourcesRemovalNoFileOfThePackagesIsLostAndACleanRunStagesEveryOne) {
  const Originals originals = PrepareAcrossVolumes(Road::kMoved, ManyPackages(kManyPackages));
  ASSERT_EQ(FilesOf(originals.packages), static_cast<size_t>(kManyPackages));
  const CutRemoval cut = CutDuringTheSourcesRemoval(kManyPackages * 2 / 3);
  ExpectAPartialSource(cut);
  ASSERT_TRUE(cut.left > 0 && cut.left < kManyPackages) << "the chain needs a partial source to start from";
  ASSERT_TRUE(ReadTree(Staged("VexaUpgradePackages")) == originals.packages) << "no whole copy on /volume2";
  appliance::PrintMatrixRow({cut.Text(kManyPackages * 2 / 3), cut.status, cut.progress, Place(originals).Describe(),
                             "a run that fails its boot stage's verification and rolls back"});

  // cksum lies at every verification: the boot stage fails and rolls back.
  appliance::SetCksumFault(1000);
  appliance::ClearSyslog();
  const appliance::RunResult rollback = RunTool({"-v", kOtherVolume});
  appliance::SetCksumFault(0);
  const std::string rollbackProgress = ProgressHead();
  EXPECT_EQ(rollback.status, 21) << SyslogText();
  EXPECT_EQ(rollbackProgress, "P:-21:");
  const size_t whole = PackageFilesWholeSomewhere(originals);
  EXPECT_EQ(whole, static_cast<size_t>(kManyPackages)) << Place(originals).Describe() << "\n" << SyslogText();
  const Placement placement = Place(originals);
  EXPECT_TRUE(placement.NothingLost()) << placement.Describe() << "\n" << SyslogText();
  appliance::PrintMatrixRow({"the boot stage's verification fails (cksum lies), rollback", rollback.status,
                             rollbackProgress,
                             placement.Describe() + "; " + std::to_string(whole) + " of " +
                                 std::to_string(kManyPackages) + " package files whole somewhere",
                             "a clean run"});

  appliance::ClearSyslog();
  const appliance::RunResult clean = RunTool({"-v", kOtherVolume});
  const std::string missing = NotStaged(originals);
  EXPECT_EQ(clean.status, 0) << SyslogText();
  EXPECT_EQ(missing, "") << SyslogText();
  appliance::PrintMatrixRow({"a clean run", clean.status, ProgressHead(), Place(originals).Describe(),
                             missing.empty() ? "all staged whole" : "NOT staged whole: " + missing});
}

}  // namespace
