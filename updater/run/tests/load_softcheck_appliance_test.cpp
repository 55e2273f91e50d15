// Under load: the soft pre-check (-p) asked in a loop while a whole run
// goes on, as a user interface polling the appliance would. The run must
// complete, the status files must never be seen torn, and every -p must
// answer as the volume's room at that moment says. How long a -p takes
// meanwhile is measured by scripts/bench (softcheck_under_load), never
// asserted here: on a loaded machine any call may stall.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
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
constexpr char kReasonFile[] = "/tmp/customized_reason";
constexpr int kSoftPass = 0;
constexpr int kSoftReport = 62;
// The patch's own texts (RunnablePatchRecipe): the sentence for too little room.
constexpr char kFullVolumeDesc[] = "The volume lacks room for the upgrade.";

// The progress file as a reader that keeps to the writer's lock sees it:
// under a shared lock, so never in the middle of a write. Empty when there
// is no file; nullopt while the writer holds the lock longer than a reader
// would wait.
std::optional<std::string> ReadProgressLocked() {
  const int fd = open(appliance::kProgressFile, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::optional<std::string> text;
  for (int attempt = 0; attempt < 1000 && !text; ++attempt) {
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
      usleep(1000);
      continue;
    }
    char buffer[64];
    const ssize_t got = pread(fd, buffer, sizeof buffer, 0);
    flock(fd, LOCK_UN);
    text = std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0);
  }
  close(fd);
  return text;
}

// Watches both status files as often as it can. The progress file is read
// without the lock first; a text that does not parse is read again under
// the lock, since a reader that does not wait for the writer may meet a
// write in progress. It is torn when the locked read does not parse either.
// The update log is only ever appended to, one whole line in one write:
// every finished line must be whole, what was read once must stay as it
// was, and a last line without its line end is torn unless the text read
// ends at a page boundary, the one place where the kernel lets a reader
// see a single append that is still being copied in.
class StatusWatcher {
 public:
  void Look() {
    const std::string progress = appliance::ReadProgress();
    if (!progress.empty() && !appliance::ProgressParses(progress)) {
      const std::optional<std::string> locked = ReadProgressLocked();
      if (locked && !locked->empty() && !appliance::ProgressParses(*locked)) Note(tornProgress_, *locked);
    }
    const std::string log = ReadOr(kUpdateLog);
    if (log.compare(0, checked_.size(), checked_) != 0) {
      Note(rewrittenLog_, log.substr(0, checked_.size()));
    } else {
      for (const std::string &line : TornLines(log, checked_.size())) Note(tornLog_, line);
      const size_t lastEnd = log.rfind('\n');
      const size_t tail = lastEnd == std::string::npos ? 0 : lastEnd + 1;
      if (tail < log.size() && log.size() % kPageSize != 0) Note(tornLog_, log.substr(tail) + " (no line end)");
    }
    checked_ = log.substr(0, log.rfind('\n') == std::string::npos ? 0 : log.rfind('\n') + 1);
    ++looks_;
  }

  // Lines of text from offset on that end with a line end and are not
  // whole: a time, a tab and a message.
  static std::vector<std::string> TornLines(const std::string &text, size_t offset = 0) {
    static const std::regex whole(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\t[^\t\n]+)");
    std::vector<std::string> torn;
    for (size_t end; (end = text.find('\n', offset)) != std::string::npos; offset = end + 1) {
      const std::string line = text.substr(offset, end - offset);
      if (!std::regex_match(line, whole)) torn.push_back(line);
    }
    return torn;
  }

  const std::vector<std::string> &tornProgress() const { return tornProgress_; }
  const std::vector<std::string> &tornLog() const { return tornLog_; }
  const std::vector<std::string> &rewrittenLog() const { return rewrittenLog_; }
  long looks() const { return looks_; }

 private:
  static void Note(std::vector<std::string> &found, const std::string &text) {
    if (found.size() < 10) found.push_back(text);
  }

  const size_t kPageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::string checked_;  // the log up to its last line end, as last read
  std::vector<std::string> tornProgress_, tornLog_, rewrittenLog_;
  long looks_ = 0;
};

// KB available on the volume, as the room test of -p counts them.
uint64_t RoomKB() {
  struct statvfs info {};
  if (statvfs(kVolume, &info) != 0) ADD_FAILURE() << "statvfs " << kVolume;
  return static_cast<uint64_t>(info.f_bavail) * info.f_frsize / 1024;
}

// The room -p asks for: twice the patch's package extract size, in KB.
uint64_t NeededKB() {
  static const std::regex key(R"((^|\n)packageextractsize="?(\d+))");
  const std::string version = ReadOr(std::string(kPatch) + "/VERSION");
  std::smatch match;
  if (!std::regex_search(version, match, key)) ADD_FAILURE() << "no packageextractsize in\n" << version;
  return 2 * std::stoull(match.size() > 2 && match[2].matched ? match[2].str() : "0");
}

// One -p while the run goes on, with the volume's room just before and
// just after it.
struct Call {
  int result;
  uint64_t roomBefore, roomAfter;
  std::string reasonFile;

  // What the system's state implies -p answers: nothing stands against the
  // upgrade but the room, so 0 while the volume has more than the needed
  // room and 62 with the volume's sentence when it has not; either when
  // the room crossed the line during the call.
  std::optional<int> Implied(uint64_t neededKB) const {
    const bool before = neededKB < roomBefore, after = neededKB < roomAfter;
    if (before != after) return std::nullopt;
    return before ? kSoftPass : kSoftReport;
  }
  bool ReasonAgrees() const {
    if (reasonFile.find("can_continue=yes\n") == std::string::npos) return false;
    const bool full = reasonFile.find(kFullVolumeDesc) != std::string::npos;
    return result == kSoftPass ? !full && reasonFile.find("reason=\n") != std::string::npos : full;
  }
  std::string Describe() const {
    return std::to_string(result) + " with " + std::to_string(roomBefore) + " KB free before and " +
           std::to_string(roomAfter) + " KB after; reason file \"" + reasonFile + "\"";
  }
};

TEST(UnderLoad, SoftChecksInALoopAnswerAsTheRoomSaysAndNeverSeeATornStatusFileWhileARunCompletes) {
  const Prepared prepared = PrepareAfresh();
  const uint64_t neededKB = NeededKB();

  std::atomic<bool> stop{false};
  StatusWatcher watcher;
  std::thread reader([&] {
    while (!stop) watcher.Look();
  });

  appliance::BackgroundRun run(ToolArgv());
  std::vector<Call> calls;
  while (run.Running()) {
    Call call{};
    call.roomBefore = RoomKB();
    call.result = appliance::Run({kTool, "-p"}).status;
    call.roomAfter = RoomKB();
    call.reasonFile = ReadOr(kReasonFile);
    calls.push_back(call);
  }
  const int status = run.Wait();
  stop = true;
  reader.join();

  ExpectCompleted(status, Judge(prepared), prepared, run.Output());
  ASSERT_FALSE(calls.empty()) << "no -p was asked while the run went on";
  size_t passes = 0, reports = 0;
  std::vector<std::string> wrong;  // calls whose answer the state does not imply
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call &call = calls[i];
    (call.result == kSoftPass ? passes : reports) += 1;
    const std::optional<int> implied = call.Implied(neededKB);
    const bool answerFits = implied ? call.result == *implied
                                    : call.result == kSoftPass || call.result == kSoftReport;
    if ((!answerFits || !call.ReasonAgrees()) && wrong.size() < 5)
      wrong.push_back("call " + std::to_string(i + 1) + ": " + call.Describe());
  }
  printf("-p calls during the run: %zu (%zu answered %d, %zu answered %d); status file looks: %ld\n", calls.size(),
         passes, kSoftPass, reports, kSoftReport, watcher.looks());
  EXPECT_TRUE(wrong.empty()) << "needed: more than " << neededKB << " KB free; " << wrong.front();
  EXPECT_TRUE(watcher.tornProgress().empty()) << "\"" << watcher.tornProgress().front() << "\"";
  EXPECT_TRUE(watcher.tornLog().empty()) << "\"" << watcher.tornLog().front() << "\"";
  EXPECT_TRUE(watcher.rewrittenLog().empty()) << "was \"" << watcher.rewrittenLog().front() << "\"";

  // Every call wrote its start line, and the run's own lines stayed whole
  // to the last one.
  const std::string log = ReadOr(kUpdateLog);
  EXPECT_TRUE(StatusWatcher::TornLines(log).empty());
  EXPECT_TRUE(log.empty() || log.back() == '\n') << "the last line has no line end";
  size_t starts = 0;
  for (size_t pos = 0; (pos = log.find("\tStart of the update...\n", pos)) != std::string::npos; ++pos) ++starts;
  EXPECT_EQ(starts, calls.size() + 1);
  EXPECT_NE(log.find("\tCongratulations!! The update has been completed!!\n"), std::string::npos);
}

}  // namespace
