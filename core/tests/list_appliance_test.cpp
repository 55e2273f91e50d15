/*
 * Checks that VLIBCListDump2Str, given a zero-size buffer, returns -1 and writes exactly one
 * syslog line. That line has user error priority and names list_dump2str with a parameter error.
 */
#include <gtest/gtest.h>

#include <syslog.h>

#include <regex>
#include <vector>

#include <appliance.h>

#include "vlibc.h"

TEST(ListDump2StrLog, BadArgumentIsLoggedAsAnError) {
  VLIBCList *list = VLIBCListAlloc(0);
  ASSERT_NE(list, nullptr);
  char buffer[4];
  appliance::ClearSyslog();
  EXPECT_EQ(VLIBCListDump2Str(list, ",", buffer, 0), -1);
  VLIBCListFree(list);
  const std::vector<appliance::SyslogLine> lines = appliance::SyslogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_USER | LOG_ERR);
  EXPECT_TRUE(std::regex_match(lines[0].message, std::regex("list_dump2str:[0-9]+ Parameter error")))
      << lines[0].message;
}
