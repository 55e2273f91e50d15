// The directory steps of a run and its return to the start directory, each
// failing for the reason the appliance can give it: a start directory the
// tool may not read or search once it lacks the capabilities that override
// file permissions (as a tool started without them would), and a tool
// directory whose absolute path does not fit the tool's buffer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <appliance.h>
#include <appliance_faults.h>

#include "whole_run.h"

using namespace whole_run;
namespace fs = std::filesystem;

namespace {

constexpr char kStartDir[] = "/tmp/start";

// argv run without the capabilities that let root pass file permissions,
// in it and in everything it starts.
std::vector<std::string> WithoutPermissionOverride(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"setpriv", "--bounding-set=-dac_override,-dac_read_search",
                             "--inh-caps=-dac_override,-dac_read_search"});
  return argv;
}

void MakeStartDir(mode_t mode) {
  ASSERT_EQ(mkdir(kStartDir, 0755), 0);
  ASSERT_EQ(chmod(kStartDir, mode), 0);
}

// What every failure end writes: the code's line in the system log and the
// update log, the stage letter with the negated code as the last progress.
void ExpectFailureEnd(int status, int code, const std::string &progress, const std::string &output) {
  EXPECT_EQ(status, code) << output << SyslogText();
  EXPECT_EQ(ProgressHead(), progress);
  EXPECT_TRUE(appliance::SyslogContains(
      "^updater:\\d+ Failed to accomplish the update! \\(errno = " + std::to_string(code) + "\\)$", LOG_ERR));
  EXPECT_EQ(LastUpdateLogLine(), FailureLine(code));
}

// A directory step fails before the pre-checks, which would refuse the
// build directory (it holds no patch).
void ExpectNothingChecked() {
  EXPECT_FALSE(appliance::SyslogContains("fail to analyze", LOG_ERR)) << SyslogText();
}

}  // namespace

// open(".") needs read permission on the start directory: with mode 0111
// only the overriding capability would grant it.
TEST(RunDirectoryRoads, AStartDirectoryThatCannotBeOpenedEndsTheRunWith1) {
  MakeStartDir(0111);
  appliance::ClearSyslog();

  appliance::BackgroundRun run(WithoutPermissionOverride({UPDATER_BINARY}), kStartDir);
  const int status = run.Wait();

  ExpectFailureEnd(status, 1, "A:-1:", run.Output());
  EXPECT_TRUE(appliance::SyslogContains(
      R"(^updater:\d+ fail to open current directory\. errno=13, Permission denied$)", LOG_ERR))
      << SyslogText();
  ExpectNothingChecked();
}

// The patch's tool started from the start directory, which becomes
// unsearchable while the run waits in its verification pause; the exit code.
int RunShuttingTheStartDirInThePause(std::string &output) {
  MakeStartDir(0755);
  appliance::ClearSyslog();
  appliance::BackgroundRun run(WithoutPermissionOverride({kTool}), kStartDir);
  const bool paused = appliance::WaitForProgress(run, {'P', 60});
  EXPECT_TRUE(paused) << run.Output() << SyslogText();
  EXPECT_EQ(chmod(kStartDir, 0600), 0);
  const int status = run.Wait();
  output = run.Output();
  return status;
}

// The run itself succeeds; only the way back is shut. The code of the end
// becomes 2, under the final stage letter, after the success lines.
TEST(RunDirectoryRoads, AReturnToTheStartDirectoryThatFailsEndsASuccessfulRunWith2) {
  const Prepared prepared = Prepare();

  std::string output;
  const int status = RunShuttingTheStartDirInThePause(output);

  ExpectFailureEnd(status, 2, "R:-2:", output);
  const std::vector<std::string> log = UpdateLog();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], kSuccessLine);
  // The run's work stands: the new boot files, the staged archive, no backup.
  const appliance::BootState boot = appliance::InspectBoot(prepared.boot2, kVolume);
  EXPECT_TRUE(boot.verifies && !boot.asBefore) << boot.Describe();
  EXPECT_FALSE(Exists(kBackup));
  EXPECT_TRUE(Exists(std::string(kVolume) + "/VexaUpgrade.tar"));
}

// A run that fails after the pause (its archive is corrupt) rolls back as
// always, and the code of its end, 26, becomes 2 under the letter of the
// failed stage.
TEST(RunDirectoryRoads, AReturnToTheStartDirectoryThatFailsReplacesTheCodeOfAFailedRun) {
  appliance::PatchRecipe patch = appliance::RunnablePatchRecipe();
  patch.corruptHda1 = true;
  const Prepared prepared = Prepare({}, patch);

  std::string output;
  const int status = RunShuttingTheStartDirInThePause(output);

  ExpectFailureEnd(status, 2, "C:-2:", output);
  EXPECT_FALSE(appliance::SyslogContains("errno = 26", LOG_ERR)) << SyslogText();
  EXPECT_TRUE(appliance::ReadBootPartition(2) == prepared.boot2) << "the rollback did not put the old set back";
  EXPECT_FALSE(Exists(kBackup));
  EXPECT_EQ(StagedLeft(), std::vector<std::string>{});
}

// "./updater" started in its own directory: the directory is entered as
// ".", and only then does its absolute path turn out longer than the 255
// characters the tool keeps.
TEST(RunDirectoryRoads, AToolDirectoryWhosePathDoesNotFitEndsTheRunWith3) {
  std::string deep = "/tmp";
  while (deep.size() <= 255) deep += "/" + std::string(60, 'd');
  ASSERT_TRUE(fs::create_directories(deep));
  fs::copy_file(UPDATER_BINARY, deep + "/updater");
  appliance::ClearSyslog();

  appliance::BackgroundRun run({"./updater"}, deep);
  const int status = run.Wait();

  ExpectFailureEnd(status, 3, "A:-3:", run.Output());
  EXPECT_TRUE(appliance::SyslogContains(
      R"(^updater:\d+ fail to get current directory, errno = 34, Numerical result out of range$)", LOG_ERR))
      << SyslogText();
  ExpectNothingChecked();
}
