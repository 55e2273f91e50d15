// The virtual-machine edition's host check in a fresh appliance per test
// case. The preparation program and the host tool are recording stubs; the
// host tool answers each of its two queries by its first argument.
#include <gtest/gtest.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <appliance.h>
#include <appliance_standins.h>

#include <string>
#include <vector>

#include "appliance_log_matchers.h"
#include "questions/vnxo/vnxo.h"

using updater_test::CountSyslogAt;

namespace {

// Every counted message must follow the tool's log source, a colon, a run of digits and a space,
// so that lines from other sources never match.
constexpr char kLog[] = "vnxo_updater:[0-9]+ ";
constexpr char kVersion[] = "/etc.defaults/VERSION";
constexpr char kPrepare[] = "/usr/vexa/bin/vexavnxoupgradeprepare";
constexpr char kHostTool[] = "/usr/vexa/bin/vexavnxotool";
constexpr char kHostQuery[] = "--host-nxo-version-get";
constexpr char kPackageQuery[] = "--host-virtualization-package-version-get";

// The text is a regular expression, so callers escape dots and brackets. Only lines at LOG_ERR are
// counted, and the tool logs even its progress lines at that level.
int Count(const std::string &text) { return CountSyslogAt(std::string(kLog) + text, LOG_ERR); }

void SetBuild(const std::string &build) {
  // Only the build number decides the road: up to 7279 the preparation program runs, above it the
  // host tool is asked.
  appliance::WriteFile(kVersion, "majorversion=\"6\"\nminorversion=\"2\"\nbuildnumber=\"" + build + "\"\n");
}

// Both values go into the JSON without quotes, so a quoted build such as "\"7267\"" becomes a JSON
// string and fails the integer-type check.
std::string HostAnswer(const std::string &build, const std::string &smallFix) {
  return "{\"buildnumber\": " + build + ", \"smallfixnumber\": " + smallFix + ", \"other\": \"x\"}\n";
}
std::string PackageAnswer(const std::string &version) { return "{\"version\": " + version + "}\n"; }

class VnxoCheck : public testing::Test {
 protected:
  // The default answers equal the minimums (host 7267 with small fix 0, package 1.1.0-7203), so
  // both checks pass unless a test changes one answer.
  void SetUp() override {
    ASSERT_TRUE(appliance::Inside());
    appliance::InstallStub(kPrepare, 0);
    // Any query without its own answer exits 9 and prints a line that is not JSON, so an
    // unexpected query would show up as a failed check.
    appliance::InstallStub(kHostTool, 9, "unexpected query\n");
    AnswerHost(HostAnswer("7267", "0"));
    AnswerPackage(PackageAnswer("\"1.1.0-7203\""));
  }
  static void AnswerHost(const std::string &line, int exitCode = 0) {
    appliance::SetStubAnswer(kHostTool, kHostQuery, {exitCode, line});
  }
  static void AnswerPackage(const std::string &line, int exitCode = 0) {
    appliance::SetStubAnswer(kHostTool, kPackageQuery, {exitCode, line});
  }
  // Each expected call has argv[0] as the program and argv[1] as the query. A call with any other
  // argument count shows as "(odd call)", so it fails the vector comparison instead of being
  // skipped.
  static std::vector<std::string> Queries() {
    std::vector<std::string> queries;
    for (const appliance::StubCall &call : appliance::StubCalls(kHostTool))
      queries.push_back(call.argv.size() == 2 ? call.argv[1] : "(odd call)");
    return queries;
  }
};

// ---------------------------------------------------------------------------
// Up to build 7279: the preparation program decides

TEST_F(VnxoCheck, UpToBuild7279ThePreparationProgramDecides) {
  // 7279 is the last build handed to the preparation program, so this tests the inclusive edge.
  SetBuild("7279");
  // Any nonzero status from running the program gives result 2. The logged status is -1 for a
  // killed program and 255 for a missing one.
  const struct {
    const char *name;
    bool installed;
    int exitCode, signal;
    int result;
    const char *line;  // after "VNXO upgrade prepare failed"
  } cases[] = {
      {"exits 0", true, 0, 0, 0, nullptr},
      {"exits 4", true, 4, 0, 2, "\\[4\\]"},
      {"killed", true, 0, SIGKILL, 2, "\\[-1\\]"},
      {"missing", false, 0, 0, 2, "\\[255\\]"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    appliance::ClearSyslog();
    // The stub is removed in every case, so the "missing" case really runs with no program there.
    unlink(kPrepare);
    if (c.installed) {
      appliance::InstallStub(kPrepare, c.exitCode);
      if (c.signal != 0) appliance::SetStubSignal(kPrepare, c.signal);
    }
    // Stub calls pile up across cases, so the check counts only the one call this case adds.
    const size_t callsBefore = appliance::StubCalls(kPrepare).size();

    EXPECT_EQ(VNXOUpgradePrepare(), c.result);
    EXPECT_EQ(Count("VNXO upgrade preparing\\.\\.\\."), 1);
    EXPECT_EQ(Count("VNXO upgrade prepare failed" + std::string(c.line ? c.line : "")), c.line ? 1 : 0);
    EXPECT_EQ(Count("VNXO upgrade prepare result\\[" + std::to_string(c.result) + "\\]"), 1);
    // This road never asks the host tool anything.
    EXPECT_TRUE(Queries().empty());
    if (!c.installed) continue;
    const std::vector<appliance::StubCall> calls = appliance::StubCalls(kPrepare);
    ASSERT_EQ(calls.size(), callsBefore + 1);
    const appliance::StubCall &call = calls.back();
    // The program gets the minimum host build and small fix as decimal text.
    EXPECT_EQ(call.argv, (std::vector<std::string>{kPrepare, "7267", "0"}));
    EXPECT_EQ(call.cwd, "/");
    ASSERT_EQ(call.env.size(), 1U);
    // The only variable in the environment must start with PATH=.
    EXPECT_EQ(call.env[0].rfind("PATH=", 0), 0U) << call.env[0];
  }
}

// ---------------------------------------------------------------------------
// Above build 7279: the host tool's two answers

TEST_F(VnxoCheck, TheHostsSystemVersionIsComparedBuildFirst) {
  // 7280 is the first build above the preparation program's range, so the host tool is asked.
  SetBuild("7280");
  // Build is compared first. For example, 7268 with small fix -1 passes because 7268 > 7267, but
  // 7267 with -1 fails because the builds are equal and -1 < 0. The log then reads [host build,
  // host fix, min build, min fix].
  const struct {
    const char *name;
    std::string line;
    int result;
    const char *log;
  } cases[] = {
      {"7267 with small fix 0 passes", HostAnswer("7267", "0"), 0, nullptr},
      {"7266 with small fix 5 is too old", HostAnswer("7266", "5"), 1,
       "host nxo version not compatible \\[7266,5,7267,0\\]"},
      {"7268 with small fix -1 passes", HostAnswer("7268", "-1"), 0, nullptr},
      {"7267 with small fix -1 is too old", HostAnswer("7267", "-1"), 1,
       "host nxo version not compatible \\[7267,-1,7267,0\\]"},
      {"a build given as a string", HostAnswer("\"7267\"", "0"), 2, "Json format error [\\s\\S]*"},
      {"no small fix number", "{\"buildnumber\": 7300}\n", 2, "Json format error [\\s\\S]*"},
      {"not JSON", "build 7300\n", 2, "Failed to parse json build 7300\n"},
      {"no line", "", 2, "Failed to readline, errno=.*"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    appliance::ClearSyslog();
    // Queries keep piling up across cases, so only the ones after this index belong to this case.
    const size_t before = Queries().size();
    AnswerHost(c.line);

    EXPECT_EQ(VNXOUpgradePrepare(), c.result);
    if (c.log != nullptr) {
      EXPECT_EQ(Count(c.log), 1);
    }
    EXPECT_EQ(Count("Check NXO version fail \\[" + std::to_string(c.result) + "\\]"), c.result != 0 ? 1 : 0);
    // The result line comes twice on this road.
    EXPECT_EQ(Count("VNXO upgrade prepare result\\[" + std::to_string(c.result) + "\\]"), 2);
    std::vector<std::string> want{kHostQuery};
    if (c.result == 0) want.push_back(kPackageQuery);  // a failed first query asks nothing more
    const std::vector<std::string> queries = Queries();
    EXPECT_EQ(std::vector<std::string>(queries.begin() + static_cast<long>(before), queries.end()), want);
    // Above 7279 the preparation program is never run.
    EXPECT_TRUE(appliance::StubCalls(kPrepare).empty());
  }
}

// Only positions present in both versions are compared, at most four. "1.2.0-7000" is too old: its
// larger second field does not save it, because its fourth field, 7000, is below 7203.
// "2.0.0-7300" is too old because its second field, 0, is below 1. An exit of 2 with no line gives
// a pclose status of 512 (2 shifted left by 8).
TEST_F(VnxoCheck, TheHostsPackageVersionIsComparedFieldByField) {
  SetBuild("7280");
  const struct {
    const char *name;
    std::string line;
    int exitCode;
    int result;
    const char *log;
  } cases[] = {
      {"the minimum itself", PackageAnswer("\"1.1.0-7203\""), 0, 0, nullptr},
      {"underscore as a delimiter", PackageAnswer("\"1.1.0_7204\""), 0, 0, nullptr},
      {"three fields", PackageAnswer("\"1.1.0\""), 0, 0, nullptr},
      {"five fields, the first four decide", PackageAnswer("\"1.1.0-7203-9\""), 0, 0, nullptr},
      {"a later field smaller", PackageAnswer("\"1.2.0-7000\""), 0, 3, nullptr},
      {"a second field smaller", PackageAnswer("\"2.0.0-7300\""), 0, 3, nullptr},
      {"five fields, the fourth smaller", PackageAnswer("\"1.1.0-7202-9\""), 0, 3, nullptr},
      {"two fields", PackageAnswer("\"1.1\""), 0, 2, "Invalid old version 1\\.1"},
      {"a number", PackageAnswer("110"), 0, 2, "Json format error [\\s\\S]*"},
      {"not JSON", "version 1.1.0-7203\n", 0, 2, "Failed to parse json version 1\\.1\\.0-7203\n"},
      {"no line, exit 1: too old", "", 1, 3, "Package version is too old"},
      {"no line, exit 2: failed", "", 2, 2, "Failed to pclose \\[512\\]"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    appliance::ClearSyslog();
    AnswerPackage(c.line, c.exitCode);

    EXPECT_EQ(VNXOUpgradePrepare(), c.result);
    if (c.log != nullptr) {
      EXPECT_EQ(Count(c.log), 1);
    }
    EXPECT_EQ(Count("Check package version fail \\[" + std::to_string(c.result) + "\\]"), c.result != 0 ? 1 : 0);
    // The default host answer passes, so only the package check can fail here.
    EXPECT_EQ(Count("Check NXO version fail.*"), 0);
    EXPECT_EQ(Count("VNXO upgrade prepare result\\[" + std::to_string(c.result) + "\\]"), 2);
    // On the no-line road the stream is closed early and cleared, so the later close-failure
    // message never appears.
    EXPECT_EQ(Count("Failed to pclose (nxo|package) version result"), 0);
  }
}

// The host's version text is kept in 32 bytes, so 31 characters. "1.1.0." takes 6 of them, leaving
// 25 for the fourth field, whose value then falls below 7203.
TEST_F(VnxoCheck, ALongPackageVersionIsCutTo31Characters) {
  SetBuild("7280");
  // Whole, the fourth field reads 7300; cut after 31 characters it is
  // zeros alone.
  const std::string fourth = std::string(24, '0') + "7300";
  AnswerPackage(PackageAnswer("\"1.1.0." + fourth + "\""));
  EXPECT_EQ(VNXOUpgradePrepare(), 3);
  // Removing 20 zeros leaves "00007300", 14 characters in all, which fit and read 7300, so the
  // package is allowed.
  AnswerPackage(PackageAnswer("\"1.1.0." + fourth.substr(20) + "\""));
  EXPECT_EQ(VNXOUpgradePrepare(), 0);
}

// ---------------------------------------------------------------------------
// No running build

TEST_F(VnxoCheck, WithoutAPositiveRunningBuildNothingRuns) {
  // With no version file the failed read logs "Failed to get buildnumber" twice. A build of zero
  // or less logs it once, after the "Invalid buildnum" line.
  const struct {
    const char *name;
    const char *version;  // null: no version file
    int failedLines;
    const char *invalid;
  } cases[] = {
      {"build 0", "buildnumber=\"0\"\n", 1, "Invalid buildnum 0"},
      {"build -5", "buildnumber=\"-5\"\n", 1, "Invalid buildnum -5"},
      {"no build number", "majorversion=\"6\"\n", 1, "Invalid buildnum "},
      {"no version file", nullptr, 2, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    appliance::ClearSyslog();
    unlink(kVersion);
    if (c.version != nullptr) appliance::WriteFile(kVersion, c.version);

    // The result line comes only once, because AskHost never runs.
    EXPECT_EQ(VNXOUpgradePrepare(), -1);
    EXPECT_EQ(Count("Failed to get buildnumber"), c.failedLines);
    if (c.invalid != nullptr) {
      EXPECT_EQ(Count(c.invalid), 1);
    }
    EXPECT_EQ(Count("VNXO upgrade prepare result\\[-1\\]"), 1);
  }
  // Checked after every case: on no case did the preparation program or the host tool run.
  EXPECT_TRUE(appliance::StubCalls(kPrepare).empty());
  EXPECT_TRUE(Queries().empty());
}

}  // namespace
