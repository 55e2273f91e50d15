// A patch's packages directory may hold what is neither a file nor a
// directory (a link, a FIFO, a socket), at its top or deeper down. The
// staging moves the directory whole, and its flush passes over such
// entries: they hold no data to put on the disk, and opening them would
// follow the link or wait on the FIFO. A whole run of the patch's own tool.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <appliance.h>
#include <appliance_faults.h>

#include "run/tests/whole_run.h"

using namespace whole_run;

namespace {

constexpr char kPackages[] = "/volume1/upd@te/packages";
constexpr char kStaged[] = "/volume1/VexaUpgradePackages";

// A socket file left at path, as a program that bound it and went leaves it.
void MakeSocketFile(const std::string &path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0) << path;
  close(fd);
}

// A link (to a package beside it), a FIFO and a socket in dir.
void AddLinkFifoAndSocket(const std::string &dir) {
  ASSERT_EQ(symlink("base.spk", (dir + "/link.spk").c_str()), 0);
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  MakeSocketFile(dir + "/socket");
}

mode_t TypeOf(const std::string &path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

}  // namespace

TEST(StagingLinksFifosSockets, LinksFifosAndSocketsAmongThePackagesAreStagedAsTheyAre) {
  Prepare();
  const std::string deeper = std::string(kPackages) + "/deeper";
  ASSERT_EQ(mkdir(deeper.c_str(), 0755), 0);
  appliance::WriteFile(deeper + "/base.spk", "deeper package");
  for (const std::string &dir : {std::string(kPackages), deeper}) AddLinkFifoAndSocket(dir);
  FlushVolume();
  appliance::ClearSyslog();

  const appliance::RunResult run = RunTool();

  EXPECT_EQ(run.status, 0) << run.err << SyslogText();
  EXPECT_EQ(ProgressHead(), "R:0:");
  EXPECT_EQ(LastUpdateLogLine(), kSuccessLine);
  for (const std::string &dir : {std::string(kStaged), std::string(kStaged) + "/deeper"}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(TypeOf(dir + "/link.spk"), S_IFLNK);
    char target[64] = {};
    EXPECT_EQ(readlink((dir + "/link.spk").c_str(), target, sizeof target - 1), 8);
    EXPECT_STREQ(target, "base.spk");
    EXPECT_EQ(TypeOf(dir + "/fifo"), S_IFIFO);
    EXPECT_EQ(TypeOf(dir + "/socket"), S_IFSOCK);
  }
  EXPECT_EQ(ReadOr(std::string(kStaged) + "/deeper/base.spk"), "deeper package");
}
