// The injected faults of injected_faults.h, one case each: each disturbs
// a whole run in its own appliance, then the run's end, what it left and a
// second run once the fault is gone are judged and printed as a row of the
// fault matrix.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <appliance.h>
#include <appliance_disks.h>
#include <appliance_faults.h>
#include <appliance_stubs.h>
#include <installed_system.h>
#include <patch_builder.h>

#include "fault_support.h"
#include "injected_faults.h"

using namespace fault_run;

namespace {

class FaultMatrix : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultMatrix, EndsAsExpectedLosesNothingAndTheNextRunCompletes) {
  const FaultCase &c = GetParam();
  const Prepared prepared = PrepareAfresh();
  if (c.before) c.before();

  appliance::BackgroundRun run(ToolArgv(c.options));
  if (c.during) c.during(run);
  const int status = run.Wait();
  if (c.clear) c.clear();
  const Judged after = Judge(prepared);

  EXPECT_EQ(status, c.exitCode) << run.Output();
  EXPECT_EQ(Head(after.progress), c.progress);
  ExpectSound(after);
  if (c.boot == Boot::kNewSet) {
    EXPECT_TRUE(after.boot.verifies && !after.boot.asBefore) << after.Describe();
  } else {
    EXPECT_TRUE(after.boot.asBefore && after.boot.verifies) << after.Describe();
  }
  EXPECT_EQ(after.boot.backupPresent, c.backupKept) << after.Describe();
  EXPECT_TRUE(after.staged.Agree()) << after.Describe();

  // The fault is gone: the next run completes.
  appliance::BackgroundRun rerun(ToolArgv(c.options));
  const int rerunStatus = rerun.Wait();
  const Judged again = Judge(prepared);
  ExpectCompleted(rerunStatus, again, prepared, rerun.Output());

  appliance::PrintMatrixRow({c.fault, status, Head(after.progress), after.Describe(), RerunText(rerunStatus, again)});
}

INSTANTIATE_TEST_SUITE_P(Injected, FaultMatrix, ::testing::ValuesIn(InjectedFaults()),
                         [](const ::testing::TestParamInfo<FaultCase> &info) { return info.param.name; });

}  // namespace
