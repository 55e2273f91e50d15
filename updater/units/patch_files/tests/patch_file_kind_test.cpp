// What a patch file is, told without ever waiting on it or opening what is
// no file: a FIFO, a socket or a device is "other" and never handed out.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "scratch_dir.h"
#include "units/patch_files/patch_files.h"

namespace {

// An open of this path first puts gSwapWith in its place: the name changes
// between the look at it and the open.
std::string gSwapPath;
// The path that is renamed over gSwapPath. gSwaps counts renames that succeeded, so a test can
// tell that the swap really happened.
std::string gSwapWith;
int gSwaps = 0;

// Fires at most once: an empty gSwapPath means no swap is armed, and the first open of the
// matching path clears it, so later opens of that name pass untouched.
void SwapBeforeOpen(const char *path) {
  if (gSwapPath.empty() || gSwapPath != path) return;
  if (rename(gSwapWith.c_str(), path) == 0) ++gSwaps;
  gSwapPath.clear();
}

using OpenFunction = int (*)(const char *, int, ...);

// The mode argument is read only when the flags create a file (O_CREAT or O_TMPFILE), since only
// then does a caller pass one; otherwise 0 is forwarded. The swap runs before the next definition
// of the symbol, found through RTLD_NEXT, does the real open.
int ForwardOpen(const char *symbol, const char *path, int flags, va_list args) {
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
  SwapBeforeOpen(path);
  const auto real = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, symbol));
  return real(path, flags, mode);
}

}  // namespace

// Defined in the test binary, this open takes the place of the library's, so the open inside
// UPDTPatchFileKind goes through SwapBeforeOpen. open64 is covered the same way for builds that
// call that name.
extern "C" int open(const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = ForwardOpen("open", path, flags, args);
  va_end(args);
  return fd;
}

extern "C" int open64(const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = ForwardOpen("open64", path, flags, args);
  va_end(args);
  return fd;
}

namespace {

class PatchFileKindTest : public vexa_test::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    alarm(30);  // a look that waits ends the test instead of hanging it
  }
  void TearDown() override {
    // Cancels the pending alarm so it cannot fire during a later test.
    alarm(0);
    ScratchDirTest::TearDown();
  }
  std::string Path(const char *name) const { return (dir_ / name).string(); }

  // Binding leaves a socket file at path. The descriptor is closed at once, but the name stays on
  // disk with no listener. sun_path gets no terminator from copy; the zeroed address and the size
  // check leave at least one zero byte after the name.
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

// "dangling" makes stat fail with ENOENT, and "loop" points at itself, so stat fails on it; both
// are absent. /dev/null is a device and is judged without being opened.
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
    // A descriptor comes back only for kRegular, even though a directory is opened too.
    EXPECT_EQ(static_cast<bool>(fd), c.kind == PatchFileKind::kRegular) << "only a file is handed out";
  }
  // With no descriptor asked for, the null path is still answered before any stat.
  EXPECT_EQ(UPDTPatchFileKind(nullptr), PatchFileKind::kAbsent);
}

// The flags show that O_NONBLOCK was cleared, the access stays read-only and close-on-exec is
// kept. The read asks for up to 31 bytes and gets all 15 of the line written.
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

// Opening a device runs its driver, opening a FIFO wakes its writers: the
// kernel's own record of opens shows that neither is ever opened, while a
// file is.
TEST_F(PatchFileKindTest, NeverOpensWhatIsNoFileOrDirectory) {
  vexa_test::WriteAll(dir_ / "zImage", "kernel");
  ASSERT_EQ(mkdir(Path("packages").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(mknod(Path("device").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0) << "needs root";
  ASSERT_EQ(symlink("fifo", Path("to-fifo").c_str()), 0);
  ASSERT_EQ(symlink("device", Path("to-device").c_str()), 0);

  struct Case {
    const char *name;
    PatchFileKind kind;
    bool opened;
  } const cases[] = {
      {"fifo", PatchFileKind::kOther, false},        {"device", PatchFileKind::kOther, false},
      {"to-fifo", PatchFileKind::kOther, false},     {"to-device", PatchFileKind::kOther, false},
      {"zImage", PatchFileKind::kRegular, true},     {"packages", PatchFileKind::kDirectory, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh watcher for each case keeps one case's opens out of the next. IN_NONBLOCK makes the
    // read return -1 at once when no open was recorded, instead of waiting. The watch follows
    // links, so "to-fifo" and "to-device" watch their targets.
    const int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watcher, 0);
    ASSERT_GE(inotify_add_watch(watcher, Path(c.name).c_str(), IN_OPEN), 0);
    vexa::UniqueFd fd;
    EXPECT_EQ(UPDTPatchFileKind(Path(c.name).c_str(), &fd), c.kind);
    fd.reset();
    alignas(inotify_event) char events[4096];
    const ssize_t got = read(watcher, events, sizeof events);
    close(watcher);
    EXPECT_EQ(got > 0, c.opened) << "an open of it was seen: " << (got > 0);
  }
}

// A name that changes between the look and the open is not followed to
// whatever now stands there.
TEST_F(PatchFileKindTest, ANameReplacedBeforeItIsOpenedIsNotTakenForTheFile) {
  struct Case {
    const char *what;
    bool replacementIsFifo;
  } const cases[] = {{"another file", false}, {"a FIFO", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Both names are made anew each round: the rename consumed "replacement", and the last step
    // unlinks what it left under "hda1.tgz". A FIFO swapped in still opens without waiting because
    // of O_NONBLOCK, and fstat then shows another inode and kind.
    vexa_test::WriteAll(dir_ / "hda1.tgz", "the archive looked at");
    if (c.replacementIsFifo) {
      ASSERT_EQ(mkfifo(Path("replacement").c_str(), 0644), 0);
    } else {
      vexa_test::WriteAll(dir_ / "replacement", "something else");
    }
    gSwapPath = Path("hda1.tgz");
    gSwapWith = Path("replacement");
    gSwaps = 0;
    vexa::UniqueFd fd;
    EXPECT_EQ(UPDTPatchFileKind(Path("hda1.tgz").c_str(), &fd), PatchFileKind::kOther);
    // Disarmed even if the swap never ran, so no later open is touched.
    gSwapPath.clear();
    EXPECT_EQ(gSwaps, 1) << "the name was replaced between the look and the open";
    EXPECT_FALSE(fd) << "nothing is handed out";
    ASSERT_EQ(unlink(Path("hda1.tgz").c_str()), 0);
  }
}

}  // namespace
