// Small helpers for appliance tests of the updater: finding log lines by
// pattern and reading the tool's status files.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <appliance.h>
#include <sys/stat.h>
#include <syslog.h>

namespace updater_test {

inline constexpr char kProgress[] = "/tmp/update.progress";
inline constexpr char kUpdateLog[] = "/var/log/vexaupdate.log";
inline constexpr char kHWVersion[] = "/proc/sys/kernel/vexa_hw_version";
inline constexpr char kNcqScript[] = "/usr/vexa/etc/rc.d/J30DisableNCQ.sh";

// Number of system-log messages that match the whole pattern.
inline int CountSyslog(const std::string &pattern) {
  const std::regex re(pattern);
  int count = 0;
  for (const appliance::SyslogLine &line : appliance::SyslogLines()) {
    if (std::regex_match(line.message, re)) ++count;
  }
  return count;
}

inline bool HasSyslog(const std::string &pattern) { return CountSyslog(pattern) > 0; }

// The same, counting only the messages logged at level (LOG_ERR, LOG_INFO, ...).
inline int CountSyslogAt(const std::string &pattern, int level) {
  const std::regex re(pattern);
  int count = 0;
  for (const appliance::SyslogLine &line : appliance::SyslogLines()) {
    if ((line.priority & LOG_PRIMASK) == level && std::regex_match(line.message, re)) ++count;
  }
  return count;
}

inline bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The update log's lines: "<yyyy/mm/dd hh:mm:ss>\t<message>".
inline std::vector<std::string> UpdateLogMessages() {
  std::vector<std::string> messages;
  if (!Exists(kUpdateLog)) return messages;
  const std::string text = appliance::ReadFile(kUpdateLog);
  const std::regex line(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})\t([^\n]*)\n)");
  size_t consumed = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator();
       ++it) {
    if (static_cast<size_t>(it->position()) != consumed) break;
    consumed += static_cast<size_t>(it->length());
    messages.push_back((*it)[2]);
  }
  EXPECT_EQ(consumed, text.size()) << "malformed update log:\n" << text;
  return messages;
}

}  // namespace updater_test
