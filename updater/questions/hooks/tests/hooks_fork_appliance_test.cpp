// -k answered by the built tool started as an unprivileged user whose
// number of processes is limited, so that the child of a hook may not be
// made: the hard pre-hook that cannot run stops the upgrade flow.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <appliance.h>

#include "appliance_log_matchers.h"

using updater_test::Exists;
using updater_test::kProgress;

namespace {

// The tool as "nobody", under the given limit of processes (the tool itself
// is one of them), or under the limit it was started with when that is
// empty. The limit is lowered only once the shell is "nobody": other
// processes of that user elsewhere then cannot stop the tool's own start.
// A sanitized build's leak check at the end needs a thread of its own,
// which the limit forbids: under a limit it is left out.
appliance::RunResult HookAsNobody(const std::string &kind, const std::string &processes) {
  constexpr char kScript[] =
      "if [ -n \"$1\" ]; then\n"
      "  ulimit -u \"$1\" || exit 125\n"
      "  export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"\n"
      "fi\n"
      "shift\n"
      "exec \"$@\"\n";
  return appliance::Run({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/bin/bash", "-c",
                         kScript, "hook", processes, UPDATER_BINARY, "-k", kind});
}

// The hook code's own lines, in the order logged.
std::vector<std::string> HookLines() {
  std::vector<std::string> lines;
  for (const appliance::SyslogLine &line : appliance::SyslogLines()) {
    if (line.message.rfind("updater_hook:", 0) == 0) lines.push_back(line.message);
  }
  return lines;
}

}  // namespace

TEST(HookFork, AHardPreHookThatCannotBeForkedStopsTheFlowWith255) {
  const std::vector<std::string> forkFailed = {
      R"(updater_hook:[0-9]+ fork failed)",
      R"(updater_hook:[0-9]+ failed to execute action: 0)",
      R"(updater_hook:[0-9]+ upgrade flow is interruptted by hard type pre-hook, err=-1)",
  };
  struct Case {
    const char *kind;
    const char *processes;
    int status;
    std::vector<std::string> lines;
  } const cases[] = {
      {"pre", "", 0, {}},
      {"pre", "1", 255, forkFailed},
      {"post", "1", 0, {}},  // no post-hook: nothing to fork
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("-k ") + c.kind + ", processes " + (*c.processes ? c.processes : "as started"));
    appliance::ClearSyslog();

    const appliance::RunResult result = HookAsNobody(c.kind, c.processes);

    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_FALSE(Exists(kProgress)) << "a single question writes no progress";
    const std::vector<std::string> lines = HookLines();
    ASSERT_EQ(lines.size(), c.lines.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(c.lines[i]))) << lines[i] << " is not " << c.lines[i];
    }
  }
}
