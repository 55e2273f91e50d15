// Every fixed name that root writes in /tmp, against what another local
// user can leave there first: a link, a FIFO, a file of their own, a second
// name of some file and a directory of their own holding a file. Whatever
// the writer does, nothing is written through the plant, nothing waits on
// it, nothing is refused for it, and what stands at the name afterwards is
// root's own: a regular file with one name holding only what root wrote (or
// nothing, for a scratch file removed again). What unlink cannot remove was
// moved aside within /tmp, whole and untouched.
//
// A new fixed name is one row of kWriters.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <appliance.h>
#include <appliance_stubs.h>
#include <appliance_disks.h>
#include <appliance_volumes.h>
#include <installed_system.h>
#include <patch_builder.h>

#include "components/flash/tests/flash_fixture.h"
#include "run/tests/whole_run.h"
#include "questions/softcheck/softcheck.h"
#include "report/report.h"
#include "settings/settings.h"
#include "stages/dump/dump.h"
#include "units/boot_files/boot_files.h"
#include "units/checks/checks.h"
#include "units/recovery/recovery.h"
#include "vexa.h"
#include "vlibc.h"

namespace {

constexpr uid_t kStranger = 1234;
constexpr char kPrivateDir[] = "/tmp/private";  // root's own, mode 0700
constexpr char kVictim[] = "/tmp/private/victim";
constexpr char kVictimText[] = "root's own text\n";
constexpr char kPlantedText[] = "R:0:      extramsg=\"planted\"\n";
constexpr char kPatch[] = "/tmp/planted-patch";
constexpr char kRecoveryPatch[] = "/tmp/planted-recovery";

enum class Plant { kLink, kFifo, kStrangersFile, kSecondName, kStrangersDirectory };

struct PlantKind {
  Plant plant;
  const char *what;
};
constexpr PlantKind kPlants[] = {
    {Plant::kLink, "a link to root's file"},
    {Plant::kFifo, "a FIFO"},
    {Plant::kStrangersFile, "another user's file"},
    {Plant::kSecondName, "a second name of root's file"},
    {Plant::kStrangersDirectory, "another user's directory holding a file"},
};
constexpr size_t kPlantCount = std::size(kPlants);
constexpr char kInside[] = "inside";  // the file in a planted directory

// What a writer leaves at the name.
enum class Outcome {
  kMadeAnew,   // reports success; the name is root's regular file, one name
  kGone,       // reports success; a scratch file removed again, nothing there
  kDirectory,  // reports success; the name is root's directory
};

struct Writer {
  const char *name;  // the fixed name
  const char *how;   // the routine that writes it
  std::function<void()> prepare;
  std::function<bool()> write;  // true when the routine reported success
  Outcome outcome;
  const char *content;  // regex for what a file made anew holds
};

// The answer of a question that a process asks only once, asked in a child
// that has not asked it yet: 1 yes, 0 no, -1 the child failed.
int InFreshProcess(int (*question)()) {
  const pid_t pid = fork();
  if (pid == 0) _exit(question());
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > 1) return -1;
  return WEXITSTATUS(status);
}

// A patch directory with one file and its checksum list, as the lists are
// written: cksum's line, size plus sample position, sample sum.
void MakeListedPatch() {
  appliance::WriteFile(std::string(kPatch) + "/file", "payload bytes");
  appliance::WriteFile(std::string(kPatch) + "/VERSION",
                       "unique=\"VX1815\"\nmajorversion=\"6\"\nminorversion=\"2\"\n"
                       "buildphase=\"1\"\nproductversion=\"6.2\"\nbuildnumber=\"7321\"\n"
                       "extractsize=\"1\"\npackageextractsize=\"1\"\nindexdbextractsize=\"1\"\n"
                       "vexahdpackimgextractsize=\"1\"\n");
  const appliance::RunResult run = appliance::Run(
      {"/bin/sh", "-c", std::string("cd ") + kPatch + " && /usr/bin/cksum -o 3 file"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::string line = run.out.substr(0, run.out.find('\n'));
  int64_t offset = -1, sum = 0, size = 0;
  ASSERT_EQ(VEXACksumFileSampleGet((std::string(kPatch) + "/file").c_str(), &offset, &sum, &size),
            0);
  appliance::WriteFile(std::string(kPatch) + "/checksum.vexa",
                       line + " " + std::to_string(size + offset) + " " + std::to_string(sum) +
                           "\n");
}

// An old running system with a database: the dump writes its script, runs
// it (the start script is a recording stub) and removes it again.
constexpr char kStartScript[] = "/usr/vexa/etc.defaults/rc.sysv/S20pgsql.sh";
void PrepareDatabase() {
  appliance::WriteFile("/etc.defaults/VERSION",
                       "majorversion=\"5\"\nminorversion=\"2\"\nbuildnumber=\"5000\"\n");
  appliance::Run({"mkdir", "-p", "/volume1/@database/pgsql", "/var/services"});
  appliance::Run({"ln", "-sfn", "/volume1/@database/pgsql", "/var/services/pgsql"});
  appliance::InstallStub(kStartScript);
  appliance::InstallStub("/usr/bin/pg_dumpall");
}

bool DumpRanItsScript() {
  const size_t before = appliance::StubCalls(kStartScript).size();
  appliance::ClearSyslog();
  UPDTDumpDatabases();
  return appliance::StubCalls(kStartScript).size() == before + 2 &&
         !appliance::SyslogContains("Failed to dump pgsql database", LOG_ERR);
}

// A RedBoot flash whose loader partition holds another image than the
// patch's "RedBoot.msys", and the table row that compares them: only a
// comparison that went through the scratch file finds that they differ.
FIS_ENTRY gFis[3];
void PrepareRedBootFlash() {
  constexpr uint32_t kErase = 65536;
  const std::string image = flash_test::Pattern(7, 70000);
  devsim::Enable();
  // system() and popen() hand the simulated devices on to their children.
  setenv("LD_PRELOAD", VEXA_DEVSIM_LIBRARY, 1);
  const char *asan = getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS",
         (std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
  const devsim::RedBootFlash flash = devsim::LayOutRedBootFlash(
      {{"RedBoot", 4 * kErase, image}, {"kernel", 4 * kErase, ""}, {"FIS directory", kErase, ""}},
      kErase);
  ASSERT_EQ(flash.fis.size(), sizeof gFis);
  memcpy(gFis, flash.fis.data(), sizeof gFis);
  std::vector<FLASHDEVICE> devices;
  for (const auto &[name, path] : flash.devices) devices.push_back({name.c_str(), path.c_str()});
  ASSERT_EQ(UPDTSetFlashDeviceTable(devices.data(), static_cast<int>(devices.size())), 0);
  appliance::Run({"rm", "-rf", flash_test::kPatchDir});
  appliance::WriteFile(std::string(flash_test::kPatchDir) + "/RedBoot.msys",
                       flash_test::Pattern(8, 70000));
  UPDTSetUpdaterDir(flash_test::kPatchDir);
  memset(bootFileTable, 0, sizeof bootFileTable);
  bootFileTable[0] = PATCHINFO{"redboot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 0};
  bootFileTableCount = 1;
}

const Writer kWriters[] = {
    {"/tmp/update.progress", "UPDTSetProgress", [] {}, [] { return UPDTSetProgress('P', 40) == 0; },
     Outcome::kMadeAnew, "P:40:      "},
    {"/tmp/update.message", "UPDTSetMessage", [] {},
     [] { return UPDTSetMessage("extramsg", "ours") == 0; }, Outcome::kMadeAnew, "extramsg=\"ours\""},
    // The checks leave the user's message as a key=value line.
    {"/tmp/update.message", "UPDTCheckVersion, for a system too old to go on", [] {},
     [] {
       SystemInfo running{};
       running.major = 5;
       running.minor = 2;
       running.build = 5000;
       running.versionCode = 502;
       PatchVersionInfo patch{};
       patch.major = 6;
       patch.build = 7393;
       int err = 0;
       return UPDTCheckVersion(&running, &patch, 0, 0, &err) == -1 && err == 20;
     },
     Outcome::kMadeAnew, "extramsg=\"Please upgrade to NXO 5[.]2-5565 first[.]\"\n"},
    {"/tmp/update.message", "CheckPackageSize, for volumes without room",
     [] { appliance::MountTmpfs("/volume1", 64); },
     [] {
       PatchVersionInfo patch{};
       patch.packageextractsize = 1000;
       const bool refused = CheckPackageSize(&patch) == -1;
       umount("/volume1");
       return refused;
     },
     Outcome::kMadeAnew,
     "extramsg=\"Insufficient capacity for update[.] Please make sure the volume has at least 2[.]00 MB "
     "available[.]\"\n"},
    {"/tmp/cksum.tmp", "VEXACksumFileListCheck", MakeListedPatch,
     [] { return VEXACksumFileListCheck(kPatch, 0) == 0; }, Outcome::kMadeAnew,
     "[0-9]+ 13 /tmp/planted-patch/file\n"},
    {"/tmp/checksum.vexa.tmp", "VEXABootInstallPatch",
     [] {
       MakeListedPatch();
       snprintf(updaterDir, sizeof updaterDir, "%s", kPatch);
       mkdir(kBootMountPoint, 0755);
     },
     [] {
       PATCHINFO none[1] = {};
       return VEXABootInstallPatch(none, 0, 0) == 0;
     },
     Outcome::kMadeAnew, ""},
    {kRecoveryCollectedLines, "UPDTRecoveryCopy",
     [] {
       appliance::AddFileSystemDevice("sda1", 16);
       appliance::Run({"rm", "-rf", kRecoveryPatch});
       appliance::BuildPatch(kRecoveryPatch);
       ASSERT_EQ(chdir(kRecoveryPatch), 0);
     },
     [] {
       const int rc = UPDTRecoveryCopy();
       chdir("/");
       return rc == 0;
     },
     Outcome::kMadeAnew, "([^\n]+ [^\n]+\n)+"},
    {kReasonFile, "UPDTSoftCheck",
     [] {
       // A running system too old to move to this patch directly: the
       // check writes both keys.
       appliance::WriteFile("/etc.defaults/VERSION",
                            "majorversion=\"5\"\nminorversion=\"2\"\nbuildphase=\"1\"\n"
                            "buildnumber=\"5000\"\n");
       appliance::WriteFile(std::string(kPatch) + "/texts/enu/strings",
                            "not_enough_version=\"Update to %s first.\"\n");
       UPDTSetProgramPath((std::string(kPatch) + "/updater").c_str());
       UPDTSetLanguageCode("enu");
     },
     [] { return UPDTSoftCheck() == 62; }, Outcome::kMadeAnew,
     "can_continue=no\nreason=[^\n]*Update to [^\n]* first[.][^\n]*\n"},
    // The flash patcher compares "RedBoot.msys" with the flash through a
    // padded copy that it removes again.
    {kFlashImageScratch, "UPDTInitPatchInfo", PrepareRedBootFlash,
     [] {
       const int rc = UPDTInitPatchInfo(gFis, 3);
       unsetenv("LD_PRELOAD");
       return rc == 0 && bootFileTable[0].fneedupdate == 1;
     },
     Outcome::kGone, ""},
    {"/tmp/.@DDPGDUMP.sh", "UPDTDumpDatabases", PrepareDatabase, DumpRanItsScript, Outcome::kGone, ""},
    // Markers: a plant never counts, so the answer of the configuration
    // leaves root's own marker at the name.
    {"/tmp/.dualhead", "VLIBCConfSupportDualHead",
     [] { appliance::WriteFile("/etc.defaults/vexainfo.conf", "support_dual_head=yes\n"); },
     [] { return InFreshProcess(VLIBCConfSupportDualHead) == 1; }, Outcome::kMadeAnew, ""},
    {"/tmp/.not.dualhead", "VLIBCConfSupportDualHead",
     [] { appliance::WriteFile("/etc.defaults/vexainfo.conf", "support_dual_head=no\n"); },
     [] { return InFreshProcess(VLIBCConfSupportDualHead) == 0; }, Outcome::kMadeAnew, ""},
    // The mount point: a directory of root's, mounted on and left behind.
    {kBootMountPoint, "VEXABoot2Mount", [] {},
     [] {
       if (VEXABoot2Mount() != 0) return false;
       const bool mounted = appliance::IsMounted(kBootMountPoint);
       VEXABoot2Umount();
       return mounted && !appliance::IsMounted(kBootMountPoint);
     },
     Outcome::kDirectory, ""},
};

void PlantAt(const char *name, Plant plant) {
  switch (plant) {
    case Plant::kLink:
      ASSERT_EQ(symlink(kVictim, name), 0);
      break;
    case Plant::kFifo:
      ASSERT_EQ(mkfifo(name, 0666), 0);
      ASSERT_EQ(chown(name, kStranger, kStranger), 0);
      break;
    case Plant::kStrangersFile:
      appliance::WriteFile(name, kPlantedText, 0666);
      ASSERT_EQ(chown(name, kStranger, kStranger), 0);
      break;
    case Plant::kSecondName:
      ASSERT_EQ(link(kVictim, name), 0);
      break;
    case Plant::kStrangersDirectory:
      ASSERT_EQ(mkdir(name, 0777), 0);
      appliance::WriteFile(std::string(name) + "/" + kInside, kPlantedText, 0666);
      ASSERT_EQ(chown(name, kStranger, kStranger), 0);
      break;
  }
}

struct stat Lstat(const char *path) {
  struct stat st{};
  EXPECT_EQ(lstat(path, &st), 0) << path;
  return st;
}

// Entries that were moved out of name's way: "<name>.aside-<random>" in /tmp.
std::vector<std::string> MovedAside(const char *name) {
  const std::string prefix = std::string(strrchr(name, '/') + 1) + ".aside-";
  std::vector<std::string> found;
  if (DIR *dir = opendir("/tmp")) {
    while (const dirent *entry = readdir(dir)) {
      if (std::string(entry->d_name).rfind(prefix, 0) == 0) found.push_back(std::string("/tmp/") + entry->d_name);
    }
    closedir(dir);
  }
  return found;
}

void RemoveMovedAside() {
  appliance::Run({"find", "/tmp", "-maxdepth", "1", "-name", "*.aside-*", "-exec", "rm", "-rf", "{}", "+"});
}

// The planted directory, moved aside whole: still the stranger's, holding
// the one file it held, unchanged.
void ExpectMovedAsideUntouched(const char *name, const struct stat &planted) {
  const std::vector<std::string> aside = MovedAside(name);
  ASSERT_EQ(aside.size(), 1u) << name;
  const struct stat moved = Lstat(aside[0].c_str());
  EXPECT_EQ(moved.st_ino, planted.st_ino);
  EXPECT_EQ(moved.st_uid, kStranger);
  EXPECT_EQ(moved.st_mode, planted.st_mode);
  const appliance::RunResult listing = appliance::Run({"ls", "-A", aside[0]});
  EXPECT_EQ(listing.out, std::string(kInside) + "\n");
  EXPECT_EQ(appliance::ReadFile(aside[0] + "/" + kInside), kPlantedText);
  EXPECT_TRUE(appliance::SyslogContains("^fixed_names:[0-9]+ Moved '" + std::string(name) + "' aside as '" +
                                            aside[0] + "'$",
                                        LOG_ERR));
}

TEST(PlantedFiles, NoFixedNameInTmpIsWrittenThroughWhatAnotherUserPlanted) {
  ASSERT_TRUE(appliance::Inside());
  ASSERT_EQ(mkdir(kPrivateDir, 0700), 0);
  for (const Writer &w : kWriters) {
    for (const PlantKind &p : kPlants) {
      SCOPED_TRACE(std::string(w.name) + " written by " + w.how + " over " + p.what);
      appliance::Run({"rm", "-rf", w.name, kPatch, "/tmp/.dualhead", "/tmp/.not.dualhead"});
      RemoveMovedAside();
      appliance::WriteFile(kVictim, kVictimText, 0600);
      w.prepare();
      PlantAt(w.name, p.plant);
      const struct stat planted = Lstat(w.name);
      appliance::ClearSyslog();

      alarm(60);  // a writer that waits on the FIFO fails here instead of hanging
      const bool succeeded = w.write();
      alarm(0);
      EXPECT_TRUE(succeeded);

      // Root's file behind the plant is as it was.
      EXPECT_EQ(appliance::ReadFile(kVictim), kVictimText);
      const struct stat victim = Lstat(kVictim);
      EXPECT_EQ(victim.st_mode & 07777, 0600u);
      EXPECT_EQ(victim.st_uid, 0u);
      if (p.plant == Plant::kSecondName) {
        EXPECT_EQ(victim.st_nlink, 1u);
      }
      if (p.plant == Plant::kStrangersDirectory) {
        ExpectMovedAsideUntouched(w.name, planted);
      } else {
        EXPECT_EQ(MovedAside(w.name), std::vector<std::string>{});
      }

      struct stat after{};
      switch (w.outcome) {
        case Outcome::kMadeAnew:
          after = Lstat(w.name);
          EXPECT_TRUE(S_ISREG(after.st_mode));
          EXPECT_EQ(after.st_uid, 0u);
          EXPECT_EQ(after.st_nlink, 1u);
          EXPECT_EQ(after.st_mode & 06000, 0u);
          if (S_ISREG(after.st_mode)) {
            const std::string text = appliance::ReadFile(w.name);
            EXPECT_TRUE(std::regex_match(text, std::regex(w.content))) << text;
          }
          break;
        case Outcome::kGone:
          EXPECT_NE(lstat(w.name, &after), 0) << "something was left at the name";
          break;
        case Outcome::kDirectory:
          after = Lstat(w.name);
          EXPECT_TRUE(S_ISDIR(after.st_mode));
          EXPECT_EQ(after.st_uid, 0u);
          EXPECT_NE(after.st_ino, planted.st_ino);
          break;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Whole runs

// Directories planted at every name a good run writes: the run moves each
// aside and completes as it would have without them.
TEST(PlantedFiles, DirectoriesAtTheRunsFixedNamesNeverBlockIt) {
  whole_run::Prepare();
  const char *names[] = {"/tmp/update.progress", "/tmp/cksum.tmp", "/tmp/checksum.vexa.tmp",
                         kRecoveryCollectedLines, kBootMountPoint};
  std::vector<struct stat> planted;
  for (const char *name : names) {
    appliance::Run({"rm", "-rf", name});
    PlantAt(name, Plant::kStrangersDirectory);
    planted.push_back(Lstat(name));
  }
  appliance::ClearSyslog();

  const appliance::RunResult run = whole_run::RunTool();

  EXPECT_EQ(run.status, 0) << run.err << whole_run::SyslogText();
  EXPECT_EQ(whole_run::ProgressHead(), "R:0:");
  EXPECT_EQ(whole_run::LastUpdateLogLine(), whole_run::kSuccessLine);
  for (size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(names[i]);
    ExpectMovedAsideUntouched(names[i], planted[i]);
  }
  const struct stat mountPoint = Lstat(kBootMountPoint);
  EXPECT_TRUE(S_ISDIR(mountPoint.st_mode));
  EXPECT_EQ(mountPoint.st_uid, 0u);
  EXPECT_FALSE(appliance::IsMounted(kBootMountPoint));
}

// The staged archive's list is written on the volume, where other users
// may write too: a link put at its name while the archive's checksum is
// taken (a cksum that plants it before it answers) is replaced, never
// written through.
TEST(PlantedFiles, ALinkAtTheStagedListWhileItIsMadeIsReplacedNotFollowed) {
  const whole_run::Prepared prepared = whole_run::Prepare();
  appliance::WriteFile("/volume1/victim", kVictimText, 0644);
  ASSERT_EQ(rename("/usr/bin/cksum", "/usr/bin/cksum.real"), 0);
  appliance::WriteFile("/usr/bin/cksum",
                       "#!/bin/sh\n"
                       "case \"$*\" in *VexaUpgrade.tar) ln -s /volume1/victim /volume1/checksum.vexa ;; esac\n"
                       "exec /usr/bin/cksum.real \"$@\"\n",
                       0755);
  appliance::ClearSyslog();

  const appliance::RunResult run = whole_run::RunTool({"-x"});

  EXPECT_EQ(run.status, 0) << run.err << whole_run::SyslogText();
  EXPECT_EQ(whole_run::LastUpdateLogLine(), whole_run::kSuccessLine);
  EXPECT_EQ(appliance::ReadFile("/volume1/victim"), kVictimText);
  const struct stat list = Lstat("/volume1/checksum.vexa");
  EXPECT_TRUE(S_ISREG(list.st_mode));
  EXPECT_EQ(list.st_uid, 0u);
  EXPECT_EQ(list.st_mode & 0777, 0644u);
  EXPECT_NE(whole_run::ReadOr("/volume1/checksum.vexa").find(" VexaUpgrade.tar "), std::string::npos);
  EXPECT_TRUE(appliance::InspectStaged("/volume1").Agree()) << appliance::InspectStaged("/volume1").Describe();
}

// Another user's plain file at the dual-head marker does not make a single
// head system dual-head: a failed recovery copy does not end the run.
TEST(PlantedFiles, AMarkerOfAnotherUserDoesNotMakeTheSystemDualHead) {
  appliance::InstalledSystemRecipe system;
  system.rootPartitionMiB = 0;  // no root partition: the recovery copy fails
  whole_run::Prepare(system);
  appliance::WriteFile("/tmp/.dualhead", "", 0644);
  ASSERT_EQ(chown("/tmp/.dualhead", kStranger, kStranger), 0);
  appliance::ClearSyslog();

  const appliance::RunResult run = whole_run::RunTool();

  EXPECT_EQ(run.status, 0) << run.err << whole_run::SyslogText();
  EXPECT_EQ(whole_run::ProgressHead(), "R:0:");
  EXPECT_EQ(whole_run::LastUpdateLogLine(), whole_run::kSuccessLine);
  // The copy failed, and only a dual-head system would have ended there.
  EXPECT_TRUE(appliance::SyslogContains("fail to mount root partition at /tmpRoot", LOG_ERR))
      << whole_run::SyslogText();
  EXPECT_FALSE(appliance::SyslogContains("Failed to backup image|rollback|Restoring", LOG_ERR));
  struct stat st{};
  EXPECT_NE(lstat("/tmp/.dualhead", &st), 0);
  const struct stat marker = Lstat("/tmp/.not.dualhead");
  EXPECT_TRUE(S_ISREG(marker.st_mode));
  EXPECT_EQ(marker.st_uid, 0u);
}

}  // namespace
