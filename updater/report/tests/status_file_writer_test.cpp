// The locked status-file writer on files of a scratch directory; the fixed
// progress and message files are exercised in the appliance.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "scratch_dir.h"
#include "report/report.h"

namespace fs = std::filesystem;
using vexa_test::ReadAll;
using vexa_test::WriteAll;

namespace {

class StatusFileWriter : public vexa_test::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    file_ = dir_ / "update.progress";
  }
  fs::path file_;
};

// Holds an exclusive flock on a file from a child process until destroyed.
class LockHolder {
 public:
  explicit LockHolder(const fs::path &path) {
    int ready[2];
    int release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      const int fd = open(path.c_str(), O_RDWR);
      char ok = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? 1 : 0;
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      char byte;
      while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    releaseFd_ = release[1];
    char ok = 0;
    locked_ = read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
  }
  ~LockHolder() {
    if (releaseFd_ >= 0) close(releaseFd_);
    if (pid_ > 0) {
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int releaseFd_ = -1;
  bool locked_ = false;
};

}  // namespace

TEST_F(StatusFileWriter, CreatesAMissingFile) {
  ASSERT_EQ(UPDTWriteStatusFile(file_.c_str(), "A:0:      ", 1), 0);
  EXPECT_EQ(ReadAll(file_), "A:0:      ");
}

TEST_F(StatusFileWriter, RewritesInPlaceWithoutShortening) {
  WriteAll(file_, "P:100:      ");
  ASSERT_EQ(UPDTWriteStatusFile(file_.c_str(), "R:0:      ", 1), 0);
  EXPECT_EQ(ReadAll(file_), "R:0:        ");
}

TEST_F(StatusFileWriter, BusyLockGivesUpAfterRetriesAndWritesNothing) {
  WriteAll(file_, "P:40:      ");
  LockHolder holder(file_);
  ASSERT_TRUE(holder.locked());

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(UPDTWriteStatusFile(file_.c_str(), "C:0:      ", 1), -2);
  const auto waited = std::chrono::steady_clock::now() - start;
  // Twenty pauses of 337 microseconds at the least.
  EXPECT_GE(waited, std::chrono::microseconds(20 * 337));
  EXPECT_LT(waited, std::chrono::seconds(2));

  EXPECT_EQ(UPDTWriteStatusFile(file_.c_str(), "C:0:      ", 0), -2);
  EXPECT_EQ(ReadAll(file_), "P:40:      ");
}

TEST_F(StatusFileWriter, LockIsReleasedAfterEachWrite) {
  ASSERT_EQ(UPDTWriteStatusFile(file_.c_str(), "A:0:      ", 0), 0);
  const int fd = open(file_.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);
}

TEST_F(StatusFileWriter, ReplacesWhatIsNotAPlainFileOfOurs) {
  // Whatever stands at the name is removed, never written through, and the
  // file is made anew: the text alone, in a regular file of ours.
  const fs::path target = dir_ / "target";
  struct Case {
    const char *what;
    std::function<void(const fs::path &)> plant;
  } cases[] = {
      {"a link", [&](const fs::path &at) { fs::create_symlink(target, at); }},
      {"a link to nothing", [&](const fs::path &at) { fs::create_symlink(dir_ / "none", at); }},
      {"a second name", [&](const fs::path &at) { fs::create_hard_link(target, at); }},
      {"a FIFO", [](const fs::path &at) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); }},
      // Directories are moved aside, which is logged: see the appliance's
      // own status files.
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteAll(target, "P:100:      keep");
    c.plant(file_);
    EXPECT_EQ(UPDTWriteStatusFile(file_.c_str(), "A:0:      ", 1), 0);
    EXPECT_EQ(ReadAll(target), "P:100:      keep");
    struct stat st{};
    ASSERT_EQ(lstat(file_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(ReadAll(file_), "A:0:      ");
    EXPECT_FALSE(fs::exists(dir_ / "none"));
    fs::remove(file_);
  }
}

TEST_F(StatusFileWriter, WhereNoFileCanBeMadeNothingIsWritten) {
  const fs::path missingParent = dir_ / "missing" / "update.progress";
  EXPECT_EQ(UPDTWriteStatusFile(missingParent.c_str(), "A:0:      ", 1), -1);
  EXPECT_FALSE(fs::exists(missingParent));
}

TEST_F(StatusFileWriter, ReplacesAFileOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  // Another user's "R:0:" must not stay behind our text to read as success.
  WriteAll(file_, "R:0:                ");
  ASSERT_EQ(chown(file_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(UPDTWriteStatusFile(file_.c_str(), "C:-5:      ", 1), 0);
  EXPECT_EQ(ReadAll(file_), "C:-5:      ");
  struct stat st{};
  ASSERT_EQ(lstat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid());
}
