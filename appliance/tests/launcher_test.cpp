// The launcher as the host sees it: exit statuses, options, and that an
// appliance leaves nothing behind, even when its command or the launcher
// itself is killed. These tests run on the host and start the launcher.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files.h"

using testing::HasSubstr;

namespace {

// What an appliance could disturb on the host.
struct HostState {
  std::string mounts;           // mount points, types and sources
  std::string semaphores;       // /proc/sysvipc/sem
  std::set<std::string> loops;  // attached loop devices, other appliances' left out
  std::set<std::string> paths;  // the fixed paths that exist

  bool operator==(const HostState &) const = default;
};

void PrintTo(const HostState &state, std::ostream *out) {
  *out << "\nmounts:\n" << state.mounts << "semaphores:\n" << state.semaphores << "loops:\n";
  for (const std::string &loop : state.loops) *out << loop;
  *out << "paths:";
  for (const std::string &path : state.paths) *out << " " << path;
}

std::string ReadHostFile(const std::string &path) {
  std::string content;
  appliance::files::ReadFile(path, content);
  return content;
}

std::vector<std::string> AttachedLoops() {
  std::vector<std::string> loops;
  DIR *dir = opendir("/sys/block");
  while (dirent *entry = dir ? readdir(dir) : nullptr) {
    std::string backing;
    // A device that an appliance is just letting go of names no file any more.
    if (std::string(entry->d_name).starts_with("loop") &&
        appliance::files::ReadFile("/sys/block/" + std::string(entry->d_name) + "/loop/backing_file", backing) &&
        !backing.empty())
      loops.push_back(std::string(entry->d_name) + " " + backing);
  }
  if (dir) closedir(dir);
  return loops;
}

HostState Snapshot() {
  HostState state;
  std::string info = ReadHostFile("/proc/self/mountinfo");
  for (size_t pos = 0; pos < info.size();) {
    size_t end = info.find('\n', pos);
    std::string line = info.substr(pos, end - pos);
    pos = end == std::string::npos ? info.size() : end + 1;
    // Leave out the mount's id and parent id; keep where, what and from where.
    size_t third = line.find(' ', line.find(' ') + 1);
    state.mounts += line.substr(third + 1) + "\n";
  }
  state.semaphores = ReadHostFile("/proc/sysvipc/sem");
  for (const std::string &loop : AttachedLoops())
    if (loop.find("vexa-appliance-") == std::string::npos) state.loops.insert(loop);
  for (const char *path : {"/initrd", "/etc.defaults", "/tmpRoot", "/volume1", "/tmp/bootmnt", "/dev/vexaboot1",
                           "/dev/vexaboot2", "/dev/sda", "/run/appliance", "/var/log/vexaupdate.log",
                           "/proc/sys/kernel/vexa_install_flag", "/tmp/root", "/tmp/upper", "/usr/vexa"}) {
    struct stat st;
    if (lstat(path, &st) == 0) state.paths.insert(path);
  }
  return state;
}

// No loop device of the appliance started by launcher pid is attached;
// waits a little, since the kernel lets go of them as the appliance's
// mounts go away.
bool LoopsOfLauncherGone(pid_t launcher) {
  std::string tag = "vexa-appliance-" + std::to_string(launcher) + "-";
  for (int wait = 0; wait < 500; ++wait) {
    bool found = false;
    for (const std::string &loop : AttachedLoops()) found |= loop.find(tag) != std::string::npos;
    if (!found) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<pid_t> Children(pid_t pid) {
  std::istringstream list(ReadHostFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  std::vector<pid_t> children;
  for (pid_t child; list >> child;) children.push_back(child);
  return children;
}

// The process has a handler for SIGTERM.
bool CatchesTerm(pid_t pid) {
  std::string status = ReadHostFile("/proc/" + std::to_string(pid) + "/status");
  size_t caught = status.find("SigCgt:");
  return caught != std::string::npos && (std::stoull(status.substr(caught + 7), nullptr, 16) >> (SIGTERM - 1)) & 1;
}

// A launcher started as our child, its standard output on a pipe.
struct Launch {
  pid_t pid = -1;
  int out = -1;

  explicit Launch(std::vector<std::string> args) {
    args.insert(args.begin(), APPLIANCE_RUN);
    int pipeFds[2];
    EXPECT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    pid = fork();
    if (pid == 0) {
      dup2(pipeFds[1], STDOUT_FILENO);
      std::vector<char *> argv;
      for (std::string &arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(126);
    }
    close(pipeFds[1]);
    out = pipeFds[0];
  }
  ~Launch() {
    if (out >= 0) close(out);
  }

  // Reads standard output until it holds text (or ends).
  std::string ReadUntil(const std::string &text) {
    std::string got;
    char buffer[256];
    ssize_t n;
    while (got.find(text) == std::string::npos && (n = read(out, buffer, sizeof buffer)) > 0)
      got.append(buffer, static_cast<size_t>(n));
    return got;
  }

  int Wait() {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

int RunLauncher(std::vector<std::string> args, std::string *out = nullptr) {
  Launch launch(std::move(args));
  std::string text = launch.ReadUntil("\x01never\x01");
  if (out) *out = text;
  return launch.Wait();
}

// Disturbs everything it can inside, then says "ready" and, when asked,
// waits to be killed.
std::string Busy(bool thenWait) {
  return "set -e; mkdir -p /tmp/bootmnt /tmpRoot /volume1/@tmp /usr/vexa/bin;"
         "mount /dev/vexaboot1 /tmp/bootmnt; mount /dev/vexaboot2 /tmpRoot;"
         "echo x > /etc.defaults/VERSION; echo x > /volume1/@tmp/x; rmdir /initrd;"
         "echo 1 > /proc/sys/kernel/vexa_install_flag; ipcmk -S 1 >/dev/null; logger busy;"
         "echo ready;" +
         std::string(thenWait ? "exec sleep 1000" : "true");
}

class Launcher : public testing::Test {
 protected:
  HostState before_ = Snapshot();
};

TEST_F(Launcher, ReturnsTheCommandsExitStatus) {
  EXPECT_EQ(RunLauncher({"--", "sh", "-c", "exit 7"}), 7);
  EXPECT_EQ(RunLauncher({"true"}), 0);
  EXPECT_EQ(RunLauncher({"--", "/no/such/program"}), 127);
  EXPECT_EQ(RunLauncher({"--", "sh", "-c", "kill -KILL $$"}), 128 + SIGKILL);
  EXPECT_EQ(RunLauncher({"--no-such-option", "true"}), 125);
}

TEST_F(Launcher, OptionsShapeTheAppliance) {
  char dir[] = "/tmp/launcher_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string version = std::string(dir) + "/VERSION", info = std::string(dir) + "/vexainfo.conf";
  ASSERT_TRUE(appliance::files::WriteFile(version, "buildnumber=\"42\"\n"));
  ASSERT_TRUE(appliance::files::WriteFile(info, "unique=\"x\"\n"));
  std::string out;
  EXPECT_EQ(RunLauncher({"--no-initrd", "--boot-size", "8", "--version", version, "--vexainfo", info, "--hw-version",
                         "VX-j2\n", "--", "sh", "-c",
                         "test ! -e /initrd && cat /etc.defaults/VERSION /etc.defaults/vexainfo.conf "
                         "/proc/sys/kernel/vexa_hw_version && blockdev --getsize64 /dev/vexaboot2"},
                        &out),
            0);
  EXPECT_EQ(out, "buildnumber=\"42\"\nunique=\"x\"\nVX-j2\n8388608\n");
  EXPECT_EQ(RunLauncher({"test", "-d", "/initrd"}), 0);
  unlink(version.c_str());
  unlink(info.c_str());
  rmdir(dir);
}

TEST_F(Launcher, Volume1OptionMountsAVolumeOfThatSize) {
  std::string out;
  EXPECT_EQ(RunLauncher({"--volume1", "64", "--", "sh", "-c",
                         "stat -f -c '%S %b' /volume1 && grep -c ' /volume1 tmpfs ' /proc/mounts && touch /volume1/x"},
                        &out),
            0);
  EXPECT_EQ(out, "4096 16384\n1\n");
  EXPECT_EQ(RunLauncher({"sh", "-c", "! grep -q ' /volume1 ' /proc/mounts"}), 0);
  for (const char *bad : {"0", "x", "65537"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(RunLauncher({"--volume1", bad, "true"}), 125);
  }
}

TEST_F(Launcher, EveryAppliancesStartsFresh) {
  EXPECT_EQ(RunLauncher({"sh", "-c", "echo x > /etc.defaults/left && ipcmk -S 1 >/dev/null"}), 0);
  EXPECT_EQ(RunLauncher({"sh", "-c", "test ! -e /etc.defaults/left && ! ipcs -s | grep -q 0x"}), 0);
}

TEST_F(Launcher, HostIsUntouchedAfterARun) {
  Launch launch({"sh", "-c", Busy(false)});
  EXPECT_THAT(launch.ReadUntil("ready"), HasSubstr("ready"));
  EXPECT_EQ(launch.Wait(), 0);
  EXPECT_TRUE(LoopsOfLauncherGone(launch.pid));
  EXPECT_EQ(Snapshot(), before_);
}

TEST_F(Launcher, HostIsUntouchedAfterTheCommandWasKilled) {
  Launch launch({"sh", "-c", Busy(true)});
  ASSERT_THAT(launch.ReadUntil("ready"), HasSubstr("ready"));
  ASSERT_EQ(RunLauncher({"true"}), 0);  // another appliance meanwhile
  // The launcher's child is the appliance's first process; its child is the command.
  std::vector<pid_t> first = Children(launch.pid);
  ASSERT_EQ(first.size(), 1u);
  std::vector<pid_t> command = Children(first[0]);
  ASSERT_EQ(command.size(), 1u);
  kill(command[0], SIGKILL);
  EXPECT_EQ(launch.Wait(), 128 + SIGKILL);
  EXPECT_TRUE(LoopsOfLauncherGone(launch.pid));
  EXPECT_EQ(Snapshot(), before_);
}

TEST_F(Launcher, HostIsUntouchedAfterTheLauncherWasKilled) {
  for (int sig : {SIGTERM, SIGKILL}) {
    Launch launch({"sh", "-c", Busy(true)});
    ASSERT_THAT(launch.ReadUntil("ready"), HasSubstr("ready"));
    kill(launch.pid, sig);
    EXPECT_EQ(launch.Wait(), 128 + sig);
    EXPECT_TRUE(LoopsOfLauncherGone(launch.pid)) << strsignal(sig);
    EXPECT_EQ(Snapshot(), before_) << strsignal(sig);
  }
}

// A launcher told to stop while its appliance is still being built passes
// the request on once the command runs.
TEST_F(Launcher, StopRequestDuringTheStartIsPassedOn) {
  Launch launch({"sleep", "10"});
  auto start = std::chrono::steady_clock::now();
  while (!CatchesTerm(launch.pid) && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
    std::this_thread::yield();
  ASSERT_TRUE(CatchesTerm(launch.pid));
  kill(launch.pid, SIGTERM);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(launch.Wait(), 128 + SIGTERM);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(Launcher, StartsWellUnderASecond) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(RunLauncher({"true"}), 0);
  auto each = (std::chrono::steady_clock::now() - start) / 5;
  EXPECT_LT(each, std::chrono::milliseconds(500));
}

// A loop device whose appliance's launcher is gone (as after a crash of the
// kernel's own clean-up) is detached by the next launcher.
TEST_F(Launcher, DetachesLoopDevicesOfVanishedAppliances) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  std::string name = "vexa-appliance-" + std::to_string(gone) + "-1-stale";
  int memory = memfd_create(name.c_str(), MFD_CLOEXEC);
  ASSERT_GE(memory, 0);
  ASSERT_EQ(ftruncate(memory, 1 << 20), 0);
  int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  ASSERT_GE(control, 0);
  int number = -1;
  std::string node;
  // Another appliance may take the number over once it is free; the name tells.
  auto stale = [&] {
    std::string backing;
    appliance::files::ReadFile("/sys/block/loop" + std::to_string(number) + "/loop/backing_file", backing);
    return backing.find(name) != std::string::npos;
  };
  // Appliances running meanwhile may claim the free device first, and their
  // launchers sweep it as soon as we let go of it.
  for (int attempt = 0; number < 0 && attempt < 64; ++attempt) {
    int free = ioctl(control, LOOP_CTL_GET_FREE);
    ASSERT_GE(free, 0);
    node = "/dev/loop" + std::to_string(free);
    int device = open(node.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(device, 0) << node;
    if (ioctl(device, LOOP_SET_FD, memory) == 0) {  // no autoclear: it stays attached
      number = free;
      EXPECT_TRUE(stale());  // while we hold it, a sweep cannot detach it
    }
    close(device);
  }
  close(control);
  close(memory);
  ASSERT_GE(number, 0);

  EXPECT_EQ(RunLauncher({"true"}), 0);
  EXPECT_FALSE(stale());
  if (stale()) {  // leave the host as it was all the same
    int device = open(node.c_str(), O_RDWR | O_CLOEXEC);
    ioctl(device, LOOP_CLR_FD, 0);
    close(device);
  }
  EXPECT_EQ(Snapshot(), before_);
}

TEST(ApplianceTestBinary, RefusesToRunOnTheHostButListsItsTests) {
  std::string list = std::string(PLATFORM_APPLIANCE_TEST) + " --gtest_list_tests >/dev/null";
  EXPECT_EQ(system(list.c_str()), 0);
  std::string run = std::string(PLATFORM_APPLIANCE_TEST) + " >/dev/null 2>&1";
  int status = system(run.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
}

}  // namespace
