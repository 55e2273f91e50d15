// Ending a run from outside and judging what it left: the two endings, kill
// points, broken programs and devices, and the checks of the boot partition
// and the staged archive.
#include <appliance.h>
#include <appliance_disks.h>
#include <appliance_faults.h>
#include <appliance_volumes.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <patch_builder.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vexa.h>

#include <functional>
#include <set>
#include <string>

namespace {

// Tests compare this text with "1" while the boot partition is held and with "0" after a power
// cut.
std::string InstallFlag() { return appliance::ReadFile("/proc/sys/kernel/vexa_install_flag"); }

// The boot semaphore's value, or -1 when there is no semaphore.
int BootSemValue() {
  // With nsems 0 and no flags, semget only looks the set up, failing when none exists under the
  // key.
  const int id = semget(VEXA_BOOT_SEM_KEY, 0, 0);
  // The value of semaphore 0 is 0 while a holder has the lock and 1 when the lock is free.
  return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

// A process in its own group that mounts boot partition 2 under the boot
// lock and then sleeps: a tool killed in the middle of its work.
pid_t StartBootHolder() {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    close(ready[0]);
    // After a successful mount the child sleeps forever, holding both the mount and the lock until
    // it is killed.
    const char answer = VEXABoot2Mount() == 0 ? 'y' : 'n';
    if (write(ready[1], &answer, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char answer = 0;
  // A child that dies before writing gives end of file, which counts as not mounted.
  const bool mounted = read(ready[0], &answer, 1) == 1 && answer == 'y';
  close(ready[0]);
  return mounted ? pid : -1;
}

TEST(PowerCut, KillsEveryOtherProcessUnmountsTheBootPartitionAndResetsTheLockAndTheFlag) {
  appliance::MountTmpfs("/tmpRoot", 1024);
  appliance::MountTmpfs("/tmpRoot/sub", 1024);
  appliance::MountTmpfs("/volume1", 1024);
  const pid_t holder = StartBootHolder();
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(appliance::IsMounted("/tmp/bootmnt"));
  ASSERT_EQ(InstallFlag(), "1");
  ASSERT_EQ(BootSemValue(), 0);
  // The backgrounded sleep is a grandchild, so the test also sees whether a power cut reaches
  // processes the run itself started.
  appliance::BackgroundRun sleeper({"/bin/sh", "-c", "sleep 600 & sleep 600"});
  ASSERT_TRUE(sleeper.Running());

  appliance::PowerCut();

  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // 128 plus the signal number is the shell-style status of a run killed by a signal: 128 + 9 =
  // 137.
  EXPECT_EQ(sleeper.Wait(5000), 128 + SIGKILL);
  EXPECT_TRUE(sleeper.WaitGroupGone(5000)) << "the shell's own child survived";
  EXPECT_FALSE(appliance::IsMounted("/tmp/bootmnt"));
  EXPECT_FALSE(appliance::IsMounted("/tmpRoot"));
  EXPECT_FALSE(appliance::IsMounted("/tmpRoot/sub"));
  EXPECT_TRUE(appliance::IsMounted("/volume1")) << "the disks are kept";
  // -1 means the semaphore set is removed, not merely released.
  EXPECT_EQ(BootSemValue(), -1);
  EXPECT_EQ(InstallFlag(), "0");

  // The next user of the lock finds it free.
  ASSERT_EQ(VEXABoot2Mount(), 0);
  // Mounting again creates the lock anew and takes it (0), and unmounting releases it (1).
  EXPECT_EQ(BootSemValue(), 0);
  EXPECT_EQ(VEXABoot2Umount(), 0);
  EXPECT_EQ(BootSemValue(), 1);
}

// A file written whole and flushed (the file, then its directory).
void WriteFlushed(const std::string &path, const std::string &content) {
  appliance::WriteFile(path, content);
  // The file is flushed, then the directory holding it, so both the data and the name reach the
  // disk.
  for (const std::string &name : {path, path.substr(0, path.rfind('/'))}) {
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << name;
    EXPECT_EQ(fsync(fd), 0) << name;
    close(fd);
  }
}

// Where a cut's loss is looked for: a disk volume, and boot partition 2
// mounted at "/tmp/bootmnt" by a holder of the boot lock.
struct LossCase {
  const char *where;
  std::function<std::string()> prepare;  // gives the directory written to
  std::function<std::string(const std::string &name)> readAfter;  // "" when absent
  // Journaled marks the file system that keeps a journal; only there is an unflushed rename
  // expected to be undone.
  bool journaled;
};

TEST(PowerCut, LosesWhatSatOnlyInACacheAndKeepsWhatWasFlushed) {
  const std::string flushed = appliance::FileContent("flushed", 300000, "cut");
  const std::string unflushed = appliance::FileContent("unflushed", 300000, "cut");
  const std::string replaced = appliance::FileContent("replaced", 200000, "old");
  const std::string replacement = appliance::FileContent("replaced", 200000, "new");
  const LossCase cases[] = {
      {"an ext4 volume on its disk",
       [] {
         // The volume is made only the first time; after a cut it is expected to be mounted again,
         // which the end of the test checks.
         if (!appliance::IsMounted("/volume1")) appliance::MountDiskVolume("/volume1", 64, "volume1");
         return std::string("/volume1");
       },
       [](const std::string &name) {
         std::string content;
         // A missing file reads as empty, which never equals the nonempty expected content.
         return access(("/volume1/" + name).c_str(), F_OK) == 0 ? appliance::ReadFile("/volume1/" + name) : content;
       },
       true},
      {"boot partition 2 at /tmp/bootmnt",
       [] {
         // The boot partition is mounted under the lock again on each preparation, since every cut
         // unmounts it.
         EXPECT_EQ(VEXABoot2Mount(), 0);
         return std::string("/tmp/bootmnt");
       },
       [](const std::string &name) {
         // The files are read from the partition itself, because after the cut nothing is mounted
         // at /tmp/bootmnt.
         const appliance::BootFiles files = appliance::ReadBootPartition(2);
         auto file = files.find(name);
         return file == files.end() ? std::string() : file->second;
       },
       false},
  };
  for (const LossCase &c : cases) {
    SCOPED_TRACE(c.where);
    const std::string dir = c.prepare();
    // The kernel is the host's: a sync on the host (another appliance's
    // run, say) writes every cache back, whenever it comes. The loss must
    // show in one of a few cuts; what was flushed must survive every one.
    bool lost = false;
    for (int attempt = 0; attempt < 4 && !lost; ++attempt) {
      // Each attempt uses new names, so files kept from an earlier cut do not count.
      const std::string n = std::to_string(attempt);
      // The first preparation ran above the loop; later attempts prepare again after the cut
      // before them.
      if (attempt > 0) c.prepare();
      WriteFlushed(dir + "/flushed" + n, flushed);
      WriteFlushed(dir + "/replaced" + n, replaced);
      // A new file and a replacement by rename, neither flushed.
      appliance::WriteFile(dir + "/unflushed" + n, unflushed);
      // replaced.new can be reused on every attempt because each rename moves it away.
      appliance::WriteFile(dir + "/replaced.new", replacement);
      ASSERT_EQ(rename((dir + "/replaced.new").c_str(), (dir + "/replaced" + n).c_str()), 0);

      appliance::PowerCut();

      EXPECT_TRUE(c.readAfter("flushed" + n) == flushed) << "a flushed file is kept";
      // Without a journal, a rename may reach the disk before the data
      // renamed: only the journaled volume promises the old file back.
      lost = c.readAfter("unflushed" + n) != unflushed &&
             (!c.journaled || c.readAfter("replaced" + n) == replaced);
    }
    EXPECT_TRUE(lost) << "an unflushed file is gone or torn, an unflushed rename undone";
  }
  EXPECT_TRUE(appliance::IsMounted("/volume1")) << "the volume is mounted again";
  EXPECT_FALSE(appliance::IsMounted("/tmp/bootmnt"));
}

TEST(PowerCut, KeepsWhatTheAppliancesSyncWroteBack) {
  appliance::MountDiskVolume("/volume1", 64, "volume1");
  ASSERT_EQ(VEXABoot2Mount(), 0);
  const std::string content = appliance::FileContent("synced", 300000, "cut");
  appliance::WriteFile("/volume1/synced", content);
  appliance::WriteFile("/tmp/bootmnt/synced", content);
  // The appliance's own sync writes every cache back before the cut, so both copies must survive
  // it.
  ASSERT_EQ(appliance::Run({"/bin/sync"}).status, 0);

  appliance::PowerCut();

  EXPECT_TRUE(appliance::ReadFile("/volume1/synced") == content);
  const appliance::BootFiles boot = appliance::ReadBootPartition(2);
  // count is checked first so that a missing file fails the check instead of making at() throw.
  EXPECT_TRUE(boot.count("synced") == 1 && boot.at("synced") == content);
}

TEST(KillTool, LeavesTheMountAndTheFlagWhileTheKernelGivesTheLockBack) {
  const pid_t holder = StartBootHolder();
  ASSERT_GT(holder, 0);
  // SIGKILL gives the holder no chance to unmount or release anything itself.
  ASSERT_EQ(kill(holder, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);

  // After the holder dies, the mount and the flag stay while the lock reads 1, free again.
  EXPECT_TRUE(appliance::IsMounted("/tmp/bootmnt"));
  EXPECT_EQ(InstallFlag(), "1");
  EXPECT_EQ(BootSemValue(), 1);
}

TEST(KillTool, EndsTheToolAloneWhatItStartedGoesOnToItsEnd) {
  appliance::BackgroundRun tool(
      {"/bin/sh", "-c", "(sleep 0.3; echo done > /tmp/orphan) & echo started > /tmp/started; exec sleep 600"});
  while (access("/tmp/started", F_OK) != 0) usleep(1000);

  appliance::End(tool, appliance::Ending::kToolKilled);

  EXPECT_FALSE(tool.Running());
  // The group is gone only once the background subshell has finished too, which may take up to 10
  // s here.
  EXPECT_TRUE(tool.WaitGroupGone(10000));
  // The started job outlived the killed tool and completed.
  EXPECT_EQ(appliance::ReadFile("/tmp/orphan"), "done\n");
}

TEST(BackgroundRun, GivesTheExitCodeAndTheOutputAndRunsInItsDirectory) {
  mkdir("/tmp/here", 0755);
  // Both stdout and stderr end up in Output, in the order they were written.
  appliance::BackgroundRun run({"/bin/sh", "-c", "pwd; echo oops >&2; exit 3"}, "/tmp/here");
  EXPECT_EQ(run.Wait(), 3);
  EXPECT_EQ(run.Output(), "/tmp/here\noops\n");
  EXPECT_FALSE(run.Running());

  appliance::BackgroundRun missing({"/no/such/program"});
  // 127 is the status shells use for a program that could not be run.
  EXPECT_EQ(missing.Wait(), 127);
}

TEST(ProgressWatch, ParsesAsStageValueAndBlanksOnly) {
  // Text parses only as one capital stage letter, a colon, a number of at most 10 digits, a colon
  // and then blanks alone; a trailing newline, a lowercase letter, an empty value or a digit after
  // the blanks is refused.
  const struct {
    const char *text;
    bool parses;
  } cases[] = {
      {"R:0:      ", true},       {"P:100:      ", true},  {"A:-21:      ", true},
      {"R:0:        ", true},     {"C:70:", true},         {"S:0:  ", true},
      {"", false},                {"R:0", false},          {"X:0:      ", false},
      {"R::      ", false},       {"R:0:   0    ", false}, {"R:0:      \n", false},
      {"P:60:    :0:  ", false},  {"r:0:      ", false},   {"R:12345678901:  ", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    EXPECT_EQ(appliance::ProgressParses(c.text), c.parses);
  }
}

TEST(ProgressWatch, AWatcherStopsAtItsPointOrTheFirstLaterOneAndGivesUpWhenTheRunEnds) {
  // 1<> opens the file read-write without truncating, so each printf overwrites from the start and
  // any longer earlier text stays past the new text.
  appliance::BackgroundRun run({"/bin/sh", "-c",
                                "for p in A:10 P:0 P:60 C:0; do printf '%s:      ' $p 1<> /tmp/update.progress;"
                                " sleep 0.1; done"});
  std::string seen;
  // P:30 is never written, so the wait stops at P:60, the first later point.
  EXPECT_TRUE(appliance::WaitForProgress(run, {'P', 30}, 10000, &seen));
  EXPECT_EQ(seen, "P:60:      ");
  EXPECT_TRUE(appliance::WaitForProgress(run, {'C', std::nullopt}, 10000, &seen));
  // R never comes, so the wait gives up when the run ends and seen keeps the last text read.
  EXPECT_FALSE(appliance::WaitForProgress(run, {'R', std::nullopt}, 10000, &seen));
  // "C:0:" plus six blanks is one character shorter than "P:60:" plus six, so the final blank of
  // the older text remains, giving seven.
  EXPECT_EQ(seen, "C:0:       ");
  EXPECT_EQ(run.Wait(), 0);

  std::vector<std::string> names;
  for (const appliance::ProgressPoint &point : appliance::StageBoundaries()) names.push_back(point.Name());
  // These are the stage boundaries in order, from A through P and C to R.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "P:0", "P:60", "C:0", "C:70", "R"}));
}

TEST(ProgressWatch, APointIsReachedByItsOwnTextALaterOneOrItsStagesFailure) {
  const struct {
    const char *text;
    appliance::ProgressPoint point;
    bool reached;
  } cases[] = {
      {"A:10:      ", {'A', std::nullopt}, true}, {"P:0:       ", {'A', std::nullopt}, true},
      {"P:40:      ", {'P', 60}, false},          {"P:60:      ", {'P', 60}, true},
      {"P:70:      ", {'P', 60}, true},           {"P:-16:     ", {'P', 60}, true},
      {"C:0:       ", {'P', 60}, true},           {"S:0:       ", {'R', std::nullopt}, true},
      {"A:-16:     ", {'P', 0}, false},           {"", {'A', std::nullopt}, false},
      {"X:0:       ", {'A', std::nullopt}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" for " + c.point.Name());
    EXPECT_EQ(appliance::ProgressReached(c.text, c.point), c.reached);
  }
}

TEST(KillInstants, SpreadOverTheSpanOnePerSliceAndFollowFromTheSeedAlone) {
  // With seed 20 and 50 instants over 7000 ms, slice i spans [140 i, 140 (i + 1)), so instant 3
  // lies in [420, 560).
  const std::vector<int> instants = appliance::SpreadInstants(20, 50, 7000);
  ASSERT_EQ(instants.size(), 50u);
  for (size_t i = 0; i < instants.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(instants[i], static_cast<int>(7000 * i / 50));
    EXPECT_LT(instants[i], static_cast<int>(7000 * (i + 1) / 50));
  }
  EXPECT_EQ(appliance::SpreadInstants(20, 50, 7000), instants);
  // Another seed gives other instants.
  EXPECT_NE(appliance::SpreadInstants(21, 50, 7000), instants);
  EXPECT_EQ(appliance::SpreadInstants(20, 1, 7000).size(), 1u);
  // More instants than milliseconds: each still lies in the span.
  for (int instant : appliance::SpreadInstants(5, 10, 3)) EXPECT_TRUE(instant >= 0 && instant < 3) << instant;
}

TEST(BrokenProgram, FailsAndRecordsUntilRepairedAsItWas) {
  struct stat before {};
  ASSERT_EQ(stat("/usr/bin/xz", &before), 0);
  const std::string original = appliance::ReadFile("/usr/bin/xz");

  // Every call now exits with 1 and is recorded as a call of the stub.
  appliance::BreakProgram("/usr/bin/xz", 1);
  EXPECT_EQ(appliance::Run({"/usr/bin/xz", "--version"}).status, 1);
  ASSERT_EQ(appliance::StubCalls("/usr/bin/xz").size(), 1u);
  appliance::BreakProgram("/usr/bin/xz", 2);  // twice: the original is still the real one
  EXPECT_EQ(appliance::Run({"/usr/bin/xz", "--version"}).status, 2);

  appliance::RepairProgram("/usr/bin/xz");
  const appliance::RunResult repaired = appliance::Run({"/usr/bin/xz", "--version"});
  EXPECT_EQ(repaired.status, 0);
  // The real xz prints its own name for --version.
  EXPECT_NE(repaired.out.find("xz"), std::string::npos);
  EXPECT_EQ(appliance::ReadFile("/usr/bin/xz"), original);
  struct stat after {};
  ASSERT_EQ(stat("/usr/bin/xz", &after), 0);
  // The file mode is restored along with the content.
  EXPECT_EQ(after.st_mode, before.st_mode);
}

TEST(VanishingDevice, MountsFailWhileItIsAwayAndWorkAgainOnceItIsBack) {
  appliance::InstallBootSet(2);
  // RemoveDevice returns what RestoreDevice needs to put the node back.
  const appliance::DeviceNode node = appliance::RemoveDevice("/dev/vexaboot2");
  EXPECT_NE(VEXABoot2Mount(), 0);
  EXPECT_EQ(BootSemValue(), 1) << "a failed mount holds nothing";

  appliance::RestoreDevice(node);
  // Once restored, the partition mounts again and its zImage can be read.
  EXPECT_EQ(appliance::ReadBootPartition(2).count("zImage"), 1u);
}

// A boot partition changed through a private mount point.
void ChangeBootFile(const std::string &name, const std::string &content) {
  mkdir("/tmp/change", 0755);
  // This mount goes to a point of its own without taking the boot lock, so /tmp/bootmnt and the
  // semaphore stay as they were.
  ASSERT_EQ(mount("/dev/vexaboot2", "/tmp/change", "ext2", 0, nullptr), 0);
  appliance::WriteFile("/tmp/change/" + name, content);
  ASSERT_EQ(umount("/tmp/change"), 0);
}

TEST(InspectBoot, TellsAnOldSetANewOneAnOldOneInTheBackupAndALoss) {
  appliance::MountTmpfs("/volume1", 8192);
  appliance::InstallBootSet(2);
  const appliance::BootFiles before = appliance::ReadBootPartition(2);
  ASSERT_EQ(before.count("checksum.vexa"), 1u);

  appliance::BootState state = appliance::InspectBoot(before, "/volume1");
  EXPECT_TRUE(state.verifies && state.asBefore && state.NothingLost());
  EXPECT_EQ(state.Describe(), "old set");

  // Half an install: the old list no longer matches, and nothing holds the old kernel.
  ChangeBootFile("zImage", "new kernel");
  state = appliance::InspectBoot(before, "/volume1");
  EXPECT_FALSE(state.verifies);
  EXPECT_FALSE(state.NothingLost());
  EXPECT_EQ(state.missing, std::vector<std::string>{"zImage"});
  EXPECT_EQ(state.Describe(), "LOST: zImage");

  // The same with the old kernel in the backup.
  appliance::WriteFile("/volume1/vexab@ckup/zImage", before.at("zImage"));
  state = appliance::InspectBoot(before, "/volume1");
  EXPECT_TRUE(state.oldRecoverable && state.NothingLost());
  EXPECT_EQ(state.Describe(), "old set in backup, backup kept");

  // A whole new set with its list; a cksum fault set by a test does not
  // fool the check.
  appliance::BootSetRecipe newSet = appliance::DefaultBootSet2();
  newSet.seed = "new";
  appliance::InstallBootSet(2, newSet);
  appliance::SetCksumFault(100);
  state = appliance::InspectBoot(before, "/volume1");
  EXPECT_TRUE(state.verifies && state.NothingLost());
  EXPECT_FALSE(state.asBefore);
  EXPECT_EQ(state.Describe(), "new set verifies, backup kept");

  // The old set back, with a file of the new one that the restore leaves.
  appliance::InstallBootSet(2, {});
  for (const auto &[name, content] : before) ChangeBootFile(name, content);
  ChangeBootFile("vender", "new vendor file");
  state = appliance::InspectBoot(before, "/volume1");
  EXPECT_TRUE(state.asBefore && state.verifies);
  EXPECT_EQ(state.added, std::vector<std::string>{"vender"});
  EXPECT_EQ(state.Describe(), "old set (+vender), backup kept");
}

TEST(InspectStaged, AnArchiveAgreesOnlyWithAListThatNamesItAndVerifies) {
  appliance::MountTmpfs("/volume1", 8192);
  // A volume with nothing staged agrees, since there is nothing to check.
  EXPECT_EQ(appliance::InspectStaged("/volume1").Describe(), "nothing staged");
  EXPECT_TRUE(appliance::InspectStaged("/volume1").Agree());

  appliance::WriteFile("/volume1/VexaUpgrade.tar", appliance::FileContent("tar", 20000, "x"));
  appliance::StagedState state = appliance::InspectStaged("/volume1");
  EXPECT_FALSE(state.Agree());
  EXPECT_EQ(state.Describe(), "VexaUpgrade.tar WITHOUT a list");

  // The list names the archive with its current content, so they agree.
  appliance::WriteChecksumList("/volume1", {"VexaUpgrade.tar"});
  state = appliance::InspectStaged("/volume1");
  EXPECT_TRUE(state.Agree());
  EXPECT_EQ(state.Describe(), "VexaUpgrade.tar with its list");

  // New content no longer matches the list.
  appliance::WriteFile("/volume1/VexaUpgrade.tar", appliance::FileContent("tar", 20000, "y"));
  state = appliance::InspectStaged("/volume1");
  EXPECT_FALSE(state.Agree());
  EXPECT_EQ(state.Describe(), "VexaUpgrade.tar with a list that does NOT verify");

  // After the rename the list names a file other than the archive.
  ASSERT_EQ(rename("/volume1/VexaUpgrade.tar", "/volume1/VexaUpgrade.tar.gz"), 0);
  state = appliance::InspectStaged("/volume1");
  EXPECT_EQ(state.archive, "VexaUpgrade.tar.gz");
  EXPECT_EQ(state.Describe(), "VexaUpgrade.tar.gz with a list of another file");
}

}  // namespace
