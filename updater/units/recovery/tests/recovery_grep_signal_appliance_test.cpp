// A grep of the recovery copy that a signal ends has found nothing the copy
// can trust: the copy fails, and on a dual-head system ends the run.
#include <appliance.h>
#include <appliance_disks.h>
#include <appliance_volumes.h>
#include <appliance_standins.h>
#include <gtest/gtest.h>
#include <patch_builder.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "settings/settings.h"
#include "units/recovery/recovery.h"

namespace {

// The patch is rebuilt here on every pass and made the working directory before the copy runs.
constexpr char kPatch[] = "/tmp/patch";

bool Logged(const std::string &pattern) { return appliance::SyslogContains(pattern, LOG_ERR); }

TEST(RecoveryCopyGrep, EndedByASignalFailsTheCopy) {
  ASSERT_TRUE(appliance::Inside());
  // Three signals by two dual-head answers give six passes; each pass adds the device, rebuilds
  // the patch, reinstalls the grep stub and clears the syslog, so its checks see only that pass.
  for (const int signal : {SIGKILL, SIGTERM, SIGSEGV}) {
    for (const bool dualHead : {false, true}) {
      SCOPED_TRACE(std::string(strsignal(signal)) + (dualHead ? " on a dual-head system" : ""));
      appliance::AddFileSystemDevice("sda1", 16);
      appliance::Run({"/bin/rm", "-rf", kPatch});
      appliance::PatchRecipe recipe;
      recipe.hda1 = appliance::ArchiveRecipe{};
      appliance::BuildPatch(kPatch, recipe);
      ASSERT_EQ(chdir(kPatch), 0);
      appliance::InstallStub("/bin/grep");
      appliance::SetStubSignal("/bin/grep", signal);
      appliance::ClearSyslog();
      // The platform's answer is kept for the process: decide it in a child.
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // The marker file decides the dual-head answer for this child only, and is removed before
        // the child exits.
        appliance::WriteFile(dualHead ? "/tmp/.dualhead" : "/tmp/.not.dualhead", "");
        const int rc = UPDTRecoveryCopy();
        unlink(dualHead ? "/tmp/.dualhead" : "/tmp/.not.dualhead");
        // _exit keeps only the low eight bits of the code, so the result is mapped:
        // kExitRecoveryCopyFailed to 61, -1 to 1, 0 to 0, anything else to 2.
        _exit(rc == kExitRecoveryCopyFailed ? 61 : rc == -1 ? 1 : rc == 0 ? 0 : 2);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), dualHead ? 61 : 1);
      EXPECT_FALSE(appliance::StubCalls("/bin/grep").empty());
      EXPECT_TRUE(Logged(R"(^updater:\d+ failed to get checksum, file\(\S+\), Error\[[1-9]\d*\]$)"));
      EXPECT_TRUE(Logged(R"(^updater:\d+ fail to back up image to /tmpRoot/\.vexa/patch$)"));
      EXPECT_FALSE(Logged("successfully backup image"));
      // This failure line appears only when the system is dual-head.
      EXPECT_EQ(Logged(R"(^updater:\d+ Failed to backup image$)"), dualHead);
      // Either way the copy leaves nothing mounted at /tmpRoot.
      EXPECT_FALSE(appliance::IsMounted("/tmpRoot"));
    }
  }
}

}  // namespace
