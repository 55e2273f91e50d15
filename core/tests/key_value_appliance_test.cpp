#include <gtest/gtest.h>

#include <sys/mount.h>

#include <filesystem>
#include <set>
#include <string>

#include <appliance.h>

#include "vlibc.h"

namespace fs = std::filesystem;

TEST(KeyValueRewrite, FailedRenameLeavesTheOldFileAndNoTemporaryFile) {
  // A file that is a mount point cannot be replaced by a rename (EBUSY).
  const std::string dir = "/tmp/keyvalue";
  const std::string target = dir + "/settings.conf";
  appliance::WriteFile(target, "a=1\nb=2\n");
  ASSERT_EQ(mount(target.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0);

  VLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(VLIBCFileSetKeyValue(target.c_str(), "a", "9", nullptr), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_RENAME_FAILED);
  EXPECT_STREQ(VLIBCErrFileGet(), "file_set_key_value");
  EXPECT_EQ(appliance::ReadFile(target), "a=1\nb=2\n");

  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::set<std::string>{"settings.conf"});
  EXPECT_EQ(umount(target.c_str()), 0);
}
