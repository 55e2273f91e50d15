// Every fixed name that root writes in /tmp, against what another local
// user can leave there first: a link, a FIFO, a file of their own and a
// second name of some file. Whatever the writer does, nothing is written
// through the plant, nothing waits on it, and what stands at the name
// afterwards is either root's own regular file with one name, holding only
// what root wrote, or the plant refused and left as it was.
//
// A new fixed name is one row of kWriters.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <regex>
#include <string>

#include <appliance.h>
#include <appliance_stubs.h>
#include <appliance_volumes.h>
#include <patch_builder.h>

#include "components/flash/tests/flash_fixture.h"
#include "questions/softcheck/softcheck.h"
#include "report/report.h"
#include "settings/settings.h"
#include "stages/dump/dump.h"
#include "units/boot_files/boot_files.h"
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

enum class Plant { kLink, kFifo, kStrangersFile, kSecondName };

struct PlantKind {
  Plant plant;
  const char *what;
};
constexpr PlantKind kPlants[] = {
    {Plant::kLink, "a link to root's file"},
    {Plant::kFifo, "a FIFO"},
    {Plant::kStrangersFile, "another user's file"},
    {Plant::kSecondName, "a second name of root's file"},
};

// What a writer does with a plant.
enum class Outcome {
  kMadeAnew,  // reports success; the name is root's regular file, one name
  kRefused,   // reports failure; the plant stays as it was
  kLeft,      // reports success and writes nothing: the name only has to exist
  kGone,      // reports success; a scratch file removed again, nothing there
};

struct Writer {
  const char *name;  // the fixed name
  const char *how;   // the routine that writes it
  std::function<void()> prepare;
  std::function<bool()> write;  // true when the routine reported success
  std::array<Outcome, 4> outcome;  // over each plant, in the order of kPlants
  const char *content;             // regex for what a file made anew holds
};

constexpr std::array<Outcome, 4> kAllMadeAnew = {Outcome::kMadeAnew, Outcome::kMadeAnew, Outcome::kMadeAnew,
                                     Outcome::kMadeAnew};
constexpr std::array<Outcome, 4> kMarker = {Outcome::kLeft, Outcome::kRefused, Outcome::kLeft, Outcome::kLeft};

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
     kAllMadeAnew, "P:40:      "},
    {"/tmp/update.message", "UPDTSetMessage", [] {},
     [] { return UPDTSetMessage("extramsg", "ours") == 0; }, kAllMadeAnew, "extramsg=\"ours\""},
    {"/tmp/update.message", "VLIBCFileSetKeyValue, as the upgrade checks write it", [] {},
     [] {
       return VLIBCFileSetKeyValue(kMessageFile, "extramsg", "ours", "%s=\"%s\"\n") == 1;
     },
     {{Outcome::kRefused, Outcome::kRefused, Outcome::kMadeAnew, Outcome::kMadeAnew}},
     "extramsg=\"ours\"\n"},
    {"/tmp/cksum.tmp", "VEXACksumFileListCheck", MakeListedPatch,
     [] { return VEXACksumFileListCheck(kPatch, 0) == 0; }, kAllMadeAnew,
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
     kAllMadeAnew, ""},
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
     kAllMadeAnew, "([^\n]+ [^\n]+\n)+"},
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
     [] { return UPDTSoftCheck() == 62; }, kAllMadeAnew,
     "can_continue=no\nreason=[^\n]*Update to [^\n]* first[.][^\n]*\n"},
    // The flash patcher compares "RedBoot.msys" with the flash through a
    // padded copy that it removes again.
    {kFlashImageScratch, "UPDTInitPatchInfo", PrepareRedBootFlash,
     [] {
       const int rc = UPDTInitPatchInfo(gFis, 3);
       unsetenv("LD_PRELOAD");
       return rc == 0 && bootFileTable[0].fneedupdate == 1;
     },
     {{Outcome::kGone, Outcome::kGone, Outcome::kGone, Outcome::kGone}}, ""},
    {"/tmp/.@DDPGDUMP.sh", "UPDTDumpDatabases", PrepareDatabase, DumpRanItsScript,
     {{Outcome::kGone, Outcome::kGone, Outcome::kGone, Outcome::kGone}}, ""},
    // Markers: only their existence as a regular file counts, so one that
    // is there already stands for them; they are never written.
    {"/tmp/.dualhead", "VLIBCFileTouch", [] {},
     [] { return VLIBCFileTouch("/tmp/.dualhead") == 0; }, kMarker, ""},
    {"/tmp/.not.dualhead", "VLIBCFileTouch", [] {},
     [] { return VLIBCFileTouch("/tmp/.not.dualhead") == 0; }, kMarker, ""},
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
  }
}

struct stat Lstat(const char *path) {
  struct stat st{};
  EXPECT_EQ(lstat(path, &st), 0) << path;
  return st;
}

TEST(PlantedFiles, NoFixedNameInTmpIsWrittenThroughWhatAnotherUserPlanted) {
  ASSERT_TRUE(appliance::Inside());
  ASSERT_EQ(mkdir(kPrivateDir, 0700), 0);
  for (const Writer &w : kWriters) {
    for (size_t i = 0; i < std::size(kPlants); ++i) {
      const PlantKind &p = kPlants[i];
      SCOPED_TRACE(std::string(w.name) + " written by " + w.how + " over " + p.what);
      appliance::Run({"rm", "-rf", w.name, kPatch});
      appliance::WriteFile(kVictim, kVictimText, 0600);
      w.prepare();
      PlantAt(w.name, p.plant);
      const struct stat planted = Lstat(w.name);

      alarm(60);  // a writer that waits on the FIFO fails here instead of hanging
      const bool succeeded = w.write();
      alarm(0);

      // Root's file behind the plant is as it was.
      EXPECT_EQ(appliance::ReadFile(kVictim), kVictimText);
      const struct stat victim = Lstat(kVictim);
      EXPECT_EQ(victim.st_mode & 07777, 0600u);
      EXPECT_EQ(victim.st_uid, 0u);

      const Outcome outcome = w.outcome[i];
      struct stat after{};
      if (outcome != Outcome::kGone) after = Lstat(w.name);
      switch (outcome) {
        case Outcome::kMadeAnew:
          EXPECT_TRUE(succeeded);
          EXPECT_TRUE(S_ISREG(after.st_mode));
          EXPECT_EQ(after.st_uid, 0u);
          EXPECT_EQ(after.st_nlink, 1u);
          EXPECT_EQ(after.st_mode & 06000, 0u);
          if (S_ISREG(after.st_mode)) {
            const std::string text = appliance::ReadFile(w.name);
            EXPECT_TRUE(std::regex_match(text, std::regex(w.content))) << text;
          }
          if (p.plant == Plant::kSecondName) {
            EXPECT_EQ(victim.st_nlink, 1u);
          }
          break;
        case Outcome::kRefused:
          EXPECT_FALSE(succeeded);
          EXPECT_EQ(after.st_ino, planted.st_ino);
          EXPECT_EQ(after.st_mode, planted.st_mode);
          break;
        case Outcome::kGone:
          EXPECT_TRUE(succeeded);
          EXPECT_NE(lstat(w.name, &after), 0) << "something was left at the name";
          if (p.plant == Plant::kSecondName) {
            EXPECT_EQ(victim.st_nlink, 1u);
          }
          break;
        case Outcome::kLeft:
          EXPECT_TRUE(succeeded);
          EXPECT_EQ(after.st_ino, planted.st_ino);
          if (p.plant == Plant::kStrangersFile) {
            EXPECT_EQ(appliance::ReadFile(w.name), kPlantedText);
          }
          break;
      }
    }
  }
}

}  // namespace
