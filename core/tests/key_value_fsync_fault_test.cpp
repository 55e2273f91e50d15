// A rewrite whose new text cannot be forced to storage must not replace the
// old file: fsync is replaced in this executable so that it can be made to
// fail.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "scratch_dir.h"
#include "vlibc.h"

namespace fs = std::filesystem;

namespace {
bool gFailFsync = false;
int gFsyncCalls = 0;
}  // namespace

extern "C" int fsync(int fd) {
  ++gFsyncCalls;
  if (gFailFsync) {
    errno = EIO;
    return -1;
  }
  using Fsync = int (*)(int);
  static const auto real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

namespace {

class KeyValueFsyncFault : public vexa_test::ScratchDirTest {
 protected:
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename());
    return names;
  }
  int SetFailing(const fs::path &file) {
    VLIBCErrSet(0, nullptr, 0);
    gFsyncCalls = 0;
    gFailFsync = true;
    const int rc = VLIBCFileSetKeyValue(file.c_str(), "extramsg", "new", "%s=\"%s\"\n");
    gFailFsync = false;
    return rc;
  }
};

TEST_F(KeyValueFsyncFault, RewriteKeepsTheOldFileWhole) {
  const fs::path file = dir_ / "update.message";
  vexa_test::WriteAll(file, "extramsg=\"old\"\nother=1\n");
  EXPECT_EQ(SetFailing(file), -1);
  EXPECT_EQ(gFsyncCalls, 1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_WRITE_FAILED);
  EXPECT_STREQ(VLIBCErrFileGet(), "file_set_key_value");
  EXPECT_EQ(vexa_test::ReadAll(file), "extramsg=\"old\"\nother=1\n");
  EXPECT_EQ(Names(), std::set<std::string>{"update.message"}) << "the temporary file was left";

  // The same rewrite goes through once storage answers again.
  ASSERT_EQ(VLIBCFileSetKeyValue(file.c_str(), "extramsg", "new", "%s=\"%s\"\n"), 1);
  EXPECT_EQ(vexa_test::ReadAll(file), "extramsg=\"new\"\nother=1\n");
}

TEST_F(KeyValueFsyncFault, NewFileThatCannotBeForcedOutIsNotLeft) {
  const fs::path file = dir_ / "update.message";
  EXPECT_EQ(SetFailing(file), -1);
  EXPECT_EQ(gFsyncCalls, 1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_WRITE_FAILED);
  EXPECT_TRUE(Names().empty());
}

}  // namespace
