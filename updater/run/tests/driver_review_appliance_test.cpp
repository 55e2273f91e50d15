// The two steps of a run that hang on the running build: the database dump
// between the post-action and the success end, and the upgrade-reason reset
// of the failure end. Each case installs a system of the build under test,
// unpacks a patch into "/volume1/upd@te" and starts the patch's own tool
// from there as a small update (-r), which runs no five-second pause.
#include <gtest/gtest.h>

#include <json-c/json.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <appliance.h>
#include <installed_system.h>
#include <patch_builder.h>

#include "appliance_log_matchers.h"

using namespace updater_test;
namespace fs = std::filesystem;

namespace {

constexpr char kPatch[] = "/volume1/upd@te";
constexpr char kTool[] = "/volume1/upd@te/updater";

// The database server's start script and the dump program the generated
// script runs, and where it finds the database directory.
constexpr char kStartScript[] = "/usr/vexa/etc.defaults/rc.sysv/S20pgsql.sh";
constexpr char kDumpAll[] = "/usr/bin/pg_dumpall";
constexpr char kDataLink[] = "/var/services/pgsql";
constexpr char kDataDir[] = "/volume1/@database/pgsql";
constexpr char kScript[] = "/tmp/.@DDPGDUMP.sh";

// Package services' layers.
constexpr char kBaseDir[] = "/usr/vexa/etc/vexaservice.d";
constexpr char kRuntimeDir[] = "/run/vexaservice/service";

// A system of this build with a patch for it (or, with otherModel, for
// another model, which the small update's model test refuses: 12).
void Prepare(const std::string &build, bool otherModel = false) {
  appliance::InstalledSystemRecipe system;
  system.version.Set("buildnumber", build);
  appliance::InstallSystem(system);
  appliance::PatchRecipe patch = appliance::RunnablePatchRecipe();
  if (otherModel) patch.version->Set("unique", "vexa_x86_64_other");
  appliance::BuildPatch(kPatch, patch);
}

appliance::RunResult RunTool(const std::vector<std::string> &options) {
  std::vector<std::string> argv = {kTool};
  argv.insert(argv.end(), options.begin(), options.end());
  return appliance::Run(argv);
}

void MakeDatabase() {
  fs::create_directories(kDataDir);
  fs::create_directories(fs::path(kDataLink).parent_path());
  fs::create_symlink(kDataDir, kDataLink);
  fs::create_directories(fs::path(kStartScript).parent_path());
  appliance::InstallStub(kStartScript);
  appliance::InstallStub(kDumpAll);
}

std::vector<std::string> FirstArguments(const std::string &stub) {
  std::vector<std::string> first;
  for (const appliance::StubCall &call : appliance::StubCalls(stub)) {
    first.push_back(call.argv.size() > 1 ? call.argv[1] : "");
  }
  return first;
}

std::string ProgressText() { return Exists(kProgress) ? appliance::ReadFile(kProgress) : ""; }

// Index of the first system-log message matching pattern, -1 when none.
int FirstSyslog(const std::string &pattern) {
  const std::regex re(pattern);
  const std::vector<appliance::SyslogLine> lines = appliance::SyslogLines();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (std::regex_match(lines[i].message, re)) return static_cast<int>(i);
  }
  return -1;
}

void WritePackageService(const std::string &name, const std::string &runtime) {
  appliance::WriteFile(std::string(kBaseDir) + "/" + name + ".cfg",
                       R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},"is_package":"yes"})");
  appliance::WriteFile(std::string(kRuntimeDir) + "/" + name + ".cfg", runtime);
}

std::string CustomOf(const std::string &name) {
  json_object *object = json_object_from_file((std::string(kRuntimeDir) + "/" + name + ".cfg").c_str());
  if (object == nullptr) return "unparsed";
  json_object *custom = nullptr;
  std::string text = "absent";
  if (json_object_object_get_ex(object, "custom", &custom)) {
    text = json_object_to_json_string_ext(custom, JSON_C_TO_STRING_PLAIN);
  }
  json_object_put(object);
  return text;
}

}  // namespace

TEST(RunDriverReview, AnOldSystemDumpsItsDatabasesBeforeTheSuccessEnd) {
  Prepare("5873");
  MakeDatabase();

  const appliance::RunResult result = RunTool({"-r", "/volume1"});

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(ProgressText().substr(0, 4), "R:0:");
  EXPECT_EQ(FirstArguments(kStartScript), (std::vector<std::string>{"start", "stop"}));
  EXPECT_EQ(FirstArguments(kDumpAll), (std::vector<std::string>{"-U"}));
  EXPECT_TRUE(Exists(std::string(kDataDir) + "/pg_upgrade_dump.log"));
  EXPECT_FALSE(Exists(kScript));
  EXPECT_EQ(UpdateLogMessages().back(), "Congratulations!! The update has been completed!!");
}

TEST(RunDriverReview, ANewerSystemDumpsNothing) {
  Prepare("5874");
  MakeDatabase();

  const appliance::RunResult result = RunTool({"-r", "/volume1"});

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(appliance::StubCalls(kStartScript).empty());
  EXPECT_TRUE(appliance::StubCalls(kDumpAll).empty());
}

TEST(RunDriverReview, AFailedRunOnBuild7135TakesTheUpgradeReasonOut) {
  Prepare("7135", /*otherModel=*/true);
  WritePackageService("P", R"({"custom":["nxo-upgrade","keep"]})");
  appliance::ClearSyslog();

  const appliance::RunResult result = RunTool({"-r", "/volume1"});

  EXPECT_EQ(result.status, 12) << result.err;
  EXPECT_EQ(CustomOf("P"), R"(["keep"])");
  const int reset = FirstSyslog(R"(updater:[0-9]+ Start reset reason for v\.7135 )");
  const int failed = FirstSyslog(R"(updater:[0-9]+ Failed to accomplish the update! \(errno = 12\))");
  EXPECT_GE(reset, 0);
  EXPECT_GT(failed, reset);
  EXPECT_EQ(CountSyslog(".*No need to reset reason.*"), 0);
}

TEST(RunDriverReview, AFailedRunOnAnotherBuildKeepsTheUpgradeReason) {
  Prepare("7136", /*otherModel=*/true);
  WritePackageService("P", R"({"custom":["nxo-upgrade","keep"]})");
  appliance::ClearSyslog();

  const appliance::RunResult result = RunTool({"-r", "/volume1"});

  EXPECT_EQ(result.status, 12) << result.err;
  EXPECT_EQ(CustomOf("P"), R"(["nxo-upgrade","keep"])");
  EXPECT_EQ(CountSyslog(R"(updater:[0-9]+ No need to reset reason for v\.7136 )"), 1);
  EXPECT_EQ(CountSyslog(".*Start reset reason.*"), 0);
}

TEST(RunDriverReview, ASingleQuestionOnBuild7135KeepsTheUpgradeReason) {
  Prepare("7135");
  WritePackageService("P", R"({"custom":["nxo-upgrade","keep"]})");
  appliance::ClearSyslog();

  // -d outside network-install mode is refused at once.
  const appliance::RunResult result = RunTool({"-d", "/volume1/upd@te"});

  EXPECT_EQ(result.status, 255) << result.err;
  EXPECT_EQ(CustomOf("P"), R"(["nxo-upgrade","keep"])");
  EXPECT_EQ(CountSyslog(".*reset reason.*"), 0);
}
