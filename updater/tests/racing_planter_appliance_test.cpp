// Whole runs against a local user who races them: while the run goes, the
// user plants a link, a file, a FIFO and a directory, over and over, at
// every fixed name the run makes in /tmp and on the volume, whose top
// directory every user may write to. Every run ends as it would without
// the user; afterwards each name in /tmp that the run wrote is root's own,
// nothing was written through a link, and none of the user's bytes reached
// the boot partition, the backup or the staged files.
//
// CI runs each kind of run once; RACING_PLANTER_ROUNDS=N runs each N times
// (scripts/racing-planter runs them in parallel and sums the counts).
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <ostream>
#include <string>
#include <vector>

#include <appliance.h>
#include <appliance_faults.h>
#include <installed_system.h>
#include <patch_builder.h>
#include <racing_planter.h>

#include "run/tests/whole_run.h"

using namespace whole_run;

namespace {

constexpr uid_t kUser = 1234;
constexpr char kStart[] = "Start of the update...";
constexpr char kTmpVictim[] = "/tmp/racing-victim";        // root's, 0644
constexpr char kVolumeVictim[] = "/volume1/racing-victim";  // root's, 0644
constexpr char kTmpTheirs[] = "/tmp/racing-theirs";        // the user's own directory
constexpr char kVolumeTheirs[] = "/volume1/racing-theirs";  // the user's own directory
constexpr char kVictimText[] = "root's own bytes\n";

enum class Boot { kNewSet, kAsBefore };

struct Row {
  const char *name;
  std::vector<std::string> options;
  int exitStatus;
  const char *progress;  // ProgressHead(), "" for no progress file
  std::string lastLog;
  Boot boot;
  bool staged;  // the archive and its list are on the volume afterwards
  // The names in /tmp that the run writes and leaves behind, each with a
  // pattern for what root wrote there ("" for a directory).
  std::vector<std::pair<std::string, std::string>> left;
  std::function<void(appliance::InstalledSystemRecipe &, appliance::PatchRecipe &)> shape = nullptr;
  std::function<void()> before = nullptr;
  std::function<void()> after = nullptr;  // the run's own checks
};

const std::pair<std::string, std::string> kProgressLeft{kProgress, "R:0: *"};
const std::pair<std::string, std::string> kMountPointLeft{"/tmp/bootmnt", ""};
const std::pair<std::string, std::string> kScratchLeft[] = {
    {"/tmp/cksum.tmp", "[0-9]+ [0-9]+ [^\n]+\n"},
    {"/tmp/checksum.vexa.tmp", "([^\n]+\n)+"},
    {"/tmp/checksum.vexa.recover", "([^\n]+\n)+"},
};

std::vector<std::pair<std::string, std::string>> FullRunLeft() {
  std::vector<std::pair<std::string, std::string>> left = {kProgressLeft, kMountPointLeft};
  left.insert(left.end(), std::begin(kScratchLeft), std::end(kScratchLeft));
  return left;
}

constexpr char kPgsqlScript[] = "/usr/vexa/etc.defaults/rc.sysv/pgsql.sh";

const Row kRows[] = {
    {.name = "FullRunThatDecompresses", .options = {"-x"}, .exitStatus = 0, .progress = "R:0:",
     .lastLog = kSuccessLine, .boot = Boot::kNewSet, .staged = true, .left = FullRunLeft()},
    // The rollback writes the backup back onto the partition: a backup the
    // user could reach would put their bytes there.
    {.name = "StagingFailureThatRollsBack", .options = {}, .exitStatus = 26, .progress = "C:-26:",
     .lastLog = FailureLine(26), .boot = Boot::kAsBefore, .staged = false,
     .left = {kMountPointLeft},
     .shape = [](auto &, auto &patch) { patch.corruptHda1 = true; }},
    {.name = "OldSystemThatDumpsItsDatabases", .options = {}, .exitStatus = 0, .progress = "R:0:",
     .lastLog = kSuccessLine, .boot = Boot::kNewSet, .staged = true, .left = FullRunLeft(),
     .shape = [](auto &system, auto &) { system.version.Set("buildnumber", "5873"); },
     .before =
         [] {
           appliance::InstallStub(kPgsqlScript);
           appliance::InstallStub("/usr/bin/pg_dumpall");
           appliance::WriteFile("/volume1/@database/pgsql/.keep", "");
           ASSERT_EQ(appliance::Run({"mkdir", "-p", "/var/services"}).status, 0);
           ASSERT_EQ(appliance::Run({"ln", "-sfn", "/volume1/@database/pgsql", "/var/services/pgsql"}).status, 0);
         },
     .after =
         [] {
           // The script root wrote ran, whole: the server started and stopped.
           EXPECT_EQ(appliance::StubCalls(kPgsqlScript).size(), 2u);
           EXPECT_EQ(appliance::StubCalls("/usr/bin/pg_dumpall").size(), 1u);
         }},
    // Only a failed recovery copy asks whether the system is dual-head.
    {.name = "SingleHeadSystemWhoseRecoveryCopyFails", .options = {}, .exitStatus = 0, .progress = "R:0:",
     .lastLog = kSuccessLine, .boot = Boot::kNewSet, .staged = true,
     .left = {kProgressLeft, kMountPointLeft, {"/tmp/.not.dualhead", ""}},
     .shape = [](auto &system, auto &) { system.rootPartitionMiB = 0; }},
    {.name = "SoftCheckOfAnAcceptablePatch", .options = {"-p"}, .exitStatus = 0, .progress = "", .lastLog = kStart,
     .boot = Boot::kAsBefore, .staged = false, .left = {{"/tmp/customized_reason", "can_continue=yes\nreason=\n"}}},
    {.name = "RefusalWithAMessage", .options = {}, .exitStatus = 20, .progress = "A:-20:", .lastLog = FailureLine(20),
     .boot = Boot::kAsBefore, .staged = false,
     .left = {{kMessage, "extramsg=\"Please upgrade to NXO 5[.]2-5565 first[.]\"\n"}},
     .shape = [](auto &system, auto &) { system.version.Set("buildnumber", "5564"); }},
};

std::vector<vexa_test::PlantTarget> Targets() {
  const std::vector<std::string> backedUp = {"zImage", "rd.gz", "grub_cksum.vexa", "checksum.vexa", "vendor"};
  std::vector<vexa_test::PlantTarget> targets;
  for (const char *name : {"/tmp/update.progress", "/tmp/update.message", "/tmp/customized_reason",
                           "/tmp/.@DDPGDUMP.sh", "/tmp/cksum.tmp", "/tmp/checksum.vexa.tmp",
                           "/tmp/checksum.vexa.recover", "/tmp/.dualhead", "/tmp/.not.dualhead"}) {
    targets.push_back({name, kTmpVictim, {"inside"}});
  }
  targets.push_back({"/tmp/bootmnt", kTmpTheirs, backedUp});
  targets.push_back({"/volume1/vexab@ckup", kVolumeTheirs, backedUp});
  targets.push_back({"/volume1/VexaUpgrade.tar", kVolumeVictim, {}});
  targets.push_back({"/volume1/checksum.vexa", kVolumeVictim, {}});
  return targets;
}

std::string Kind(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return "file";
    case S_IFDIR:
      return "directory";
    case S_IFLNK:
      return "link";
    case S_IFIFO:
      return "FIFO";
    default:
      return "other";
  }
}

// Entries in dir that are not the user's: root wrote into the user's
// directory, through a link the user planted.
std::vector<std::string> RootsEntriesIn(const std::string &dir) {
  std::vector<std::string> found;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *entry = readdir(d)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (lstat((dir + "/" + name).c_str(), &st) == 0 && st.st_uid != kUser) found.push_back(name);
    }
    closedir(d);
  }
  return found;
}

int Rounds() {
  const char *text = getenv("RACING_PLANTER_ROUNDS");
  const int rounds = text != nullptr ? atoi(text) : 1;
  return rounds > 0 ? rounds : 1;
}

struct Param {
  const Row *row;
  int round;
};

// The test's own name says which row and round it runs.
void PrintTo(const Param &param, std::ostream *out) { *out << param.row->name << " round " << param.round; }

std::vector<Param> Params() {
  std::vector<Param> params;
  for (int round = 0; round < Rounds(); ++round) {
    for (const Row &row : kRows) params.push_back({&row, round});
  }
  return params;
}

class RacingPlanter : public testing::TestWithParam<Param> {};

TEST_P(RacingPlanter, TheRunEndsAsWithoutTheUserAndKeepsItsNames) {
  const Row &row = *GetParam().row;
  appliance::InstalledSystemRecipe system;
  appliance::PatchRecipe patch = appliance::RunnablePatchRecipe();
  if (row.shape) row.shape(system, patch);
  const Prepared prepared = Prepare(system, patch);
  if (row.before) row.before();
  ASSERT_EQ(chmod(kVolume, 01777), 0);
  for (const char *victim : {kTmpVictim, kVolumeVictim}) appliance::WriteFile(victim, kVictimText, 0644);
  for (const char *theirs : {kTmpTheirs, kVolumeTheirs}) {
    ASSERT_EQ(mkdir(theirs, 0777), 0);
    ASSERT_EQ(chown(theirs, kUser, kUser), 0);
  }
  appliance::ClearSyslog();

  vexa_test::RacingPlanter planter(Targets(), kUser);
  ASSERT_TRUE(planter.WaitRounds(2));
  // A run that waits on a plant for ever ends here, as a failure of its own.
  std::vector<std::string> argv = {"/usr/bin/timeout", "90", kTool};
  argv.insert(argv.end(), row.options.begin(), row.options.end());
  const appliance::RunResult run = appliance::Run(argv);
  const vexa_test::PlantCounts counts = planter.Stop();
  ASSERT_EQ(planter.ExitCode(), 0);

  const std::string outcome = "exit " + std::to_string(run.status) + ", progress '" + ProgressHead() + "'";
  printf("racing planter: %s round %d: %s; %s\n", row.name, GetParam().round, outcome.c_str(),
         counts.Describe().c_str());
  for (int k = 0; k < vexa_test::kPlantKinds; ++k) EXPECT_GT(counts.made[k], 0u) << vexa_test::kPlantKindNames[k];

  // As without the user.
  EXPECT_EQ(run.status, row.exitStatus) << run.err << SyslogText();
  EXPECT_EQ(ProgressHead(), row.progress);
  EXPECT_EQ(LastUpdateLogLine(), row.lastLog);
  EXPECT_FALSE(appliance::IsMounted("/tmp/bootmnt"));
  if (row.boot == Boot::kAsBefore) {
    EXPECT_EQ(appliance::ReadBootPartition(2), prepared.boot2);
  } else {
    const appliance::BootFiles now = appliance::ReadBootPartition(2);
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.vexa"}) {
      SCOPED_TRACE(name);
      ASSERT_EQ(now.count(name), 1u);
      EXPECT_TRUE(now.at(name) == ReadOr(std::string(kPatch) + "/" + name));
    }
  }
  for (const auto &[name, content] : appliance::ReadBootPartition(2)) {
    EXPECT_EQ(content.find(vexa_test::kPlantedBytes), std::string::npos) << "the user's bytes in " << name;
  }
  EXPECT_EQ(appliance::ReadBootPartition(1), prepared.boot1);
  if (Exists(kBackup)) {
    struct stat backup {};
    ASSERT_EQ(lstat(kBackup, &backup), 0);
    EXPECT_EQ(Kind(backup.st_mode), "directory");
    EXPECT_EQ(backup.st_uid, 0u);
  }
  if (row.staged) {
    for (const char *name : {"/volume1/VexaUpgrade.tar", "/volume1/checksum.vexa"}) {
      SCOPED_TRACE(name);
      struct stat st {};
      EXPECT_EQ(lstat(name, &st), 0);
      EXPECT_EQ(Kind(st.st_mode), "file");
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
    EXPECT_TRUE(ReadOr(std::string(kVolume) + "/VexaUpgrade.tar") == prepared.tar);
    EXPECT_TRUE(appliance::InspectStaged(kVolume).Agree()) << appliance::InspectStaged(kVolume).Describe();
  } else {
    EXPECT_EQ(StagedLeft(), std::vector<std::string>{});
  }
  if (row.after) row.after();

  // Never written through a link, never into the user's own directories.
  EXPECT_EQ(ReadOr(kTmpVictim), kVictimText);
  EXPECT_EQ(ReadOr(kVolumeVictim), kVictimText);
  EXPECT_EQ(RootsEntriesIn(kTmpTheirs), std::vector<std::string>{});
  EXPECT_EQ(RootsEntriesIn(kVolumeTheirs), std::vector<std::string>{});

  // Every name the run wrote is root's own, holding what root wrote.
  for (const auto &[name, content] : row.left) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(lstat(name.c_str(), &st), 0) << SyslogText();
    EXPECT_EQ(st.st_uid, 0u);
    if (content.empty() && name == "/tmp/bootmnt") {
      EXPECT_EQ(Kind(st.st_mode), "directory");
      continue;
    }
    EXPECT_EQ(Kind(st.st_mode), "file");
    EXPECT_EQ(st.st_nlink, 1u);
    if (content.empty()) continue;
    const std::string text = ReadOr(name);
    EXPECT_TRUE(std::regex_match(text, std::regex(content))) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(WholeRun, RacingPlanter, testing::ValuesIn(Params()),
                         [](const testing::TestParamInfo<Param> &info) {
                           return std::string(info.param.row->name) + "_" + std::to_string(info.param.round);
                         });

}  // namespace
