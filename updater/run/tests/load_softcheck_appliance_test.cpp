// Under load: the soft pre-check (-p) asked in a loop while a whole run
// goes on, as a user interface polling the appliance would. The run must
// complete, the status files must never be seen torn, and no -p call may
// wait longer than one poll of the run's own progress.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <appliance.h>
#include <appliance_faults.h>

#include "fault_support.h"

using namespace fault_run;

namespace {

constexpr char kUpdateLog[] = "/var/log/vexaupdate.log";
// The staging reports its progress once a second: one poll.
constexpr int64_t kOnePollMs = 1000;

int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Lines of the update log that are not whole: a time, a tab, a message and
// the line end. Empty when every line is whole.
std::vector<std::string> TornLogLines(const std::string &log) {
  static const std::regex whole(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\t[^\t\n]+)");
  std::vector<std::string> torn;
  size_t pos = 0;
  for (size_t end; (end = log.find('\n', pos)) != std::string::npos; pos = end + 1) {
    const std::string line = log.substr(pos, end - pos);
    if (!std::regex_match(line, whole)) torn.push_back(line);
  }
  if (pos < log.size()) torn.push_back(log.substr(pos) + " (no line end)");
  return torn;
}

TEST(UnderLoad, SoftChecksInALoopNeitherWaitNorTearTheStatusFilesWhileARunCompletes) {
  const Prepared prepared = PrepareAfresh();

  // A reader that looks at both status files as often as it can.
  std::atomic<bool> stop{false};
  std::vector<std::string> tornProgress, tornLog;
  long reads = 0;
  std::thread reader([&] {
    while (!stop) {
      const std::string progress = appliance::ReadProgress();
      if (!progress.empty() && !appliance::ProgressParses(progress) && tornProgress.size() < 10)
        tornProgress.push_back(progress);
      for (const std::string &line : TornLogLines(ReadOr(kUpdateLog)))
        if (tornLog.size() < 10) tornLog.push_back(line);
      ++reads;
    }
  });

  appliance::BackgroundRun run(ToolArgv());
  std::vector<int64_t> waits;
  std::vector<int> results;
  while (run.Running()) {
    const int64_t start = NowMs();
    results.push_back(appliance::Run({kTool, "-p"}).status);
    waits.push_back(NowMs() - start);
  }
  const int status = run.Wait();
  stop = true;
  reader.join();

  ExpectCompleted(status, Judge(prepared), prepared, run.Output());
  ASSERT_GE(waits.size(), 20u) << "too few calls to load the run";
  std::vector<int64_t> sorted = waits;
  std::sort(sorted.begin(), sorted.end());
  printf("-p calls during the run: %zu, median %lld ms, worst %lld ms; status file reads: %ld\n", sorted.size(),
         static_cast<long long>(sorted[sorted.size() / 2]), static_cast<long long>(sorted.back()), reads);
  EXPECT_LE(sorted.back(), kOnePollMs);
  EXPECT_TRUE(std::all_of(results.begin(), results.end(), [](int r) { return r == 0; }))
      << "the soft pre-check of this system finds nothing against the upgrade";
  EXPECT_TRUE(tornProgress.empty()) << "\"" << tornProgress.front() << "\"";
  EXPECT_TRUE(tornLog.empty()) << "\"" << tornLog.front() << "\"";

  // Every call wrote its start line, and the run's own lines stayed whole.
  const std::string log = ReadOr(kUpdateLog);
  EXPECT_TRUE(TornLogLines(log).empty());
  size_t starts = 0;
  for (size_t pos = 0; (pos = log.find("\tStart of the update...\n", pos)) != std::string::npos; ++pos) ++starts;
  EXPECT_EQ(starts, waits.size() + 1);
  EXPECT_NE(log.find("\tCongratulations!! The update has been completed!!\n"), std::string::npos);
}

}  // namespace
