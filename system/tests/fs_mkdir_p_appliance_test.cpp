// The argument checks of the recursive directory creation and the lines
// they leave in the system log.
#include <appliance.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>

#include "vexa.h"

namespace {

TEST(MkdirPArguments, NullAndEmptyPathsAreLoggedAndRecordedWithoutTouchingTheEndPointer) {
  struct Case {
    const char *path;
    const char *expression;
  } cases[] = {
      {nullptr, R"(\(\(void \*\)0\) != szPath)"},
      {"", R"(0 != \*szPath)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path == nullptr ? "null" : "empty");
    appliance::ClearSyslog();
    // Clearing the recorded error first means the code and file name read afterwards can only come
    // from this call.
    VLIBCErrSet(0, nullptr, 0);
    const char sentinel[] = "untouched";
    const char *end = sentinel;
    EXPECT_EQ(VEXAFSMkdirP(c.path, &end, 1, 0, 0, 0755), -1);
    // The end pointer is compared by address: the refused call must not write it, so it still
    // points at the sentinel.
    EXPECT_EQ(end, sentinel);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_STREQ(VLIBCErrFileGet(), "fs_mkdir_p");
    // Exactly one line is expected, so the check logs once per refused call. The regex fragment is
    // the failed check's expression as the log prints it, with parentheses and the asterisk
    // escaped.
    const auto lines = appliance::SyslogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority & LOG_PRIMASK, LOG_ERR);
    EXPECT_TRUE(appliance::SyslogContains(
        std::string("^fs_mkdir_p:[0-9]+ Invaild Argument \\(") + c.expression + "\\)=\\[0\\]\n$",
        LOG_ERR))
        << lines[0].message;
  }
}

// A path through a regular file passes the argument check and fails during the walk, so the error
// code is recorded while the cleared log stays empty.
TEST(MkdirPArguments, FailuresOfTheWalkLogNothing) {
  appliance::WriteFile("/tmp/mkdirp/file", "x");
  appliance::ClearSyslog();
  EXPECT_EQ(VEXAFSMkdirP("/tmp/mkdirp/file/sub", nullptr, 0, 0, 0, 0755), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_NOT_DIRECTORY);
  EXPECT_TRUE(appliance::SyslogLines().empty());
}

}  // namespace
