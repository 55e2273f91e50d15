// The reboot replacement in a fresh appliance per test case: the program
// files it replaces and restores, the daemon wait, and the power-on it
// schedules on the simulated BIOS device. reboot, halt and poweroff stay
// the appliance's recording stubs throughout, so nothing ever stops.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <appliance.h>
#include <appliance_standins.h>
#include <devsim.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "appliance_log_matchers.h"
#include "child_status.h"
#include "components/reboot/reboot.h"

using namespace std::chrono_literals;
using updater_test::CountSyslogAt;
using updater_test::Exists;

namespace {

constexpr char kReboot[] = "/sbin/reboot";
constexpr char kBackup[] = "/sbin/reboot.bak";
constexpr char kHalt[] = "/sbin/halt";
constexpr char kPoweroff[] = "/sbin/poweroff";
constexpr char kPidFile[] = "/var/run/brixd.pid";
constexpr char kPatchDir[] = "/volume1/upd@te";
// Prefix pattern for the syslog lines this component writes: its source tag and any process id, so
// every pattern built on it matches whatever pid the run had.
constexpr char kLog[] = "updater_reboot:[0-9]+ ";

// The system's reboot program: the appliance's stub, told apart from halt
// and poweroff by a comment and its mode.
const std::string kSystemReboot = "#!/run/appliance/bin/stub\n# the system's reboot program\n";
// This mode differs from kToolMode, so a copy of the system's reboot and the tool differ in mode
// as well as in bytes.
constexpr mode_t kSystemRebootMode = 0750;
const std::string kTool = "the updater program\n";
constexpr mode_t kToolMode = 0755;

// What a path holds: nothing, a link, or a file with its bytes and mode.
struct Entry {
  bool exists = false;
  bool link = false;
  std::string target;  // of a link
  std::string bytes;   // of a file
  mode_t mode = 0;
  // A defaulted comparison over every field, so a link never equals a file, and a link's mode
  // stays 0 on both sides.
  bool operator==(const Entry &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Entry &e) {
  if (!e.exists) return out << "(nothing)";
  if (e.link) return out << "link to " << e.target;
  return out << "file, mode " << std::oct << e.mode << std::dec << ": " << testing::PrintToString(e.bytes);
}

// Uses lstat, so a link is reported as a link and not as what it points to; a dangling link still
// counts as existing. A path that cannot be stat'ed gives an Entry equal to kNothing.
Entry Read(const std::string &path) {
  Entry entry;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return entry;
  entry.exists = true;
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    // readlink writes no terminating null, so only the n bytes it returned are kept; a failure
    // (-1) leaves the target empty.
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    entry.link = true;
    entry.target.assign(target, n > 0 ? static_cast<size_t>(n) : 0);
    return entry;
  }
  // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so the mode
  // compares directly with the values given to File().
  entry.mode = st.st_mode & 07777;
  entry.bytes = appliance::ReadFile(path);
  return entry;
}

// File and Link build the same Entry that Read returns for such a path, so an expectation can be
// compared with what is actually on disk.
Entry File(const std::string &bytes, mode_t mode) { return {true, false, {}, bytes, mode}; }
Entry Link(const std::string &target) { return {true, true, target, {}, 0}; }
const Entry kNothing{};

struct Programs {
  Entry reboot, backup, halt, poweroff;
  bool operator==(const Programs &) const = default;
};
std::ostream &operator<<(std::ostream &out, const Programs &p) {
  return out << "\n  reboot: " << p.reboot << "\n  reboot.bak: " << p.backup
             << "\n  halt: " << p.halt << "\n  poweroff: " << p.poweroff;
}
// Snapshots all four paths at once, so a whole state can be compared in one step and printed in
// full on a mismatch.
Programs ReadPrograms() { return {Read(kReboot), Read(kBackup), Read(kHalt), Read(kPoweroff)}; }

// Keeps only the ioctl requests that devsim recorded, in order, and drops the opens and closes.
std::vector<devsim::Request> Ioctls() {
  std::vector<devsim::Request> found;
  for (const devsim::Request &request : devsim::Requests())
    if (request.op == "ioctl") found.push_back(request);
  return found;
}

// memcpy reads the four bytes in host order without needing alignment; offset plus 4 must lie
// within bytes.
int32_t Int32At(const std::vector<uint8_t> &bytes, size_t offset) {
  int32_t value = 0;
  memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// The schedule that reached the device: {minute, hour, days} of entry 0,
// after checking the rest of the record.
struct SentEntry {
  int minute, hour, days;
};
// Takes the first request with this code. Offsets 0 and 4 must hold 1, bytes 8, 9 and 10 are read
// as minute, hour and days, and every byte from 11 to 307 must be 0. Returns nullopt when no such
// request was sent or its size is wrong.
std::optional<SentEntry> SentSchedule() {
  for (const devsim::Request &request : Ioctls()) {
    if (request.request != 0xC1344B13UL) continue;
    EXPECT_EQ(request.bytes.size(), 308U);
    // Returning here keeps the reads below inside a record that is shorter than expected.
    if (request.bytes.size() != 308U) return std::nullopt;
    EXPECT_EQ(Int32At(request.bytes, 0), 1) << "count";
    EXPECT_EQ(Int32At(request.bytes, 4), 1) << "enabled";
    for (size_t i = 11; i < 308; ++i) EXPECT_EQ(request.bytes[i], 0) << "byte " << i;
    return SentEntry{request.bytes[8], request.bytes[9], request.bytes[10]};
  }
  return std::nullopt;
}

class RebootReplacement : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(appliance::Inside());
    // Every run starts in UTC, so the code under test converts local time to UTC with no offset
    // unless a test sets TZ itself.
    setenv("TZ", "UTC0", 1);
    tzset();
    devsim::Enable();
    devsim::AddBios();
    appliance::InstallStub(kReboot);
    // The stub is overwritten with the system-reboot contents, and chmod then fixes the mode at
    // exactly 0750, which is the value that Untouched() and every File(kSystemReboot, ...)
    // comparison expect.
    appliance::WriteFile(kReboot, kSystemReboot, kSystemRebootMode);
    ASSERT_EQ(chmod(kReboot, kSystemRebootMode), 0);
    appliance::WriteFile(std::string(kPatchDir) + "/updater", kTool, kToolMode);
    // The replacement copies the tool by the relative name "updater", so the working directory
    // must be the patch directory. The missing-tool test deletes the tool by that same relative
    // name.
    ASSERT_EQ(chdir(kPatchDir), 0);
    halt_ = Read(kHalt);
    poweroff_ = Read(kPoweroff);
    ASSERT_TRUE(halt_.exists && poweroff_.exists);
    // halt must differ from reboot, otherwise the tests could not tell a copy of reboot from the
    // halt that was already there.
    ASSERT_NE(halt_, Read(kReboot));
  }

  // The system's reboot program is never lost: it is under one of its two
  // names, byte for byte.
  void ExpectSystemRebootKept() {
    const Entry original = File(kSystemReboot, kSystemRebootMode);
    EXPECT_TRUE(Read(kReboot) == original || Read(kBackup) == original) << ReadPrograms();
  }

  // The state right after SetUp: reboot is the system's program, there is no backup, and halt and
  // poweroff are as they were found.
  Programs Untouched() const { return {File(kSystemReboot, kSystemRebootMode), kNothing, halt_, poweroff_}; }

  Entry halt_, poweroff_;
};

// ---------------------------------------------------------------------------
// Replace and restore

struct ModeCase {
  const char *name;
  bool initrd;
};
// initrd is the opposite of the network-install switch that each case sets.
const ModeCase kModes[] = {{"network installer", false}, {"normal system", true}};

TEST_F(RebootReplacement, ReplaceThenRestoreInBothModes) {
  // The second mode runs after the first mode's restore, so a restore must leave the programs
  // ready for another replacement.
  for (const ModeCase &mode : kModes) {
    SCOPED_TRACE(mode.name);
    appliance::SetNetworkInstall(!mode.initrd);
    const Programs before = ReadPrograms();
    const Entry systemReboot = File(kSystemReboot, kSystemRebootMode);
    // After a restore in the normal system, halt and poweroff are links to /sbin/reboot, not the
    // entries that SetUp found.
    const Entry linkToReboot = Link(kReboot);

    // ASSERT, so that restore never runs over a replacement that failed.
    ASSERT_EQ(UPDTReplaceRebootBinaries(), 0);
    const Programs replaced = ReadPrograms();
    EXPECT_EQ(replaced.reboot, File(kTool, kToolMode));
    EXPECT_EQ(replaced.backup, systemReboot);
    // With "/initrd" halt and poweroff become copies of the system's reboot
    // (mode included); in the network installer they are left alone.
    EXPECT_EQ(replaced.halt, mode.initrd ? systemReboot : before.halt);
    EXPECT_EQ(replaced.poweroff, mode.initrd ? systemReboot : before.poweroff);

    ASSERT_EQ(UPDTRestoreRebootBinaries(), 0);
    const Programs restored = ReadPrograms();
    EXPECT_EQ(restored.reboot, systemReboot);
    EXPECT_EQ(restored.backup, kNothing);
    EXPECT_EQ(restored.halt, mode.initrd ? linkToReboot : before.halt);
    EXPECT_EQ(restored.poweroff, mode.initrd ? linkToReboot : before.poweroff);
  }
  // Counts over both modes: neither replacement nor restore logs any error when they succeed.
  EXPECT_EQ(CountSyslogAt(std::string(kLog) + ".*", LOG_ERR), 0);
}

TEST_F(RebootReplacement, ASecondReplacementIsRefusedAndKeepsTheSavedOriginal) {
  ASSERT_EQ(UPDTReplaceRebootBinaries(), 0);
  const Programs replaced = ReadPrograms();
  // The backup already holds the system's reboot, and a second replacement would move the tool
  // over it. Refusing leaves every path unchanged.
  EXPECT_EQ(UPDTReplaceRebootBinaries(), -1);
  EXPECT_EQ(ReadPrograms(), replaced);
  EXPECT_EQ(CountSyslogAt(std::string(kLog) + "backup file already exists\\.", LOG_ERR), 1);

  // Even a backup that is only a dangling link counts.
  ASSERT_EQ(UPDTRestoreRebootBinaries(), 0);
  // The restore removed the backup, so this symlink can take its name; "/nowhere" does not exist,
  // yet lstat still sees the link.
  ASSERT_EQ(symlink("/nowhere", kBackup), 0);
  const Programs before = ReadPrograms();
  EXPECT_EQ(UPDTReplaceRebootBinaries(), -1);
  EXPECT_EQ(ReadPrograms(), before);
}

TEST_F(RebootReplacement, RestoreWithoutBackupChangesNothing) {
  for (const ModeCase &mode : kModes) {
    SCOPED_TRACE(mode.name);
    appliance::SetNetworkInstall(!mode.initrd);
    EXPECT_EQ(UPDTRestoreRebootBinaries(), -1);
    EXPECT_EQ(ReadPrograms(), Untouched());
  }
  // One "does not exist" line for each mode, two in all.
  EXPECT_EQ(CountSyslogAt(std::string(kLog) + "backup file does not exist\\.", LOG_ERR), 2);
}

TEST_F(RebootReplacement, RestoreSucceedsWhenPoweroffOrHaltIsAlreadyGone) {
  // Each round replaces again after the previous round's restore; either missing program ends up
  // as a link to reboot again.
  for (const char *gone : {kPoweroff, kHalt}) {
    SCOPED_TRACE(gone);
    ASSERT_EQ(UPDTReplaceRebootBinaries(), 0);
    ASSERT_EQ(unlink(gone), 0);
    EXPECT_EQ(UPDTRestoreRebootBinaries(), 0);
    EXPECT_EQ(ReadPrograms(),
              (Programs{File(kSystemReboot, kSystemRebootMode), kNothing, Link(kReboot), Link(kReboot)}));
  }
}

TEST_F(RebootReplacement, MissingToolLeavesTheReplacementHalfwayAndRestoreUndoesIt) {
  for (const ModeCase &mode : kModes) {
    SCOPED_TRACE(mode.name);
    appliance::SetNetworkInstall(!mode.initrd);
    const Programs before = ReadPrograms();
    ASSERT_EQ(unlink("updater"), 0);

    // The system's reboot has already been moved to the backup, and in the normal system halt and
    // poweroff are already copies of it, before the tool copy fails. cp exits with 1.
    const int status = UPDTReplaceRebootBinaries();
    EXPECT_EQ(status, 1) << "cp's exit status";
    const Programs halfway = ReadPrograms();
    EXPECT_EQ(halfway.reboot, kNothing);
    EXPECT_EQ(halfway.backup, File(kSystemReboot, kSystemRebootMode));
    EXPECT_EQ(halfway.halt, mode.initrd ? halfway.backup : before.halt);
    EXPECT_EQ(halfway.poweroff, mode.initrd ? halfway.backup : before.poweroff);
    EXPECT_EQ(CountSyslogAt(std::string(kLog) + "failed to create new reboot\\.", LOG_ERR), 1);
    // Cleared so the next mode's count of the failure line is 1 again.
    appliance::ClearSyslog();
    ExpectSystemRebootKept();

    EXPECT_EQ(UPDTRestoreRebootBinaries(), 0);
    EXPECT_EQ(Read(kReboot), File(kSystemReboot, kSystemRebootMode));
    EXPECT_EQ(Read(kBackup), kNothing);
    // Puts the tool back for the next mode, which deletes it again.
    appliance::WriteFile("updater", kTool, kToolMode);
  }
}

// A copy cut short by a signal has failed: a truncated program must not be
// reported as in place.
TEST_F(RebootReplacement, ACopyEndedByASignalFailsAndStopsTheReplacement) {
  appliance::InstallStub("/bin/cp");
  // Every cp now ends by SIGKILL, so the first copy the replacement attempts is the one that
  // fails.
  appliance::SetStubSignal("/bin/cp", SIGKILL);

  // A child ended by a signal is reported as 128 plus the signal number, here 137.
  EXPECT_EQ(UPDTReplaceRebootBinaries(), 128 + SIGKILL);
  EXPECT_EQ(CountSyslogAt(std::string(kLog) + "failed to create new poweroff\\.", LOG_ERR), 1);
  EXPECT_EQ(CountSyslogAt(std::string(kLog) + "failed to create new halt\\.", LOG_ERR), 0);
  const Programs halfway = ReadPrograms();
  EXPECT_EQ(halfway.reboot, kNothing);
  EXPECT_EQ(halfway.poweroff, kNothing);
  // halt is already gone, although no copy to it was attempted: the only cp call was the copy to
  // poweroff.
  EXPECT_EQ(halfway.halt, kNothing);
  ExpectSystemRebootKept();
  ASSERT_EQ(appliance::StubCalls("/bin/cp").size(), 1U);
  EXPECT_EQ(appliance::StubCalls("/bin/cp")[0].argv,
            (std::vector<std::string>{"/bin/cp", "-af", "/sbin/reboot.bak", "/sbin/poweroff"}));

  EXPECT_EQ(UPDTRestoreRebootBinaries(), 0);
  // The restore brings back reboot and recreates halt and poweroff as links, even though neither
  // existed.
  EXPECT_EQ(ReadPrograms(),
            (Programs{File(kSystemReboot, kSystemRebootMode), kNothing, Link(kReboot), Link(kReboot)}));
}

// ---------------------------------------------------------------------------
// The next power-on

struct BiosCase {
  const char *tz;
  uint8_t second, minute, hour;
  int utcHour, utcMinute;
};

TEST_F(RebootReplacement, BiosTimeBecomesAScheduleInUtc) {
  // In the network installer the time comes from the BIOS request;
  // LocalTimeIsUsedWhileInitrdExists covers the other mode.
  appliance::SetNetworkInstall(true);
  // The BIOS time plus one or two minutes, moved by the TZ offset. For EST5, 10:15:20 gives 10:16,
  // plus five hours is 15:16; for IST-5:30, 10:16 minus 5:30 is 4:46; at 10:59:30, second 30 adds
  // two minutes, giving 11:01.
  const BiosCase cases[] = {
      {"UTC0", 20, 15, 10, 10, 16},
      {"UTC0", 30, 59, 10, 11, 1},
      {"EST5", 20, 15, 10, 15, 16},       // five hours west
      {"IST-5:30", 20, 15, 10, 4, 46},    // five and a half hours east
  };
  for (const BiosCase &c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    tzset();
    devsim::Enable();
    devsim::AddBios();
    // Only the first three reply bytes (second, minute, hour) feed the expected schedule.
    devsim::AddBiosReply(0xC0074B05UL, {c.second, c.minute, c.hour, 0x7, 0x1, 0x2, 0x3});

    ASSERT_EQ(UPDTScheduleNextPowerOn(), 0);
    const std::vector<devsim::Request> ioctls = Ioctls();
    // The time request comes first and the request checked at index 2 comes last.
    ASSERT_EQ(ioctls.size(), 3U);
    EXPECT_EQ(ioctls[0].request, 0xC0074B05UL);
    EXPECT_EQ(ioctls[0].bytes, std::vector<uint8_t>(7, 0)) << "the record goes out empty";
    EXPECT_EQ(ioctls[2].request, 0xC0904B01UL);
    EXPECT_EQ(Int32At(ioctls[2].bytes, 0), 0x5700);
    const std::optional<SentEntry> sent = SentSchedule();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->hour, c.utcHour);
    EXPECT_EQ(sent->minute, c.utcMinute);
    EXPECT_EQ(sent->days, 0x7F);
    // The time request's device is closed before the schedule opens its own.
    const std::vector<devsim::Request> all = devsim::Requests();
    ASSERT_GE(all.size(), 3U);
    EXPECT_EQ(all[0].op, "open");
    EXPECT_EQ(all[1].op, "ioctl");
    EXPECT_EQ(all[2].op, "close");
  }
}

TEST_F(RebootReplacement, LocalTimeIsUsedWhileInitrdExists) {
  for (const char *tz : {"UTC0", "EST5"}) {
    SCOPED_TRACE(tz);
    setenv("TZ", tz, 1);
    tzset();
    devsim::Enable();
    devsim::AddBios();
    // The code under test reads the clock at a moment between before and after, and the minute or
    // the half-minute may change in between, so both readings are tried.
    const time_t before = time(nullptr);
    ASSERT_EQ(UPDTScheduleNextPowerOn(), 0);
    const time_t after = time(nullptr);

    const std::optional<SentEntry> sent = SentSchedule();
    ASSERT_TRUE(sent.has_value());
    // No BIOS time request is made while /initrd exists.
    for (const devsim::Request &request : Ioctls()) EXPECT_NE(request.request, 0xC0074B05UL);
    // The entry is local time two or three minutes on, sent in UTC: compare
    // in UTC with the rule applied to the clock just before and just after.
    bool matched = false;
    for (time_t t : {before, after}) {
      struct tm local {};
      localtime_r(&t, &local);
      const UPDTPowerOnTime next = UPDTNextPowerOnTime(local.tm_sec, local.tm_min, local.tm_hour, 2);
      // timezone, set by tzset, is the number of seconds west of UTC: 18000 for EST5, so 300
      // minutes. Local 10:17 is 617 minutes, plus 300 is 917, which is 15:17. % 1440 wraps past
      // midnight.
      const int utcMinutes = ((next.hour * 60 + next.minute) + static_cast<int>(timezone / 60)) % 1440;
      matched = matched || (sent->hour == utcMinutes / 60 && sent->minute == utcMinutes % 60);
    }
    EXPECT_TRUE(matched) << sent->hour << ":" << sent->minute;
    EXPECT_EQ(sent->days, 0x7F);
  }
}

// ---------------------------------------------------------------------------
// The daemon wait

std::string WaitLine(int count) {
  return std::string(kLog) + "Waiting for brixd terminatation --- " + std::to_string(count);
}
const std::string kKillLine = std::string(kLog) + "Send SIGKILL to Brixd";

int WaitLines() { return CountSyslogAt(std::string(kLog) + "Waiting for brixd.*", LOG_ERR); }

TEST_F(RebootReplacement, NoDaemonMeansNoWait) {
  // The empty string writes no pid file at all; the second case writes a file without a number.
  for (const char *pidFile : {"", "no number\n"}) {
    SCOPED_TRACE(pidFile);
    if (*pidFile != '\0') appliance::WriteFile(kPidFile, pidFile);
    ASSERT_EQ(UPDTScheduleNextPowerOn(), 0);
  }
  EXPECT_EQ(WaitLines(), 0);
  EXPECT_EQ(CountSyslogAt(kKillLine, LOG_ERR), 0);
}

// The daemon exits after 400 ms, so only the first wait line, which counts from 5, appears.
TEST_F(RebootReplacement, ADaemonEndingWithinTheFirstSecondIsWaitedForOnce) {
  const pid_t daemon = appliance::StartDaemon("brixd", kPidFile, 400ms);
  ASSERT_EQ(UPDTScheduleNextPowerOn(), 0);
  EXPECT_EQ(WaitLines(), 1);
  EXPECT_EQ(CountSyslogAt(WaitLine(5), LOG_ERR), 1);
  EXPECT_EQ(CountSyslogAt(kKillLine, LOG_ERR), 0);
  EXPECT_FALSE(appliance::ProcessRunning(daemon));
  EXPECT_TRUE(SentSchedule().has_value());
}

TEST_F(RebootReplacement, ADaemonThatNeverEndsIsKilledAfterFiveSeconds) {
  const pid_t daemon = appliance::StartDaemon("brixd", kPidFile, -1ms);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(UPDTScheduleNextPowerOn(), 0);
  // The call's whole duration is bounded from below here, wait and kill included.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 8s);

  std::vector<std::string> waits;
  const std::regex wait(std::string(kLog) + "(Waiting for brixd terminatation --- [0-9]|Send SIGKILL to Brixd)");
  for (const appliance::SyslogLine &line : appliance::SyslogLines())
    if (std::regex_match(line.message, wait)) waits.push_back(line.message.substr(line.message.find(' ') + 1));
  EXPECT_EQ(waits, (std::vector<std::string>{
                       "Waiting for brixd terminatation --- 5", "Waiting for brixd terminatation --- 4",
                       "Waiting for brixd terminatation --- 3", "Waiting for brixd terminatation --- 2",
                       "Waiting for brixd terminatation --- 1", "Send SIGKILL to Brixd"}));
  EXPECT_FALSE(appliance::ProcessRunning(daemon));
  EXPECT_TRUE(SentSchedule().has_value());
}

// An id the daemon left behind may belong to anything by now.
TEST_F(RebootReplacement, APidFileNamingAnotherProcessIsNotWaitedForNorKilled) {
  // Only the process name differs from the daemon tests: the name decides whether the recorded id
  // is waited for or killed.
  const pid_t other = appliance::StartDaemon("sleeper", kPidFile, -1ms);
  ASSERT_EQ(UPDTScheduleNextPowerOn(), 0);
  EXPECT_EQ(WaitLines(), 0);
  EXPECT_EQ(CountSyslogAt(kKillLine, LOG_ERR), 0);
  EXPECT_TRUE(appliance::ProcessRunning(other));
  // The sleeper would otherwise outlive the test.
  kill(other, SIGKILL);
}

// ---------------------------------------------------------------------------
// The entry under the name "reboot"

TEST_F(RebootReplacement, StartedAsRebootAfterAReplacementSchedulesAndPowersOff) {
  ASSERT_EQ(UPDTReplaceRebootBinaries(), 0);
  // Both the full path and the bare name count as reboot: each run sends a schedule and then calls
  // poweroff exactly once, with no arguments.
  for (const char *name : {"/sbin/reboot", "reboot"}) {
    SCOPED_TRACE(name);
    devsim::Enable();
    devsim::AddBios();
    const size_t callsBefore = appliance::StubCalls(kPoweroff).size();
    EXPECT_EQ(UPDTRebootMain(name), 0);
    EXPECT_TRUE(SentSchedule().has_value());
    ASSERT_EQ(appliance::StubCalls(kPoweroff).size(), callsBefore + 1);
    EXPECT_EQ(appliance::StubCalls(kPoweroff).back().argv, std::vector<std::string>{kPoweroff});
  }
  EXPECT_TRUE(appliance::StubCalls(kReboot).empty());
  EXPECT_TRUE(appliance::StubCalls(kHalt).empty());
}

TEST_F(RebootReplacement, OtherNamesAreNotHandled) {
  // Names must match exactly: case, a suffix, a trailing slash, another directory and the empty
  // string are all rejected with 1. None of them logs an error, touches the device or powers off.
  for (const char *name : {"Reboot", "/sbin/REBOOT", "reboots", "/sbin/poweroff", "/sbin/reboot/", "",
                           "/usr/sbin/reboot.bak"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(UPDTRebootMain(name), 1);
  }
  // Only a null name is an error: -1 and the single "Invalid parameter." line.
  EXPECT_EQ(UPDTRebootMain(nullptr), -1);
  EXPECT_EQ(CountSyslogAt(std::string(kLog) + "Invalid parameter\\.", LOG_ERR), 1);
  EXPECT_TRUE(devsim::Requests().empty());
  EXPECT_TRUE(appliance::StubCalls(kPoweroff).empty());
}

struct FailureCase {
  const char *name;
  std::vector<devsim::Failure> failures;
  int openError;
  std::vector<uint8_t> biosTime;
  const char *line;
};

TEST_F(RebootReplacement, AFailedScheduleMeansNoPowerOff) {
  appliance::SetNetworkInstall(true);
  // Each failure stops the flow at a different step, yet UPDTRebootMain still returns 0. The only
  // signs are the log line, the missing poweroff call and the missing 0xC0904B01 request.
  const FailureCase cases[] = {
      {"device cannot be opened", {}, ENODEV, {}, "Failed to get device\\."},
      {"time request refused", {{0xC0074B05UL, EIO}}, 0, {}, "Failed to get current time\\."},
      {"schedule refused", {{0xC1344B13UL, EIO}}, 0, {20, 15, 10},
       "Failed to set next power-on\\. please do it manually\\."},
      {"minute byte 0x99 from the BIOS", {}, 0, {20, 0x99, 10},
       "Failed to set next power-on\\. please do it manually\\."},
  };
  for (const FailureCase &c : cases) {
    SCOPED_TRACE(c.name);
    appliance::ClearSyslog();
    devsim::Enable();
    devsim::AddBios(c.failures, c.openError);
    if (!c.biosTime.empty()) devsim::AddBiosReply(0xC0074B05UL, c.biosTime);

    EXPECT_EQ(UPDTRebootMain("/sbin/reboot"), 0);
    EXPECT_EQ(CountSyslogAt(std::string(kLog) + c.line, LOG_ERR), 1);
    EXPECT_TRUE(appliance::StubCalls(kPoweroff).empty());
    for (const devsim::Request &request : Ioctls()) EXPECT_NE(request.request, 0xC0904B01UL);
  }
  // Nothing but a valid schedule reaches the device.
  EXPECT_EQ(UPDTScheduleNextPowerOn(), -1);
}

TEST_F(RebootReplacement, KilledDuringTheDaemonWaitNothingIsSentOrChanged) {
  ASSERT_EQ(UPDTReplaceRebootBinaries(), 0);
  const Programs before = ReadPrograms();
  const pid_t daemon = appliance::StartDaemon("brixd", kPidFile, -1ms);
  // Kills the entry in a child at 1.5 s, while it is still waiting for a daemon that never ends.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit keeps the child from returning into the test framework and running its teardown and its
  // report a second time.
  if (child == 0) _exit(UPDTRebootMain("/sbin/reboot"));
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(kill(child, SIGKILL), 0);
  EXPECT_EQ(vexa_test::WaitExitCode(child), 128 + SIGKILL);

  EXPECT_GE(WaitLines(), 1);
  EXPECT_TRUE(Ioctls().empty());
  EXPECT_TRUE(appliance::StubCalls(kPoweroff).empty());
  // Killed during the wait: no ioctl was sent, poweroff was not called, the programs are unchanged
  // and the daemon is still running.
  EXPECT_EQ(ReadPrograms(), before);
  EXPECT_TRUE(appliance::ProcessRunning(daemon));
  ExpectSystemRebootKept();
}

// No run calls the entry: the tool started as the replaced reboot is just
// the tool.
TEST_F(RebootReplacement, TheReplacedRebootIsTheToolAndPowersNothingOff) {
  // The real updater binary takes the tool's place, so the replaced /sbin/reboot is that binary
  // itself.
  appliance::WriteFile("updater", appliance::ReadFile(UPDATER_BINARY), 0755);
  ASSERT_EQ(UPDTReplaceRebootBinaries(), 0);
  const appliance::RunResult result =
      appliance::Run({"/usr/bin/env", "LD_PRELOAD=" DEVSIM_LIBRARY, "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
                      kReboot, "-h"});
  EXPECT_EQ(result.status, 0) << result.err;
  // The output is the tool's own help text.
  EXPECT_NE(result.out.find("-k: execute pre/post hook"), std::string::npos);
  EXPECT_TRUE(devsim::Requests().empty());
  EXPECT_TRUE(appliance::StubCalls(kPoweroff).empty());
}

}  // namespace
