// Stubs that write bulk output and hold until the test releases them.
#include <appliance.h>
#include <appliance_stubs.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// Returns -1 when stat fails, so a missing output file matches no expected size.
off_t SizeOf(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Expected size, traced: "head" is 4 bytes and the filler adds 100000, then the stub holds; once
// released it adds 5000 more, giving 105004 bytes in /tmp/out.
TEST(StubScenario, WritesItsBytesHoldsUntilReleasedAndThenWritesTheRest) {
  appliance::StubScenario xz;
  xz.out = "head";
  xz.outBytes = 100000;
  xz.hold = true;
  xz.afterBytes = 5000;
  appliance::InstallStub("/usr/bin/xz", xz);
  const pid_t shell = fork();
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    execl("/bin/sh", "sh", "-c", "/usr/bin/xz -cd in > /tmp/out", nullptr);
    _exit(127);
  }
  // The stub records it is held only after writing its first output, so the first size check
  // cannot race that write.
  const pid_t stub = appliance::WaitStubHeld("/usr/bin/xz");
  EXPECT_GT(stub, 0);
  EXPECT_EQ(SizeOf("/tmp/out"), 4 + 100000);
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the shell still runs, which shows the held stub keeps it
  // waiting.
  EXPECT_EQ(waitpid(shell, &status, WNOHANG), 0) << "the stub ended while held";

  appliance::ReleaseStub("/usr/bin/xz");
  ASSERT_EQ(waitpid(shell, &status, 0), shell);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(SizeOf("/tmp/out"), 4 + 100000 + 5000);
  EXPECT_EQ(appliance::ReadFile("/tmp/out").substr(0, 4), "head");
  appliance::WaitStubDone("/usr/bin/xz");
  ASSERT_EQ(appliance::StubCalls("/usr/bin/xz").size(), 1u);
  EXPECT_EQ(appliance::StubCalls("/usr/bin/xz")[0].argv.at(1), "-cd");
}

TEST(StubScenario, WithoutAHoldAStubIsDoneAtOnceAndASilentOneWritesNothing) {
  // A default scenario has no output, no filler and no hold, and exits with 0.
  appliance::InstallStub("/usr/bin/cksum", appliance::StubScenario{});
  const appliance::RunResult run = appliance::Run({"/usr/bin/cksum", "-o", "3", "file"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  appliance::WaitStubDone("/usr/bin/cksum", 0);

  appliance::StubScenario failing;
  failing.exitCode = 2;
  // There is no "out" here, so the three filler bytes are the whole output.
  failing.outBytes = 3;
  appliance::InstallStub("/usr/bin/cksum", failing);
  const appliance::RunResult again = appliance::Run({"/usr/bin/cksum"});
  EXPECT_EQ(again.status, 2);
  EXPECT_EQ(again.out.size(), 3u);
  // The second install is expected to keep the first call's record, so both runs are counted.
  EXPECT_EQ(appliance::StubCalls("/usr/bin/cksum").size(), 2u);
}

}  // namespace
