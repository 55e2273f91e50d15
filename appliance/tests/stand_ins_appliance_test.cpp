// The stand-ins that answer by their first argument, end by a signal, or
// play a daemon, as a program under test meets them.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "appliance.h"
#include "appliance_standins.h"

using namespace std::chrono_literals;

namespace {

// Every test installs its stub at this path, replacing whatever an earlier test installed there.
constexpr char kTool[] = "/usr/vexa/bin/tool";

// /proc/<pid>/comm ends with a line feed, which is dropped so the result compares with the bare
// name.
std::string Comm(pid_t pid) {
  std::string comm = appliance::ReadFile("/proc/" + std::to_string(pid) + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

}  // namespace

// The first argument is matched exactly, slash and blank included. An unmatched or absent first
// argument falls back to InstallStub's status and output.
TEST(StubAnswers, EachFirstArgumentGetsItsOwnAnswerAndTheRestTheStubs) {
  appliance::InstallStub(kTool, 5, "plain\n");
  appliance::SetStubAnswer(kTool, "--version-get", {0, "{\"v\":1}\n"});
  appliance::SetStubAnswer(kTool, "--old", {1, ""});
  appliance::SetStubAnswer(kTool, "with/slash and blank", {7, "odd\n"});

  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string out;
  } cases[] = {
      {{kTool, "--version-get"}, 0, "{\"v\":1}\n"},
      {{kTool, "--old"}, 1, ""},
      {{kTool, "with/slash and blank"}, 7, "odd\n"},
      {{kTool, "--unknown"}, 5, "plain\n"},
      {{kTool}, 5, "plain\n"},
      {{kTool, "x", "--old"}, 5, "plain\n"},  // only the first argument chooses
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.argv.size() > 1 ? c.argv[1] : "(no argument)");
    const appliance::RunResult result = appliance::Run(c.argv);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
  }
  // std::size(cases) is 6, so every call is recorded, whether it matched an answer or not.
  EXPECT_EQ(appliance::StubCalls(kTool).size(), std::size(cases));  // every call recorded
}

TEST(StubAnswers, AStubEndsByItsSignalAfterPrintingAndIsStillRecorded) {
  appliance::InstallStub(kTool, 0, "before\n");
  // The stub's default now ends by SIGTERM after printing. An answer's third field gives its own
  // signal, and an answer without one exits with its status.
  appliance::SetStubSignal(kTool, SIGTERM);
  appliance::SetStubAnswer(kTool, "--kill", {0, "", SIGKILL});
  appliance::SetStubAnswer(kTool, "--fine", {3, ""});

  appliance::RunResult result = appliance::Run({kTool, "a"});
  EXPECT_EQ(result.status, 128 + SIGTERM);
  EXPECT_EQ(result.out, "before\n");
  EXPECT_EQ(appliance::Run({kTool, "--kill"}).status, 128 + SIGKILL);
  EXPECT_EQ(appliance::Run({kTool, "--fine"}).status, 3);
  EXPECT_EQ(appliance::StubCalls(kTool).size(), 3U);
}

TEST(DaemonStandIn, RunsUnderItsNameWithItsPidFileAndEndsWhenItsTimeIsUp) {
  // The pid file holds the pid and a line feed, and the process runs under the given name.
  const pid_t pid = appliance::StartDaemon("brixd", "/var/run/brixd.pid", 300ms);
  EXPECT_EQ(appliance::ReadFile("/var/run/brixd.pid"), std::to_string(pid) + "\n");
  EXPECT_EQ(Comm(pid), "brixd");
  EXPECT_TRUE(appliance::ProcessRunning(pid));
  EXPECT_NE(getppid(), pid);
  // Not our child: reaped by the appliance, so it vanishes entirely.
  for (int i = 0; i < 200 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NE(kill(pid, 0), 0);
}

TEST(DaemonStandIn, OneThatNeverEndsGoesOnlyWhenKilled) {
  // A negative lifetime means it never ends on its own, so after 200 ms it is still running.
  const pid_t pid = appliance::StartDaemon("sleeper", "/run/other.pid", -1ms);
  EXPECT_EQ(Comm(pid), "sleeper");
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(appliance::ProcessRunning(pid));
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  for (int i = 0; i < 200 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(appliance::ProcessRunning(pid));
}
