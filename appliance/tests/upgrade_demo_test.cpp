// The demo that the README gives as the main job, run as a user runs it:
// the launcher with a volume, the demo inside. It runs on the host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <regex>
#include <string>

using testing::HasSubstr;

namespace {

// Runs the command line through the shell; its exit status and output.
int RunShell(const std::string &line, std::string &out) {
  FILE *pipe = popen((line + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int CountMatches(const std::string &text, const std::string &pattern) {
  const std::regex re(pattern);
  return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

}  // namespace

TEST(UpgradeDemo, ShowsAWholeRunWithItsProgress) {
  std::string out;
  // A small archive decompressed slowly: its progress shows between 'C' 0 and 70.
  const int status = RunShell(std::string(APPLIANCE_RUN) + " --volume1 256 -- " + UPGRADE_DEMO +
                                  " --archive-mib 4 --xz-mib-per-s 2",
                              out);
  EXPECT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("== Exit code: 0 "));
  EXPECT_GE(CountMatches(out, " s  [0-9:.]+ +P:[0-9]+:\n"), 3) << out;
  EXPECT_GE(CountMatches(out, " s  [0-9:.]+ +C:[0-9]+:\n"), 3) << out;
  EXPECT_EQ(CountMatches(out, " s  [0-9:.]+ +R:0:\n"), 1) << out;
  EXPECT_THAT(out, HasSubstr("\tUpgrade from version 6.2.7321 to version 6.2.7393\n"));
  EXPECT_THAT(out, HasSubstr("\tCongratulations!! The update has been completed!!\n"));
  EXPECT_THAT(out, HasSubstr("replaced  zImage"));
  EXPECT_THAT(out, HasSubstr("added     VexaUpgrade.tar "));
  EXPECT_THAT(out, HasSubstr("added     .vexa/patch/updater"));
}

TEST(UpgradeDemo, RefusesToRunOnTheHost) {
  std::string out;
  EXPECT_EQ(RunShell(UPGRADE_DEMO, out), 2);
  EXPECT_THAT(out, HasSubstr("appliance-run --volume1 512 -- "));
}
