// Whole runs against a local user who races them: while the run goes, the
// user plants a link, a file, a FIFO and a directory, over and over, at
// every fixed name the run makes in /tmp and on the volume, whose top
// directory every user may write to: the backup, the staged archive and its
// list, and the names the payloads are moved to (there a link leads into a
// directory of the user's own). The payloads are staged on the patch's own
// volume and on another one (-v), decompressed or moved. Every run ends as
// it would without the user; afterwards each name in /tmp that the run
// wrote is root's own, each staged name is root's own holding what the
// patch held, nothing was written through a link, nothing of root's lies
// inside anything of the user's, nothing of the user's inside the patch,
// and none of the user's bytes reached the boot partition, the backup or
// the staged files.
//
// CI runs each kind of run once; RACING_PLANTER_ROUNDS=N runs each N times
// (scripts/racing-planter runs them in parallel and sums the counts, in all
// and at each name, and what the user spoiled).
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <appliance.h>
#include <appliance_faults.h>
#include <appliance_volumes.h>
#include <installed_system.h>
#include <patch_builder.h>
#include <racing_planter.h>

#include "run/tests/whole_run.h"

using namespace whole_run;
using vexa_test::KindName;

namespace {

constexpr uid_t kUser = 1234;
constexpr char kStart[] = "Start of the update...";
constexpr char kTmpVictim[] = "/tmp/racing-victim";  // root's, 0644
constexpr char kTmpTheirs[] = "/tmp/racing-theirs";  // the user's own directory
// Beside them on each volume the run writes to: root's file, the user's
// directory.
constexpr char kVictimName[] = "racing-victim";
constexpr char kTheirsName[] = "racing-theirs";
constexpr char kVictimText[] = "root's own bytes\n";
// A volume of its own for the runs that stage with -v.
constexpr char kOtherVolume[] = "/volume2";
constexpr int kOtherVolumeMiB = 64;

enum class Boot { kNewSet, kAsBefore };
// What a run leaves on the volume it stages to: nothing, the archive
// decompressed ("VexaUpgrade.tar"), or moved ("VexaUpgrade.tar.gz"); the
// payloads beside either.
enum class Staged { kNothing, kDecompressed, kMoved };

// The payloads a run moves out of the patch, and where to.
constexpr std::pair<const char *, const char *> kPayloadMoves[] = {
    {"packages", "VexaUpgradePackages"},
    {"indexdb.txz", "VexaUpgradeIndexdb.txz"},
    {"vexahdpack_img.txz", "VexaUpgradeVexahdpackImg.txz"},
};
constexpr std::pair<const char *, const char *> kArchiveMove = {"hda1.tgz", "VexaUpgrade.tar.gz"};

struct Row {
  const char *name;
  std::vector<std::string> options;
  int exitStatus;
  const char *progress;  // ProgressHead(), "" for no progress file
  std::string lastLog;
  Boot boot;
  Staged staged;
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

// The volume has far less room than the patch says it extracts to: the
// archive is moved, not decompressed.
void TooLittleRoomToDecompress(appliance::InstalledSystemRecipe &, appliance::PatchRecipe &patch) {
  patch.sizesFromPayloads = false;
  appliance::SetExtractSizes(*patch.version, int64_t{1} << 20, 64, 12, 20);
}

constexpr char kPgsqlScript[] = "/usr/vexa/etc.defaults/rc.sysv/pgsql.sh";

const Row kRows[] = {
    {.name = "FullRunThatDecompresses", .options = {"-x"}, .exitStatus = 0, .progress = "R:0:",
     .lastLog = kSuccessLine, .boot = Boot::kNewSet, .staged = Staged::kDecompressed, .left = FullRunLeft()},
    {.name = "FullRunThatMovesTheArchiveOnAVolumeTooFullToDecompress", .options = {}, .exitStatus = 0,
     .progress = "R:0:", .lastLog = kSuccessLine, .boot = Boot::kNewSet, .staged = Staged::kMoved,
     .left = FullRunLeft(), .shape = TooLittleRoomToDecompress},
    // Every move onto another volume is a copy, which takes longer than a
    // rename: a wider window for the user.
    {.name = "FullRunThatDecompressesOntoAnotherVolume", .options = {"-x", "-v", kOtherVolume}, .exitStatus = 0,
     .progress = "R:0:", .lastLog = kSuccessLine, .boot = Boot::kNewSet, .staged = Staged::kDecompressed,
     .left = FullRunLeft()},
    {.name = "FullRunThatMovesTheArchiveOntoAnotherVolumeTooFullToDecompress", .options = {"-v", kOtherVolume},
     .exitStatus = 0, .progress = "R:0:", .lastLog = kSuccessLine, .boot = Boot::kNewSet, .staged = Staged::kMoved,
     .left = FullRunLeft(), .shape = TooLittleRoomToDecompress},
    // The rollback writes the backup back onto the partition: a backup the
    // user could reach would put their bytes there.
    {.name = "StagingFailureThatRollsBack", .options = {}, .exitStatus = 26, .progress = "C:-26:",
     .lastLog = FailureLine(26), .boot = Boot::kAsBefore, .staged = Staged::kNothing,
     .left = {kMountPointLeft},
     .shape = [](auto &, auto &patch) { patch.corruptHda1 = true; }},
    {.name = "OldSystemThatDumpsItsDatabases", .options = {}, .exitStatus = 0, .progress = "R:0:",
     .lastLog = kSuccessLine, .boot = Boot::kNewSet, .staged = Staged::kDecompressed, .left = FullRunLeft(),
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
     .lastLog = kSuccessLine, .boot = Boot::kNewSet, .staged = Staged::kDecompressed,
     .left = {kProgressLeft, kMountPointLeft, {"/tmp/.not.dualhead", ""}},
     .shape = [](auto &system, auto &) { system.rootPartitionMiB = 0; }},
    {.name = "SoftCheckOfAnAcceptablePatch", .options = {"-p"}, .exitStatus = 0, .progress = "", .lastLog = kStart,
     .boot = Boot::kAsBefore, .staged = Staged::kNothing,
     .left = {{"/tmp/customized_reason", "can_continue=yes\nreason=\n"}}},
    {.name = "RefusalWithAMessage", .options = {}, .exitStatus = 20, .progress = "A:-20:", .lastLog = FailureLine(20),
     .boot = Boot::kAsBefore, .staged = Staged::kNothing,
     .left = {{kMessage, "extramsg=\"Please upgrade to NXO 5[.]2-5565 first[.]\"\n"}},
     .shape = [](auto &system, auto &) { system.version.Set("buildnumber", "5564"); }},
};

// The volume the row stages to: the one -v names, else the patch's.
std::string VolumeOf(const Row &row) {
  for (size_t i = 0; i + 1 < row.options.size(); ++i) {
    if (row.options[i] == "-v") return row.options[i + 1];
  }
  return kVolume;
}

std::string In(const std::string &dir, const std::string &name) { return dir + "/" + name; }

std::vector<vexa_test::PlantTarget> Targets(const std::string &volume) {
  const std::vector<std::string> backedUp = {"zImage", "rd.gz", "grub_cksum.vexa", "checksum.vexa", "vendor"};
  std::vector<vexa_test::PlantTarget> targets;
  for (const char *name : {"/tmp/update.progress", "/tmp/update.message", "/tmp/customized_reason",
                           "/tmp/.@DDPGDUMP.sh", "/tmp/cksum.tmp", "/tmp/checksum.vexa.tmp",
                           "/tmp/checksum.vexa.recover", "/tmp/.dualhead", "/tmp/.not.dualhead"}) {
    targets.push_back({name, kTmpVictim, {"inside"}});
  }
  const std::string theirs = In(volume, kTheirsName);
  targets.push_back({"/tmp/bootmnt", kTmpTheirs, backedUp});
  targets.push_back({In(volume, "vexab@ckup"), theirs, backedUp});
  targets.push_back({In(volume, "VexaUpgrade.tar"), In(volume, kVictimName), {}});
  targets.push_back({In(volume, "checksum.vexa"), In(volume, kVictimName), {}});
  // A move onto a directory, or a link to one, would put the payload
  // inside it: the planted directory stays empty, so that a payload put
  // there keeps it from being removed and is found afterwards.
  targets.push_back({In(volume, kArchiveMove.second), theirs, {}});
  for (const auto &[source, staged] : kPayloadMoves) targets.push_back({In(volume, staged), theirs, {}});
  return targets;
}

// Calls visit(path, st, parent's owner) for everything below dir, links
// not followed.
void Walk(const std::string &dir, uid_t dirOwner,
          const std::function<void(const std::string &, const struct stat &, uid_t)> &visit) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (const dirent *entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  for (const std::string &name : names) {
    const std::string path = In(dir, name);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    visit(path, st, dirOwner);
    if (S_ISDIR(st.st_mode)) Walk(path, st.st_uid, visit);
  }
}

// What is root's (or anyone's but the user's) inside a directory of the
// user's, anywhere below dir: root wrote or moved it there, into a
// directory the user planted or through a link to one.
std::vector<std::string> OthersInsideTheUsers(const std::string &dir) {
  std::vector<std::string> found;
  Walk(dir, 0, [&](const std::string &path, const struct stat &st, uid_t parent) {
    if (parent == kUser && st.st_uid != kUser) found.push_back(path + " (" + KindName(st.st_mode) + ")");
  });
  return found;
}

// What is the user's anywhere below dir.
std::vector<std::string> TheUsersIn(const std::string &dir) {
  std::vector<std::string> found;
  Walk(dir, 0, [&](const std::string &path, const struct stat &st, uid_t) {
    if (st.st_uid == kUser) found.push_back(path + " (" + KindName(st.st_mode) + ")");
  });
  return found;
}

// What stands at path and below it, an entry a line: its path below path,
// kind, owner, mode and, for a file, its size and a digest of its bytes.
// Two trees that give the same are the same as far as a payload goes.
std::map<std::string, std::string> Tree(const std::string &path) {
  std::map<std::string, std::string> tree;
  const auto describe = [](const std::string &at, const struct stat &st) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    std::string text = KindName(st.st_mode) + " of uid " + std::to_string(st.st_uid) + " mode " + mode;
    if (S_ISREG(st.st_mode)) {
      const std::string bytes = ReadOr(at);
      text += ", " + std::to_string(bytes.size()) + " bytes, digest " +
              std::to_string(std::hash<std::string>{}(bytes));
    }
    return text;
  };
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return {{".", "nothing"}};
  tree["."] = describe(path, st);
  if (S_ISDIR(st.st_mode)) {
    Walk(path, st.st_uid, [&](const std::string &at, const struct stat &inner, uid_t) {
      tree[at.substr(path.size() + 1)] = describe(at, inner);
    });
  }
  return tree;
}

// What stands in the volume's top directory beside the names the run and
// the test use: the user's plants the run took a name from and moved aside
// under a fresh name (which shows the user met the run at that name), and
// root's own left under such a name (which a run without the user would
// not leave).
struct Aside {
  std::vector<std::string> users;
  std::vector<std::string> roots;
};
Aside MovedAside(const std::string &volume) {
  static const std::vector<std::string> known = {
      "upd@te", "lost+found", "@database", kVictimName, kTheirsName, "vexab@ckup", "checksum.vexa",
      "VexaUpgrade.tar", kArchiveMove.second, kPayloadMoves[0].second, kPayloadMoves[1].second,
      kPayloadMoves[2].second};
  Aside aside;
  DIR *d = opendir(volume.c_str());
  if (d == nullptr) return aside;
  while (const dirent *entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || std::find(known.begin(), known.end(), name) != known.end()) continue;
    struct stat st {};
    if (lstat(In(volume, name).c_str(), &st) != 0) continue;
    (st.st_uid == kUser ? aside.users : aside.roots).push_back(In(volume, name) + " (" + KindName(st.st_mode) + ")");
  }
  closedir(d);
  return aside;
}

std::string Describe(const std::map<std::string, std::string> &tree) {
  std::string text;
  for (const auto &[at, what] : tree) text += "  " + at + ": " + what + "\n";
  return text;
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
  const std::string volume = VolumeOf(row);
  appliance::InstalledSystemRecipe system;
  appliance::PatchRecipe patch = appliance::RunnablePatchRecipe();
  if (row.shape) row.shape(system, patch);
  const Prepared prepared = Prepare(system, patch);
  if (volume != kVolume) appliance::MountDiskVolume(volume, kOtherVolumeMiB, volume.substr(1));
  if (row.before) row.before();
  // What the patch holds before the run: what the staged names must hold
  // after it.
  std::map<std::string, std::map<std::string, std::string>> sources;
  for (const auto &[source, staged] : kPayloadMoves) sources[source] = Tree(In(kPatch, source));
  sources[kArchiveMove.first] = Tree(In(kPatch, kArchiveMove.first));
  ASSERT_GT(sources["packages"].size(), 1u) << "a packages directory with files in it";

  std::vector<std::string> volumes = {kVolume};
  if (volume != kVolume) volumes.push_back(volume);
  for (const std::string &each : volumes) {
    ASSERT_EQ(chmod(each.c_str(), 01777), 0) << each;
    appliance::WriteFile(In(each, kVictimName), kVictimText, 0644);
  }
  appliance::WriteFile(kTmpVictim, kVictimText, 0644);
  std::vector<std::string> theirs = {kTmpTheirs};
  for (const std::string &each : volumes) theirs.push_back(In(each, kTheirsName));
  for (const std::string &dir : theirs) {
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0) << dir;
    ASSERT_EQ(chown(dir.c_str(), kUser, kUser), 0) << dir;
  }
  appliance::ClearSyslog();

  vexa_test::RacingPlanter planter(Targets(volume), kUser);
  ASSERT_TRUE(planter.WaitRounds(2));
  // A run that waits on a plant for ever ends here, as a failure of its own.
  std::vector<std::string> argv = {"/usr/bin/timeout", "90", kTool};
  argv.insert(argv.end(), row.options.begin(), row.options.end());
  const appliance::RunResult run = appliance::Run(argv);
  const vexa_test::PlantCounts counts = planter.Stop();
  ASSERT_EQ(planter.ExitCode(), 0);

  const std::string outcome = "exit " + std::to_string(run.status) + ", progress '" + ProgressHead() + "'";
  std::vector<Aside> aside;
  size_t movedAside = 0;
  for (const std::string &each : volumes) {
    aside.push_back(MovedAside(each));
    movedAside += aside.back().users.size();
  }
  printf("racing planter: %s round %d: %s; %s, plants the run moved aside %zu\n", row.name, GetParam().round,
         outcome.c_str(), counts.Describe().c_str(), movedAside);
  for (const auto &[name, at] : planter.PerName()) {
    printf("racing planter at %s: %s\n", name.c_str(), at.Describe().c_str());
    for (int k = 0; k < vexa_test::kPlantKinds; ++k) {
      EXPECT_GT(at.made[k], 0u) << vexa_test::kPlantKindNames[k] << " at " << name;
    }
  }

  // What the user spoiled, a few words each, for the sums over many runs.
  std::vector<std::string> spoiled;

  // As without the user.
  EXPECT_EQ(run.status, row.exitStatus) << run.err << SyslogText();
  if (run.status != row.exitStatus) spoiled.push_back("exit " + std::to_string(run.status));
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
  const std::string backup = In(volume, "vexab@ckup");
  if (Exists(backup)) {
    struct stat st {};
    ASSERT_EQ(lstat(backup.c_str(), &st), 0);
    EXPECT_EQ(KindName(st.st_mode), "directory");
    EXPECT_EQ(st.st_uid, 0u);
  }
  if (row.staged != Staged::kNothing) {
    const bool decompressed = row.staged == Staged::kDecompressed;
    const std::string archive = In(volume, decompressed ? "VexaUpgrade.tar" : kArchiveMove.second);
    EXPECT_FALSE(Exists(In(volume, decompressed ? kArchiveMove.second : "VexaUpgrade.tar")));
    for (const std::string &name : {archive, In(volume, "checksum.vexa")}) {
      SCOPED_TRACE(name);
      struct stat st {};
      EXPECT_EQ(lstat(name.c_str(), &st), 0);
      EXPECT_EQ(KindName(st.st_mode), "file");
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
    if (decompressed) {
      const bool same = ReadOr(archive) == prepared.tar;
      EXPECT_TRUE(same);
      if (!same) spoiled.push_back(archive + " " + Tree(archive).at("."));
    } else {
      const std::map<std::string, std::string> tree = Tree(archive);
      EXPECT_EQ(tree, sources[kArchiveMove.first]) << Describe(tree);
      EXPECT_FALSE(Exists(In(kPatch, kArchiveMove.first)));
      if (tree != sources[kArchiveMove.first]) spoiled.push_back(archive + " " + tree.at("."));
    }
    EXPECT_TRUE(appliance::InspectStaged(volume).Agree()) << appliance::InspectStaged(volume).Describe();
    // Each payload is root's own under its staged name, as the patch held
    // it, and gone from the patch.
    for (const auto &[source, staged] : kPayloadMoves) {
      SCOPED_TRACE(staged);
      const std::map<std::string, std::string> tree = Tree(In(volume, staged));
      EXPECT_EQ(tree, sources[source]) << Describe(tree);
      EXPECT_FALSE(Exists(In(kPatch, source)));
      if (tree != sources[source]) spoiled.push_back(In(volume, staged) + " " + tree.at("."));
    }
  } else {
    EXPECT_EQ(StagedLeft(), std::vector<std::string>{});
    for (const auto &[source, staged] : kPayloadMoves) EXPECT_EQ(Tree(In(kPatch, source)), sources[source]);
  }
  if (row.after) row.after();

  // Never written through a link, never into the user's own directories.
  EXPECT_EQ(ReadOr(kTmpVictim), kVictimText);
  for (const std::string &each : volumes) EXPECT_EQ(ReadOr(In(each, kVictimName)), kVictimText) << each;
  std::vector<std::string> writable = {"/tmp"};
  writable.insert(writable.end(), volumes.begin(), volumes.end());
  for (const std::string &dir : writable) {
    const std::vector<std::string> inside = OthersInsideTheUsers(dir);
    EXPECT_EQ(inside, std::vector<std::string>{}) << dir;
    for (const std::string &path : inside) spoiled.push_back("root's " + path + " inside the user's");
  }
  for (const Aside &each : aside) {
    EXPECT_EQ(each.roots, std::vector<std::string>{}) << "root's own left under a fresh name";
    for (const std::string &path : each.roots) spoiled.push_back("root's " + path + " left aside");
  }
  // Nothing of the user's came into the patch.
  const std::vector<std::string> usersInPatch = TheUsersIn(kPatch);
  EXPECT_EQ(usersInPatch, std::vector<std::string>{});
  for (const std::string &path : usersInPatch) spoiled.push_back("the user's " + path + " in the patch");

  // Every name the run wrote is root's own, holding what root wrote.
  for (const auto &[name, content] : row.left) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(lstat(name.c_str(), &st), 0) << SyslogText();
    EXPECT_EQ(st.st_uid, 0u);
    if (content.empty() && name == "/tmp/bootmnt") {
      EXPECT_EQ(KindName(st.st_mode), "directory");
      continue;
    }
    EXPECT_EQ(KindName(st.st_mode), "file");
    EXPECT_EQ(st.st_nlink, 1u);
    if (content.empty()) continue;
    const std::string text = ReadOr(name);
    EXPECT_TRUE(std::regex_match(text, std::regex(content))) << text;
  }

  // A run the user spoiled: what it logged, and what stood at each staged
  // name afterwards.
  if (HasFailure()) {
    std::string joined;
    for (const std::string &each : spoiled) joined += (joined.empty() ? "" : "; ") + each;
    printf("racing planter spoiled in %s round %d: %s\n", row.name, GetParam().round, joined.c_str());
    printf("racing planter log of %s round %d:\n%s", row.name, GetParam().round, SyslogText().c_str());
    for (const char *name : {"VexaUpgrade.tar", "checksum.vexa", kArchiveMove.second, kPayloadMoves[0].second,
                             kPayloadMoves[1].second, kPayloadMoves[2].second}) {
      printf("racing planter left at %s:\n%s", In(volume, name).c_str(), Describe(Tree(In(volume, name))).c_str());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(WholeRun, RacingPlanter, testing::ValuesIn(Params()),
                         [](const testing::TestParamInfo<Param> &info) {
                           return std::string(info.param.row->name) + "_" + std::to_string(info.param.round);
                         });

}  // namespace
