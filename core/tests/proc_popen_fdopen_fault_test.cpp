// The stream of a program stream cannot be made after the program has been
// started: the program must not be left behind. fdopen is replaced in this
// executable so that it can be made to fail.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "vlibc.h"

namespace {
bool gFailFdopen = false;

int OpenDescriptors() {
  int count = 0;
  DIR *dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}
}  // namespace

extern "C" FILE *fdopen(int fd, const char *mode) {
  if (gFailFdopen) {
    errno = ENOMEM;
    return nullptr;
  }
  using Fdopen = FILE *(*)(int, const char *);
  static const auto real = reinterpret_cast<Fdopen>(dlsym(RTLD_NEXT, "fdopen"));
  return real(fd, mode);
}

TEST(ProcPopenFdopenFault, ProgramIsKilledAndReaped) {
  const int before = OpenDescriptors();
  const auto start = std::chrono::steady_clock::now();
  gFailFdopen = true;
  VLIBCErrSet(0, nullptr, 0);
  FILE *stream = VLIBCProcPopen("/bin/sleep", "r", "30", nullptr);
  gFailFdopen = false;
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_OPEN_FAILED);
  EXPECT_STREQ(VLIBCErrFileGet(), "proc_popen");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // No child is left, running or unreaped, and no descriptor is left open.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(OpenDescriptors(), before);

  // Streams still work afterwards.
  stream = VLIBCProcPopen("/bin/true", "r", nullptr);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(VLIBCProcPclose(stream), 0);
}
