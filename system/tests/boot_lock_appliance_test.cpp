// The boot partition lock and mount, in a fresh appliance per test: the
// semaphore, the install flag and /tmp/bootmnt are the appliance's own.
#include <appliance.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_status.h"
#include "vexa.h"

namespace {

// The install flag file. Tests expect '1' after a guarded mount and '0' after the release. Some
// tests unlink it or point it at /dev/full so that the lock's update of it fails.
constexpr char kFlag[] = "/proc/sys/kernel/vexa_install_flag";
// Every mount entry point of the lock mounts here, and MountedDevice and MovedAside look for this
// exact path.
constexpr char kMountPoint[] = "/tmp/bootmnt";

// The semaphore's value, or -1 when the set does not exist.
int SemValue() {
  // Flags of 0 only look the set up and never create it, so probing leaves the next lock call's
  // view unchanged. GETVAL then reads 1 for a free lock and 0 for a held one in these tests.
  const int id = semget(VEXA_BOOT_SEM_KEY, 1, 0);
  return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

// Only the first character counts, so "1\n" reads as '1'. '?' marks an empty read, which no test
// expects.
char Flag() {
  const std::string text = appliance::ReadFile(kFlag);
  return text.empty() ? '?' : text[0];
}

// The device mounted (last) at /tmp/bootmnt, or "" when none is.
std::string MountedDevice() {
  // Each line's first two whitespace-separated fields are the source and the target. Later matches
  // overwrite earlier ones, so with two mounts stacked on /tmp/bootmnt the top one is reported.
  std::ifstream mounts("/proc/mounts");
  std::string line;
  std::string device;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string source, target;
    fields >> source >> target;
    if (target == kMountPoint) device = source;
  }
  return device;
}

// Messages of the lock's own source, in order.
std::vector<std::string> LockMessages() {
  std::vector<std::string> found;
  for (const auto &line : appliance::SyslogLines()) {
    // find(...) == 0 tests for the lock's tagged prefix. The second test catches untagged lines
    // such as "semop fail ..." or "Wait fail" anywhere in the text. An empty result therefore
    // means neither kind was logged.
    if (line.message.find("boot/boot_lock(") == 0 || line.message.find("fail") != std::string::npos) {
      found.push_back(line.message);
    }
  }
  return found;
}

// Waits up to ms for a byte on fd.
bool ReadableWithin(int fd, int ms) {
  // poll also returns 1 when every write end is closed (POLLHUP), so a child that exits without
  // writing ends the wait too. A result of 0 means the timeout passed with nothing to read.
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

TEST(BootLock, MountAndUnmountRaiseAndLowerFlagAndLock) {
  ASSERT_TRUE(appliance::Inside());
  // The set does not exist until a lock call creates it, so the first mount both creates and takes
  // it.
  EXPECT_EQ(SemValue(), -1);
  ASSERT_EQ(VEXABoot2Mount(), 0);
  EXPECT_EQ(MountedDevice(), "/dev/vexaboot2");
  EXPECT_EQ(Flag(), '1');
  // 0 means this process holds the lock while the partition is mounted.
  EXPECT_EQ(SemValue(), 0);

  struct stat st{};
  ASSERT_EQ(stat(kMountPoint, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // The unmount undoes all three: the mount, the flag and the hold.
  EXPECT_EQ(VEXABoot2Umount(), 0);
  EXPECT_EQ(MountedDevice(), "");
  EXPECT_EQ(Flag(), '0');
  EXPECT_EQ(SemValue(), 1);

  // A second unmount has nothing to give back.
  EXPECT_EQ(VEXABoot2Umount(), 0);
  EXPECT_EQ(SemValue(), 1);
  EXPECT_EQ(Flag(), '0');
  // Neither the mount nor the two unmounts logged an error or a failure.
  EXPECT_TRUE(LockMessages().empty());
}

TEST(BootLock, EntryPointsNameTheirPartitions) {
  ASSERT_EQ(VEXABoot1Mount(), 0);
  EXPECT_EQ(MountedDevice(), "/dev/vexaboot1");
  EXPECT_EQ(VEXABoot1Umount(), 0);
  EXPECT_EQ(MountedDevice(), "");

  // A null device with value 1 mounts partition 2. Value 0 unmounts and gives the hold back.
  ASSERT_EQ(VEXABootDeviceMount(nullptr, 1), 0);
  EXPECT_EQ(MountedDevice(), "/dev/vexaboot2");
  EXPECT_EQ(VEXABootDeviceMount(nullptr, 0), 0);
  EXPECT_EQ(SemValue(), 1);
}

TEST(BootLock, AnyValueButOneUnmounts) {
  // Each round mounts first, so every value under test meets a held lock. 0, 2 and -1 all unmount,
  // so only 1 means mount.
  for (int value : {0, 2, -1}) {
    ASSERT_EQ(VEXABootDeviceMount("/dev/vexaboot1", 1), 0) << value;
    EXPECT_EQ(VEXABootDeviceMount("/dev/vexaboot1", value), 0) << value;
    EXPECT_EQ(MountedDevice(), "") << value;
    EXPECT_EQ(SemValue(), 1) << value;
    EXPECT_EQ(Flag(), '0') << value;
  }
}

TEST(BootLock, ExistingMountPointDirectoryIsUsed) {
  // Root makes the directory beforehand, and the mount must use it as found instead of failing on
  // it.
  ASSERT_EQ(mkdir(kMountPoint, 0755), 0);
  ASSERT_EQ(VEXABoot2Mount(), 0);
  EXPECT_EQ(MountedDevice(), "/dev/vexaboot2");
  EXPECT_EQ(VEXABoot2Umount(), 0);
}

TEST(BootLock, SecondProcessWaitsUntilTheFirstUnmounts) {
  ASSERT_EQ(VEXABoot2Mount(), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The child wants the same lock for partition 1, so it must block until the parent unmounts
  // partition 2.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    // One lock covers both partitions.
    const int rc = VEXABoot1Mount();
    const std::string device = MountedDevice();
    (void)!write(ready[1], "m", 1);
    // The byte was written before these checks, so it only tells the parent when the mount
    // returned. The exit code carries whether partition 1 is mounted with the lock held and the
    // flag raised.
    if (rc != 0 || device != "/dev/vexaboot1" || SemValue() != 0 || Flag() != '1') _exit(1);
    VEXABoot1Umount();
    _exit(0);
  }
  close(ready[1]);
  // Half a second with nothing on the pipe shows that the child is still blocked while the parent
  // holds the lock.
  EXPECT_FALSE(ReadableWithin(ready[0], 500)) << "the second mount did not wait";
  EXPECT_EQ(VEXABoot2Umount(), 0);
  // The parent's release lets the child take the lock. Ten seconds bounds the wait for its byte.
  EXPECT_TRUE(ReadableWithin(ready[0], 10000)) << "the second mount never got the lock";
  EXPECT_EQ(vexa_test::WaitExitCode(child), 0);
  close(ready[0]);
  // Both holds were given back, leaving 1, neither 0 nor 2.
  EXPECT_EQ(SemValue(), 1);
  EXPECT_EQ(Flag(), '0');
  EXPECT_EQ(MountedDevice(), "");
}

// Processes waiting for the lock, or -1 when the set does not exist.
int SemWaiters() {
  const int id = semget(VEXA_BOOT_SEM_KEY, 1, 0);
  // GETNCNT counts the processes blocked waiting for the value to rise, that is, those queued for
  // the lock.
  return id < 0 ? -1 : semctl(id, 0, GETNCNT);
}

// Waits up to ten seconds for count processes to wait for the lock.
bool WaitersBecome(int count) {
  // 1000 polls 10 ms apart give the ten-second bound.
  for (int i = 0; i < 1000; ++i) {
    if (SemWaiters() == count) return true;
    usleep(10000);
  }
  return false;
}

// A signal handler gets no pointer argument, so the write end reaches NoteSignal through this
// global. Only the forked child sets it, and write may be called from a handler.
int gSignalled = -1;  // the pipe the signal handler reports on
void NoteSignal(int) { (void)!write(gSignalled, "s", 1); }

TEST(BootLock, SignalDuringTheWaitDoesNotEndIt) {
  ASSERT_EQ(VEXABoot2Mount(), 0);
  int mounted[2], signalled[2];
  ASSERT_EQ(pipe(mounted), 0);
  ASSERT_EQ(pipe(signalled), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Without SA_RESTART the signal cuts the wait short with EINTR.
    gSignalled = signalled[1];
    struct sigaction action{};
    action.sa_handler = NoteSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGUSR1, &action, nullptr);
    const int rc = VEXABoot1Mount();
    // The four bytes are the mount result, whether the lock is held (value 0), the flag, and
    // whether partition 1 is the mounted device. The parent expects "mh1d".
    const char state[] = {rc == 0 ? 'm' : 'f', SemValue() == 0 ? 'h' : '-', Flag(),
                          MountedDevice() == "/dev/vexaboot1" ? 'd' : '-'};
    (void)!write(mounted[1], state, sizeof(state));
    // The exit code also covers the unmount, so a failed release shows up in WaitExitCode.
    _exit(rc == 0 && VEXABoot1Umount() == 0 ? 0 : 1);
  }
  // Waiting until one process is queued makes the signal arrive inside the wait, not before it.
  ASSERT_TRUE(WaitersBecome(1)) << "the second mount never waited";
  ASSERT_EQ(kill(child, SIGUSR1), 0);
  // The handler's byte proves SIGUSR1 was caught, not that the wait ended.
  ASSERT_TRUE(ReadableWithin(signalled[0], 10000)) << "the signal was not handled";
  // Back to waiting, neither mounted unguarded nor given up.
  EXPECT_TRUE(WaitersBecome(1));
  EXPECT_FALSE(ReadableWithin(mounted[0], 300)) << "the wait ended with the signal";
  // The parent's mount is untouched: the child did not mount over it while the lock was held.
  EXPECT_EQ(MountedDevice(), "/dev/vexaboot2");

  // Only now may the child's wait end, and its report should follow within ten seconds.
  EXPECT_EQ(VEXABoot2Umount(), 0);
  ASSERT_TRUE(ReadableWithin(mounted[0], 10000)) << "the second mount never got the lock";
  char state[4] = {};
  ASSERT_EQ(read(mounted[0], state, sizeof(state)), 4);
  EXPECT_EQ(std::string(state, 4), "mh1d") << "mounted, lock held, flag raised, its device";
  EXPECT_EQ(vexa_test::WaitExitCode(child), 0);
  EXPECT_EQ(SemValue(), 1);
  EXPECT_EQ(Flag(), '0');
  EXPECT_TRUE(LockMessages().empty());
  for (int fd : {mounted[0], mounted[1], signalled[0], signalled[1]}) close(fd);
}

TEST(BootLock, ProcessEndingWithTheLockGivesItBack) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child mounts and exits without unmounting. Its exit code only says whether the mount
  // succeeded.
  if (child == 0) _exit(VEXABoot2Mount() == 0 ? 0 : 1);
  ASSERT_EQ(vexa_test::WaitExitCode(child), 0);
  // The kernel undid the hold; the mount and the flag stay.
  EXPECT_EQ(SemValue(), 1);
  EXPECT_EQ(MountedDevice(), "/dev/vexaboot2");
  EXPECT_EQ(Flag(), '1');

  // SIGALRM's default action ends the test process after 20 seconds, so a hold never given back
  // fails the run instead of blocking it. alarm(0) cancels the timer once the mount has returned.
  alarm(20);  // a lock that stayed taken would hang here
  EXPECT_EQ(VEXABoot1Mount(), 0);
  EXPECT_EQ(SemValue(), 0);
  EXPECT_EQ(VEXABoot1Umount(), 0);
  alarm(0);
  EXPECT_EQ(SemValue(), 1);
}

TEST(BootLock, WaitingProcessGetsTheLockWhenTheHolderEnds) {
  // held tells the parent the holder has the lock. go lets the holder exit. ready tells the parent
  // the waiter's mount returned.
  int held[2], go[2], ready[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    if (VEXABoot2Mount() != 0) _exit(1);
    (void)!write(held[1], "h", 1);
    // The read blocks until the parent writes to go, so the holder dies while the waiter is queued
    // behind it.
    char byte;
    (void)!read(go[0], &byte, 1);
    _exit(0);  // without unmounting
  }
  // The waiter is forked only after the holder has the lock, so it has to queue.
  ASSERT_TRUE(ReadableWithin(held[0], 10000));
  const pid_t waiter = fork();
  ASSERT_GE(waiter, 0);
  if (waiter == 0) {
    const int rc = VEXABoot1Mount();
    (void)!write(ready[1], "w", 1);
    _exit(rc == 0 && VEXABoot1Umount() == 0 ? 0 : 1);
  }
  EXPECT_FALSE(ReadableWithin(ready[0], 500)) << "the second mount did not wait";
  (void)!write(go[1], "g", 1);
  // The holder exits without unmounting on the go byte, and its hold must still pass to the
  // waiter.
  EXPECT_EQ(vexa_test::WaitExitCode(holder), 0);
  EXPECT_TRUE(ReadableWithin(ready[0], 10000)) << "the lock was not given back";
  EXPECT_EQ(vexa_test::WaitExitCode(waiter), 0);
  // The waiter's own unmount gives back the only remaining hold.
  EXPECT_EQ(SemValue(), 1);
  for (int fd : {held[0], held[1], go[0], go[1], ready[0], ready[1]}) close(fd);
}

TEST(BootLock, ForkedChildDoesNotInheritTheHold) {
  ASSERT_EQ(VEXABoot2Mount(), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child makes both release calls itself. Afterwards the value stays 0 and the flag '1', so
    // the parent's hold was not given back through the child.
    VEXABootUnlock();
    VEXABootSemSignal();
    _exit(0);
  }
  ASSERT_EQ(vexa_test::WaitExitCode(child), 0);
  EXPECT_EQ(SemValue(), 0);
  EXPECT_EQ(Flag(), '1');
  // Only the parent's unmount releases the hold and lowers the flag.
  EXPECT_EQ(VEXABoot2Umount(), 0);
  EXPECT_EQ(SemValue(), 1);
  EXPECT_EQ(Flag(), '0');
}

TEST(BootLock, UnmountWithoutMountGivesBackNothing) {
  // Someone else holds the lock and has raised the flag.
  const int id = semget(VEXA_BOOT_SEM_KEY, 1, IPC_CREAT | 0666);
  ASSERT_GE(id, 0);
  // Value 0 and flag '1' play a lock and flag taken by another process, which this process must
  // not give back.
  ASSERT_EQ(semctl(id, 0, SETVAL, 0), 0);
  appliance::WriteFile(kFlag, "1");

  EXPECT_EQ(VEXABoot2Umount(), 0);
  // With no hold of its own, unlocking and signalling each return 1 and change nothing.
  EXPECT_EQ(VEXABootUnlock(), 1);
  EXPECT_EQ(VEXABootSemSignal(), 1);
  EXPECT_EQ(SemValue(), 0);
  EXPECT_EQ(Flag(), '1');

  // Nor from a free lock: its value never rises above 1.
  ASSERT_EQ(semctl(id, 0, SETVAL, 1), 0);
  // Had the unmount given a hold back to a free lock, the value would read 2.
  EXPECT_EQ(VEXABoot1Umount(), 0);
  EXPECT_EQ(SemValue(), 1);
}

TEST(BootLock, SetRemovedWhileHeldIsNotRaisedAboveOne) {
  ASSERT_EQ(VEXABoot2Mount(), 0);
  // Removing the set while it is held takes the hold's value away with it.
  ASSERT_EQ(semctl(semget(VEXA_BOOT_SEM_KEY, 1, 0), 0, IPC_RMID), 0);
  EXPECT_EQ(VEXABoot2Umount(), 0);
  // The unmount leaves a set of value 1 with the flag lowered. A hold given back into a freshly
  // created free set would read 2.
  EXPECT_EQ(SemValue(), 1);
  EXPECT_EQ(Flag(), '0');
}

TEST(BootLock, ExistingSetKeepsItsValue) {
  const int id = semget(VEXA_BOOT_SEM_KEY, 1, IPC_CREAT | 0666);
  ASSERT_GE(id, 0);
  // A set that already exists with value 0 is held by someone, and looking it up must not reset
  // it.
  ASSERT_EQ(semctl(id, 0, SETVAL, 0), 0);
  int got = -1;
  // When the set is found, the call returns 1 and stores its id.
  EXPECT_EQ(VEXABootSemGet(&got), 1);
  EXPECT_EQ(got, id);
  EXPECT_EQ(SemValue(), 0);
}

TEST(BootLock, FirstCallerCreatesTheSetFree) {
  int id = -1;
  // With no out pointer, the call returns 0 and creates nothing.
  EXPECT_EQ(VEXABootSemGet(nullptr), 0);
  EXPECT_EQ(SemValue(), -1);
  // With a pointer, it creates a one-semaphore set that starts free at 1 with mode 0666.
  ASSERT_EQ(VEXABootSemGet(&id), 1);
  EXPECT_EQ(id, semget(VEXA_BOOT_SEM_KEY, 1, 0));
  EXPECT_EQ(SemValue(), 1);
  semid_ds ds{};
  ASSERT_EQ(semctl(id, 0, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.sem_perm.mode & 0777, 0666U);
  EXPECT_EQ(ds.sem_nsems, 1U);
}

TEST(BootLock, MissingFlagGivesTheLockBackButStillMounts) {
  ASSERT_EQ(unlink(kFlag), 0);
  ASSERT_EQ(VEXABoot2Mount(), 0);
  EXPECT_EQ(MountedDevice(), "/dev/vexaboot2");
  // The lock is given back because the flag could not be raised. The mount still succeeds and the
  // open failure is logged at LOG_ERR.
  EXPECT_EQ(SemValue(), 1);
  EXPECT_TRUE(appliance::SyslogContains(
      "^boot/boot_lock\\([0-9]+\\): failed to open /proc/sys/kernel/vexa_install_flag$", LOG_ERR));

  // The flag was never raised and the lock is not held: the unmount lowers
  // and releases nothing.
  appliance::ClearSyslog();
  // Writing '1' makes any lowering visible. The flag still reading '1' afterwards shows the
  // unmount left it alone.
  appliance::WriteFile(kFlag, "1");
  EXPECT_EQ(VEXABoot2Umount(), 0);
  EXPECT_EQ(MountedDevice(), "");
  // Value 1, not 2: no hold was given back.
  EXPECT_EQ(SemValue(), 1);
  EXPECT_EQ(Flag(), '1');
  EXPECT_TRUE(LockMessages().empty());
}

TEST(BootLock, FailedWaitMountsUnguardedAndGivesBackNothing) {
  // Someone holds the lock; the set vanishes while this process waits.
  const int id = semget(VEXA_BOOT_SEM_KEY, 1, IPC_CREAT | 0666);
  ASSERT_GE(id, 0);
  // Value 0 makes the child's mount queue.
  ASSERT_EQ(semctl(id, 0, SETVAL, 0), 0);
  int mounted[2], go[2];
  ASSERT_EQ(pipe(mounted), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // This call blocks on the held lock until the parent removes the set.
    const int rc = VEXABoot2Mount();
    const char state[] = {rc == 0 ? 'm' : 'f', Flag(), MountedDevice() == "/dev/vexaboot2" ? 'd' : '-'};
    (void)!write(mounted[1], state, sizeof(state));
    char byte;
    (void)!read(go[0], &byte, 1);
    _exit(VEXABoot2Umount() == 0 ? 0 : 1);
  }
  // Nothing within 300 ms shows the mount is queued.
  EXPECT_FALSE(ReadableWithin(mounted[0], 300)) << "the mount did not wait";
  EXPECT_EQ(Flag(), '0') << "the flag went up before the lock was taken";
  // Removing the set ends the child's wait with a failure instead of a hold.
  ASSERT_EQ(semctl(id, 0, IPC_RMID), 0);
  ASSERT_TRUE(ReadableWithin(mounted[0], 10000));
  char state[3] = {};
  ASSERT_EQ(read(mounted[0], state, sizeof(state)), 3);
  // "m0d" means the child mounted, the flag stayed '0', and partition 2 is at the mount point.
  EXPECT_EQ(std::string(state, 3), "m0d") << "mounted, flag not raised";
  (void)!write(go[1], "g", 1);
  EXPECT_EQ(vexa_test::WaitExitCode(child), 0);
  EXPECT_EQ(MountedDevice(), "");
  EXPECT_EQ(Flag(), '0');
  // The set is still absent: the child's unmount neither recreated nor signalled it.
  EXPECT_EQ(SemValue(), -1) << "the unmount gave back a hold it never had";

  std::vector<std::string> messages;
  for (const auto &line : appliance::SyslogLines()) {
    if ((line.priority & LOG_PRIMASK) == LOG_ERR) messages.push_back(line.message);
  }
  // Exactly two error lines are expected, in order: the semop failure with the set id and its
  // errno, then the wait's own failure.
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_TRUE(std::regex_match(messages[0], std::regex("semop fail semid [0-9]+ errno 43\n?")))
      << messages[0];
  EXPECT_EQ(messages[1], "Wait fail");
  for (int fd : {mounted[0], mounted[1], go[0], go[1]}) close(fd);
}

TEST(BootLock, ReleaseFailuresAreLoggedAndTheRestStillHappens) {
  // Each case mounts, spoils one part of the release with spoil, and then calls VEXABootUnlock
  // directly. It matches the return value, the semaphore value and the error lines against the
  // case.
  struct Case {
    const char *what;
    void (*spoil)();
    int result;      // of VEXABootUnlock
    int semValue;    // afterwards
    std::vector<std::string> messages;  // patterns, in order
  };
  const Case cases[] = {
      {"flag gone", [] { ASSERT_EQ(unlink(kFlag), 0); }, 0, 1,
       {"^boot/boot_lock\\([0-9]+\\): failed to open /proc/sys/kernel/vexa_install_flag$"}},
      {"flag takes nothing",
       [] {
         ASSERT_EQ(unlink(kFlag), 0);
         // Opening /dev/full succeeds but every write to it fails, so the flag opens yet cannot be
         // lowered.
         ASSERT_EQ(symlink("/dev/full", kFlag), 0);
       },
       0, 1, {"^boot/boot_lock\\([0-9]+\\): failed to dec refcnt on /proc/sys/kernel/vexa_install_flag$"}},
      // A value at its ceiling refuses the release (ERANGE).
      {"release refused",
       [] { ASSERT_EQ(semctl(semget(VEXA_BOOT_SEM_KEY, 1, 0), 0, SETVAL, 32767), 0); }, 1, 32767,
       {"^semop fail semid [0-9]+ errno 34\n?$", "^Signal fail$"}},
  };
  for (const Case &c : cases) {
    // A previous case may have left a link here. Unlinking first makes WriteFile create a plain
    // file holding '0'.
    unlink(kFlag);
    appliance::WriteFile(kFlag, "0");
    ASSERT_EQ(VEXABoot2Mount(), 0) << c.what;
    // Spoiling after the mount leaves the lock held and the flag raised, as a normal mount leaves
    // them.
    c.spoil();
    // The log is cleared here so that only the release's messages are counted.
    appliance::ClearSyslog();
    EXPECT_EQ(VEXABootUnlock(), c.result) << c.what;
    EXPECT_EQ(SemValue(), c.semValue) << c.what;
    std::vector<std::string> messages;
    for (const auto &line : appliance::SyslogLines()) {
      if ((line.priority & LOG_PRIMASK) == LOG_ERR) messages.push_back(line.message);
    }
    // The counts must match before the lines can be paired with the patterns in order and checked
    // with regex_search.
    ASSERT_EQ(messages.size(), c.messages.size()) << c.what;
    for (size_t i = 0; i < messages.size(); ++i) {
      EXPECT_TRUE(std::regex_search(messages[i], std::regex(c.messages[i])))
          << c.what << ": " << messages[i];
    }
    // Nothing is held any more: the unmount gives nothing back twice.
    EXPECT_EQ(VEXABoot2Umount(), 0) << c.what;
    EXPECT_EQ(SemValue(), c.semValue) << c.what;
    // This resets the lock to free for the next case, since the refused release leaves 32767
    // behind.
    ASSERT_EQ(semctl(semget(VEXA_BOOT_SEM_KEY, 1, 0), 0, SETVAL, 1), 0);
  }
}

TEST(BootLock, UnwritableFlagGivesTheLockBackButStillMounts) {
  ASSERT_EQ(unlink(kFlag), 0);
  // The link makes the flag openable but unwritable, so raising it fails after the open.
  ASSERT_EQ(symlink("/dev/full", kFlag), 0);
  ASSERT_EQ(VEXABoot2Mount(), 0);
  EXPECT_EQ(MountedDevice(), "/dev/vexaboot2");
  // As with a missing flag, the lock is given back and the mount is kept.
  EXPECT_EQ(SemValue(), 1);
  EXPECT_TRUE(appliance::SyslogContains(
      "^boot/boot_lock\\([0-9]+\\): failed to inc refcnt on /proc/sys/kernel/vexa_install_flag$", LOG_ERR));

  // Neither lock nor flag is this process's: the unmount touches neither.
  appliance::ClearSyslog();
  EXPECT_EQ(VEXABoot2Umount(), 0);
  EXPECT_EQ(MountedDevice(), "");
  EXPECT_EQ(SemValue(), 1);
  EXPECT_TRUE(LockMessages().empty());
}

TEST(BootLock, FailedMountReleasesEverything) {
  // With no such device the mount fails with -1. It must give back the lock it took and leave the
  // flag down.
  ASSERT_EQ(VEXABootDeviceMount("/dev/no-such-boot", 1), -1);
  EXPECT_EQ(MountedDevice(), "");
  EXPECT_EQ(SemValue(), 1);
  EXPECT_EQ(Flag(), '0');
  EXPECT_TRUE(appliance::SyslogContains(
      "^boot/boot_lock\\([0-9]+\\): failed to mount boot device /dev/no-such-boot "
      "/tmp/bootmnt \\(errno:[0-9]+\\)$", LOG_ERR));
  // Nothing to give back afterwards.
  EXPECT_EQ(VEXABootDeviceMount("/dev/no-such-boot", 0), 0);
  // The value still reads 1, so the failed mount kept no hold for this unmount to release.
  EXPECT_EQ(SemValue(), 1);
}

TEST(BootLock, FailedMountLetsAWaitingProcessIn) {
  // Hold the lock by hand so that the failing mount has to wait first.
  const int id = semget(VEXA_BOOT_SEM_KEY, 1, IPC_CREAT | 0666);
  ASSERT_GE(id, 0);
  ASSERT_EQ(semctl(id, 0, SETVAL, 0), 0);
  const pid_t failing = fork();
  ASSERT_GE(failing, 0);
  // The child's mount must first wait on the value of 0 held by hand, then take the lock, then
  // fail on the device. It exits 0 only if the call returned -1.
  if (failing == 0) _exit(VEXABootDeviceMount("/dev/no-such-boot", 1) == -1 ? 0 : 1);
  // 200 ms gives the child time to queue before the lock is freed by hand.
  usleep(200000);
  // Setting the value to 1 wakes the child, which then takes the lock.
  ASSERT_EQ(semctl(id, 0, SETVAL, 1), 0);
  ASSERT_EQ(vexa_test::WaitExitCode(failing), 0);
  // Had the failed mount kept the lock, this mount would block until SIGALRM ends the test.
  alarm(20);
  EXPECT_EQ(VEXABoot2Mount(), 0);
  alarm(0);
  EXPECT_EQ(VEXABoot2Umount(), 0);
  EXPECT_EQ(SemValue(), 1);
}

TEST(BootLock, BusyMountFailsAtOnceWithoutAMessage) {
  ASSERT_EQ(mkdir(kMountPoint, 0777), 0);
  // The test mounts partition 2 itself, so the lock's mount finds it already there.
  ASSERT_EQ(mount("/dev/vexaboot2", kMountPoint, "ext2", MS_SILENT, nullptr), 0);
  appliance::ClearSyslog();
  // The call fails at once: no hold is kept, the flag is untouched and nothing is logged.
  EXPECT_EQ(VEXABoot2Mount(), -1);
  EXPECT_EQ(SemValue(), 1);
  EXPECT_EQ(Flag(), '0');
  EXPECT_TRUE(LockMessages().empty());
  umount(kMountPoint);
}

// Entries of /tmp that a mount moved out of the mount point's way.
std::vector<std::string> MovedAside() {
  std::vector<std::string> names;
  // rfind(prefix, 0) == 0 tests for the prefix. Full paths are returned for lstat and for cleanup.
  if (DIR *dir = opendir("/tmp")) {
    while (const dirent *entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.rfind("bootmnt.aside-", 0) == 0) names.push_back("/tmp/" + name);
    }
    closedir(dir);
  }
  return names;
}

TEST(BootLock, WhatIsNoOwnDirectoryAtTheMountPointMakesWayForOneOfRoots) {
  // This is the link case's target, so a mount made through the link would show up in
  // /proc/mounts.
  ASSERT_EQ(mkdir("/tmp/elsewhere", 0755), 0);
  struct Case {
    const char *what;
    void (*plant)();
  };
  const Case cases[] = {
      {"another user's file",
       [] {
         appliance::WriteFile("/tmp/bootmnt", "theirs");
         // uid and gid 1000 make the file another user's.
         ASSERT_EQ(chown("/tmp/bootmnt", 1000, 1000), 0);
       }},
      {"a link", [] { ASSERT_EQ(symlink("/tmp/elsewhere", "/tmp/bootmnt"), 0); }},
      {"a FIFO", [] { ASSERT_EQ(mkfifo("/tmp/bootmnt", 0666), 0); }},
      {"another user's directory holding a file",
       [] {
         ASSERT_EQ(mkdir("/tmp/bootmnt", 0777), 0);
         appliance::WriteFile("/tmp/bootmnt/theirs", "theirs");
         ASSERT_EQ(chown("/tmp/bootmnt", 1000, 1000), 0);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    appliance::ClearSyslog();
    c.plant();
    struct stat planted{};
    // lstat records the planted entry itself, not a link's target, for the inode comparison below.
    ASSERT_EQ(lstat(kMountPoint, &planted), 0);

    EXPECT_EQ(VEXABoot2Mount(), 0);
    EXPECT_EQ(MountedDevice(), "/dev/vexaboot2");
    // The mount took the lock and raised the flag as usual.
    EXPECT_EQ(SemValue(), 0);
    EXPECT_EQ(Flag(), '1');
    // Mounted on a directory of root's own, made anew; nothing through the link.
    EXPECT_EQ(appliance::ReadFile("/proc/mounts").find("/tmp/elsewhere"), std::string::npos);
    struct stat now{};
    ASSERT_EQ(lstat(kMountPoint, &now), 0);
    // A different inode at the path shows that the planted entry is no longer what the mount sits
    // on.
    EXPECT_NE(now.st_ino, planted.st_ino);
    const std::vector<std::string> aside = MovedAside();
    if (S_ISDIR(planted.st_mode)) {
      // What unlink cannot remove is moved aside, and not entered there.
      ASSERT_EQ(aside.size(), 1u);
      struct stat moved{};
      ASSERT_EQ(lstat(aside[0].c_str(), &moved), 0);
      // The same inode, mode and owner show the directory was renamed, not recreated, and its file
      // still reads "theirs".
      EXPECT_EQ(moved.st_ino, planted.st_ino);
      EXPECT_EQ(moved.st_mode, planted.st_mode);
      EXPECT_EQ(moved.st_uid, planted.st_uid);
      EXPECT_EQ(appliance::ReadFile(aside[0] + "/theirs"), "theirs");
      EXPECT_TRUE(appliance::SyslogContains(
          "^fixed_names:[0-9]+ Moved '/tmp/bootmnt' aside as '/tmp/bootmnt\\.aside-[A-Za-z0-9]{12}'$", LOG_ERR));
    } else {
      // Anything that is not a directory is removed outright, leaving nothing aside.
      EXPECT_TRUE(aside.empty());
    }

    EXPECT_EQ(VEXABoot2Umount(), 0);
    EXPECT_EQ(MountedDevice(), "");
    EXPECT_EQ(SemValue(), 1);
    EXPECT_EQ(Flag(), '0');
    // Cleanup gives each case an empty /tmp/bootmnt and no entries set aside.
    appliance::Run({"rm", "-rf", kMountPoint});
    for (const std::string &name : aside) appliance::Run({"rm", "-rf", name});
  }
}

// What is mounted at the mount point stays there: a killed holder's mount is
// used as before (see above), while one whose root is another user's is
// refused, never moved.
TEST(BootLock, AnotherUsersMountAtTheMountPointStaysAndIsRefused) {
  ASSERT_EQ(mkdir(kMountPoint, 0755), 0);
  // A tmpfs whose root belongs to uid 1000 now sits on the mount point.
  ASSERT_EQ(mount("tmpfs", kMountPoint, "tmpfs", 0, "uid=1000,gid=1000,mode=0755"), 0);
  appliance::ClearSyslog();
  // The mount is refused with -1, and the tmpfs stays mounted on top.
  EXPECT_EQ(VEXABoot2Mount(), -1);
  EXPECT_EQ(MountedDevice(), "tmpfs");
  EXPECT_TRUE(MovedAside().empty());
  // No LOG_ERR line mentions "aside", so no move was attempted.
  EXPECT_FALSE(appliance::SyslogContains("aside", LOG_ERR));  // not even tried
  EXPECT_EQ(SemValue(), 1);
  EXPECT_EQ(Flag(), '0');
  // The refusal is logged as a mkdir failure.
  EXPECT_TRUE(appliance::SyslogContains("^boot/boot_lock\\([0-9]+\\): failed to mkdir\\.$", LOG_ERR));
  umount(kMountPoint);
}

TEST(BootLock, NoVfatRoadOnThisKernel) {
  // An ext2 image spoiled at its superblock is neither ext2 nor (here) vfat.
  appliance::MakeBootPartition(1, 8);
  {
    // in|out opens the device for writing without truncating it.
    std::ofstream device("/dev/vexaboot1", std::ios::in | std::ios::out | std::ios::binary);
    // From byte 1024, where the ext2 superblock lies, 1024 zero bytes are written.
    device.seekp(1024);
    device << std::string(1024, '\0');
  }
  // The partition mounts as neither ext2 nor vfat, so the call fails, the lock is given back and
  // the mount error is logged.
  EXPECT_EQ(VEXABoot1Mount(), -1);
  EXPECT_EQ(SemValue(), 1);
  EXPECT_TRUE(appliance::SyslogContains(
      "^boot/boot_lock\\([0-9]+\\): failed to mount boot device /dev/vexaboot1 /tmp/bootmnt "
      "\\(errno:[0-9]+\\)$", LOG_ERR));
}

}  // namespace
