#include <gtest/gtest.h>

#include <sys/mount.h>
#include <syslog.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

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

TEST(KeyValueCheckLog, FailedReadIsLoggedForDebuggingOnly) {
  // A missing file and a value too long for the 512-byte buffer both fail the
  // read; the line names the key and the record the reader left.
  appliance::WriteFile("/tmp/keyvalue/long.conf", "long=" + std::string(512, 'x') + "\n");
  struct Case {
    const char *path, *key, *code;
  } cases[] = {{"/tmp/keyvalue/missing.conf", "k", "0x0900"},
               {"/tmp/keyvalue/long.conf", "long", "0x0100"}};
  for (const auto &c : cases) {
    appliance::ClearSyslog();
    EXPECT_EQ(VLIBCFileCheckKeyValue(c.path, c.key, "x", 7), 0) << c.path;
    const std::vector<appliance::SyslogLine> lines = appliance::SyslogLines();
    ASSERT_EQ(lines.size(), 1u) << c.path;
    EXPECT_EQ(lines[0].priority, LOG_USER | LOG_DEBUG);
    const std::regex expected(std::string("file_check_key_value:[0-9]+ VLIBCFileGetKeyValue\\(") +
                              c.key + "\\) failed \\[" + c.code +
                              " file_get_key_value:[0-9]+\\]");
    EXPECT_TRUE(std::regex_match(lines[0].message, expected)) << lines[0].message;
  }
}
