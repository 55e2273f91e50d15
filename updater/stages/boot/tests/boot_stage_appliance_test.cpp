// The boot partition stage on real partitions of the simulated appliance.
// Each run of the stage happens in a forked child working in the patch
// directory, as the tool would, so that a test can kill it, ignore SIGCHLD
// in it, or change the appliance while it pauses. Every verification waits
// five seconds: cases that verify more than once have a test of their own so
// that they run side by side.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <dirent.h>

#include <stdint.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <appliance.h>
#include <appliance_volumes.h>
#include <patch_builder.h>

#include "appliance_log_matchers.h"
#include "child_status.h"
#include "settings/settings.h"
#include "stages/boot/boot_stage.h"
#include "vexa.h"

using namespace updater_test;

namespace {

constexpr char kVolume[] = "/volume1";
constexpr char kPatchDir[] = "/volume1/upd@te";
constexpr char kBackupDir[] = "/volume1/vexab@ckup";
constexpr char kBootMount[] = "/tmp/bootmnt";
constexpr char kInstallFlag[] = "/proc/sys/kernel/vexa_install_flag";
constexpr char kStagePidFile[] = "/run/boot-stage.pid";

// How the stage is started.
struct StageSettings {
  bool groupUpdate = false;
  bool smallUpdate = false;
  bool bootPartitions = true;
  bool emmcBoot = false;
  // The one way system() itself fails here: with SIGCHLD ignored it cannot
  // wait for its shell.
  bool ignoreSigchld = false;
  int noRollbackBefore = 7;  // shows whether the stage wrote noRollback
  std::string volume = kVolume;
};

// What the stage told its caller, and how its process ended.
struct StageOutcome {
  int exitCode = -1000;
  char stage = '?';
  int rollbackTest = -1;
  int noRollback = -1;
  int processStatus = -1;  // exit code of the child, 128 + signal
  bool reported = false;   // the stage returned (not killed)
  bool sawPauseProgress = false;  // "P:60" while the partition was let go
};

struct Report {
  int exitCode;
  char stage;
  int rollbackTest;
  int noRollback;
};

bool BootMounted() {
  return appliance::ReadFile("/proc/mounts").find(std::string(" ") + kBootMount + " ") !=
         std::string::npos;
}

std::string Progress() {
  return Exists(kProgress) ? appliance::ReadFile(kProgress) : std::string();
}

// Runs the stage in a child. whilePaused, when given, runs once the stage
// has written 'P' 60 and let go of the partition for its pause.
StageOutcome RunStage(const StageSettings &settings,
                      const std::function<void(pid_t)> &whilePaused = nullptr) {
  int report[2];
  EXPECT_EQ(pipe2(report, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    if (settings.ignoreSigchld) signal(SIGCHLD, SIG_IGN);
    char pidText[32];
    const int length = snprintf(pidText, sizeof(pidText), "%d\n", getpid());
    const int fd = open(kStagePidFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      (void)!write(fd, pidText, length);
      close(fd);
    }
    UPDTSettingsReset();
    UPDTSetVolumePath(settings.volume.c_str());
    if (chdir(kPatchDir) != 0) _exit(90);
    UPDTSetUpdaterDir(kPatchDir);
    groupUpdate = settings.groupUpdate;
    smallUpdate = settings.smallUpdate;
    hasBootPartitions = settings.bootPartitions;
    emmcBootSupported = settings.emmcBoot;
    noRollback = settings.noRollbackBefore;
    const BootStageResult result = UPDTBootStage();
    const Report r{result.exitCode, static_cast<char>(result.stage), result.rollbackTest ? 1 : 0,
                   noRollback};
    (void)!write(report[1], &r, sizeof(r));
    _exit(0);
  }
  close(report[1]);
  StageOutcome outcome;
  if (whilePaused) {
    // Bounded: a stage that never pauses ends the wait when it exits.
    for (int i = 0; i < 600; ++i) {
      if (Progress().rfind("P:60:", 0) == 0 && !BootMounted()) {
        outcome.sawPauseProgress = true;
        whilePaused(pid);
        break;
      }
      if (waitpid(pid, nullptr, WNOHANG) != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  Report r{};
  if (read(report[0], &r, sizeof(r)) == static_cast<ssize_t>(sizeof(r))) {
    outcome.reported = true;
    outcome.exitCode = r.exitCode;
    outcome.stage = r.stage;
    outcome.rollbackTest = r.rollbackTest;
    outcome.noRollback = r.noRollback;
  }
  close(report[0]);
  outcome.processStatus = vexa_test::WaitExitCode(pid);
  return outcome;
}

// Files by relative path, each as its size and a hash of its bytes, so
// that a difference reads well in a failure.
using Files = std::map<std::string, std::string>;

std::string Digest(const std::string &content) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const unsigned char c : content) hash = (hash ^ c) * 1099511628211ull;
  char text[64];
  snprintf(text, sizeof(text), "%zu bytes #%016llx", content.size(),
           static_cast<unsigned long long>(hash));
  return text;
}

// Every file below dir by its relative path ("boot/grub/grub.conf"); a
// symbolic link as "-> target".
void ReadTree(const std::string &dir, const std::string &prefix, Files &files) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent *entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || (prefix.empty() && name == "lost+found")) continue;
    const std::string path = dir + "/" + name;
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ReadTree(path, prefix + name + "/", files);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096] = {};
      (void)!readlink(path.c_str(), target, sizeof(target) - 1);
      files[prefix + name] = std::string("-> ") + target;
    } else {
      files[prefix + name] = Digest(appliance::ReadFile(path));
    }
  }
  closedir(d);
}

Files DirFiles(const std::string &dir) {
  Files files;
  ReadTree(dir, "", files);
  return files;
}

// The files of a block device, read through a private mount point.
Files DeviceFiles(const std::string &device) {
  const std::string dir = "/run/inspect" + device;
  appliance::MountDevice(device, dir);
  Files files = DirFiles(dir);
  appliance::Unmount(dir);
  return files;
}

// Whether a device's files match their list, checked through a private
// mount point.
bool DeviceListVerifies(const std::string &device) {
  const std::string dir = "/run/inspect" + device;
  appliance::MountDevice(device, dir);
  const bool verified = VEXACksumDirCheck(dir.c_str()) == 0;
  appliance::Unmount(dir);
  return verified;
}

// The boot lock is free and the install flag down: nothing holds the
// partitions.
void ExpectPartitionsReleased() {
  EXPECT_FALSE(BootMounted());
  EXPECT_EQ(appliance::ReadFile(kInstallFlag), "0");
  int id = 0;
  ASSERT_EQ(VEXABootSemGet(&id), 1);
  EXPECT_EQ(semctl(id, 0, GETVAL), 1);
}

}  // namespace

namespace {

// The patch's list lines for the given names, in that order: what the
// install collects into the partition's list.
std::string PatchListLines(const std::vector<std::string> &names) {
  const std::string list = appliance::ReadFile(std::string(kPatchDir) + "/checksum.vexa");
  std::string lines;
  for (const std::string &name : names) {
    size_t start = 0;
    while (start < list.size()) {
      const size_t end = list.find('\n', start);
      const std::string line = list.substr(start, end - start + 1);
      if (line.find(" " + name + " ") != std::string::npos) lines += line;
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return lines;
}

std::string PatchFileContent(const std::string &name) {
  return Digest(appliance::ReadFile(std::string(kPatchDir) + "/" + name));
}

// Starts every case from the same appliance state: boot partition 2 with
// its installed set, the factory partition with its own, a fresh patch in
// "/volume1/upd@te", no backup, no progress, an empty system log.
class BootStage : public ::testing::Test {
 protected:
  void SetUp() override { Prepare(); }

  static void Prepare(const appliance::PatchRecipe &patch = {},
                      const appliance::BootSetRecipe &boot2 = appliance::DefaultBootSet2(),
                      int boot2MiB = 32) {
    appliance::Run({"rm", "-rf", kPatchDir, kBackupDir, kProgress});
    appliance::MakeBootPartition(2, boot2MiB);
    appliance::InstallBootSet(2, boot2);
    appliance::InstallBootSet(1);
    appliance::BuildPatch(kPatchDir, patch);
    appliance::ClearSyslog();
  }

  // What the stage installs from the default patch: the kernel files under
  // their patch names, the list of their lines; the rest stays.
  static Files NewBootSet(const Files &before) {
    Files after = before;
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.vexa"}) {
      after[name] = PatchFileContent(name);
    }
    after["checksum.vexa"] = Digest(PatchListLines({"zImage", "rd.gz", "grub_cksum.vexa"}));
    return after;
  }
};

}  // namespace

TEST_F(BootStage, InstallsVerifiesBacksUpAndLetsThePartitionsGo) {
  const Files before = DeviceFiles("/dev/vexaboot2");
  const Files factoryBefore = DeviceFiles("/dev/vexaboot1");

  const StageOutcome out = RunStage({}, [](pid_t) {});

  ASSERT_TRUE(out.reported);
  EXPECT_EQ(out.exitCode, 0);
  EXPECT_FALSE(out.rollbackTest);
  EXPECT_EQ(out.noRollback, 0);
  EXPECT_TRUE(out.sawPauseProgress) << "'P' 60 stands while the partition is let go";
  EXPECT_EQ(Progress().substr(0, 6), "P:100:");

  EXPECT_EQ(DeviceFiles("/dev/vexaboot2"), NewBootSet(before));
  EXPECT_TRUE(DeviceListVerifies("/dev/vexaboot2"));
  // The replaced files, as they were; "VERSION" was carried but the
  // partition had none to save.
  const Files backup = DirFiles(kBackupDir);
  EXPECT_EQ(backup, (Files{{"zImage", before.at("zImage")},
                           {"rd.gz", before.at("rd.gz")},
                           {"grub_cksum.vexa", before.at("grub_cksum.vexa")},
                           {"checksum.vexa", before.at("checksum.vexa")}}));
  EXPECT_EQ(DeviceFiles("/dev/vexaboot1"), factoryBefore);
  ExpectPartitionsReleased();

  for (const char *line : {
           R"(updater:\d+ ==== Start flash update ====)",
           R"(updater:\d+ This is X86 platform)",
           R"(updater:\d+ The VexaBoot partitions exist\.)",
           R"(updater:\d+ VEXARedBootUpdCheckAndApply\(\d+\): Skip bootloader update, no uboot_do_upd\.sh exists)",
           // The kernel's hardware version may end in a line feed.
           R"(updater:\d+ This model [\s\S]* needs no factory upgrade)",
           R"(updater:\d+ Skip BIOS upgrade with this platform\.)",
           R"(updater:\d+ ==== Finish flash update ====)",
       }) {
    EXPECT_EQ(CountSyslogAt(line, LOG_ERR), 1) << line;
  }
  EXPECT_FALSE(HasSyslog(R"(.*failed to verify images.*)"));
}

namespace {

// What a failed or skipped stage leaves on boot partition 2.
enum class Left {
  kUntouched,     // nothing was changed
  kFirstArchiveGone,  // the shell removed "i211Tools.tgz", but system()
                      // could not tell
  kRestored,      // changed and put back from the backup: the same bytes
  kSmallUpdate,   // the new files, the old list
  kFirstRowKept,  // a group update's install stopped after "zImage"
  kNothing,       // neither branch: the partition is not looked at
};

struct RoadCase {
  const char *name;
  std::function<void(appliance::PatchRecipe &, appliance::BootSetRecipe &, int &boot2MiB)> shape;
  StageSettings settings;
  int exitCode;
  ProgressStage stage;
  int noRollback;        // 7: left as it was
  const char *progress;  // the last progress written; "" none
  Left left;
  std::vector<std::string> logLines;  // each logged once at LOG_ERR
};

const appliance::PatchFile kScriptExit1 = appliance::PatchFile::Text(
    "uboot_do_upd.sh", "logger -p user.err 'boot-loader script ran'\nexit 1\n");

void AddI211Archives(appliance::BootSetRecipe &boot) {
  boot.files.push_back({"i211Tools.tgz", 4 * 1024});
  boot.files.push_back({"i211-tools.txz", 4 * 1024});
}

}  // namespace

// Every road out of the stage that needs no verification: its exit code,
// letter, rollback mark, noRollback, last progress and what the partition
// holds afterwards.
TEST_F(BootStage, RoadsThatEndBeforeAVerification) {
  const StageSettings full;
  StageSettings small;
  small.smallUpdate = true;
  StageSettings group;
  group.groupUpdate = true;
  StageSettings noSigchld;
  noSigchld.ignoreSigchld = true;
  StageSettings tinyVolume;
  tinyVolume.volume = "/volume2";
  StageSettings neither;
  neither.bootPartitions = false;

  const RoadCase cases[] = {
      {"noflashupdate skips the stage",
       [](auto &patch, auto &, int &) { patch.markers = {"noflashupdate"}; }, full, 0, kStagePatch,
       1, "", Left::kUntouched, {R"(updater:\d+ ==== Skip flash update ====)"}},
      {"a boot-loader script that exits 1 is passed",
       [](auto &patch, auto &, int &) { patch.extraFiles = {kScriptExit1}; }, small, 0,
       kStagePatch, 0, "P:100:", Left::kSmallUpdate,
       {"boot-loader script ran", R"(updater:\d+ ==== Finish flash update ====)"}},
      {"a boot-loader script that system() cannot run gives 19",
       [](auto &patch, auto &, int &) { patch.extraFiles = {kScriptExit1}; }, noSigchld, 19,
       kStagePatch, 7, "P:0:", Left::kUntouched,
       {R"(updater:\d+ VEXARedBootUpdCheckAndApply\(\d+\):Execute /bin/sh uboot_do_upd\.sh Error)",
        R"(updater:\d+ fail to check if the uboot update is needed)"}},
      {"old i211 archives are removed from the partition",
       [](auto &, auto &boot, int &) { AddI211Archives(boot); }, small, 0, kStagePatch, 0,
       "P:100:", Left::kSmallUpdate, {}},
      {"a shell that cannot start fails the archive removal with 21 'A'",
       [](auto &, auto &boot, int &) { AddI211Archives(boot); }, noSigchld, 21, kStageArguments, 7,
       "", Left::kFirstArchiveGone,
       {R"(updater:\d+ Failed to remove file:/tmp/bootmnt/i211Tools\.tgz, Err\[255\])"}},
      {"a patch without rd.gz gives 19",
       [](auto &patch, auto &, int &) { patch.leftOut = {"rd.gz"}; }, full, 19, kStagePatch, 7,
       "P:10:", Left::kUntouched,
       {R"(updater:\d+ Lake of rd\.gz for upgrade)", R"(updater:\d+ fail to initialize patch info)"}},
      {"a volume too small for the backup gives 15",
       [](auto &, auto &, int &) { appliance::MountTmpfs("/volume2", 64); }, tinyVolume, 15,
       kStagePatch, 7, "P:30:", Left::kUntouched, {R"(updater:\d+ failed to backup images)"}},
      {"a list without a carried file's line gives 16 and restores",
       [](auto &patch, auto &, int &) { patch.unlisted = {"rd.gz"}; }, full, 16, kStagePatch, 7,
       "P:40:", Left::kRestored, {R"(updater:\d+ failed to install images)"}},
      {"a full partition gives 16 and restores",
       [](auto &patch, auto &, int &boot2MiB) {
         boot2MiB = 1;
         patch.bootFiles[0].size = 1024 * 1024;
       },
       full, 16, kStagePatch, 7, "P:40:", Left::kRestored, {R"(updater:\d+ failed to install images)"}},
      {"a group update's failed install keeps what it installed",
       [](auto &patch, auto &, int &) { patch.unlisted = {"rd.gz"}; }, group, 16, kStagePatch, 7,
       "P:40:", Left::kFirstRowKept, {R"(updater:\d+ failed to install images)"}},
      {"without boot partitions or eMMC the stage only reports",
       [](auto &, auto &, int &) {}, neither, 0, kStagePatch, 0, "P:0:", Left::kNothing,
       {R"(updater:\d+ ==== Finish flash update ====)"}},
  };
  for (const RoadCase &c : cases) {
    SCOPED_TRACE(c.name);
    appliance::PatchRecipe patch;
    appliance::BootSetRecipe boot = appliance::DefaultBootSet2();
    int boot2MiB = 32;
    c.shape(patch, boot, boot2MiB);
    Prepare(patch, boot, boot2MiB);
    const Files before = DeviceFiles("/dev/vexaboot2");

    const StageOutcome out = RunStage(c.settings);

    ASSERT_TRUE(out.reported);
    EXPECT_EQ(out.exitCode, c.exitCode);
    EXPECT_EQ(out.stage, c.stage);
    EXPECT_FALSE(out.rollbackTest);
    EXPECT_EQ(out.noRollback, c.noRollback);
    EXPECT_EQ(Progress().substr(0, std::string(c.progress).size()), c.progress);
    if (*c.progress == '\0') {
      EXPECT_FALSE(Exists(kProgress));
    }
    for (const std::string &line : c.logLines) EXPECT_EQ(CountSyslogAt(line, LOG_ERR), 1) << line;

    const Files after = DeviceFiles("/dev/vexaboot2");
    switch (c.left) {
      case Left::kUntouched:
      case Left::kNothing:
        EXPECT_EQ(after, before);
        break;
      case Left::kFirstArchiveGone: {
        Files expected = before;
        expected.erase("i211Tools.tgz");
        EXPECT_EQ(after, expected);
        break;
      }
      case Left::kRestored:
        EXPECT_EQ(after, before);
        EXPECT_TRUE(DeviceListVerifies("/dev/vexaboot2"));
        break;
      case Left::kSmallUpdate: {
        Files expected = NewBootSet(before);
        expected["checksum.vexa"] = before.at("checksum.vexa");
        expected.erase("i211Tools.tgz");
        expected.erase("i211-tools.txz");
        EXPECT_EQ(after, expected);
        break;
      }
      case Left::kFirstRowKept: {
        Files expected = before;
        expected["zImage"] = PatchFileContent("zImage");
        EXPECT_EQ(after, expected);
        EXPECT_FALSE(Exists(kBackupDir));
        break;
      }
    }
    if (c.left == Left::kNothing) {
      EXPECT_FALSE(HasSyslog(R"(.*The VexaBoot partitions exist.*)"));
    }
    ExpectPartitionsReleased();
    if (c.settings.volume != kVolume) appliance::Unmount(c.settings.volume);
  }
}

// rm that fails leaves the archives where they are, and the stage goes on;
// the same rm then fails the install's removal of "VERSION" (16), after
// which the partition is put back as it was.
TEST_F(BootStage, AFailedArchiveRemovalIsNoReasonToStop) {
  appliance::BootSetRecipe boot = appliance::DefaultBootSet2();
  AddI211Archives(boot);
  Prepare({}, boot);
  const Files before = DeviceFiles("/dev/vexaboot2");
  appliance::InstallStub("/bin/rm", 1);

  const StageOutcome out = RunStage({});

  ASSERT_TRUE(out.reported);
  EXPECT_EQ(out.exitCode, 16);
  EXPECT_EQ(out.stage, kStagePatch);
  EXPECT_EQ(CountSyslogAt(R"(updater:\d+ Failed to remove file:/tmp/bootmnt/i211Tools\.tgz, Err\[1\])", LOG_ERR), 1);
  EXPECT_EQ(CountSyslogAt(R"(updater:\d+ Failed to remove file:/tmp/bootmnt/i211-tools\.txz, Err\[1\])", LOG_ERR), 1);
  EXPECT_EQ(CountSyslogAt(R"(updater:\d+ failed to install images)", LOG_ERR), 1);
  EXPECT_EQ(DeviceFiles("/dev/vexaboot2"), before);
  ExpectPartitionsReleased();
}

// The partition is gone when the stage comes back from its pause.
TEST_F(BootStage, APartitionThatCannotBeRemountedGives21WithoutRollback) {
  const StageOutcome out =
      RunStage({}, [](pid_t) { appliance::AddBlockDevice("vexaboot2", 32); });

  ASSERT_TRUE(out.reported);
  EXPECT_TRUE(out.sawPauseProgress);
  EXPECT_EQ(out.exitCode, 21);
  EXPECT_EQ(out.stage, kStagePatch);
  EXPECT_FALSE(out.rollbackTest);
  EXPECT_EQ(out.noRollback, 7);
  EXPECT_EQ(CountSyslogAt(R"(updater:\d+ fail to unlock boot partition)", LOG_ERR), 1);
  ExpectPartitionsReleased();
}

// Two verifications fail, the third passes: three installs, each followed
// by 'P' 60 and a pause.
TEST_F(BootStage, AVerificationThatFailsTwiceIsRetried) {
  const Files before = DeviceFiles("/dev/vexaboot2");
  // The backup first checks the partition against its list: one more run.
  appliance::SetCksumFault(1 + 2);

  const StageOutcome out = RunStage({});

  ASSERT_TRUE(out.reported);
  EXPECT_EQ(out.exitCode, 0);
  EXPECT_EQ(out.noRollback, 0);
  EXPECT_EQ(CountSyslogAt(R"(updater:\d+ failed to verify images, retry 0)", LOG_ERR), 1);
  EXPECT_EQ(CountSyslogAt(R"(updater:\d+ failed to verify images, retry 1)", LOG_ERR), 1);
  EXPECT_EQ(CountSyslog(R"(updater:\d+ failed to verify images, retry [2-9])"), 0);
  EXPECT_EQ(CountSyslog(R"(updater:\d+ checksum file updated by .*)"), 3);
  EXPECT_EQ(Progress().substr(0, 6), "P:100:");
  EXPECT_EQ(DeviceFiles("/dev/vexaboot2"), NewBootSet(before));
  EXPECT_TRUE(DeviceListVerifies("/dev/vexaboot2"));
  ExpectPartitionsReleased();
}

// The fifth failed verification reaches the rollback test: the run driver
// then puts the backup back.
TEST_F(BootStage, TheFifthFailedVerificationAsksForTheRollback) {
  const Files before = DeviceFiles("/dev/vexaboot2");
  appliance::SetCksumFault(1 + 5);  // one for the backup's check

  const StageOutcome out = RunStage({});

  ASSERT_TRUE(out.reported);
  EXPECT_EQ(out.exitCode, 21);
  EXPECT_EQ(out.stage, kStagePatch);
  EXPECT_TRUE(out.rollbackTest);
  EXPECT_EQ(out.noRollback, 0);
  for (int retry = 0; retry < 5; ++retry) {
    EXPECT_EQ(CountSyslogAt(R"(updater:\d+ failed to verify images, retry )" + std::to_string(retry),
                            LOG_ERR),
              1);
  }
  EXPECT_EQ(CountSyslog(R"(updater:\d+ checksum file updated by .*)"), 5);
  EXPECT_EQ(Progress().substr(0, 5), "P:60:");
  EXPECT_EQ(DirFiles(kBackupDir).at("zImage"), before.at("zImage"));
  ExpectPartitionsReleased();
}

// A group update has one attempt, no backup and no restore: what it
// installed stays for whoever looks next.
TEST_F(BootStage, AGroupUpdateStopsAtItsFirstFailedVerification) {
  const Files before = DeviceFiles("/dev/vexaboot2");
  appliance::SetCksumFault(1);
  StageSettings group;
  group.groupUpdate = true;

  const StageOutcome out = RunStage(group);

  ASSERT_TRUE(out.reported);
  EXPECT_EQ(out.exitCode, 21);
  EXPECT_EQ(out.stage, kStagePatch);
  EXPECT_FALSE(out.rollbackTest);
  EXPECT_EQ(out.noRollback, 7);
  EXPECT_EQ(CountSyslogAt(R"(updater:\d+ failed to verify images, retry 0)", LOG_ERR), 1);
  EXPECT_EQ(CountSyslog(R"(updater:\d+ checksum file updated by .*)"), 1);
  EXPECT_FALSE(Exists(kBackupDir));
  EXPECT_EQ(DeviceFiles("/dev/vexaboot2"), NewBootSet(before));
  ExpectPartitionsReleased();
}

// A small update counts its install as verified: no pause, no remount, no
// cksum run.
TEST_F(BootStage, ASmallUpdateDoesNotVerify) {
  // The backup's check of the partition takes one run; nothing after it.
  appliance::SetCksumFault(2);
  StageSettings small;
  small.smallUpdate = true;

  const StageOutcome out = RunStage(small);

  ASSERT_TRUE(out.reported);
  EXPECT_EQ(out.exitCode, 0);
  EXPECT_EQ(appliance::ReadFile("/run/appliance/cksum-fault"), "1\n");
  EXPECT_FALSE(HasSyslog(R"(.*failed to verify images.*)"));
  EXPECT_EQ(Progress().substr(0, 6), "P:100:");
  ExpectPartitionsReleased();
}

namespace {

class FactoryCopy : public BootStage {
 protected:
  static StageSettings Group() {
    StageSettings group;
    group.groupUpdate = true;
    return group;
  }
  static appliance::PatchRecipe AskingForTheCopy() {
    appliance::PatchRecipe patch;
    patch.markers = {".update_vexaboot1"};
    return patch;
  }
};

}  // namespace

TEST_F(FactoryCopy, PutsKernelRamdiskAndGrubConfOntoTheFactoryPartition) {
  Prepare(AskingForTheCopy());
  const Files factoryBefore = DeviceFiles("/dev/vexaboot1");

  const StageOutcome out = RunStage(Group());

  ASSERT_TRUE(out.reported);
  EXPECT_EQ(out.exitCode, 0);
  EXPECT_EQ(out.noRollback, 0);
  Files expected = factoryBefore;
  expected["rd.gz"] = PatchFileContent("rd.gz");
  expected["zImage"] = PatchFileContent("zImage");
  expected["boot/grub/grub.conf"] = PatchFileContent("grub.conf");
  EXPECT_EQ(DeviceFiles("/dev/vexaboot1"), expected);  // no temporary file either
  EXPECT_FALSE(HasSyslog(R"(.*(Failed to update|specially).*)"));
  EXPECT_EQ(Progress().substr(0, 6), "P:100:");
  ExpectPartitionsReleased();
}

TEST_F(FactoryCopy, IsLeftOutWithoutTheMarkerOrOutsideAGroupUpdate) {
  struct Case {
    const char *name;
    bool marker;
    StageSettings settings;
  };
  StageSettings small;
  small.smallUpdate = true;
  small.groupUpdate = false;
  const Case cases[] = {{"a group update without the marker", false, Group()},
                        {"a small update with the marker", true, small}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Prepare(c.marker ? AskingForTheCopy() : appliance::PatchRecipe{});
    const Files factoryBefore = DeviceFiles("/dev/vexaboot1");
    const StageOutcome out = RunStage(c.settings);
    ASSERT_TRUE(out.reported);
    EXPECT_EQ(out.exitCode, 0);
    EXPECT_EQ(DeviceFiles("/dev/vexaboot1"), factoryBefore);
  }
}

// The kernel does not fit: five attempts, each copying "rd.gz" again, and
// none of them leaves a truncated kernel or a temporary file behind.
TEST_F(FactoryCopy, AKernelTooBigForTheFactoryPartitionFailsFiveTimes) {
  appliance::PatchRecipe patch = AskingForTheCopy();
  patch.bootFiles[0].size = 2 * 1024 * 1024;
  Prepare(patch);
  appliance::MakeBootPartition(1, 1);
  appliance::InstallBootSet(1);
  const Files factoryBefore = DeviceFiles("/dev/vexaboot1");

  const StageOutcome out = RunStage(Group());

  ASSERT_TRUE(out.reported);
  EXPECT_EQ(out.exitCode, 21);
  EXPECT_EQ(out.stage, kStagePatch);
  EXPECT_TRUE(out.rollbackTest);
  EXPECT_EQ(out.noRollback, 0);
  EXPECT_EQ(CountSyslogAt(R"(updater:\d+ Failed to update zImage on vexaboot1)", LOG_ERR), 5);
  for (int retry = 0; retry < 5; ++retry) {
    EXPECT_EQ(CountSyslogAt(R"(updater:\d+ failed to specially update factory partition, retry )" +
                                std::to_string(retry),
                            LOG_INFO),
              1);
  }
  EXPECT_EQ(CountSyslogAt(R"(updater:\d+ fail to specially upgrade factory partition)", LOG_ERR), 1);
  Files expected = factoryBefore;
  expected["rd.gz"] = PatchFileContent("rd.gz");
  EXPECT_EQ(DeviceFiles("/dev/vexaboot1"), expected);
  EXPECT_EQ(Progress().substr(0, 5), "P:80:");
  ExpectPartitionsReleased();
}

TEST_F(FactoryCopy, AFactoryPartitionWithoutBootGrubFails) {
  Prepare(AskingForTheCopy());
  appliance::BootSetRecipe factory = appliance::DefaultBootSet1();
  std::erase_if(factory.files, [](const appliance::PatchFile &f) {
    return f.name.rfind("boot/", 0) == 0;
  });
  appliance::MakeBootPartition(1, 32);
  appliance::InstallBootSet(1, factory);

  const StageOutcome out = RunStage(Group());

  ASSERT_TRUE(out.reported);
  EXPECT_EQ(out.exitCode, 21);
  EXPECT_TRUE(out.rollbackTest);
  EXPECT_EQ(CountSyslogAt(R"(updater:\d+ Failed to update grub\.conf on vexaboot1)", LOG_ERR), 5);
  EXPECT_EQ(CountSyslogAt(R"(updater:\d+ fail to specially upgrade factory partition)", LOG_ERR), 1);
  EXPECT_EQ(DeviceFiles("/dev/vexaboot1").count("boot/grub/grub.conf"), 0u);
  ExpectPartitionsReleased();
}

namespace {

constexpr char kEmmcDevice[] = "/dev/sda4";

// An appliance that boots from eMMC: no boot partitions, "/dev/sda4" with
// the installed set and its list.
class EmmcStage : public BootStage {
 protected:
  void SetUp() override {
    BootStage::SetUp();
    InstallEmmcSet();
  }

  static void InstallEmmcSet() {
    appliance::AddFileSystemDevice("sda4", 32);
    appliance::InstallBootSetOn(kEmmcDevice, appliance::DefaultBootSet2());
  }

  static StageSettings Emmc() {
    StageSettings emmc;
    emmc.bootPartitions = false;
    emmc.emmcBoot = true;
    return emmc;
  }

  // Nothing of the case stays mounted or planted at the mount point.
  static void ClearMountPoint() {
    while (BootMounted()) appliance::Run({"umount", kBootMount});
    appliance::Run({"rm", "-rf", kBootMount});
    appliance::Run({"sh", "-c", std::string("rm -rf ") + kBootMount + ".aside-*"});
  }
};

}  // namespace

TEST_F(EmmcStage, RoadsOfTheEmmcBranch) {
  struct Case {
    const char *name;
    std::function<void(appliance::PatchRecipe &)> shape;
    std::function<void()> before;  // after the patch is built
    StageSettings settings;
    int exitCode;
    int noRollback;
    const char *progress;
    bool installed;  // the new files are on the device
    bool listReplaced;
    bool backedUp;
    std::vector<std::string> logLines;
  };
  StageSettings small = Emmc();
  small.smallUpdate = true;
  StageSettings group = Emmc();
  group.groupUpdate = true;
  const Case cases[] = {
      {"a full run mounts, installs, verifies and unmounts", [](auto &) {}, [] {}, Emmc(), 0, 0,
       "P:50:", true, true, true,
       {R"(updater:\d+ The Emmc exist\.)", R"(updater:\d+ ==== Finish flash update ====)"}},
      {"a device mounted there already is used as it is", [](auto &) {},
       [] { appliance::MountDevice("sda4", kBootMount); }, Emmc(), 0, 0, "P:50:", true, true, true,
       {R"(updater:\d+ root \[/dev/sda4\] is already mounted on \[/tmp/bootmnt\])"}},
      {"a small update installs without verifying", [](auto &) {}, [] {}, small, 0, 0, "P:50:",
       true, false, true, {}},
      {"a device that cannot be mounted gives 21", [](auto &) {},
       [] { appliance::Run({"rm", "-f", kEmmcDevice}); }, Emmc(), 21, 7, "P:0:", false, false,
       false, {R"(updater:\d+ Fail to mount volume \[/dev/sda4\] on \[/tmp/bootmnt\])"}},
      {"a mount point owned by another user is moved aside", [](auto &) {},
       [] {
         appliance::Run({"mkdir", "-p", kBootMount});
         appliance::Run({"chown", "1000:1000", kBootMount});
       },
       Emmc(), 0, 0, "P:50:", true, true, true,
       {R"(fixed_names:\d+ Moved '/tmp/bootmnt' aside as '/tmp/bootmnt\.aside-[A-Za-z0-9]{12}')"}},
      {"a group update's failed install keeps its files",
       [](auto &patch) { patch.unlisted = {"rd.gz"}; }, [] {}, group, 16, 7, "P:30:", false, false,
       false, {R"(updater:\d+ failed to install images)"}},
      // The backup's check of the device takes the first wrong checksum.
      {"a failed verification restores and gives 21", [](auto &) {},
       [] { appliance::SetCksumFault(2); }, Emmc(), 21, 7, "P:40:", false, false, true,
       {R"(updater:\d+ failed to verify images)"}},
      {"a group update's failed verification keeps its files", [](auto &) {},
       [] { appliance::SetCksumFault(1); }, group, 21, 7, "P:40:", true, true, false,
       {R"(updater:\d+ failed to verify images)"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    appliance::PatchRecipe patch;
    c.shape(patch);
    Prepare(patch);
    InstallEmmcSet();
    const Files before = DeviceFiles(kEmmcDevice);
    const Files boot2Before = DeviceFiles("/dev/vexaboot2");
    c.before();

    const StageOutcome out = RunStage(c.settings);

    ASSERT_TRUE(out.reported);
    EXPECT_EQ(out.exitCode, c.exitCode);
    EXPECT_EQ(out.stage, kStagePatch);
    EXPECT_FALSE(out.rollbackTest);
    EXPECT_EQ(out.noRollback, c.noRollback);
    EXPECT_EQ(Progress().substr(0, std::string(c.progress).size()), c.progress);
    for (const std::string &line : c.logLines) EXPECT_EQ(CountSyslogAt(line, LOG_ERR), 1) << line;
    EXPECT_FALSE(BootMounted());
    EXPECT_EQ(DeviceFiles("/dev/vexaboot2"), boot2Before);
    EXPECT_EQ(appliance::ReadFile(kInstallFlag), "0");

    if (Exists(kEmmcDevice)) {
      const Files after = DeviceFiles(kEmmcDevice);
      Files expected = before;
      if (c.installed) {
        expected = NewBootSet(before);
        if (!c.listReplaced) expected["checksum.vexa"] = before.at("checksum.vexa");
      } else if (c.exitCode == 16) {
        expected["zImage"] = PatchFileContent("zImage");  // not restored
      }
      EXPECT_EQ(after, expected);
      if (c.installed && c.listReplaced) {
        EXPECT_TRUE(DeviceListVerifies(kEmmcDevice));
      }
    }
    EXPECT_EQ(Exists(kBackupDir), c.backedUp);
    if (!c.installed) {
      // Nothing went into the bare directory below /tmp either.
      EXPECT_EQ(DirFiles(kBootMount), Files{});
    }
    ClearMountPoint();
  }
}

// A link planted at the mount point would carry the device, and the
// recursive unmount after it, wherever it points: it is removed, never
// followed, and the device is mounted on a directory of root's own.
TEST_F(EmmcStage, ALinkAtTheMountPointIsRemovedNotFollowed) {
  appliance::Run({"mkdir", "-p", "/run/elsewhere"});
  ASSERT_EQ(symlink("/run/elsewhere", kBootMount), 0);

  const StageOutcome out = RunStage(Emmc());

  ASSERT_TRUE(out.reported);
  EXPECT_EQ(out.exitCode, 0);
  EXPECT_EQ(appliance::ReadFile("/proc/mounts").find("/run/elsewhere"), std::string::npos);
  EXPECT_EQ(DirFiles("/run/elsewhere"), Files{});
  struct stat st{};
  ASSERT_EQ(lstat(kBootMount, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_TRUE(DeviceListVerifies(kEmmcDevice));
}

// Something mounted at the mount point is left as it is: only a directory of
// root's own serves, so another user's mount refuses the stage.
TEST_F(EmmcStage, AMountOfAnotherUserAtTheMountPointStaysAndIsRefused) {
  const Files before = DeviceFiles(kEmmcDevice);
  ASSERT_EQ(mkdir(kBootMount, 0755), 0);
  ASSERT_EQ(appliance::Run({"mount", "-t", "tmpfs", "-o", "uid=1000,gid=1000,mode=0755", "tmpfs", kBootMount})
                .status,
            0);

  const StageOutcome out = RunStage(Emmc());

  ASSERT_TRUE(out.reported);
  EXPECT_EQ(out.exitCode, 21);
  EXPECT_EQ(CountSyslogAt(R"(updater:\d+ Fail to mount volume \[/dev/sda4\] on \[/tmp/bootmnt\])", LOG_ERR), 1);
  EXPECT_EQ(CountSyslogAt(".*aside.*", LOG_ERR), 0);
  EXPECT_NE(appliance::ReadFile("/proc/mounts").find("tmpfs /tmp/bootmnt tmpfs"), std::string::npos);
  EXPECT_EQ(DeviceFiles(kEmmcDevice), before);
  ClearMountPoint();
}

namespace {

// A run killed part-way, as a power cut would leave it: the partition no
// longer mounted, the install flag down. The next run must not take the
// half-installed files for the old ones.
class KilledRun : public BootStage {
 protected:
  static void AsAPowerCutLeavesIt() {
    while (BootMounted()) appliance::Run({"umount", kBootMount});
    appliance::WriteFile(kInstallFlag, "0");
  }

  static Files OldFilesInBackup(const Files &before) {
    return Files{{"zImage", before.at("zImage")},
                 {"rd.gz", before.at("rd.gz")},
                 {"grub_cksum.vexa", before.at("grub_cksum.vexa")},
                 {"checksum.vexa", before.at("checksum.vexa")}};
  }
};

}  // namespace

TEST_F(KilledRun, DuringTheInstall) {
  const Files before = DeviceFiles("/dev/vexaboot2");
  // The install gathers each file's list line with grep just before it
  // copies the file: the second gathering kills the stage, with "zImage"
  // new and the rest old.
  appliance::Run({"cp", "/usr/bin/grep", "/run/real-grep"});
  appliance::WriteFile("/usr/bin/grep",
                       "#!/bin/sh\n"
                       "n=$(( $(cat /run/grep-calls 2>/dev/null || echo 0) + 1 ))\n"
                       "echo $n > /run/grep-calls\n"
                       "if [ $n -ge 2 ]; then kill -9 $(cat /run/boot-stage.pid); exit 1; fi\n"
                       "exec /run/real-grep \"$@\"\n",
                       0755);

  const StageOutcome killed = RunStage({});
  EXPECT_FALSE(killed.reported);
  EXPECT_EQ(killed.processStatus, 128 + SIGKILL);
  appliance::Run({"cp", "/run/real-grep", "/usr/bin/grep"});
  AsAPowerCutLeavesIt();
  Files mixed = before;
  mixed["zImage"] = PatchFileContent("zImage");
  ASSERT_EQ(DeviceFiles("/dev/vexaboot2"), mixed);
  EXPECT_EQ(DirFiles(kBackupDir), OldFilesInBackup(before));

  const StageOutcome again = RunStage({});

  ASSERT_TRUE(again.reported);
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_EQ(DirFiles(kBackupDir), OldFilesInBackup(before));
  EXPECT_EQ(DeviceFiles("/dev/vexaboot2"), NewBootSet(before));
  EXPECT_TRUE(DeviceListVerifies("/dev/vexaboot2"));
  ExpectPartitionsReleased();
}

// Killed after the install and its sync: the partition holds a complete set
// that matches its list, and the backup is still the only copy of the old
// files.
TEST_F(KilledRun, DuringThePause) {
  const Files before = DeviceFiles("/dev/vexaboot2");

  const StageOutcome killed = RunStage({}, [](pid_t pid) { kill(pid, SIGKILL); });
  EXPECT_TRUE(killed.sawPauseProgress);
  EXPECT_FALSE(killed.reported);
  AsAPowerCutLeavesIt();
  EXPECT_EQ(DirFiles(kBackupDir), OldFilesInBackup(before));

  const StageOutcome again = RunStage({});

  ASSERT_TRUE(again.reported);
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_EQ(DirFiles(kBackupDir), OldFilesInBackup(before));
  EXPECT_EQ(DeviceFiles("/dev/vexaboot2"), NewBootSet(before));
  EXPECT_TRUE(DeviceListVerifies("/dev/vexaboot2"));
  ExpectPartitionsReleased();
}

// A factory partition that cannot be mounted fails each attempt without an
// unmount: the failed mount has given the lock back itself.
TEST_F(FactoryCopy, AFactoryPartitionThatCannotBeMountedFailsFiveTimes) {
  Prepare(AskingForTheCopy());
  appliance::AddBlockDevice("vexaboot1", 1);

  const StageOutcome out = RunStage(Group());

  ASSERT_TRUE(out.reported);
  EXPECT_EQ(out.exitCode, 21);
  EXPECT_TRUE(out.rollbackTest);
  EXPECT_EQ(CountSyslogAt(R"(updater:\d+ Failed to mount factory partition)", LOG_ERR), 5);
  EXPECT_EQ(CountSyslogAt(R"(updater:\d+ failed to specially update factory partition, retry \d)",
                          LOG_INFO),
            5);
  ExpectPartitionsReleased();
}
