// The prefix forms of the system's log lines, as the appliance's engineers
// read them in the system log.
#include <gtest/gtest.h>

#include <syslog.h>

#include <cerrno>
#include <regex>
#include <string>
#include <vector>

#include <appliance.h>

#include "vexa_log.h"
#include "vlibc.h"

// The name set here is the one the expected lines begin with, "log_forms".
VEXA_SOURCE("log_forms")

namespace {

// Gives the message of the only captured syslog line. With none or several, it records a failure
// and returns "", which then fails the match too.
std::string OnlyLine() {
  const std::vector<appliance::SyslogLine> lines = appliance::SyslogLines();
  if (lines.size() != 1) {
    ADD_FAILURE() << "expected one line, got " << lines.size();
    return {};
  }
  return lines[0].message;
}

}  // namespace

// Each form is logged once after the captured lines are cleared. The forms are: source, colon and
// line, then a space; routine name with the line in parentheses, then a colon; source with the
// line in parentheses and no space; or the text alone.
TEST(LogForms, EachFormWritesItsPrefix) {
  struct Case {
    const char *name;
    void (*log)();
    const char *expected;  // std::regex over the whole message
  } cases[] = {
      {"source and line", [] { VLOG(LOG_ERR, "value %d", 7); }, "log_forms:[0-9]+ value 7"},
      {"routine and line", [] { VLOG_NAMED(LOG_ERR, "VEXARoutine", "value %d", 7); },
       "VEXARoutine\\([0-9]+\\): value 7"},
      {"source and line, tight", [] { VLOG_TIGHT(LOG_ERR, "bad parameter"); },
       "log_forms\\([0-9]+\\)bad parameter"},
      {"bare", [] { VLOG_BARE(LOG_ERR, "Wait fail"); }, "Wait fail"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    appliance::ClearSyslog();
    c.log();
    const std::string line = OnlyLine();
    EXPECT_TRUE(std::regex_match(line, std::regex(c.expected))) << line;
  }
}

// The facility bits given with LOG_ERR reach syslog unchanged. The second line is checked only
// under LOG_PRIMASK, so only its level is fixed.
TEST(LogForms, PriorityIsPassedThrough) {
  appliance::ClearSyslog();
  VLOG_BARE(LOG_AUTH | LOG_ERR, "ERROR: x");
  VLOG(LOG_DEBUG, "quiet");
  const std::vector<appliance::SyslogLine> lines = appliance::SyslogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].priority, LOG_AUTH | LOG_ERR);
  EXPECT_EQ(lines[1].priority & LOG_PRIMASK, LOG_DEBUG);
}

// errno is set before logging and must still be ENOSPC after all four forms, one of them with a
// 100000-character message.
TEST(LogForms, ErrnoSurvivesEveryForm) {
  errno = ENOSPC;
  VLOG(LOG_ERR, "%s", std::string(100000, 'x').c_str());
  VLOG_NAMED(LOG_ERR, "r", "x");
  VLOG_TIGHT(LOG_ERR, "x");
  VLOG_BARE(LOG_ERR, "x");
  EXPECT_EQ(errno, ENOSPC);
}

// VEXA_ERR_FMT and VEXA_ERR_ARGS append the recorded code in four hex digits, with file and line,
// in brackets. With no file recorded, the file prints as nothing, giving "[0x0000 :0]".
TEST(LogForms, ErrorRecordPrintsAnUnrecordedSourceAsEmpty) {
  struct Case {
    const char *name;
    int code;
    const char *file;
    int line;
    const char *expected;
  } cases[] = {
      {"recorded", 0x0900, "file_get_key_value", 42, "log_forms:[0-9]+ fail\\[0x0900 file_get_key_value:42\\]"},
      {"never recorded", 0, nullptr, 0, "log_forms:[0-9]+ fail\\[0x0000 :0\\]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    VLIBCErrSet(c.code, c.file, c.line);
    appliance::ClearSyslog();
    VLOG(LOG_ERR, "fail" VEXA_ERR_FMT, VEXA_ERR_ARGS);
    const std::string line = OnlyLine();
    EXPECT_TRUE(std::regex_match(line, std::regex(c.expected))) << line;
  }
}
