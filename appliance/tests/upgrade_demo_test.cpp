// The demo that the README gives as the main job, run as a user runs it:
// the launcher with a volume, the demo inside. It runs on the host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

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

// The lines of the progress table: after its header, up to the next heading.
std::vector<std::string> ProgressTable(const std::string &out) {
  std::vector<std::string> rows;
  const std::regex header(" +elapsed +time +progress");
  bool inside = false;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (inside && line.starts_with("== ")) break;
    if (inside && !line.empty()) rows.push_back(line);
    if (std::regex_match(line, header)) inside = true;
  }
  return rows;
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

  // The table holds progress and nothing else: the shells' messages (the
  // backup's cp of files the installed partition lacks) come after the
  // run under their own heading.
  const std::vector<std::string> rows = ProgressTable(out);
  EXPECT_GE(rows.size(), 7u) << out;
  const std::regex row(" +[0-9]+\\.[0-9]{2} s  [0-9:.]+ +[A-Z]:-?[0-9]+:");
  for (const std::string &line : rows) EXPECT_TRUE(std::regex_match(line, row)) << "stray line: " << line;
  const size_t exitCode = out.find("== Exit code: 0 ");
  const size_t heading = out.find("\n== Standard error: the messages of the shell commands the tool runs ==\n");
  const size_t updateLog = out.find("\n== Update log ");
  ASSERT_NE(heading, std::string::npos) << out;
  EXPECT_LT(exitCode, heading);
  EXPECT_LT(heading, updateLog);
  const std::string messages = out.substr(heading, updateLog - heading);
  for (const char *name : {"hda1.tgz", "updater", "VERSION"}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(messages, HasSubstr(std::string("  cp: cannot stat '/tmp/bootmnt/") + name + "'"));
  }
}

TEST(UpgradeDemo, RefusesToRunOnTheHost) {
  std::string out;
  EXPECT_EQ(RunShell(UPGRADE_DEMO, out), 2);
  EXPECT_THAT(out, HasSubstr("appliance-run --volume1 512 -- "));
}
