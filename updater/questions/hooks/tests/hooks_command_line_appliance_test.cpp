// -k pre and -k post answered by the built tool from its command line, in a
// fresh appliance per test case.
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <appliance.h>

#include "appliance_log_matchers.h"

using updater_test::CountSyslog;
using updater_test::Exists;
using updater_test::kProgress;

namespace {

// Matches the line that a full update run logs when it ends, in failure or in success. A count of
// 0 means no run took place.
constexpr char kRunEnded[] = R"(updater:[0-9]+ (Failed to accomplish the update|Congratulations).*)";

appliance::RunResult Updater(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {UPDATER_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return appliance::Run(argv);
}

TEST(HookCommandLine, PreAndPostAnswerWithoutARun) {
  struct Case {
    const char *kind;
    bool versionFile;
  } const cases[] = {{"pre", true}, {"post", true}, {"pre", false}, {"post", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.kind) + (c.versionFile ? "" : " without a version file"));
    // The file is never written back, so cases with a version file must come first.
    if (!c.versionFile) unlink("/etc.defaults/VERSION");
    appliance::ClearSyslog();
    EXPECT_EQ(Updater({"-k", c.kind}).status, 0);
    EXPECT_FALSE(Exists(kProgress)) << "a single question writes no progress";
    EXPECT_EQ(CountSyslog(kRunEnded), 0);
    // With the version file gone, -k post logs the failed read too, not only -k pre.
    EXPECT_EQ(CountSyslog(R"(updater_hook:[0-9]+ Failed to get buildnum from /etc\.defaults/VERSION)"),
              c.versionFile ? 0 : 1);
  }
}

TEST(HookCommandLine, TheNetworkInstallerIgnoresTheSingleQuestions) {
  // Under the network installer each single question becomes a full run: it writes progress, logs
  // its end and fails.
  appliance::SetNetworkInstall(true);
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"-k", "pre"}, std::vector<std::string>{"-k", "post"},
        std::vector<std::string>{"-p"}}) {
    SCOPED_TRACE(args.back());
    appliance::ClearSyslog();
    // Removed so each case shows only its own progress.
    unlink(kProgress);
    // The build directory holds no patch: the run it becomes is refused.
    EXPECT_NE(Updater(args).status, 0);
    EXPECT_TRUE(Exists(kProgress));
    EXPECT_EQ(CountSyslog(kRunEnded), 1);
  }
}

}  // namespace
