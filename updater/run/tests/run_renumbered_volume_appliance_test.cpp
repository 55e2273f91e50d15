// A volume that comes back, after a power cut or an unmount, under another
// device number with the very same file system: the same ext4 image, inode
// numbers and files, mounted again from another block device, as after a
// reboot that numbers a volume's device anew (a disk on another port, an
// assembled or mapped device, a btrfs subvolume's anonymous device). What a
// run proved it staged there stays proven:
//   - a run cut once its record says the last move (the image) is done,
//     before the image's source leaves the patch, or a completed run; the
//     staging volume (-v /volume2, or the patch's own /volume1) renumbered;
//     the next run ends 0 with every payload staged whole;
//   - a rollback (61) after the renumbering gives every payload back into
//     the patch, and the run after it stages them again;
//   - a record written before file systems were named by their own ids
//     (its lines "move ...", only device numbers) is still read: while the
//     device numbers match, it proves as before; once they do not, what it
//     names is kept, never removed, and the staging fails (26) naming it;
//   - two images of one file system mounted at once (the staging volume's
//     disk copied, the copy mounted in its place and the original disk
//     elsewhere): the copy proves nothing of what the record names, so the
//     run fails (26) naming each payload, and the original keeps them all.
// Every run stages the archive by moving it (the patch announces extract
// sizes no volume here holds), so that the archive is one of the moves.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <appliance.h>
#include <appliance_faults.h>
#include <appliance_volumes.h>
#include <installed_system.h>
#include <patch_builder.h>

#include "chain_support.h"
#include "whole_run.h"

using namespace whole_run;

namespace {

constexpr char kOtherVolume[] = "/volume2";
constexpr int kOtherVolumeMiB = 64;
constexpr char kRecord[] = "/volume1/upd@te/.vexamoves/record";
constexpr char kLastMoved[] = "vexahdpack_img.txz";

struct PayloadName {
  const char *source;  // in the patch
  const char *target;  // on the staging volume
};
constexpr PayloadName kPayloads[] = {{"hda1.tgz", "VexaUpgrade.tar.gz"},
                                     {"packages", "VexaUpgradePackages"},
                                     {"indexdb.txz", "VexaUpgradeIndexdb.txz"},
                                     {"vexahdpack_img.txz", "VexaUpgradeVexahdpackImg.txz"}};

std::string InPatch(const std::string &source) { return std::string(kPatch) + "/" + source; }
std::string On(const std::string &volume, const std::string &name) { return volume + "/" + name; }

std::vector<std::string> Options(const std::string &staging) {
  return staging == kOtherVolume ? std::vector<std::string>{"-v", kOtherVolume} : std::vector<std::string>{};
}

std::string Joined(const std::vector<std::string> &names) {
  std::string text;
  for (const std::string &name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// --- the payloads and where they lie ---------------------------------------------

// What stands at path, byte for byte: a regular file's content under "",
// a directory's files and directories under their relative names.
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

bool Holds(const std::string &path, const Tree &content) { return Content(path) == content; }

// The payloads as the patch brought them, by source name.
using Carried = std::map<std::string, Tree>;

Carried CarriedByThePatch() {
  Carried carried;
  for (const PayloadName &payload : kPayloads) carried[payload.source] = Content(InPatch(payload.source)).value();
  return carried;
}

// The names at the top of the volume that a move or a settling leaves an
// object under for a while (".vexamove-..."): a payload the record still
// names may wait there.
std::vector<std::string> FreshNames(const std::string &volume) {
  std::vector<std::string> names;
  if (DIR *dir = opendir(volume.c_str())) {
    while (const dirent *entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.starts_with(".vexamove-")) names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

// Where a payload lies whole: "patch", "staged", "kept" (the volume's kept
// directory) or a fresh name on the volume.
std::vector<std::string> PlacesOf(const PayloadName &payload, const Tree &content, const std::string &volume) {
  std::vector<std::string> places;
  if (Holds(InPatch(payload.source), content)) places.push_back("patch");
  if (Holds(On(volume, payload.target), content)) places.push_back("staged");
  if (Holds(On(volume, std::string(".vexakept/") + payload.target), content)) places.push_back("kept");
  for (const std::string &fresh : FreshNames(volume))
    if (Holds(On(volume, fresh), content)) places.push_back(fresh);
  return places;
}

// "hda1.tgz staged, packages patch+staged, ...", LOST for a payload that is
// nowhere whole.
std::string Where(const Carried &carried, const std::string &volume) {
  std::string text;
  for (const PayloadName &payload : kPayloads) {
    std::string places;
    for (const std::string &place : PlacesOf(payload, carried.at(payload.source), volume))
      places += (places.empty() ? "" : "+") + place;
    text += (text.empty() ? "" : ", ") + std::string(payload.source) + " " + (places.empty() ? "LOST" : places);
  }
  return text;
}

std::vector<std::string> Lost(const Carried &carried, const std::string &volume) {
  std::vector<std::string> lost;
  for (const PayloadName &payload : kPayloads)
    if (PlacesOf(payload, carried.at(payload.source), volume).empty()) lost.push_back(payload.source);
  return lost;
}

// What a run that ended 0 lacks on its volume: a payload not staged whole,
// or the archive without a list that agrees.
std::vector<std::string> NotStaged(const Carried &carried, const std::string &volume) {
  std::vector<std::string> missing;
  for (const PayloadName &payload : kPayloads)
    if (!Holds(On(volume, payload.target), carried.at(payload.source))) missing.push_back(payload.target);
  const appliance::StagedState staged = appliance::InspectStaged(volume);
  if (staged.archive != "VexaUpgrade.tar.gz" || !staged.Agree())
    missing.push_back("the archive's list (" + staged.Describe() + ")");
  return missing;
}

std::vector<std::string> LeftInThePatch() {
  std::vector<std::string> left;
  for (const PayloadName &payload : kPayloads)
    if (Exists(InPatch(payload.source))) left.push_back(payload.source);
  return left;
}

// The staged names on the volume, what its kept directory holds and its
// fresh names: after a rollback, none may be left.
std::vector<std::string> StagedOn(const std::string &volume) {
  std::vector<std::string> left;
  for (const char *name : {"VexaUpgrade.tar", "VexaUpgrade.tar.gz", "VexaUpgradePackages", "VexaUpgradeIndexdb.txz",
                           "VexaUpgradeVexahdpackImg.txz"})
    if (Exists(On(volume, name))) left.push_back(name);
  if (DIR *kept = opendir(On(volume, ".vexakept").c_str())) {
    while (const dirent *entry = readdir(kept)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") left.push_back(".vexakept/" + name);
    }
    closedir(kept);
  }
  for (const std::string &fresh : FreshNames(volume)) left.push_back(fresh);
  return left;
}

// --- the record of moves -------------------------------------------------------------

// The words of the record's line for source ("move packages ...");
// empty when it has none.
std::vector<std::string> RecordLineFor(const std::string &record, const std::string &source) {
  std::istringstream lines(record);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    if (fields.size() > 3 && fields[0] == "move" && fields[1] == source) return fields;
  }
  return {};
}

// The landed form of an entry: "move <source> <target> <state> <kind>
// <size> <count> <beforeDev> <beforeIno> <stagedDev> <stagedIno>
// <stagedUid> <stagedMode> <fresh> <volumeDev> <volume>", each file system
// by its device number alone.
const std::regex kLandedLine(
    "move [^ ]+ [^ ]+ (moving|moved|kept) [fd] -?[0-9]+ -?[0-9]+ [0-9]+ [0-9]+ [0-9]+ [0-9]+ [0-9]+ [0-7]+ [^ ]+ [0-9]+ "
    "/[^ ]*");

// The record rewritten into the landed form, the values kept: a file system
// written "<id>:<device>" (16 hex digits, a colon, the decimal st_dev)
// becomes "<device>". A line of the landed form already stays as it is.
// *entries counts the lines of the landed form written; every other
// "move" line counts in *others.
std::string InTheLandedForm(const std::string &record, int *entries, int *others) {
  static const std::regex identified("^[0-9a-f]{16}:([0-9]+)$");
  std::istringstream lines(record);
  std::string text;
  *entries = *others = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("move ")) {
      std::istringstream words(line);
      std::string landed;
      for (std::string word; words >> word;)
        landed += (landed.empty() ? "" : " ") + std::regex_replace(word, identified, "$1");
      line = landed;
      ++*(std::regex_match(line, kLandedLine) ? entries : others);
    }
    text += line + "\n";
  }
  return text;
}

// --- runs -----------------------------------------------------------------------------

void FlushDisk(const std::string &volume) {
  const int fd = open(volume.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << volume;
  EXPECT_EQ(syncfs(fd), 0) << volume;
  close(fd);
}

// The installed system (dual-head when the rollback needs its recovery
// copy), the patch on /volume1 and, to stage elsewhere, an empty /volume2,
// each on a disk of its own.
Prepared PrepareChain(const std::string &staging, bool dualHead = false) {
  unlink(kProgress);
  appliance::InstalledSystemRecipe system;
  if (dualHead) system.platformKeys = {{"support_dual_head", "yes"}};
  appliance::PatchRecipe patch = appliance::RunnablePatchRecipe();
  patch.sizesFromPayloads = false;
  appliance::SetExtractSizes(*patch.version, int64_t{1} << 20, 64, 12, 20);
  const Prepared prepared = Prepare(system, patch);
  if (staging == kOtherVolume) {
    appliance::MountDiskVolume(kOtherVolume, kOtherVolumeMiB, "volume2");
    FlushDisk(kOtherVolume);
  }
  appliance::ClearSyslog();
  return prepared;
}

enum class First { kCutAfterTheLastMove, kCompleted };

const char *FirstName(First first) {
  return first == First::kCompleted ? "completed" : "power cut once the record says the image moved";
}

// The first run of a chain: completed, or cut right after the image's move
// once the kernel has written that move and its record back (a cut before
// the write-back would undo the move, as a cut before the move would).
void FirstRun(First first, const std::string &staging, const Carried &carried) {
  if (first == First::kCompleted) {
    const appliance::RunResult run = RunTool(Options(staging));
    ASSERT_EQ(run.status, 0) << SyslogText();
    ASSERT_EQ(Joined(NotStaged(carried, staging)), "") << SyslogText();
    ASSERT_EQ(Joined(LeftInThePatch()), "");
    return;
  }
  std::vector<std::string> argv = {kTool};
  for (const std::string &option : Options(staging)) argv.push_back(option);
  appliance::BackgroundRun run(argv, "/", /*holdFlushes=*/true);
  ASSERT_TRUE(chain_run::HoldAfterMoveOf(run, kLastMoved)) << "the run never recorded the image moved\n" << run.Output();
  FlushDisk(kVolume);
  if (staging == kOtherVolume) FlushDisk(kOtherVolume);
  appliance::PowerCut();
  run.Wait(10000);
  ASSERT_TRUE(chain_run::RecordReadsMoved(ReadOr(kRecord), kLastMoved)) << ReadOr(kRecord);
  ASSERT_TRUE(Holds(On(staging, "VexaUpgradeVexahdpackImg.txz"), carried.at(kLastMoved)));
  // A copy across file systems removes its source only after the record's
  // word; a move within one is a rename.
  if (staging == kOtherVolume) {
    ASSERT_TRUE(Holds(InPatch(kLastMoved), carried.at(kLastMoved))) << "the image's source left the patch already";
  }
  EXPECT_EQ(Joined(Lost(carried, staging)), "") << Where(carried, staging);
}

// The file system at volume mounted again from the new block device
// /dev/<device>: its device number changes, its own id and the inode of
// what stands at witness do not.
void Renumber(const std::string &volume, const std::string &device, const std::string &witness) {
  struct stat before {}, after {}, witnessBefore {}, witnessAfter {};
  struct statfs fsBefore {}, fsAfter {};
  ASSERT_EQ(stat(volume.c_str(), &before), 0) << volume;
  ASSERT_EQ(statfs(volume.c_str(), &fsBefore), 0) << volume;
  ASSERT_EQ(lstat(witness.c_str(), &witnessBefore), 0) << witness;
  appliance::RenumberVolume(volume, device);
  ASSERT_EQ(stat(volume.c_str(), &after), 0) << volume;
  ASSERT_EQ(statfs(volume.c_str(), &fsAfter), 0) << volume;
  ASSERT_EQ(lstat(witness.c_str(), &witnessAfter), 0) << witness;
  ASSERT_NE(after.st_dev, before.st_dev) << volume << " kept its device number";
  ASSERT_EQ(witnessAfter.st_dev, after.st_dev);
  ASSERT_NE(fsBefore.f_fsid.__val[0] | fsBefore.f_fsid.__val[1], 0) << volume << " has no file system id";
  ASSERT_EQ(fsAfter.f_fsid.__val[0], fsBefore.f_fsid.__val[0]) << volume;
  ASSERT_EQ(fsAfter.f_fsid.__val[1], fsBefore.f_fsid.__val[1]) << volume;
  ASSERT_EQ(witnessAfter.st_ino, witnessBefore.st_ino) << witness;
  ASSERT_EQ(after.st_ino, before.st_ino) << volume;
}

// What stands on a renumbered volume in every chain here: the patch on
// /volume1, the staged packages on a staging /volume2.
std::string Witness(const std::string &volume) {
  return volume == kOtherVolume ? On(kOtherVolume, "VexaUpgradePackages") : std::string(kPatch);
}

// Each renumbered volume's new device: "volume2-renumbered".
void RenumberAll(const std::vector<std::string> &volumes) {
  for (const std::string &volume : volumes) {
    SCOPED_TRACE("renumbering " + volume);
    ASSERT_NO_FATAL_FAILURE(Renumber(volume, volume.substr(1) + "-renumbered", Witness(volume)));
  }
}

void PrintRow(const std::string &table, const std::string &row, const std::vector<std::string> &cells) {
  printf("| %s | %s |", table.c_str(), row.c_str());
  for (const std::string &cell : cells) printf(" %s |", cell.c_str());
  printf("\n");
  fflush(stdout);
}

// ===========================================================================
// 1. The next run after the renumbering

struct RenumberedChain {
  const char *label;
  const char *staging;  // the volume staged on: -v /volume2, or the patch's own
  First first;
  std::vector<std::string> renumbered;
};

void PrintTo(const RenumberedChain &c, std::ostream *out) { *out << c.label; }

const RenumberedChain kRenumberedChains[] = {
    {"OtherVolumeCutAfterTheLastMove", kOtherVolume, First::kCutAfterTheLastMove, {kOtherVolume}},
    {"OtherVolumeCompletedThenReRun", kOtherVolume, First::kCompleted, {kOtherVolume}},
    {"OwnVolumeCutAfterTheLastMove", kVolume, First::kCutAfterTheLastMove, {kVolume}},
    {"OwnVolumeCompletedThenReRun", kVolume, First::kCompleted, {kVolume}},
    // The image's source, still in the patch, is on a renumbered volume too.
    {"OtherVolumeCutAfterTheLastMoveBothRenumbered", kOtherVolume, First::kCutAfterTheLastMove,
     {kVolume, kOtherVolume}},
};

class AVolumeBackUnderAnotherDeviceNumber : public ::testing::TestWithParam<RenumberedChain> {};

TEST_P(AVolumeBackUnderAnotherDeviceNumber, StillProvesWhatWasStagedAndTheNextRunStagesEveryPayloadWhole) {
  const RenumberedChain &c = GetParam();
  const Prepared prepared = PrepareChain(c.staging);
  const Carried carried = CarriedByThePatch();
  {
    SCOPED_TRACE(std::string("first run, ") + FirstName(c.first));
    ASSERT_NO_FATAL_FAILURE(FirstRun(c.first, c.staging, carried));
  }
  const std::string before = Where(carried, c.staging);
  ASSERT_NO_FATAL_FAILURE(RenumberAll(c.renumbered));

  SCOPED_TRACE("the run after the renumbering");
  appliance::ClearSyslog();
  const appliance::RunResult next = RunTool(Options(c.staging));
  EXPECT_EQ(next.status, 0) << SyslogText();
  EXPECT_EQ(ProgressHead(), "R:0:");
  EXPECT_EQ(Joined(Lost(carried, c.staging)), "") << Where(carried, c.staging) << "\n" << SyslogText();
  EXPECT_EQ(Joined(NotStaged(carried, c.staging)), "") << Where(carried, c.staging) << "\n" << SyslogText();
  EXPECT_EQ(Joined(LeftInThePatch()), "");
  EXPECT_FALSE(appliance::SyslogContains("of this patch is neither in the patch nor staged on ", LOG_ERR))
      << SyslogText();
  EXPECT_TRUE(appliance::InspectBoot(prepared.boot2, c.staging).verifies);
  PrintRow("renumbered", c.label, {FirstName(c.first), before, std::to_string(next.status) + ", " + Where(carried, c.staging)});
}

INSTANTIATE_TEST_SUITE_P(Renumbered, AVolumeBackUnderAnotherDeviceNumber, ::testing::ValuesIn(kRenumberedChains),
                         [](const ::testing::TestParamInfo<RenumberedChain> &info) {
                           return std::string(info.param.label);
                         });

// ===========================================================================
// 2. A rollback after the renumbering

// The files of boot partition 2 that the patch replaces, as the backup of a
// run stopped right before its success end holds them.
constexpr const char *kBackedUp[] = {"zImage", "rd.gz", "grub_cksum.vexa", "checksum.vexa"};

struct RollbackCase {
  const char *label;
  const char *staging;
};

void PrintTo(const RollbackCase &c, std::ostream *out) { *out << c.label; }

const RollbackCase kRollbackCases[] = {
    {"OtherVolume", kOtherVolume},
    {"OwnVolume", kVolume},
};

class ARollbackAfterTheRenumbering : public ::testing::TestWithParam<RollbackCase> {};

// A dual-head system whose first run staged everything and stopped right
// before its success end (its backup put back); the staging volume comes
// back renumbered; the second run's recovery copy fails (61) and it rolls
// back.
TEST_P(ARollbackAfterTheRenumbering, GivesEveryPayloadBackIntoThePatchAndTheNextRunStagesItAgain) {
  const RollbackCase &c = GetParam();
  const Prepared prepared = PrepareChain(c.staging, /*dualHead=*/true);
  const Carried carried = CarriedByThePatch();
  ASSERT_NO_FATAL_FAILURE(FirstRun(First::kCompleted, c.staging, carried));
  for (const char *name : kBackedUp)
    appliance::WriteFile(On(c.staging, std::string("vexab@ckup/") + name), prepared.boot2.at(name));
  FlushDisk(c.staging);
  ASSERT_NO_FATAL_FAILURE(RenumberAll({c.staging}));

  std::vector<std::string> cells;
  {
    SCOPED_TRACE("the rollback");
    const appliance::DeviceNode root = appliance::RemoveDevice("/dev/sda1");
    appliance::ClearSyslog();
    const appliance::RunResult second = RunTool(Options(c.staging));
    appliance::RestoreDevice(root);
    EXPECT_EQ(second.status, 61) << SyslogText();
    EXPECT_EQ(appliance::ReadBootPartition(2), prepared.boot2);
    for (const PayloadName &payload : kPayloads) {
      SCOPED_TRACE(payload.source);
      EXPECT_TRUE(Holds(InPatch(payload.source), carried.at(payload.source))) << Where(carried, c.staging);
    }
    EXPECT_EQ(Joined(StagedOn(c.staging)), "") << SyslogText();
    cells.push_back(std::to_string(second.status) + ", " + Where(carried, c.staging));
  }
  {
    SCOPED_TRACE("the next run");
    appliance::ClearSyslog();
    const appliance::RunResult third = RunTool(Options(c.staging));
    EXPECT_EQ(third.status, 0) << SyslogText();
    EXPECT_EQ(Joined(NotStaged(carried, c.staging)), "") << Where(carried, c.staging) << "\n" << SyslogText();
    EXPECT_EQ(Joined(LeftInThePatch()), "");
    cells.push_back(std::to_string(third.status) + ", " + Where(carried, c.staging));
  }
  PrintRow("rollback after renumbering", c.label, cells);
}

INSTANTIATE_TEST_SUITE_P(Renumbered, ARollbackAfterTheRenumbering, ::testing::ValuesIn(kRollbackCases),
                         [](const ::testing::TestParamInfo<RollbackCase> &info) {
                           return std::string(info.param.label);
                         });

// ===========================================================================
// 3. A record of the landed form

struct LandedCase {
  const char *label;
  First first;
  bool renumbered;  // /volume2 comes back under another device number
};

void PrintTo(const LandedCase &c, std::ostream *out) { *out << c.label; }

const LandedCase kLandedCases[] = {
    {"CompletedDevicesMatch", First::kCompleted, false},
    {"CutAfterTheLastMoveDevicesMatch", First::kCutAfterTheLastMove, false},
    {"CompletedRenumbered", First::kCompleted, true},
    {"CutAfterTheLastMoveRenumbered", First::kCutAfterTheLastMove, true},
};

class ARecordOfTheLandedForm : public ::testing::TestWithParam<LandedCase> {};

// The record a run of -v /volume2 wrote, rewritten in the landed form.
// While its device numbers are this run's, it proves as before: the run
// ends 0 with everything staged. Once they are not, it can neither prove
// nor disprove what it names: every payload it names stays on the volume,
// the record still names it, and the staging fails with a line naming it.
TEST_P(ARecordOfTheLandedForm, IsJudgedByItsDeviceNumbersAndNeverCostsWhatItNames) {
  const LandedCase &c = GetParam();
  PrepareChain(kOtherVolume);
  const Carried carried = CarriedByThePatch();
  {
    SCOPED_TRACE(std::string("first run, ") + FirstName(c.first));
    ASSERT_NO_FATAL_FAILURE(FirstRun(c.first, kOtherVolume, carried));
  }
  int entries = 0, others = 0;
  const std::string landed = InTheLandedForm(ReadOr(kRecord), &entries, &others);
  ASSERT_EQ(entries, static_cast<int>(std::size(kPayloads))) << landed;
  ASSERT_EQ(others, 0) << landed;
  appliance::WriteFile(kRecord, landed, 0600);
  FlushDisk(kVolume);
  if (c.renumbered) {
    ASSERT_NO_FATAL_FAILURE(RenumberAll({kOtherVolume}));
  }

  SCOPED_TRACE("the run that reads the landed record");
  appliance::ClearSyslog();
  const appliance::RunResult next = RunTool(Options(kOtherVolume));
  EXPECT_EQ(Joined(Lost(carried, kOtherVolume)), "") << Where(carried, kOtherVolume) << "\n" << SyslogText();
  if (!c.renumbered) {
    EXPECT_EQ(next.status, 0) << SyslogText();
    EXPECT_EQ(Joined(NotStaged(carried, kOtherVolume)), "") << Where(carried, kOtherVolume) << "\n" << SyslogText();
    EXPECT_EQ(Joined(LeftInThePatch()), "");
  } else {
    EXPECT_EQ(next.status, 26) << SyslogText();
    const std::string record = ReadOr(kRecord);
    bool named = false;
    for (const PayloadName &payload : kPayloads) {
      SCOPED_TRACE(payload.source);
      // Neither the object nor the record's word for it goes.
      const std::vector<std::string> places = PlacesOf(payload, carried.at(payload.source), kOtherVolume);
      EXPECT_TRUE(std::find_if(places.begin(), places.end(), [](const std::string &place) { return place != "patch"; }) !=
                  places.end())
          << "nothing of it is left on /volume2: " << Where(carried, kOtherVolume) << "\n" << SyslogText();
      EXPECT_FALSE(RecordLineFor(record, payload.source).empty()) << record;
      named = named || appliance::SyslogContains("the record names " + std::regex_replace(payload.source, std::regex("\\."), "\\.") +
                                                     "'s volume /volume2 by a device number this run does not see",
                                                 LOG_ERR);
    }
    EXPECT_TRUE(named) << "no line names an entry it cannot judge\n" << SyslogText();
  }
  PrintRow("landed record", c.label, {FirstName(c.first), std::to_string(next.status) + ", " + Where(carried, kOtherVolume)});
}

INSTANTIATE_TEST_SUITE_P(Renumbered, ARecordOfTheLandedForm, ::testing::ValuesIn(kLandedCases),
                         [](const ::testing::TestParamInfo<LandedCase> &info) { return std::string(info.param.label); });

}  // namespace

namespace {

// ===========================================================================
// 4. Two images of one file system mounted at once

constexpr char kOriginalAt[] = "/volume3";

// The disk /dev/volume2 mounted again, at path, as MountDiskVolume mounted
// it first.
void MountTheOriginal(const std::string &path) {
  appliance::MountDevice("volume2", path, "ext4", /*readOnly=*/false, "commit=300,noauto_da_alloc");
}

// A completed run of -v /volume2. Then /volume2's disk is copied byte for
// byte onto another block device, the copy is mounted at /volume2, and the
// original disk, the one the record names, at /volume3: both report one
// file system id, the same inode numbers and the same files. What stands at
// /volume2 is then a copy of what the run staged, not the staged payloads,
// and the record proves none of it: the run names what it cannot find and
// fails (26) rather than stage the copy as proven, and the original, which
// it is not asked to stage on, keeps every payload whole and every byte.
TEST(TwoImagesOfOneFileSystem, TheCopyAtTheStagingVolumeProvesNothingAndTheOriginalKeepsEveryPayload) {
  PrepareChain(kOtherVolume);
  const Carried carried = CarriedByThePatch();
  {
    SCOPED_TRACE("first run, completed");
    ASSERT_NO_FATAL_FAILURE(FirstRun(First::kCompleted, kOtherVolume, carried));
  }
  struct stat original {};
  ASSERT_EQ(stat(kOtherVolume, &original), 0);
  ASSERT_NO_FATAL_FAILURE(Renumber(kOtherVolume, "volume2-copy", Witness(kOtherVolume)));
  ASSERT_NO_FATAL_FAILURE(MountTheOriginal(kOriginalAt));
  {
    struct stat copy {}, again {};
    struct statfs copyFs {}, againFs {};
    ASSERT_EQ(stat(kOtherVolume, &copy), 0);
    ASSERT_EQ(stat(kOriginalAt, &again), 0);
    ASSERT_EQ(statfs(kOtherVolume, &copyFs), 0);
    ASSERT_EQ(statfs(kOriginalAt, &againFs), 0);
    ASSERT_EQ(again.st_dev, original.st_dev) << kOriginalAt << " is not the disk the run staged on";
    ASSERT_NE(copy.st_dev, again.st_dev);
    ASSERT_EQ(copyFs.f_fsid.__val[0], againFs.f_fsid.__val[0]);
    ASSERT_EQ(copyFs.f_fsid.__val[1], againFs.f_fsid.__val[1]);
  }
  const std::optional<Tree> originalBefore = Content(kOriginalAt);
  ASSERT_TRUE(originalBefore.has_value());
  const std::string before = Where(carried, kOtherVolume);
  const std::vector<std::string> logBefore = UpdateLog();
  const auto successes = [](const std::vector<std::string> &log) {
    return std::count(log.begin(), log.end(), std::string(kSuccessLine));
  };

  SCOPED_TRACE("the run with the copy at /volume2 and the original at /volume3");
  appliance::ClearSyslog();
  const appliance::RunResult next = RunTool(Options(kOtherVolume));
  EXPECT_EQ(next.status, 26) << Where(carried, kOtherVolume) << "\n" << SyslogText();
  EXPECT_EQ(successes(UpdateLog()), successes(logBefore)) << "the run logged a success";
  EXPECT_EQ(LastUpdateLogLine(), FailureLine(26));
  // Each payload the first run moved out of the patch is named as found
  // nowhere this run may stage it from, on the volume the record names.
  for (const char *source : {"packages", "indexdb.txz", "vexahdpack_img.txz"}) {
    SCOPED_TRACE(source);
    EXPECT_TRUE(appliance::SyslogContains(
        "^updater:[0-9]+ " + std::regex_replace(std::string(source), std::regex("\\."), "\\.") +
            " of this patch is neither in the patch nor staged on /volume2$",
        LOG_ERR))
        << SyslogText();
  }
  EXPECT_TRUE(appliance::SyslogContains("^updater:[0-9]+ it lies on /volume2$", LOG_ERR)) << SyslogText();

  // The original is no volume of this run: not a byte of it changes, every
  // payload stays staged whole there with its list, and the record still
  // names each one it moved.
  EXPECT_TRUE(Content(kOriginalAt) == originalBefore) << "the original at /volume3 was touched: "
                                                      << Where(carried, kOriginalAt) << "\n" << SyslogText();
  EXPECT_EQ(Joined(NotStaged(carried, kOriginalAt)), "") << Where(carried, kOriginalAt) << "\n" << SyslogText();
  const std::string record = ReadOr(kRecord);
  for (const PayloadName &payload : kPayloads) {
    if (std::string(payload.source) == "hda1.tgz") continue;  // the archive is proven by its own list
    SCOPED_TRACE(payload.source);
    EXPECT_FALSE(RecordLineFor(record, payload.source).empty()) << record;
  }
  PrintRow("two images", "CopyAtVolume2OriginalAtVolume3",
           {before, std::to_string(next.status) + ", copy: " + Where(carried, kOtherVolume) +
                        "; original: " + Where(carried, kOriginalAt)});
}

}  // namespace
