// What a patch file is, told without ever waiting on it: a FIFO without a
// writer, a socket or a device is "other" and never handed out for reading.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "scratch_dir.h"
#include "units/patch_files/patch_files.h"

namespace {

class PatchFileKindTest : public vexa_test::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    alarm(30);  // a look that waits ends the test instead of hanging it
  }
  void TearDown() override {
    alarm(0);
    ScratchDirTest::TearDown();
  }
  std::string Path(const char *name) const { return (dir_ / name).string(); }

  void MakeSocket(const std::string &path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    const int bound = bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    close(fd);
    ASSERT_EQ(bound, 0);
  }
};

TEST_F(PatchFileKindTest, TellsEachKindFollowingLinks) {
  vexa_test::WriteAll(dir_ / "zImage", "kernel");
  ASSERT_EQ(mkdir(Path("packages").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
  MakeSocket(Path("socket"));
  ASSERT_EQ(symlink("zImage", Path("to-file").c_str()), 0);
  ASSERT_EQ(symlink("fifo", Path("to-fifo").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", Path("dangling").c_str()), 0);
  ASSERT_EQ(symlink("loop", Path("loop").c_str()), 0);

  struct Case {
    std::string path;
    PatchFileKind kind;
  } const cases[] = {
      {Path("zImage"), PatchFileKind::kRegular},   {Path("packages"), PatchFileKind::kDirectory},
      {Path("fifo"), PatchFileKind::kOther},       {Path("socket"), PatchFileKind::kOther},
      {"/dev/null", PatchFileKind::kOther},        {Path("to-file"), PatchFileKind::kRegular},
      {Path("to-fifo"), PatchFileKind::kOther},    {Path("dangling"), PatchFileKind::kAbsent},
      {Path("loop"), PatchFileKind::kAbsent},      {Path("missing"), PatchFileKind::kAbsent},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    vexa::UniqueFd fd;
    EXPECT_EQ(UPDTPatchFileKind(c.path.c_str(), &fd), c.kind);
    EXPECT_EQ(static_cast<bool>(fd), c.kind == PatchFileKind::kRegular) << "only a file is handed out";
  }
  EXPECT_EQ(UPDTPatchFileKind(nullptr), PatchFileKind::kAbsent);
}

TEST_F(PatchFileKindTest, HandsOutAPlainDescriptorOfTheFile) {
  vexa_test::WriteAll(dir_ / "checksum.vexa", "0 0 zImage 0 0\n");
  vexa::UniqueFd fd;
  ASSERT_EQ(UPDTPatchFileKind(Path("checksum.vexa").c_str(), &fd), PatchFileKind::kRegular);
  ASSERT_TRUE(fd);
  const int flags = fcntl(fd.get(), F_GETFL);
  EXPECT_EQ(flags & O_NONBLOCK, 0);
  EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
  EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  char text[32] = {};
  EXPECT_EQ(read(fd.get(), text, sizeof text - 1), 15);
  EXPECT_STREQ(text, "0 0 zImage 0 0\n");
}

}  // namespace
