// The built updater, run end to end in a fresh appliance per test case:
// start-up, usage, option errors, -f, -b and network-install detection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <appliance.h>
#include <unistd.h>

#include "appliance_log_matchers.h"

using namespace updater_test;

namespace {

// Takes args by value so that putting UPDATER_BINARY in front as argv[0] leaves the caller's
// vector as it was.
appliance::RunResult Updater(std::vector<std::string> args) {
  args.insert(args.begin(), UPDATER_BINARY);
  return appliance::Run(args);
}

// The exact usage text. Tests compare only the tail of stdout with it, because a banner is printed
// before it.
constexpr char kUsage[] =
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"
    " -g: for group update\n"
    " -v: specify an avaible volume for upgrade task.\n"
    " -x: decompress hda1.tgz to VexaUpgrade.tar, default to mv hda1.tgz to VexaUpgrade.tar.gz\n"
    " -d: specify an upd@ter path and check version of system on disk.\n"
    " -a: check the recover patch is available or not.\n"
    " -k: execute pre/post hook\n"
    " -f: update factory partition.\n"
    " -b: update bios.\n";

// Either end of a run: an answered invocation never reaches one.
constexpr char kRunEnded[] = R"(updater:[0-9]+ (Failed to accomplish the update|Congratulations))";
// Progress-file content after an option error: stage 'A', code -21, then the same run of spaces
// that follows the other progress values here.
constexpr char kOptionErrorProgress[] = "A:-21:      ";
// The escaped brackets and question mark match the literal text "[?]" in the log line.
constexpr char kInvalidOption[] = R"(updater:[0-9]+ updater: invalid option \[\?\])";
constexpr char kInvalidHook[] = R"(updater:[0-9]+ updater: invalid option for -k \[pre/post\])";

// The size check comes first, so the offset text.size() - tail.size() cannot wrap around. An empty
// tail always matches.
bool EndsWith(const std::string &text, const std::string &tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST(UpdaterStart, HelpPrintsUsageAndLogsTheStart) {
  const appliance::RunResult result = Updater({"-h"});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(EndsWith(result.out, kUsage)) << result.out;
  // sizeof counts the terminating NUL, hence the -1. Output longer than the usage alone proves
  // that something came before it.
  EXPECT_GT(result.out.size(), sizeof(kUsage) - 1) << "a banner comes first";
  EXPECT_EQ(UpdateLogMessages(), std::vector<std::string>{"Start of the update..."});
  // The start line goes to syslog at LOG_ERR exactly once, next to the single update-log message.
  EXPECT_EQ(CountSyslogAt(R"(updater:[0-9]+ Start of the updater\.\.\.)", LOG_ERR), 1);
  // Answering -h creates no progress file.
  EXPECT_FALSE(Exists(kProgress));
}

// Each test case gets a fresh appliance, so both lines come from these two calls: -b appends its
// start line just as -h does.
TEST(UpdaterStart, EveryInvocationAppendsItsStartLine) {
  Updater({"-h"});
  Updater({"-b", "/"});
  EXPECT_EQ(UpdateLogMessages(),
            (std::vector<std::string>{"Start of the update...", "Start of the update..."}));
}

// Every option error exits with status 255 and leaves "A:-21" in the progress file, whether the
// option is unknown, lacks its value or is a -k value other than exactly "pre" or "post".
TEST(UpdaterStart, OptionErrorsReportStageAWithMinus21) {
  struct Case {
    std::vector<std::string> args;
    const char *logPattern;
  };
  const Case cases[] = {
      {{"-q"}, kInvalidOption},
      {{"-v"}, kInvalidOption},  // missing value
      {{"-x", "-l"}, kInvalidOption},
      {{"-k", "PRE"}, kInvalidHook},
      {{"-k", "start"}, kInvalidHook},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A different progress value is written first, so the check below proves the tool overwrote
    // the file.
    appliance::WriteFile(kProgress, "P:100:      ");
    // Cleared for each case, so a count of 1 belongs to this case alone.
    appliance::ClearSyslog();
    const appliance::RunResult result = Updater(c.args);
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(appliance::ReadFile(kProgress), kOptionErrorProgress);
    EXPECT_EQ(CountSyslogAt(c.logPattern, LOG_ERR), 1);
    // An option error answers the invocation, so no run starts and no end-of-run line appears.
    EXPECT_EQ(CountSyslog(kRunEnded), 0);
  }
}

// The fresh appliance has no progress file; the option error creates one.
TEST(UpdaterStart, OptionErrorCreatesTheProgressFile) {
  const appliance::RunResult result = Updater({"-q"});
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(appliance::ReadFile(kProgress), kOptionErrorProgress);
  EXPECT_NE(result.err, "") << "the parser names the bad option";
}

// Options are handled left to right. With -h first, usage is printed and the bad -q is never seen.
// With -q first, the error ends parsing before -h, so stdout stays empty.
TEST(UpdaterStart, OptionsAreHandledInTheirOrder) {
  appliance::RunResult result = Updater({"-h", "-q"});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(EndsWith(result.out, kUsage));
  EXPECT_FALSE(Exists(kProgress));
  EXPECT_EQ(CountSyslog(kInvalidOption), 0);

  result = Updater({"-q", "-h"});
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(appliance::ReadFile(kProgress), kOptionErrorProgress);
}

TEST(UpdaterStart, WithoutAQuestionTheInvocationIsARun) {
  // The tool's own directory (the build's) holds no patch: the run's
  // pre-check refuses it.
  const appliance::RunResult result = Updater({});
  // The exit status 7 matches the errno in the last update-log message and the -7 in the progress
  // file.
  EXPECT_EQ(result.status, 7);
  EXPECT_EQ(appliance::ReadFile(kProgress), "A:-7:      ");
  EXPECT_EQ(UpdateLogMessages().back(), "Failed to accomplish the update! (errno = 7)");
}

// Runs the tool found through PATH in dir (so that a run enters
// "<volume>/upd@te"), with args.
appliance::RunResult UpdaterFromPath(const std::string &dir, const std::vector<std::string> &args) {
  // Creates dir, copies the tool into it under the name "updater", and runs it through sh with dir
  // placed first in PATH. Each argument is wrapped in single quotes. exec makes the shell's exit
  // status the tool's.
  appliance::Run({"mkdir", "-p", dir});
  appliance::Run({"cp", UPDATER_BINARY, dir + "/updater"});
  std::string line = "PATH=\"" + dir + ":$PATH\" exec updater";
  for (const std::string &arg : args) line += " '" + arg + "'";
  return appliance::Run({"sh", "-c", line});
}

TEST(UpdaterStart, VolumeAndLanguageReachTheRunAndTheSoftCheck) {
  struct Case {
    const char *name;
    std::vector<std::string> volumeOption, languageOption;
    std::string volume, language;  // as the tool holds them
  };
  // 9 characters of "/volume1/" plus 31 'v' make 40. The tool keeps 31 of them: "/volume1/"
  // followed by 22 'v'.
  const std::string longVolume = "/volume1/" + std::string(31, 'v');  // 40 characters
  const Case cases[] = {
      {"defaults", {}, {"-l", ""}, "/volume1", "enu"},
      {"over-long values are cut", {"-v", longVolume}, {"-l", "abcdefghijk"},
       longVolume.substr(0, 31), "abcdefg"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    appliance::ClearSyslog();
    // A run enters "<volume>/upd@te", whose missing VERSION it names.
    const std::string dir = c.volume + "/upd@te";
    EXPECT_EQ(UpdaterFromPath(dir, c.volumeOption).status, 7);
    // "/+" accepts one or more slashes between the directory and VERSION.
    EXPECT_TRUE(HasSyslog(R"(updater_util:[0-9]+ the file \[)" + dir + R"(/+VERSION\])"));
    // The soft pre-check looks for its texts in the language.
    std::vector<std::string> softCheck = {"-p"};
    softCheck.insert(softCheck.end(), c.languageOption.begin(), c.languageOption.end());
    // With -p the soft pre-check exits with status 62. Its log names "./texts/<language>/strings",
    // which shows the language as the tool holds it: "enu" for an empty -l value, and
    // "abcdefghijk" cut to 7 characters.
    EXPECT_EQ(UpdaterFromPath(dir, softCheck).status, 62);
    EXPECT_TRUE(HasSyslog(R"(updater_util:[0-9]+ Failed to get strings! \./texts/)" + c.language +
                          R"(/strings\[.*)"));
  }
}

// With eMMC boot, -g alone stages on /tmp and reaches the boot stage (status 19). A later -v
// /volume2 overrides that, and without eMMC the volume stays the default; both of those give
// status 3.
TEST(UpdaterStart, GroupUpdateStagesOnTmpWhenBootingFromEmmc) {
  // Only "/tmp/upd@te" holds the tool: a run that stages on /tmp enters it
  // and a group update goes straight to the boot stage, which finds no
  // kernel there; a run on another volume cannot enter its directory.
  struct Case {
    const char *emmc;
    std::vector<std::string> args;
    int status;
  } const cases[] = {
      {"yes", {"-g"}, 19},
      {"yes", {"-g", "-v", "/volume2"}, 3},
      {"no", {"-g"}, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.emmc) + " " + c.args.back());
    // Rewritten before every case, so each run reads only this case's support_emmc_boot value.
    appliance::WriteFile("/etc.defaults/vexainfo.conf",
                         std::string("support_emmc_boot=\"") + c.emmc + "\"\n");
    EXPECT_EQ(UpdaterFromPath("/tmp/upd@te", c.args).status, c.status);
  }
}

// The hardware version is logged up to its first "-j": "VX1815-jX-j2" becomes "VX1815". A version
// without "-j" keeps its trailing newline in the message.
TEST(UpdaterFactory, ReportsTheHardwareVersionWithoutTouchingThePartition) {
  struct Case {
    const char *hwVersion;
    const char *logged;  // as it appears in the log line
  };
  const Case cases[] = {
      {"VX1815-j\n", "VX1815"},
      {"VX1815-jX-j2\n", "VX1815"},
      {"VX1815p\n", "VX1815p\n"},  // without "-j" the line end stays
  };
  appliance::WriteFile("/volume1/patch/VERSION", "unique=\"x\"\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.hwVersion);
    appliance::WriteFile(kHWVersion, c.hwVersion);
    appliance::ClearSyslog();
    const appliance::RunResult result = Updater({"-f", "/volume1/patch"});
    EXPECT_EQ(result.status, 0);
    int found = 0;
    // Searches for a plain substring instead of a regex, because the expected text may contain a
    // newline.
    for (const appliance::SyslogLine &line : appliance::SyslogLines()) {
      if (line.message.find(std::string("This model ") + c.logged + " needs no factory upgrade") !=
          std::string::npos) {
        ++found;
      }
    }
    EXPECT_EQ(found, 1);
  }
  EXPECT_FALSE(Exists(kProgress));
  // Answering -f leaves the install flag at "0" and mounts nothing on /tmp/bootmnt.
  EXPECT_EQ(appliance::ReadFile("/proc/sys/kernel/vexa_install_flag"), "0");
  EXPECT_EQ(appliance::ReadFile("/proc/mounts").find("/tmp/bootmnt"), std::string::npos);
}

// Both an empty hardware-version file and a missing one are logged as failures, yet the tool still
// exits with 0 and logs no model line.
TEST(UpdaterFactory, UnreadableHardwareVersionStillNeedsNothing) {
  appliance::WriteFile(kHWVersion, "");  // no line to read
  appliance::RunResult result = Updater({"-f", "/"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(CountSyslog(R"(updater:[0-9]+ Failed to get HW version)"), 1);

  // ASSERT, so the second run really finds no file. The syslog is not cleared, so after this run
  // the failure count reaches 2.
  ASSERT_EQ(unlink(kHWVersion), 0);
  result = Updater({"-f", "/"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(CountSyslog(R"(updater:[0-9]+ Failed to get HW version)"), 2);
  EXPECT_EQ(CountSyslog(R"(updater:[0-9]+ This model .*)"), 0);
  EXPECT_FALSE(Exists(kProgress));
}

// A -g before -f does not change the -f answer.
TEST(UpdaterFactory, GroupUpdateAsksTheSameQuestion) {
  appliance::WriteFile(kHWVersion, "VX1815-j\n");
  const appliance::RunResult result = Updater({"-g", "-f", "/"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(CountSyslog(R"(updater:[0-9]+ This model VX1815 needs no factory upgrade)"), 1);
}

// When chdir into the -f or -b directory fails, the tool exits with status 3 and logs errno 2 for
// a missing path or errno 20 for a plain file. No model line is logged and no progress file is
// written.
TEST(UpdaterFactory, DirectoryThatCannotBeEnteredGives3) {
  appliance::WriteFile("/volume1/plain-file", "x");
  struct Case {
    std::vector<std::string> args;
    const char *error;
  };
  const Case cases[] = {
      {{"-f", "/volume1/missing"}, "errno = 2, No such file or directory"},
      {{"-f", "/volume1/plain-file"}, "errno = 20, Not a directory"},
      {{"-b", "/volume1/missing"}, "errno = 2, No such file or directory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    appliance::ClearSyslog();
    const appliance::RunResult result = Updater(c.args);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(CountSyslog(std::string("updater:[0-9]+ fail to chdir, ") + c.error), 1);
    EXPECT_EQ(CountSyslog(R"(updater:[0-9]+ This model .*)"), 0);
  }
  EXPECT_FALSE(Exists(kProgress));
}

// On this platform -b only logs a skip and exits with 0. No run starts and no progress file
// appears.
TEST(UpdaterBios, SkippedOnThisPlatform) {
  const appliance::RunResult result = Updater({"-b", "/tmp"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(CountSyslog(R"(updater:[0-9]+ Skip BIOS upgrade with this platform\.)"), 1);
  EXPECT_FALSE(Exists(kProgress));
  EXPECT_EQ(CountSyslog(kRunEnded), 0);
}

TEST(UpdaterBios, OptionsAfterItAreNotLookedAt) {
  // The unknown -q after "-b /tmp" causes no option error: status 0 and no progress file.
  const appliance::RunResult result = Updater({"-b", "/tmp", "-q"});
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(Exists(kProgress));
}

TEST(UpdaterNetInstall, NcqScriptRunsOnlyInNetworkInstallMode) {
  // -d: refused outside network-install mode; inside it, the disk holds no
  // root partition to mount.
  appliance::InstallStub(kNcqScript, 0);
  // Outside network-install mode, -d exits with 255 and the NCQ script is not called.
  EXPECT_EQ(Updater({"-d", "/volume1"}).status, 255);
  EXPECT_TRUE(appliance::StubCalls(kNcqScript).empty());
  EXPECT_EQ(CountSyslog(R"(updater:[0-9]+ Disable NCQ done)"), 0);

  // In network-install mode the script runs once, and "Disable NCQ done" is logged after it
  // succeeds. The -d run then exits with 5.
  appliance::SetNetworkInstall(true);
  const appliance::RunResult result = Updater({"-d", "/volume1"});
  EXPECT_EQ(result.status, 5);
  EXPECT_EQ(appliance::StubCalls(kNcqScript).size(), 1u);
  EXPECT_EQ(CountSyslog(R"(updater:[0-9]+ Disable NCQ done)"), 1);
}

TEST(UpdaterNetInstall, FailingNcqScriptIsNotReported) {
  // The stub exits with 1. The script is still called once and the run still ends with 5, but no
  // "done" line is logged.
  appliance::InstallStub(kNcqScript, 1);
  appliance::SetNetworkInstall(true);
  const appliance::RunResult result = Updater({"-d", "/volume1"});
  EXPECT_EQ(result.status, 5);
  EXPECT_EQ(appliance::StubCalls(kNcqScript).size(), 1u);
  EXPECT_EQ(CountSyslog(R"(updater:[0-9]+ Disable NCQ done)"), 0);
}

TEST(UpdaterNetInstall, AnsweredQuestionsComeBeforeTheDetection) {
  appliance::InstallStub(kNcqScript, 0);
  appliance::SetNetworkInstall(true);
  // -h and -b answer the invocation before network-install detection, so the script is never
  // called.
  Updater({"-h"});
  Updater({"-b", "/"});
  EXPECT_TRUE(appliance::StubCalls(kNcqScript).empty());
}
