// The simulated platform as a program inside the appliance sees it.
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "appliance.h"

using appliance::ReadFile;
using appliance::WriteFile;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// Read fresh on every call, so each check sees the mount table at that moment.
std::string Mounts() { return ReadFile("/proc/mounts"); }

// Failures are recorded with EXPECT because ASSERT cannot return from a function that returns a
// value. bytes then stays 0, which fails the caller's size comparison too.
uint64_t DeviceBytes(const char *node) {
  int fd = open(node, O_RDONLY | O_CLOEXEC);
  uint64_t bytes = 0;
  EXPECT_GE(fd, 0) << node;
  EXPECT_EQ(ioctl(fd, BLKGETSIZE64, &bytes), 0) << node;
  close(fd);
  return bytes;
}

// lstat, so a dangling link counts as existing.
bool Exists(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

}  // namespace

// The nested test runs this same test under a new pid namespace, where it must fail.
TEST(Appliance, IsRecognisedFromInside) { EXPECT_TRUE(appliance::Inside()); }

// Runs once per boot device node, as instantiated below.
class BootPartition : public testing::TestWithParam<const char *> {};

TEST_P(BootPartition, MountsAtBootmntAndUnmounts) {
  const char *device = GetParam();
  struct stat st {};
  ASSERT_EQ(stat(device, &st), 0);
  EXPECT_TRUE(S_ISBLK(st.st_mode));
  // 32u << 20 is 32 MiB, that is 33554432 bytes.
  EXPECT_EQ(DeviceBytes(device), 32u << 20);

  // Asserted, so this test expects /tmp/bootmnt not to exist yet. The next test ignores mkdir's
  // result instead.
  ASSERT_EQ(mkdir("/tmp/bootmnt", 0777), 0);
  ASSERT_EQ(mount(device, "/tmp/bootmnt", "ext2", MS_SILENT, nullptr), 0) << strerror(errno);
  EXPECT_THAT(Mounts(), HasSubstr(std::string(device) + " /tmp/bootmnt ext2 "));
  EXPECT_TRUE(Exists("/tmp/bootmnt/lost+found"));  // a fresh, empty file system
  WriteFile("/tmp/bootmnt/zImage", "kernel");
  ASSERT_EQ(umount("/tmp/bootmnt"), 0) << strerror(errno);
  EXPECT_THAT(Mounts(), testing::Not(HasSubstr("/tmp/bootmnt")));
  // Once unmounted, the file is gone from the directory, so it was written to the partition and
  // not under the mount point.
  EXPECT_FALSE(Exists("/tmp/bootmnt/zImage"));

  // What was written is on the partition.
  ASSERT_EQ(mount(device, "/tmp/bootmnt", "ext2", MS_SILENT, nullptr), 0);
  EXPECT_EQ(ReadFile("/tmp/bootmnt/zImage"), "kernel");
  ASSERT_EQ(umount("/tmp/bootmnt"), 0);
}

INSTANTIATE_TEST_SUITE_P(Appliance, BootPartition, testing::Values("/dev/vexaboot1", "/dev/vexaboot2"));

TEST(Appliance, MakeBootPartitionGivesAFreshFileSystemOfTheSize) {
  mkdir("/tmp/bootmnt", 0777);
  ASSERT_EQ(mount("/dev/vexaboot2", "/tmp/bootmnt", "ext2", 0, nullptr), 0);
  WriteFile("/tmp/bootmnt/old", "x");
  ASSERT_EQ(umount("/tmp/bootmnt"), 0);

  // MakeBootPartition(2, 8) makes partition 2 an 8 MiB device with a new file system, so the old
  // file is gone and a fresh lost+found appears.
  appliance::MakeBootPartition(2, 8);
  EXPECT_EQ(DeviceBytes("/dev/vexaboot2"), 8u << 20);
  ASSERT_EQ(mount("/dev/vexaboot2", "/tmp/bootmnt", "ext2", 0, nullptr), 0);
  EXPECT_FALSE(Exists("/tmp/bootmnt/old"));
  EXPECT_TRUE(Exists("/tmp/bootmnt/lost+found"));
  ASSERT_EQ(umount("/tmp/bootmnt"), 0);
}

TEST(Appliance, AddBlockDeviceGivesAZeroedDevice) {
  // Sizes are in MiB: 4 gives 4 << 20 = 4194304 bytes, and 2 gives 2097152.
  appliance::AddBlockDevice("sda", 4);
  appliance::AddBlockDevice("sda1", 2);
  EXPECT_EQ(DeviceBytes("/dev/sda"), 4u << 20);
  EXPECT_EQ(DeviceBytes("/dev/sda1"), 2u << 20);
  // Filled with 'x' first, so a failed or short read cannot pass as zeros.
  std::string head(512, 'x');
  int fd = open("/dev/sda", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(read(fd, head.data(), head.size()), 512);
  close(fd);
  EXPECT_EQ(head, std::string(512, '\0'));
}

TEST(Appliance, BootSemaphoreStartsAbsentAndCanBeCreated) {
  constexpr key_t kBootKey = 0x2677483;
  // Without IPC_CREAT, semget fails with ENOENT, so the set must not exist when the test begins.
  EXPECT_EQ(semget(kBootKey, 1, 0666), -1);
  EXPECT_EQ(errno, ENOENT);
  int id = semget(kBootKey, 1, IPC_CREAT | IPC_EXCL | 0666);
  ASSERT_GE(id, 0) << strerror(errno);
  EXPECT_EQ(semctl(id, 0, SETVAL, 1), 0);
  // SEM_UNDO gives the taken unit back when this process exits.
  sembuf take{0, -1, SEM_UNDO};
  EXPECT_EQ(semop(id, &take, 1), 0);
}

TEST(Appliance, KernelFilesOfThePlatform) {
  // The flag starts as "0" with no line feed. The hardware version only has to be non-empty.
  EXPECT_EQ(ReadFile("/proc/sys/kernel/vexa_install_flag"), "0");
  EXPECT_FALSE(ReadFile("/proc/sys/kernel/vexa_hw_version").empty());
  WriteFile("/proc/sys/kernel/vexa_install_flag", "1");
  EXPECT_EQ(ReadFile("/proc/sys/kernel/vexa_install_flag"), "1");
  // Only that osrelease can be read and gives the same text twice.
  EXPECT_EQ(ReadFile("/proc/sys/kernel/osrelease"), ReadFile("/proc/sys/kernel/osrelease"));
}

// The other kernel settings, and the trigger that would stop the machine at
// once, are the host's own: a program inside may read them, never change them.
TEST(Appliance, HostKernelSettingsAreReadOnly) {
  struct Case {
    const char *path;
    bool always;  // false: a kernel may be built without it
  } cases[] = {{"/proc/sys/vm/overcommit_memory", true}, {"/proc/sys/fs/file-max", true}, {"/proc/sysrq-trigger", false}};
  for (const Case &c : cases) {
    // An optional entry missing from this kernel is skipped rather than failing the test.
    if (!c.always && !Exists(c.path)) continue;
    // errno is cleared so that an EROFS seen here comes from this access call.
    errno = 0;
    EXPECT_EQ(access(c.path, W_OK), -1) << c.path;
    EXPECT_EQ(errno, EROFS) << c.path;
  }
  // The platform's own flag stays writable, so the read-only state covers only the host's entries.
  EXPECT_EQ(access("/proc/sys/kernel/vexa_install_flag", W_OK), 0);
}

TEST(Appliance, VersionFilesHaveDefaults) {
  EXPECT_THAT(ReadFile("/etc.defaults/VERSION"), HasSubstr("buildnumber="));
  EXPECT_THAT(ReadFile("/etc.defaults/vexainfo.conf"), HasSubstr("unique="));
  // Overwritable, so a test may replace the defaults.
  WriteFile("/etc.defaults/VERSION", "majorversion=\"5\"\n");
  EXPECT_EQ(ReadFile("/etc.defaults/VERSION"), "majorversion=\"5\"\n");
}

TEST(Appliance, InitrdToggles) {
  struct stat st {};
  ASSERT_EQ(stat("/initrd", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // true removes /initrd, and false brings the directory back.
  appliance::SetNetworkInstall(true);
  EXPECT_FALSE(Exists("/initrd"));
  appliance::SetNetworkInstall(false);
  EXPECT_TRUE(Exists("/initrd"));
}

TEST(Appliance, FixedPathsOfTheToolCanBeCreated) {
  for (const char *path : {"/tmpRoot/etc.defaults/VERSION", "/volume1/@tmp/x", "/usr/vexa/etc/vexaservice.d/a.cfg",
                           "/var/log/vexaupdate.log", "/tmp/update.progress"}) {
    // Writing and reading back each path shows these fixed locations are writable inside the
    // appliance.
    WriteFile(path, "x");
    EXPECT_EQ(ReadFile(path), "x") << path;
  }
}

TEST(Syslog, LineArrivesWithItsPriority) {
  // LOCAL0 is given explicitly. The second call gives no facility, so it arrives as LOG_USER, as
  // checked on error.priority.
  syslog(LOG_LOCAL0 | LOG_WARNING, "disk %s is %d%% full", "sda", 93);
  syslog(LOG_ERR, "Wait fail");
  std::vector<appliance::SyslogLine> lines = appliance::SyslogLines();
  ASSERT_GE(lines.size(), 2u);
  // These are this test's two lines only if nothing else logged in between.
  const auto &warning = lines[lines.size() - 2], &error = lines.back();
  EXPECT_EQ(warning.priority, LOG_LOCAL0 | LOG_WARNING);
  EXPECT_EQ(warning.message, "disk sda is 93% full");
  // raw keeps the "<priority>" prefix, here LOG_LOCAL0 (128) plus LOG_WARNING (4), giving "<132>".
  EXPECT_THAT(warning.raw, StartsWith("<" + std::to_string(LOG_LOCAL0 | LOG_WARNING) + ">"));
  EXPECT_EQ(error.priority, LOG_USER | LOG_ERR);
  EXPECT_EQ(error.message, "Wait fail");
}

TEST(Syslog, KeepsALineFeedTheProgramLogged) {
  syslog(LOG_ERR, "VEXABootSemGet fail\n");
  // A trailing line feed the program logged is kept in message, not stripped.
  EXPECT_EQ(appliance::SyslogLines().back().message, "VEXABootSemGet fail\n");
}

// The two processes' lines may interleave, but each process's own lines must keep their order.
TEST(Syslog, ManyLinesFromSeveralProcessesAllArriveInOrder) {
  appliance::ClearSyslog();
  constexpr int kLines = 300;
  pid_t child = fork();
  if (child == 0) {
    for (int i = 0; i < kLines; ++i) syslog(LOG_INFO, "child %d", i);
    _exit(0);
  }
  for (int i = 0; i < kLines; ++i) syslog(LOG_DEBUG, "parent %d", i);
  int status;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::vector<appliance::SyslogLine> lines = appliance::SyslogLines();
  // 2 * 300 = 600 lines, so none is lost or doubled.
  ASSERT_EQ(lines.size(), 2u * kLines);
  int nextChild = 0, nextParent = 0;
  for (const auto &line : lines) {
    // Child and parent are told apart by level: INFO for the child, DEBUG for the parent, both
    // under LOG_USER.
    if (line.priority == (LOG_USER | LOG_INFO))
      EXPECT_EQ(line.message, "child " + std::to_string(nextChild++));
    else
      EXPECT_EQ(line.message, "parent " + std::to_string(nextParent++));
  }
}

TEST(Syslog, ClearForgetsEarlierLines) {
  syslog(LOG_ERR, "before");
  appliance::ClearSyslog();
  EXPECT_TRUE(appliance::SyslogLines().empty());
  // logger is a separate program, so its line shows that other processes reach the same log.
  appliance::Run({"logger", "-p", "daemon.notice", "from another program"});
  auto lines = appliance::SyslogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_DAEMON | LOG_NOTICE);
  EXPECT_EQ(lines[0].message, "from another program");
}

TEST(Cksum, PrintsThePosixCrcSizeAndPathAsGiven) {
  WriteFile("/tmp/patch/a", "a");
  WriteFile("/tmp/patch/digits", "123456789");
  WriteFile("/tmp/patch/empty", "");
  struct Case {
    const char *path, *expected;
  } cases[] = {
      {"/tmp/patch/a", "1220704766 1 /tmp/patch/a\n"},
      {"/tmp/patch/../patch/digits", "930766865 9 /tmp/patch/../patch/digits\n"},
      {"/tmp/patch/empty", "4294967295 0 /tmp/patch/empty\n"},
  };
  // The path is printed exactly as given, ".." included. An empty file gives 4294967295 and size
  // 0.
  for (const Case &c : cases) {
    auto result = appliance::Run({"/usr/bin/cksum", "-o", "3", c.path});
    EXPECT_EQ(result.status, 0) << c.path;
    EXPECT_EQ(result.out, c.expected);
    EXPECT_EQ(result.err, "");
  }
  // The chdir lasts for the rest of this process, and a relative path is printed as given.
  ASSERT_EQ(chdir("/tmp/patch"), 0);
  EXPECT_EQ(appliance::Run({"/usr/bin/cksum", "-o", "3", "a"}).out, "1220704766 1 a\n");
}

TEST(Cksum, DirectoryOrMissingFileFails) {
  mkdir("/tmp/dir", 0755);
  // A directory and a missing file both give a non-zero status, no output, and an error naming the
  // path.
  for (const char *path : {"/tmp/dir", "/tmp/missing"}) {
    auto result = appliance::Run({"/usr/bin/cksum", "-o", "3", path});
    EXPECT_NE(result.status, 0) << path;
    EXPECT_EQ(result.out, "") << path;
    EXPECT_THAT(result.err, HasSubstr(path));
  }
}

TEST(Cksum, FaultSwitchSpoilsTheNextRuns) {
  WriteFile("/tmp/a", "a");
  // Spoils exactly the next two runs. They still succeed and print the right size and path but
  // another checksum, and the third run is correct again.
  appliance::SetCksumFault(2);
  for (int run = 0; run < 2; ++run) {
    auto result = appliance::Run({"/usr/bin/cksum", "-o", "3", "/tmp/a"});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out, "1220704766 1 /tmp/a\n");
    EXPECT_THAT(result.out, testing::EndsWith(" 1 /tmp/a\n"));
  }
  EXPECT_EQ(appliance::Run({"/usr/bin/cksum", "-o", "3", "/tmp/a"}).out, "1220704766 1 /tmp/a\n");
}

TEST(Stub, RecordsArgumentsDirectoryAndEnvironment) {
  const std::string tool = "/usr/vexa/bin/vexavnxotool";
  // The stub exits with 3, prints the given text, and records each call's argv, working directory
  // and environment.
  appliance::InstallStub(tool, 3, "6.2-1234\n");
  pid_t child = fork();
  // execve, not Run, so the recorded environment is exactly the one given. _exit(99) marks a
  // failed chdir or execve.
  if (child == 0) {
    // Started as VLIBCProcExeclDefault starts programs: "/" and only PATH.
    char *argv[] = {const_cast<char *>(tool.c_str()), const_cast<char *>("--host-nxo-version-get"), nullptr};
    char *env[] = {const_cast<char *>("PATH=/usr/bin:/bin"), nullptr};
    if (chdir("/") == 0) execve(argv[0], argv, env);
    _exit(99);
  }
  int status;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 3);

  auto result = appliance::Run({tool, "second call"});
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.out, "6.2-1234\n");

  auto calls = appliance::StubCalls(tool);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0].argv, ElementsAre(tool, "--host-nxo-version-get"));
  EXPECT_EQ(calls[0].cwd, "/");
  EXPECT_THAT(calls[0].env, ElementsAre("PATH=/usr/bin:/bin"));
  EXPECT_THAT(calls[1].argv, ElementsAre(tool, "second call"));
  char cwd[4096];
  // Run starts the second call in this process's working directory.
  EXPECT_EQ(calls[1].cwd, getcwd(cwd, sizeof cwd));
}

TEST(Stub, MachineStoppersAreStubs) {
  for (const char *path :
       {"/sbin/reboot", "/sbin/halt", "/sbin/poweroff", "/usr/sbin/reboot", "/usr/sbin/halt", "/usr/sbin/poweroff"}) {
    // Each stopper is a script run by the stub, so calling it records the call instead of stopping
    // anything.
    EXPECT_THAT(ReadFile(path), StartsWith("#!/run/appliance/bin/stub")) << path;
    EXPECT_EQ(appliance::Run({path, "-f"}).status, 0) << path;
    // back(), since both spellings of a path may collect calls into one record.
    auto calls = appliance::StubCalls(path);  // /sbin may be /usr/sbin
    ASSERT_FALSE(calls.empty()) << path;
    EXPECT_THAT(calls.back().argv, ElementsAre(path, "-f"));
  }
  if (Exists("/usr/bin/systemctl")) {
    EXPECT_THAT(ReadFile("/usr/bin/systemctl"), StartsWith("#!/run/appliance/bin/stub"));
  }
}

TEST(Stub, PlatformScriptsArePresent) {
  // One run through sh leaves exactly one record.
  EXPECT_EQ(appliance::Run({"sh", "-c", "/usr/vexa/etc/rc.d/J30DisableNCQ.sh"}).status, 0);
  EXPECT_EQ(appliance::StubCalls("/usr/vexa/etc/rc.d/J30DisableNCQ.sh").size(), 1u);
  // Installing over /sbin/sfdisk replaces it with a stub whose fixed output the check below
  // expects.
  appliance::InstallStub("/sbin/sfdisk", 0, "/dev/sda1 2048 4980735 4978688 2.4G fd Linux raid autodetect\n");
  auto result = appliance::Run({"/sbin/sfdisk", "-l", "-uS", "-N1", "/dev/sda"});
  EXPECT_THAT(result.out, StartsWith("/dev/sda1 2048"));
  EXPECT_THAT(appliance::StubCalls("/sbin/sfdisk")[0].argv,
              ElementsAre("/sbin/sfdisk", "-l", "-uS", "-N1", "/dev/sda"));
}

TEST(Run, ReportsStatusOutputAndSignal) {
  // The second argument is fed to standard input, and standard output and standard error are
  // captured separately.
  auto result = appliance::Run({"sh", "-c", "read line; echo \"got $line\"; echo oops >&2; exit 4"}, "input\n");
  EXPECT_EQ(result.status, 4);
  EXPECT_EQ(result.out, "got input\n");
  EXPECT_EQ(result.err, "oops\n");
  // A signal death reads as 128 plus the signal number, and a program that cannot be started gives
  // 127.
  EXPECT_EQ(appliance::Run({"sh", "-c", "kill -TERM $$"}).status, 128 + SIGTERM);
  EXPECT_EQ(appliance::Run({"/no/such/program"}).status, 127);
}
