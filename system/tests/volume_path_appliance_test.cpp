// What the volume path parser logs, read back from the appliance's system log.
#include <appliance.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <regex>
#include <string>

#include "vexa.h"

namespace {

// Counts system-log messages whose priority, masked to its level, equals level and whose whole
// text matches the pattern. regex_match fails on a partial match, so each pattern must span the
// message from start to end.
int CountLog(const std::string &pattern, int level) {
  const std::regex re(pattern);
  int count = 0;
  for (const appliance::SyslogLine &line : appliance::SyslogLines())
    if ((line.priority & LOG_PRIMASK) == level && std::regex_match(line.message, re)) ++count;
  return count;
}

TEST(VEXAVolumePathParse, UnsupportedPathsAreLoggedForDebuggingOnly) {
  VEXAVolumePathInfo info{};
  EXPECT_EQ(VEXAVolumePathParse("/tmp", &info), 0);
  EXPECT_EQ(VEXAVolumePathParse("/volume1abc", &info), 0);
  EXPECT_EQ(VEXAVolumePathParse("/volume1", &info), 1);
  EXPECT_EQ(VEXAVolumePathParse(nullptr, &info), -1);
  VEXAVolumeRootPathInfo root{};
  EXPECT_EQ(VEXAVolumeRootPathGet("/tmp", &root), -1);
  EXPECT_EQ(VEXAVolumeRootPathGet(nullptr, &root), -1);

  EXPECT_EQ(CountLog(R"(volume_path_parse:\d+ NOT supported volume path: /tmp)", LOG_DEBUG), 1);
  EXPECT_EQ(CountLog(R"(volume_path_parse:\d+ NOT supported volume path: /volume1abc)", LOG_DEBUG), 1);
  // Counts the lines that name the parser's source, at any level. Only the two refusals above may
  // log, so the success, the null path and both root lookups must add nothing.
  int lines = 0;
  for (const appliance::SyslogLine &line : appliance::SyslogLines())
    if (line.message.find("volume_path_parse") != std::string::npos) ++lines;
  EXPECT_EQ(lines, 2);
}

}  // namespace
