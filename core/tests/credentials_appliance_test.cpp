// The log lines of the credential routines, at LOG_AUTH|LOG_ERR.
#include <gtest/gtest.h>

#include <syslog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <appliance.h>

#include "vlibc.h"

namespace {

// Runs body in a forked child so that identity changes never reach the test process; the child's
// exit status is not checked, only what it logged.
void InChild(const std::function<void()> &body) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

// The one line logged, expected at LOG_AUTH|LOG_ERR.
std::string OnlyAuthLine() {
  const auto lines = appliance::SyslogLines();
  // A mismatch comes back as text in place of the message, so the EXPECT_EQ below shows what went
  // wrong.
  if (lines.size() != 1) return "lines logged: " + std::to_string(lines.size());
  if (lines[0].priority != (LOG_AUTH | LOG_ERR)) return "priority " + std::to_string(lines[0].priority);
  return lines[0].message;
}

}  // namespace

TEST(CredentialsLog, EachFailureHasItsText) {
  appliance::WriteFile("/tmp/owned-by-nobody-known", "");
  // Uid and gid 54321 belong to no account, which produces the getpwuid failure; chown needs root.
  ASSERT_EQ(chown("/tmp/owned-by-nobody-known", 54321, 54321), 0);
  struct Case {
    std::function<void()> call;
    std::string expected;
  } cases[] = {
      {[] { ApplyCredentialsByName("no-such-account", true); },
       "ERROR: getpwnam(no-such-account) [Name not found]"},
      {[] { ApplyCredentialsByExecutable("/tmp/owned-by-nobody-known", true); },
       "ERROR: getpwuid(54321) [UID not found]"},
      {[] { ApplyCredentialsByExecutable(static_cast<const char *>(nullptr), true); },
       "ERROR: path shall NOT be NULL"},
      {[] { ApplyCredentialsByExecutable("/tmp/missing", false); },
       "ERROR: stat(/tmp/missing) [No such file or directory]"},
      {[] {
         // Dropping every id to nobody first takes away the privilege initgroups needs; the 1 in
         // the expected text is daemon's group.
         ApplyCredentialsByName("nobody", false);
         ApplyCredentialsByName("daemon", true);
       },
       "ERROR: initgroups(daemon, 1) [Operation not permitted]"},
      {[] {
         // After every id has been switched to bin, no root id is left to reset from.
         ApplyCredentialsByName("bin", false);
         ResetCredentialsByName("daemon", true);
       },
       "ERROR: You shall not pass by ResetCredentialsByName!"},
      {[] {
         ApplyCredentialsByName("bin", false);
         ResetCredentialsByExecutable("/bin/sh", true);
       },
       "ERROR: You shall not pass by ResetCredentialsByExecutable!"},
      {[] {
         ApplyCredentialsByName("bin", false);
         ResetCredentials(*getpwnam("daemon"), true);
       },
       "ERROR: You shall not pass by ResetCredentials!"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expected);
    // Cleared before each case, so the single line counted is the one this case logged.
    appliance::ClearSyslog();
    InChild(c.call);
    EXPECT_EQ(OnlyAuthLine(), c.expected);
  }
}
