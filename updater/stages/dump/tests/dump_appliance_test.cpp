// The database dump of old systems and the removal of the upgrade reason,
// in a fresh appliance per test: the dump script's bytes and where it runs,
// with stubs for the database's start script and pg_dumpall; the reset on
// service configuration files of the appliance's own directories.
#include <appliance.h>
#include <appliance_standins.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "appliance_log_matchers.h"
#include "stages/dump/dump.h"
#include "vexa.h"
#include "vexa_owners.h"

namespace fs = std::filesystem;
using updater_test::CountSyslog;
using updater_test::Exists;

namespace {

// The one path the dump script is written to, run from and removed from; every dump test checks
// that nothing is left there afterwards.
constexpr char kScript[] = "/tmp/.@DDPGDUMP.sh";
constexpr char kS20[] = "/usr/vexa/etc.defaults/rc.sysv/S20pgsql.sh";
constexpr char kPgsql[] = "/usr/vexa/etc.defaults/rc.sysv/pgsql.sh";
constexpr char kDumpAll[] = "/usr/bin/pg_dumpall";
constexpr char kDataLink[] = "/var/services/pgsql";
constexpr char kDataDir[] = "/volume1/@database/pgsql";
// The summary line logged once for each failed dump; its count tells a failed dump (1) from a
// clean or skipped one (0).
constexpr char kFailed[] = R"(updater:[0-9]+ Failed to dump pgsql database\.)";

// The exact bytes the script must hold. Each line ends in a space before its newline, and both the
// dump and its log land in the directory that the link resolves to.
const std::string kExpectedScript =
    "#!/bin/sh \n"
    "_PGDATA=/var/services/pgsql \n"
    "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" \n"
    "if [ -f /usr/vexa/etc.defaults/rc.sysv/S20pgsql.sh ]; then \n"
    "\tPGSQL_SCRIPT=\"/usr/vexa/etc.defaults/rc.sysv/S20pgsql.sh\" \n"
    "else \n"
    "\tPGSQL_SCRIPT=\"/usr/vexa/etc.defaults/rc.sysv/pgsql.sh\" \n"
    "fi \n"
    "${PGSQL_SCRIPT} start \n"
    "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
    "${PGDATA}/pg_upgrade_dump.log 2>&1 \n"
    "${PGSQL_SCRIPT} stop \n";

// Replaces the whole VERSION file, so a case can leave buildnumber out or give it empty.
void WriteVersion(const std::string &content) {
  appliance::WriteFile("/etc.defaults/VERSION", content);
}

// Only buildnumber varies: WriteBuild("5873") gives buildnumber="5873" on the third line, after
// major 5 and minor 2.
void WriteBuild(const std::string &build) {
  WriteVersion("majorversion=\"5\"\nminorversion=\"2\"\nbuildnumber=\"" + build + "\"\n");
}

// The database directory behind its link, and the start script.
void MakeDatabase(const char *startScript = kS20) {
  fs::create_directories(kDataDir);
  fs::create_directories("/var/services");
  // The script's readlink resolves PGDATA through this link, so the dump's paths appear under
  // kDataDir and not under the link.
  fs::create_symlink(kDataDir, kDataLink);
  appliance::InstallStub(startScript);
}

// Each recorded call's argv without argv[0], in call order, so a start followed by a stop compares
// equal to {{"start"},{"stop"}}.
std::vector<std::vector<std::string>> Arguments(const std::string &stub) {
  std::vector<std::vector<std::string>> calls;
  for (const auto &call : appliance::StubCalls(stub)) {
    calls.emplace_back(call.argv.begin() + 1, call.argv.end());
  }
  return calls;
}

using Calls = std::vector<std::vector<std::string>>;

TEST(DatabaseDump, AnOldSystemWritesRunsAndRemovesTheScript) {
  WriteBuild("5873");
  MakeDatabase();
  // A variable set in the test's own environment; the check below shows that it never reaches the
  // children.
  setenv("DUMP_TEST_MARK", "1", 1);
  // Clears any recorded error, so a leftover from an earlier test cannot shape the log.
  VLIBCErrSet(0, nullptr, 0);
  appliance::ClearSyslog();

  UPDTDumpDatabases();

  // 5873 is the highest build that dumps, so the start script brackets one pg_dumpall call with
  // start and stop.
  EXPECT_EQ(Arguments(kS20), (Calls{{"start"}, {"stop"}}));
  EXPECT_EQ(Arguments(kDumpAll),
            (Calls{{"-U", "postgres", "--disable-triggers", "-f",
                    std::string(kDataDir) + "/pgsql-32bit.sql"}}));
  // The shell's redirect creates this log under the resolved data directory.
  EXPECT_TRUE(Exists(std::string(kDataDir) + "/pg_upgrade_dump.log"));
  for (const std::string &stub : {std::string(kS20), std::string(kDumpAll)}) {
    for (const auto &call : appliance::StubCalls(stub)) {
      SCOPED_TRACE(stub);
      EXPECT_EQ(call.cwd, "/");
      // Only PATH is handed on; the shell adds its own PWD.
      std::vector<std::string> names;
      for (const auto &entry : call.env) names.push_back(entry.substr(0, entry.find('=')));
      // Sorting makes the comparison hold whatever order the environment lists the names in.
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"PATH", "PWD"}));
    }
  }
  EXPECT_FALSE(Exists(kScript));
  // A successful dump removes its script and logs nothing.
  EXPECT_TRUE(appliance::SyslogLines().empty());
}

// A start script that keeps what it finds while the dump script exists.
void WatchTheScriptFromTheStartScript() {
  fs::create_directories(kDataDir);
  fs::create_directories("/var/services");
  fs::create_symlink(kDataDir, kDataLink);
  // On start, this start script copies the dump script and records its mode, owner and type while
  // the script still exists; any other argument exits 0 at once.
  appliance::WriteFile(kS20,
                       "#!/bin/sh\n"
                       "[ \"$1\" = start ] || exit 0\n"
                       "cp /tmp/.@DDPGDUMP.sh /tmp/seen-script\n"
                       "stat -c '%a %u %F' /tmp/.@DDPGDUMP.sh > /tmp/seen-status\n",
                       0755);
}

TEST(DatabaseDump, TheScriptIsExactlyOursAndOnlyRootsWhileItRuns) {
  WriteBuild("5873");
  WatchTheScriptFromTheStartScript();
  UPDTDumpDatabases();
  EXPECT_EQ(appliance::ReadFile("/tmp/seen-script"), kExpectedScript);
  // Pinning the length at 431 makes a changed line show in the size as well.
  EXPECT_EQ(kExpectedScript.size(), 431u);
  // While it runs, the script is mode 600, owned by uid 0, and a regular file.
  EXPECT_EQ(appliance::ReadFile("/tmp/seen-status"), "600 0 regular file\n");
  EXPECT_FALSE(Exists(kScript));
}

TEST(DatabaseDump, WithoutS20TheOtherStartScriptRuns) {
  WriteBuild("4000");
  // Only pgsql.sh is installed, so the script's -f test takes the else branch.
  MakeDatabase(kPgsql);
  UPDTDumpDatabases();
  EXPECT_EQ(Arguments(kPgsql), (Calls{{"start"}, {"stop"}}));
  EXPECT_EQ(Arguments(kDumpAll).size(), 1u);
  // The fallback must not create S20pgsql.sh.
  EXPECT_FALSE(Exists(kS20));
}

TEST(DatabaseDump, WhichBuildsDump) {
  struct Case {
    const char *version;
    bool dumps;
  } cases[] = {
      {"buildnumber=\"5874\"\n", false},
      {"buildnumber=\"9000\"\n", false},
      {"buildnumber=\"5873\"\n", true},
      {"majorversion=\"5\"\n", true},  // no build number: build 0
      {"buildnumber=\"\"\n", true},
  };
  // Made once: the link and the directory persist across every case of the loop.
  MakeDatabase();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.version);
    WriteVersion(c.version);
    // A stale script of an earlier run.
    appliance::WriteFile(kScript, "touch /tmp/stale-ran\n");
    // Calls accumulate across the loop, so each case checks only its own increase.
    const size_t before = appliance::StubCalls(kDumpAll).size();
    appliance::ClearSyslog();
    UPDTDumpDatabases();
    EXPECT_EQ(appliance::StubCalls(kDumpAll).size(), before + (c.dumps ? 1 : 0));
    EXPECT_FALSE(Exists(kScript));
    EXPECT_FALSE(Exists("/tmp/stale-ran"));
    EXPECT_EQ(CountSyslog(kFailed), 0);
  }
}

TEST(DatabaseDump, FailuresAreLoggedAndTheScriptRemoved) {
  struct Case {
    const char *name;
    bool version;
    int stopExit;
    const char *line;
    bool dumped;
  } cases[] = {
      {"no version file", false, 0, R"(updater:[0-9]+ Failed to get build number)", false},
      // A never-recorded error prints an empty source name.
      {"stop exits 1", true, 1, R"(updater:[0-9]+ failed to dump database\[0x0000 :0\])", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The link left by the previous case would make create_symlink throw, so /var/services is
    // cleared first.
    fs::remove_all("/var/services");
    MakeDatabase();
    // Only the stop call's exit code changes: 0 in the first case, 1 in the second.
    appliance::SetStubAnswer(kS20, "stop", {c.stopExit, "", 0});
    if (c.version) {
      // A failing stop shows at build 5000 too, since every build up to 5873 dumps.
      WriteBuild("5000");
    } else {
      fs::remove("/etc.defaults/VERSION");
    }
    const size_t before = appliance::StubCalls(kDumpAll).size();
    VLIBCErrSet(0, nullptr, 0);
    appliance::ClearSyslog();
    UPDTDumpDatabases();
    EXPECT_EQ(appliance::StubCalls(kDumpAll).size(), before + (c.dumped ? 1 : 0));
    EXPECT_EQ(CountSyslog(c.line), 1);
    EXPECT_EQ(CountSyslog(kFailed), 1);
    // Exactly two lines: the case's own line and kFailed.
    EXPECT_EQ(appliance::SyslogLines().size(), 2u);
    EXPECT_FALSE(Exists(kScript));
  }
}

TEST(DatabaseDump, TheScriptsStatusIsTheStopsSoAFailingDumpProgramGoesUnseen) {
  WriteBuild("5873");
  MakeDatabase();
  // pg_dumpall exits 1, but the script ends with the stop command, whose 0 becomes the script's
  // status, so nothing is logged.
  appliance::InstallStub(kDumpAll, 1);
  appliance::ClearSyslog();
  UPDTDumpDatabases();
  EXPECT_EQ(Arguments(kDumpAll).size(), 1u);
  EXPECT_EQ(Arguments(kS20), (Calls{{"start"}, {"stop"}}));
  EXPECT_TRUE(appliance::SyslogLines().empty());
  EXPECT_FALSE(Exists(kScript));
}

TEST(DatabaseDump, WhatOthersLeftAtTheScriptsPathIsNeverUsed) {
  WriteBuild("5873");
  WatchTheScriptFromTheStartScript();
  appliance::WriteFile("/etc/precious", "keep");
  // Three things are planted at the script's path; each time, the dump must write a fresh file
  // rather than follow, reuse or enter what it finds there.
  enum class Plant { kLink, kForeignScript, kDirectory };
  struct Case {
    const char *name;
    Plant plant;
  } cases[] = {{"a link to a file root owns", Plant::kLink},
               {"another user's script", Plant::kForeignScript},
               {"another user's directory holding a script", Plant::kDirectory}};
  const std::string inside = std::string(kScript) + "/inside.sh";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove("/tmp/seen-script");
    fs::remove("/tmp/seen-status");
    switch (c.plant) {
      case Plant::kLink:
        // Writing through this link would change /etc/precious, which must still read "keep"
        // afterwards.
        fs::create_symlink("/etc/precious", kScript);
        break;
      case Plant::kForeignScript:
        appliance::WriteFile(kScript, "#!/bin/sh\ntouch /tmp/planted-ran\n", 0777);
        // uid 1000 makes the planted script another user's.
        ASSERT_EQ(chown(kScript, 1000, 1000), 0);
        break;
      case Plant::kDirectory:
        ASSERT_EQ(mkdir(kScript, 0777), 0);
        appliance::WriteFile(inside, "#!/bin/sh\ntouch /tmp/planted-ran\n", 0777);
        // The directory itself belongs to uid 1000; the script inside it must never run.
        ASSERT_EQ(chown(kScript, 1000, 1000), 0);
        break;
    }
    appliance::ClearSyslog();
    UPDTDumpDatabases();
    // What ran was a fresh file of root's that nobody else can change.
    EXPECT_EQ(appliance::ReadFile("/tmp/seen-script"), kExpectedScript);
    EXPECT_EQ(appliance::ReadFile("/tmp/seen-status"), "600 0 regular file\n");
    EXPECT_EQ(appliance::ReadFile("/etc/precious"), "keep");
    EXPECT_FALSE(Exists("/tmp/planted-ran"));
    EXPECT_FALSE(Exists(kScript));
    // A directory cannot be unlinked, so it is moved aside under a 12-character suffix and logged
    // by fixed_names; a link or a file is simply removed, with no log line.
    if (c.plant == Plant::kDirectory) {
      // Moved aside whole, with nothing in it touched.
      EXPECT_EQ(CountSyslog(R"(fixed_names:[0-9]+ Moved '/tmp/\.@DDPGDUMP\.sh' aside as '/tmp/\.@DDPGDUMP\.sh\.aside-[A-Za-z0-9]{12}')"), 1);
      EXPECT_EQ(appliance::SyslogLines().size(), 1u);
      std::vector<fs::path> aside;
      for (const auto &entry : fs::directory_iterator("/tmp")) {
        if (entry.path().filename().string().rfind(".@DDPGDUMP.sh.aside-", 0) == 0) aside.push_back(entry.path());
      }
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(appliance::ReadFile((aside[0] / "inside.sh").string()), "#!/bin/sh\ntouch /tmp/planted-ran\n");
      struct stat st{};
      ASSERT_EQ(lstat(aside[0].c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 1000u);
      // Removed so that the next case's scan of /tmp finds only its own aside directory.
      fs::remove_all(aside[0]);
    } else {
      EXPECT_TRUE(appliance::SyslogLines().empty());
    }
  }
  // One dump per case: all three runs reached pg_dumpall.
  EXPECT_EQ(appliance::StubCalls(kDumpAll).size(), 3u);
}

TEST(DatabaseDump, AScriptThatCannotBeWrittenWholeNeverRuns) {
  WriteBuild("5873");
  MakeDatabase();
  // /tmp with no room left: the file is made, its bytes do not fit.
  ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, "size=16k"), 0);
  {
    FILE *filler = fopen("/tmp/filler", "w");
    ASSERT_NE(filler, nullptr);
    const std::string block(4096, 'f');
    // Writes 4096-byte blocks until a write or a flush fails, leaving no room.
    while (fwrite(block.data(), 1, block.size(), filler) == block.size() && fflush(filler) == 0) {
    }
    fclose(filler);
  }
  appliance::ClearSyslog();
  UPDTDumpDatabases();
  // With the script incomplete, neither the start script nor pg_dumpall runs.
  EXPECT_TRUE(appliance::StubCalls(kS20).empty());
  EXPECT_TRUE(appliance::StubCalls(kDumpAll).empty());
  EXPECT_FALSE(Exists(kScript));
  // The bracketed text is the message for errno ENOSPC.
  EXPECT_EQ(CountSyslog(R"(updater:[0-9]+ failed to create script for upgrading PostgreSQL \[No space left on device\])"), 1);
  EXPECT_EQ(CountSyslog(kFailed), 1);
  // Unmounting brings the original /tmp back for later tests.
  umount("/tmp");
}

TEST(DatabaseDump, AScriptPathThatCannotBeTakenFailsTheDump) {
  WriteBuild("5873");
  MakeDatabase();
  // A mount there can be neither removed nor moved aside.
  fs::create_directories(kScript);
  // A mount point cannot be unlinked or renamed (EBUSY), so moving it aside fails and the script
  // is never written.
  ASSERT_EQ(mount("tmpfs", kScript, "tmpfs", 0, "size=16k"), 0);
  appliance::ClearSyslog();
  UPDTDumpDatabases();
  EXPECT_TRUE(appliance::StubCalls(kDumpAll).empty());
  EXPECT_EQ(CountSyslog(R"(fixed_names:[0-9]+ Failed to move '/tmp/\.@DDPGDUMP\.sh' aside \[Device or resource busy\])"), 1);
  EXPECT_EQ(CountSyslog(R"(updater:[0-9]+ failed to create script for upgrading PostgreSQL \[Device or resource busy\])"), 1);
  EXPECT_EQ(CountSyslog(kFailed), 1);
  umount(kScript);
}

// ---------------------------------------------------------------------------
// Upgrade reason

constexpr char kBaseDir[] = "/usr/vexa/etc/vexaservice.d";
constexpr char kOverrideDir[] = "/usr/vexa/etc/vexaservice.override";
constexpr char kRuntimeDir[] = "/run/vexaservice/service";

// Only with package true does the base configuration carry is_package "yes", which decides whether
// the reset touches the service's runtime file.
void WriteService(const std::string &name, bool package) {
  appliance::WriteFile(std::string(kBaseDir) + "/" + name + ".cfg",
                       std::string(R"({"auto_start":"yes","init_job_map":{"upstart":["job"]})") +
                           (package ? R"(,"is_package":"yes"})" : "}"));
}

std::string RuntimePath(const std::string &name) {
  return std::string(kRuntimeDir) + "/" + name + ".cfg";
}

// Parsing and printing plainly makes comparisons ignore formatting; a file that json-c cannot
// parse gives "unparsed".
std::string Json(const std::string &path) {
  const vexa::UniqueJson object(json_object_from_file(path.c_str()));
  return object ? json_object_to_json_string_ext(object.get(), JSON_C_TO_STRING_PLAIN) : "unparsed";
}

// A loses only the reason and its list is written after its other keys; B, which is no package,
// keeps its bytes; C's list, emptied, disappears; N stays as it was.
TEST(UpgradeReason, RemovedFromPackageServicesOnly) {
  WriteService("A", true);
  WriteService("B", false);
  WriteService("C", true);
  WriteService("N", true);
  appliance::WriteFile(RuntimePath("A"), R"({"custom":["a","nxo-upgrade","b"],"k":"1"})");
  const std::string untouched = R"({"custom":["nxo-upgrade"]})";
  appliance::WriteFile(RuntimePath("B"), untouched);
  appliance::WriteFile(RuntimePath("C"), R"({"k":"2","custom":["nxo-upgrade"]})");
  appliance::WriteFile(RuntimePath("N"), R"({"custom":["other"]})");
  appliance::ClearSyslog();

  UPDTResetUpgradeReason("7135");

  EXPECT_EQ(Json(RuntimePath("A")), R"({"k":"1","custom":["a","b"]})");
  EXPECT_EQ(appliance::ReadFile(RuntimePath("B")), untouched);
  EXPECT_EQ(Json(RuntimePath("C")), R"({"k":"2"})");
  EXPECT_EQ(appliance::ReadFile(RuntimePath("N")), R"({"custom":["other"]})");
  EXPECT_EQ(CountSyslog(R"(updater:[0-9]+ Start reset reason for v\.7135 )"), 1);
  // Only the start line is logged.
  EXPECT_EQ(appliance::SyslogLines().size(), 1u);
}

TEST(UpgradeReason, AServiceThatCannotBeResetIsLoggedAndTheOthersStillAre) {
  // D's reason comes from its override while its runtime file is corrupt:
  // writing the runtime layer back would lose what it holds.
  WriteService("D", true);
  WriteService("E", true);
  // The override supplies D's reason while its runtime file does not parse, so D fails and keeps
  // its bytes, and E still loses its reason.
  appliance::WriteFile(std::string(kOverrideDir) + "/D.cfg", R"({"custom":["nxo-upgrade"]})");
  const std::string corrupt = R"({"custom":["x"],"k":)";
  appliance::WriteFile(RuntimePath("D"), corrupt);
  appliance::WriteFile(RuntimePath("E"), R"({"custom":["nxo-upgrade","e"]})");
  // F's base cannot be read: listed services only.
  appliance::WriteFile(std::string(kBaseDir) + "/F.cfg", "{");
  appliance::ClearSyslog();

  UPDTResetUpgradeReason("7135");

  EXPECT_EQ(appliance::ReadFile(RuntimePath("D")), corrupt);
  EXPECT_EQ(Json(RuntimePath("E")), R"({"custom":["e"]})");
  // The failure names the service and an error code with source:line.
  EXPECT_EQ(CountSyslog(R"(updater:[0-9]+ Failed to reset D \[0x[0-9A-F]{4} [a-z_]*:[0-9]+\])"), 1);
  EXPECT_EQ(CountSyslog("servicecfg_config_info_set:[0-9]+ Failed to get json object for set "
                        "service config info"),
            1);
  // The unparsable F.cfg is found under an error subdirectory of kBaseDir afterwards.
  EXPECT_TRUE(Exists(std::string(kBaseDir) + "/error/F.cfg"));
}

TEST(UpgradeReason, ACustomThatIsNoListIsLeftAlone) {
  WriteService("G", true);
  // A custom that holds a string, not a list, is left byte for byte, and only the start line is
  // logged.
  appliance::WriteFile(RuntimePath("G"), R"({"custom":"nxo-upgrade"})");
  appliance::ClearSyslog();
  UPDTResetUpgradeReason("7135");
  EXPECT_EQ(appliance::ReadFile(RuntimePath("G")), R"({"custom":"nxo-upgrade"})");
  EXPECT_EQ(appliance::SyslogLines().size(), 1u);
}

TEST(UpgradeReason, NoServiceDirectoryIsLogged) {
  // With the base directory gone, enumeration fails after the start line has already been logged.
  fs::remove_all(kBaseDir);
  VLIBCErrSet(0, nullptr, 0);
  appliance::ClearSyslog();
  UPDTResetUpgradeReason("7135");
  EXPECT_EQ(CountSyslog(R"(updater:[0-9]+ Start reset reason for v\.7135 )"), 1);
  EXPECT_EQ(CountSyslog(R"(updater:[0-9]+ Failed to enum service \[0x[0-9A-F]{4} [a-z_]*:[0-9]+\])"),
            1);
}

}  // namespace
