// The backup of the boot files is on the volume's disk before the install
// overwrites the partition: each backed-up file and the backup directory
// itself are flushed, and a flush that fails is a failed backup. Whole runs
// of the patch's own tool whose every flush stops until the test has seen
// it (and let it go on, or made it fail as a disk that cannot write would).
#include <gtest/gtest.h>
#include <errno.h>
#include <syslog.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <appliance.h>
#include <appliance_faults.h>

#include "run/tests/whole_run.h"

using namespace whole_run;

namespace {

struct SeenFlush {
  std::string call;
  std::string path;
  std::string progress;  // the progress file's head at that moment
};

bool InBackup(const std::string &path) { return path.rfind(std::string(kBackup) + "/", 0) == 0; }

// The patch's tool, started from "/", every flush of it and of what it
// starts recorded; the first flush of a file in the backup fails with
// failWith when that is not 0. Returns the exit code.
int RunRecordingFlushes(std::vector<SeenFlush> &seen, int failWith = 0) {
  appliance::BackgroundRun run({kTool}, "/", /*holdFlushes=*/true);
  bool failed = false;
  while (run.WaitForFlush()) {
    const appliance::BackgroundRun::Flush &flush = run.HeldFlush();
    // The tool is stopped in the call: the progress file holds still.
    seen.push_back({flush.call, flush.path, ProgressHead()});
    if (failWith != 0 && !failed && InBackup(flush.path)) {
      failed = true;
      run.FailFlush(failWith);
    } else {
      run.ContinueFlush();
    }
  }
  const int status = run.Wait();
  EXPECT_EQ(failed, failWith != 0) << "no file of the backup was flushed\n" << run.Output();
  return status;
}

std::string Describe(const std::vector<SeenFlush> &seen) {
  std::string text;
  for (const SeenFlush &flush : seen) text += flush.progress + " " + flush.call + " " + flush.path + "\n";
  return text;
}

}  // namespace

// The directory's own flush makes the new names in it durable: a file's
// fsync alone does not promise its entry in the directory on every file
// system. It comes after the files, while the progress still shows the
// backup ('P' 30, before the install's 40), and the volume's directory,
// which holds the backup's own name, follows.
TEST(BootBackupFlush, TheBackupDirectoryItselfIsFlushedBeforeTheInstall) {
  Prepare();
  appliance::ClearSyslog();

  std::vector<SeenFlush> seen;
  ASSERT_EQ(RunRecordingFlushes(seen), 0) << SyslogText();

  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t lastFile = kNone, directory = kNone, volume = kNone;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (InBackup(seen[i].path)) lastFile = i;
    if (seen[i].path == kBackup && directory == kNone) directory = i;
    if (seen[i].path == kVolume && directory != kNone && volume == kNone) volume = i;
  }
  ASSERT_NE(directory, kNone) << "the backup directory was not flushed; flushes seen:\n" << Describe(seen);
  EXPECT_EQ(seen[directory].call, "fsync");
  EXPECT_EQ(seen[directory].progress, "P:30:") << Describe(seen);
  ASSERT_NE(lastFile, kNone) << Describe(seen);
  EXPECT_LT(lastFile, directory) << "the directory goes after its files\n" << Describe(seen);
  ASSERT_NE(volume, kNone) << "the volume was not flushed after the backup\n" << Describe(seen);
  EXPECT_EQ(seen[volume].progress, "P:30:") << Describe(seen);
}

// One backed-up file that cannot reach the disk: the backup fails (15),
// the partition keeps its files untouched and the backup stays on the
// volume.
TEST(BootBackupFlush, ABackupFileWhoseFlushFailsFailsTheBackupBeforeAnythingIsInstalled) {
  const Prepared prepared = Prepare();
  appliance::ClearSyslog();

  std::vector<SeenFlush> seen;
  EXPECT_EQ(RunRecordingFlushes(seen, EIO), 15) << SyslogText();

  EXPECT_EQ(ProgressHead(), "P:-15:");
  EXPECT_EQ(LastUpdateLogLine(), FailureLine(15));
  const auto failed = std::find_if(seen.begin(), seen.end(),
                                   [](const SeenFlush &flush) { return InBackup(flush.path); });
  ASSERT_TRUE(failed != seen.end()) << Describe(seen);
  EXPECT_TRUE(appliance::SyslogContains("^updater:\\d+ Failed to fsync " + failed->path + " \\[Input/output error\\]$",
                                        LOG_ERR))
      << SyslogText();
  EXPECT_TRUE(appliance::SyslogContains("^updater:\\d+ failed to backup images$", LOG_ERR)) << SyslogText();
  EXPECT_FALSE(appliance::SyslogContains("is being copied to", LOG_ERR)) << SyslogText();
  EXPECT_TRUE(appliance::ReadBootPartition(2) == prepared.boot2) << "boot partition 2 changed";
  EXPECT_TRUE(Exists(kBackup));
  EXPECT_EQ(StagedLeft(), std::vector<std::string>{});
  ExpectPayloadsInThePatch(prepared);
}
