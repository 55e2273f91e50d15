// Service configuration files in their own directories of a fresh
// appliance: the schema check of base files, the three layers, writing a
// layer and listing the services.
#include <appliance.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "vexa.h"
#include "vexa_owners.h"

namespace fs = std::filesystem;

namespace {

constexpr char kBaseDir[] = "/usr/vexa/etc/vexaservice.d";
constexpr char kOverrideDir[] = "/usr/vexa/etc/vexaservice.override";
constexpr char kRuntimeDir[] = "/run/vexaservice/service";
// The smallest base file that passes validation: auto_start and init_job_map.upstart are required,
// as the failing cases below show.
constexpr char kMinimalBase[] = R"({"auto_start":"yes","init_job_map":{"upstart":["job"]}})";

// Resets the library error code so that VLIBCErrGet afterwards reflects only the call under test.
void ClearErr() { VLIBCErrSet(0, nullptr, 0); }

std::string Base(const std::string &name) { return std::string(kBaseDir) + "/" + name + ".cfg"; }
std::string Override(const std::string &name) {
  return std::string(kOverrideDir) + "/" + name + ".cfg";
}
std::string Runtime(const std::string &name) {
  return std::string(kRuntimeDir) + "/" + name + ".cfg";
}

bool Exists(const std::string &path) {
  struct stat st;
  // lstat does not follow links, so any entry at the path counts, a dangling link included.
  return lstat(path.c_str(), &st) == 0;
}

std::string Compact(json_object *object) {
  // Plain JSON text without spaces, or "null" for a null object, so merged results are compared as
  // strings and key order matters.
  return object == nullptr ? "null" : json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN);
}

std::vector<std::string> Strings(const VLIBCList *list) {
  std::vector<std::string> strings;
  for (int i = 0; i < list->nItem; ++i) strings.emplace_back(VLIBCListGet(list, i));
  return strings;
}

std::set<std::string> Names(const std::string &dir) {
  std::set<std::string> names;
  // std::filesystem::directory_iterator throws if dir is missing; callers only pass directories
  // that exist.
  for (const auto &entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(ServiceCfgValidate, SchemaOfBaseFiles) {
  // A regular file, so a path going through it as a directory fails at the system level instead of
  // reporting that the file does not exist.
  appliance::WriteFile("/tmp/cfg/plain", "x");
  struct Case {
    const char *name;
    std::string content;  // written to /tmp/cfg/base.cfg unless path is set
    const char *path;
    int rc;
    int err;
    // Expectations for the rows: a null value for an optional key passes like an absent key, while
    // a null init_job_map counts as missing; unknown keys such as "unknown" are ignored.
    const char *line;  // the row's line before "CheckFromat failed", or null
  } cases[] = {
      {"minimal valid base", kMinimalBase, nullptr, 0, 0, nullptr},
      {"every row present",
       R"({"service_name":"s","ip_sensitive":"no","mtu_sensitive":"no","link_sensitive":"no",
           "hostname_sensitive":"no","user_controllable":"yes","support_one_click_enable":"no",
           "auto_start":"yes","required_resource":{"volume":["v"],"share":["s"],"custom":["c"]},
           "init_job_map":{"upstart":["u"],"sysv":["s"]},"required_vexaservice":["r"],
           "conflict_vexaservice":["c"],"firewall_section_map":["f"],"status_hook":"h",
           "start_hook":"h","stop_hook":"h","restart_hook":"h","reload_hook":"h",
           "display_name":"d","skip_bootup_check":"no","request_service":["r"],
           "set_start_on_bootup":"yes","set_stop_on_bootup":"yes","unknown":[1]})",
       nullptr, 0, 0, nullptr},
      {"optional keys null", R"({"service_name":null,"required_resource":null,"auto_start":"yes",
           "init_job_map":{"upstart":["job"],"sysv":null}})",
       nullptr, 0, 0, nullptr},
      {"no auto_start", R"({"init_job_map":{"upstart":["job"]}})", nullptr, -1,
       VLIBC_ERR_BAD_CONFIG, R"(required key \[auto_start\] not exist)"},
      {"no init_job_map", R"({"auto_start":"yes"})", nullptr, -1, VLIBC_ERR_BAD_CONFIG,
       R"(required key \[init_job_map\] not exist)"},
      {"no upstart", R"({"auto_start":"yes","init_job_map":{"sysv":["s"]}})", nullptr, -1,
       VLIBC_ERR_BAD_CONFIG, R"(required key \[upstart\] not exist)"},
      {"init_job_map null", R"({"auto_start":"yes","init_job_map":null})", nullptr, -1,
       VLIBC_ERR_BAD_CONFIG, R"(required key \[init_job_map\] not exist)"},
      {"required_resource a string",
       R"({"required_resource":"x","auto_start":"yes","init_job_map":{"upstart":["job"]}})",
       nullptr, -1, VLIBC_ERR_BAD_CONFIG, R"(\[required_resource\] is not a json type object)"},
      {"sysv empty", R"({"auto_start":"yes","init_job_map":{"upstart":["job"],"sysv":[]}})",
       nullptr, -1, VLIBC_ERR_BAD_CONFIG, R"(\[sysv\] json array is empty)"},
      {"service_name a number",
       R"({"service_name":5,"auto_start":"yes","init_job_map":{"upstart":["job"]}})", nullptr,
       -1, VLIBC_ERR_BAD_CONFIG, R"(\[service_name\] json type is not correct)"},
      // Rows are checked in order: "auto_start" comes before "share".
      {"first failing row decides", R"({"required_resource":{"share":"x"}})", nullptr, -1,
       VLIBC_ERR_BAD_CONFIG, R"(required key \[auto_start\] not exist)"},
      {"a root array", R"([1,2])", nullptr, -1, VLIBC_ERR_BAD_CONFIG,
       R"(\[root\] is not a json type object)"},
      {"missing file", "", "/tmp/cfg/missing.cfg", -1, VLIBC_ERR_NO_SUCH_FILE, nullptr},
      {"path through a file", "", "/tmp/cfg/plain/x.cfg", -1, VLIBC_ERR_SYSTEM, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.path != nullptr ? c.path : "/tmp/cfg/base.cfg";
    // Only cases without their own path write the base file.
    if (c.path == nullptr) appliance::WriteFile(path, c.content);
    appliance::ClearSyslog();
    ClearErr();
    EXPECT_EQ(VEXAServiceCfgValidate(path.c_str()), c.rc);
    EXPECT_EQ(VLIBCErrGet(), c.err);
    const auto lines = appliance::SyslogLines();
    if (c.line == nullptr) {
      // Missing and unreachable files are reported through the error code alone, with no log line.
      EXPECT_TRUE(lines.empty()) << lines.front().message;
      continue;
    }
    // A failing check logs exactly two lines: first the row's own message, then the file-level
    // "CheckFromat failed" line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(appliance::SyslogContains(std::string("^servicecfg_validate:[0-9]+ ") + c.line + "$",
                                          LOG_ERR))
        << lines[0].message;
    EXPECT_TRUE(appliance::SyslogContains(
        "^servicecfg_validate:[0-9]+ \\[/tmp/cfg/base.cfg\\] CheckFromat failed$", LOG_ERR))
        << lines[1].message;
  }
}

TEST(ServiceCfgValidate, EveryRowIsCheckedInItsOrderAndForItsType) {
  // A base whose every known key has the wrong type: each check names the
  // first row still wrong, which is then mended, until the file passes.
  struct Row {
    // Rows are listed in the order the validator checks them; nested rows come under their parent.
    const char *key;
    const char *parent;  // null: top level
    const char *good;    // a value of the row's type
  } rows[] = {
      {"service_name", nullptr, R"("s")"},
      {"ip_sensitive", nullptr, R"("no")"},
      {"mtu_sensitive", nullptr, R"("no")"},
      {"link_sensitive", nullptr, R"("no")"},
      {"hostname_sensitive", nullptr, R"("no")"},
      {"user_controllable", nullptr, R"("yes")"},
      {"support_one_click_enable", nullptr, R"("no")"},
      {"auto_start", nullptr, R"("yes")"},
      {"volume", "required_resource", R"(["v"])"},
      {"share", "required_resource", R"(["s"])"},
      {"custom", "required_resource", R"(["c"])"},
      {"init_job_map", nullptr, R"({"upstart":7,"sysv":7})"},
      {"upstart", "init_job_map", R"(["u"])"},
      {"sysv", "init_job_map", R"(["s"])"},
      {"required_vexaservice", nullptr, R"(["r"])"},
      {"conflict_vexaservice", nullptr, R"(["c"])"},
      {"firewall_section_map", nullptr, R"(["f"])"},
      {"status_hook", nullptr, R"("h")"},
      {"start_hook", nullptr, R"("h")"},
      {"stop_hook", nullptr, R"("h")"},
      {"restart_hook", nullptr, R"("h")"},
      {"reload_hook", nullptr, R"("h")"},
      {"display_name", nullptr, R"("d")"},
      {"skip_bootup_check", nullptr, R"("no")"},
      {"request_service", nullptr, R"(["r"])"},
      {"set_start_on_bootup", nullptr, R"("yes")"},
      {"set_stop_on_bootup", nullptr, R"("yes")"},
  };
  // Written in reverse, so that the file's key order tells nothing.
  std::string wrong = "{";
  // Only top-level keys are written. A string row gets the array ["x"] and any other row gets the
  // string "x". For example, service_name's good value starts with a quote, so it gets ["x"];
  // init_job_map's starts with a brace, so it gets "x".
  for (auto row = std::rbegin(rows); row != std::rend(rows); ++row) {
    if (row->parent != nullptr) continue;
    wrong += std::string(wrong.size() > 1 ? "," : "") + "\"" + row->key + "\":" +
             (row->good[0] == '"' ? "[\"x\"]" : "\"x\"");
  }
  // The object is of the right type, but its three members each hold a string where an array is
  // expected.
  wrong += R"(,"required_resource":{"custom":"x","share":"x","volume":"x"}})";
  vexa::UniqueJson base(json_tokener_parse(wrong.c_str()));
  ASSERT_TRUE(base);

  const std::string path = "/tmp/cfg/order.cfg";
  for (const auto &row : rows) {
    SCOPED_TRACE(row.key);
    // Ensures /tmp/cfg exists before json_object_to_file writes into it.
    fs::create_directories("/tmp/cfg");
    // Each pass rewrites the file with every row mended so far.
    ASSERT_EQ(json_object_to_file(path.c_str(), base.get()), 0);
    appliance::ClearSyslog();
    ClearErr();
    EXPECT_EQ(VEXAServiceCfgValidate(path.c_str()), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_CONFIG);
    const auto lines = appliance::SyslogLines();
    ASSERT_EQ(lines.size(), 2u);
    // The first row still wrong is named, which proves the checking order matches the rows table.
    EXPECT_TRUE(appliance::SyslogContains(std::string("^servicecfg_validate:[0-9]+ \\[") + row.key +
                                              "\\] json type is not correct$",
                                          LOG_ERR))
        << lines[0].message;

    // Nested rows are mended inside their parent object. The good init_job_map still holds 7 for
    // upstart and sysv, so those two rows fail next.
    json_object *holder = base.get();
    if (row.parent != nullptr) {
      ASSERT_TRUE(json_object_object_get_ex(base.get(), row.parent, &holder));
    }
    // json_object_object_add replaces the existing key and takes ownership of the parsed value.
    json_object_object_add(holder, row.key, json_tokener_parse(row.good));
  }
  ASSERT_EQ(json_object_to_file(path.c_str(), base.get()), 0);
  EXPECT_EQ(VEXAServiceCfgValidate(path.c_str()), 0);
}

TEST(ServiceCfgValidate, TextThatIsNoJsonAndNoPath) {
  struct Case {
    const char *content;
  } cases[] = {{"{"}, {""}, {"{\"auto_start\":"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.content);
    appliance::WriteFile("/tmp/cfg/bad.cfg", c.content);
    appliance::ClearSyslog();
    ClearErr();
    EXPECT_EQ(VEXAServiceCfgValidate("/tmp/cfg/bad.cfg"), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_CONFIG);
    EXPECT_TRUE(appliance::SyslogContains(
        R"(^servicecfg_validate:[0-9]+ \[/tmp/cfg/bad.cfg\] is not a json format file\.$)",
        LOG_ERR));
  }
  appliance::ClearSyslog();
  ClearErr();
  // A null path is rejected as a bad parameter before any file is read.
  EXPECT_EQ(VEXAServiceCfgValidate(nullptr), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
  EXPECT_TRUE(appliance::SyslogContains(R"(^servicecfg_validate:[0-9]+ Bad Parameters\.$)", LOG_ERR));
}

TEST(ServiceCfgPath, LayersAndBadArguments) {
  char path[4095];
  struct Case {
    // Types 0, 1 and 2 select the base, override and runtime directories.
    int type;
    const char *expected;
  } cases[] = {{0, "/usr/vexa/etc/vexaservice.d/svc.cfg"},
               {1, "/usr/vexa/etc/vexaservice.override/svc.cfg"},
               {2, "/run/vexaservice/service/svc.cfg"}};
  for (const auto &c : cases) {
    EXPECT_EQ(VEXAServiceCfgConfigPathGet(static_cast<VEXAServiceCfgType>(c.type), "svc", path,
                                          sizeof path),
              0);
    EXPECT_STREQ(path, c.expected);
  }

  struct Bad {
    int type;
    const char *service;
    char *buffer;
    int size;
    const char *logged;  // the test named in the line, or null: no line
  } bad[] = {
      {0, nullptr, path, 10, R"(\(\(void \*\)0\) != szServ)"},
      {0, "svc", nullptr, 10, R"(\(\(void \*\)0\) != szPath)"},
      {0, "svc", path, 0, "0 < cbPath"},
      {3, "svc", path, 100, nullptr},
      {-1, "svc", path, 100, nullptr},
      // A cut path would name another file.
      {2, "svc", path, 32, nullptr},
  };
  for (const auto &b : bad) {
    SCOPED_TRACE(b.logged == nullptr ? "no line" : b.logged);
    appliance::ClearSyslog();
    ClearErr();
    EXPECT_EQ(VEXAServiceCfgConfigPathGet(static_cast<VEXAServiceCfgType>(b.type), b.service,
                                          b.buffer, b.size),
              -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
    if (b.logged == nullptr) {
      EXPECT_TRUE(appliance::SyslogLines().empty());
    } else {
      // The logged message itself ends in a newline, hence the "\n" before "$".
      EXPECT_TRUE(appliance::SyslogContains(std::string("^servicecfg_config_path_get:[0-9]+ "
                                                        "Invaild Argument \\(") +
                                                b.logged + "\\)=\\[0\\]\n$",
                                            LOG_ERR));
    }
  }
  // Exactly fitting is fine.
  EXPECT_EQ(VEXAServiceCfgConfigPathGet(VEXA_SERVICECFG_RUNTIME, "svc", path, 33), 0);
}

TEST(ServiceCfgLayers, TheMergedViewAndWhatReadingDoesToBadLayers) {
  struct Case {
    const char *name;
    const char *base, *override_, *runtime;  // null: no such file
    const char *merged;
    // Whether the override and runtime files still exist after reading: layers that are not
    // objects are deleted, while empty or unparsable text is left in place.
    bool overrideStays, runtimeStays;
  } cases[] = {
      {"base alone", kMinimalBase, nullptr, nullptr,
       R"({"auto_start":"yes","init_job_map":{"upstart":["job"]}})", false, false},
      {"empty layers add nothing", kMinimalBase, "", "",
       R"({"auto_start":"yes","init_job_map":{"upstart":["job"]}})", true, true},
      {"runtime over override over base",
       R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},"k":"base","b":"1"})",
       R"({"k":"override","o":"1"})", R"({"k":"runtime","auto_start":"no"})",
       R"({"init_job_map":{"upstart":["job"]},"b":"1","o":"1","k":"runtime","auto_start":"no"})",
       true, true},
      {"a nested object is replaced whole",
       R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},
           "required_resource":{"volume":["v1"],"share":["s1"]}})",
       R"({"required_resource":{"volume":["v2"]}})", nullptr,
       R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},"required_resource":{"volume":["v2"]}})",
       true, false},
      {"an override array is removed", kMinimalBase, "[1,2]", R"({"r":"1"})",
       R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},"r":"1"})", false, true},
      {"a runtime string is removed", kMinimalBase, nullptr, R"("text")",
       R"({"auto_start":"yes","init_job_map":{"upstart":["job"]}})", false, false},
      {"text that is no JSON stays", kMinimalBase, "{bad", "{bad",
       R"({"auto_start":"yes","init_job_map":{"upstart":["job"]}})", true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The upper layers are removed before each case; the base file is simply overwritten.
    fs::remove_all(kOverrideDir);
    fs::remove_all(kRuntimeDir);
    appliance::WriteFile(Base("svc"), c.base);
    if (c.override_ != nullptr) appliance::WriteFile(Override("svc"), c.override_);
    if (c.runtime != nullptr) appliance::WriteFile(Runtime("svc"), c.runtime);
    const vexa::UniqueJson merged(VEXAServiceCfgRootObjectGet("svc"));
    EXPECT_EQ(Compact(merged.get()), c.merged);
    EXPECT_EQ(Exists(Override("svc")), c.overrideStays);
    EXPECT_EQ(Exists(Runtime("svc")), c.runtimeStays);
  }
}

TEST(ServiceCfgLayers, ARemovedLayerIsLogged) {
  appliance::WriteFile(Base("svc"), kMinimalBase);
  appliance::WriteFile(Override("svc"), "[1,2]");
  appliance::ClearSyslog();
  // Reads only the override layer; an array there yields null and deletes the file.
  const vexa::UniqueJson layer(VEXAServiceCfgRootObjectGetByType("svc", VEXA_SERVICECFG_OVERRIDE));
  EXPECT_EQ(layer.get(), nullptr);
  EXPECT_FALSE(Exists(Override("svc")));
  EXPECT_TRUE(appliance::SyslogContains(
      R"(^servicecfg_root_object_get:[0-9]+ Incorrect object format on service \[svc\] type \[1\] config, remove file \[/usr/vexa/etc/vexaservice.override/svc.cfg\]$)",
      LOG_ERR));
}

TEST(ServiceCfgLayers, BaseFilesThatCannotBeHad) {
  appliance::WriteFile(Base("array"), "[1]");
  appliance::WriteFile(Base("invalid"), R"({"auto_start":"yes"})");
  appliance::WriteFile(Base("garbled"), "{");
  // A service name whose resulting path is too long for the path buffer, so getting the config
  // fails.
  const std::string tooLong(5000, 's');
  struct Case {
    const char *service;
    const char *line;
  } cases[] = {
      {"absent", R"(service config for service \[absent\] is not exist)"},
      {"array", R"(Incorrect object format on service \[array\])"},
      {"invalid", R"(Failed to validate service file \[/usr/vexa/etc/vexaservice.d/invalid.cfg\])"},
      {"garbled", R"(Failed to validate service file \[/usr/vexa/etc/vexaservice.d/garbled.cfg\])"},
      {tooLong.c_str(), R"(Fail to get config for service \[s+\])"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    appliance::ClearSyslog();
    EXPECT_EQ(VEXAServiceCfgRootObjectGet(c.service), nullptr);
    EXPECT_TRUE(appliance::SyslogContains(
        std::string("^servicecfg_root_object_get:[0-9]+ ") + c.line + "$", LOG_ERR));
  }
  ClearErr();
  // A null service name is rejected with a bad-parameter code.
  EXPECT_EQ(VEXAServiceCfgRootObjectGet(nullptr), nullptr);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
  EXPECT_EQ(VEXAServiceCfgRootObjectGetByType(nullptr, VEXA_SERVICECFG_RUNTIME), nullptr);
}

TEST(ServiceCfgWriteLayer, MakesTheRuntimeDirectoryReadableUnderAnyUmask) {
  // Under umask 077, new directories would be 0700; the checks below expect 0755, so the call must
  // set the modes itself.
  const mode_t old = umask(077);
  const vexa::UniqueJson object(json_tokener_parse(R"({"custom":["a"]})"));
  // Precondition: neither directory exists yet, so the call creates both.
  ASSERT_FALSE(Exists("/run/vexaservice"));
  EXPECT_EQ(VEXAServiceCfgRootObjectSet("svc", object.get(), VEXA_SERVICECFG_RUNTIME), 0);
  umask(old);
  for (const char *dir : {"/run/vexaservice", kRuntimeDir}) {
    struct stat st {};
    ASSERT_EQ(stat(dir, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
  }
  EXPECT_EQ(fs::status(Runtime("svc")).permissions(), fs::perms(0644));
  // Only the target file is left; nothing else written during the call remains.
  EXPECT_EQ(Names(kRuntimeDir), std::set<std::string>{"svc.cfg"});

  ClearErr();
  // Null service and null object are both rejected; the error code is checked after the second
  // call only.
  EXPECT_EQ(VEXAServiceCfgRootObjectSet(nullptr, object.get(), VEXA_SERVICECFG_RUNTIME), -1);
  EXPECT_EQ(VEXAServiceCfgRootObjectSet("svc", nullptr, VEXA_SERVICECFG_RUNTIME), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
}

TEST(ServiceCfgWriteLayer, AFullFileSystemKeepsTheOldFileWhole) {
  fs::create_directories(kRuntimeDir);
  // A 64 KiB tmpfs, so the file system can be filled quickly.
  ASSERT_EQ(mount("tmpfs", kRuntimeDir, "tmpfs", 0, "size=64k"), 0);
  const std::string old = R"({"custom":["old"]})";
  appliance::WriteFile(Runtime("svc"), old);
  {
    // Fill every block that is left.
    FILE *filler = fopen((std::string(kRuntimeDir) + "/filler").c_str(), "w");
    ASSERT_NE(filler, nullptr);
    const std::string block(4096, 'f');
    // Writes 4096-byte blocks until a write or flush fails, which means the file system is full.
    while (fwrite(block.data(), 1, block.size(), filler) == block.size() && fflush(filler) == 0) {
    }
    fclose(filler);
  }
  std::string big = R"({"custom":[)";
  // A document of 2000 strings, much larger than any space left after filling.
  for (int i = 0; i < 2000; ++i) big += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  big += "]}";
  const vexa::UniqueJson object(json_tokener_parse(big.c_str()));
  ASSERT_TRUE(object);
  ClearErr();
  EXPECT_EQ(VEXAServiceCfgRootObjectSet("svc", object.get(), VEXA_SERVICECFG_RUNTIME), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_WRITE_FAILED);
  // The failed write leaves the old content intact, and the listing shows no leftover file.
  EXPECT_EQ(appliance::ReadFile(Runtime("svc")), old);
  EXPECT_EQ(Names(kRuntimeDir), (std::set<std::string>{"svc.cfg", "filler"}));
  EXPECT_EQ(umount(kRuntimeDir), 0);
}

TEST(ServiceCfgWriteLayer, ADirectoryThatCannotBeMadeIsLogged) {
  const vexa::UniqueJson object(json_tokener_parse(R"({"custom":["a"]})"));
  // A single 300-character component is longer than the file system allows, so creating the
  // directories fails with "File name too long".
  const std::string dir = "/tmp/cfg/" + std::string(300, 'd');
  appliance::ClearSyslog();
  ClearErr();
  // Takes a full file path and creates its parent directories first.
  EXPECT_EQ(VEXAServiceCfgObjectWrite((dir + "/svc.cfg").c_str(), object.get()), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_MKDIR_FAILED);
  EXPECT_TRUE(appliance::SyslogContains(
      R"(^servicecfg_root_object_set:[0-9]+ VEXAFSMkdirP\(/tmp/cfg/d+\) failed\. \[0x3C00 fs_mkdir_p:[0-9]+\] \(File name too long\)$)",
      LOG_ERR));
}

TEST(ServiceCfgWriteLayer, SomethingInTheDirectorysPlaceIsLeftToTheTemporaryFile) {
  // A file where the directory must go that cannot be removed (another
  // file system is mounted on it): the directory step passes it over and
  // the temporary file cannot be made.
  appliance::WriteFile("/run/vexaservice", "x");
  // Bind-mounting the file onto itself makes it a mount point that cannot be removed.
  ASSERT_EQ(mount("/run/vexaservice", "/run/vexaservice", nullptr, MS_BIND, nullptr), 0);
  const vexa::UniqueJson object(json_tokener_parse(R"({"custom":["a"]})"));
  appliance::ClearSyslog();
  EXPECT_EQ(VEXAServiceCfgRootObjectSet("svc", object.get(), VEXA_SERVICECFG_RUNTIME), -1);
  // The failure surfaces only when the temporary file is opened, and nothing is logged.
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_OPEN_FAILED);
  EXPECT_TRUE(appliance::SyslogLines().empty());
  EXPECT_EQ(appliance::ReadFile("/run/vexaservice"), "x");
  EXPECT_EQ(umount("/run/vexaservice"), 0);
}

TEST(ServiceCfgEnum, ListsValidBaseFilesAndMovesInvalidOnesAside) {
  appliance::WriteFile(Base("good"), kMinimalBase);
  appliance::WriteFile(Base("bad"), R"({"auto_start":"yes"})");
  // A file named only ".cfg" is valid and is listed as a service with an empty name.
  appliance::WriteFile(std::string(kBaseDir) + "/.cfg", kMinimalBase);
  // Names that do not end exactly in ".cfg" are skipped without being read; their invalid content
  // moves nothing.
  for (const char *skipped : {"x.CFG", "cfg", "notes.txt"}) {
    appliance::WriteFile(std::string(kBaseDir) + "/" + skipped, "{");
  }
  // A directory whose name ends in ".cfg" is skipped and left in place.
  fs::create_directories(std::string(kBaseDir) + "/d.cfg");
  const std::string longName(226, 'l');  // with ".cfg", 230 characters
  // A valid file that is still not listed; a log line names it and the file stays.
  appliance::WriteFile(Base(longName), kMinimalBase);
  // Its path fits, the one in the error directory would not.
  const std::string unmovable(218, 'u');
  // Invalid, so a move is attempted; the move fails, is logged, and the file stays.
  appliance::WriteFile(Base(unmovable), "{");

  appliance::ClearSyslog();
  // A list is allocated up front; the enum routine fills it through its address.
  vexa::UniqueList services(VLIBCListAlloc(512));
  ASSERT_EQ(VEXAServiceEnum(services.address()), 0);
  std::set<std::string> listed;
  for (const auto &s : Strings(services.get())) listed.insert(s);
  // Only the valid, listable services appear, named without directory or ".cfg".
  EXPECT_EQ(listed, (std::set<std::string>{"good", ""}));

  const std::string errorDir = std::string(kBaseDir) + "/error";
  EXPECT_EQ(Names(errorDir), std::set<std::string>{"bad.cfg"});
  EXPECT_TRUE(Exists(Base(longName)));
  EXPECT_TRUE(Exists(Base(unmovable)));
  for (const char *kept : {"x.CFG", "cfg", "notes.txt", "d.cfg"}) {
    EXPECT_TRUE(Exists(std::string(kBaseDir) + "/" + kept)) << kept;
  }
  EXPECT_TRUE(appliance::SyslogContains("^servicecfg_enum:[0-9]+ .*" + longName, LOG_ERR));
  EXPECT_TRUE(appliance::SyslogContains("^servicecfg_enum:[0-9]+ .*" + unmovable, LOG_ERR));
  // The first listing creates the error directory without logging a failure.
  EXPECT_FALSE(appliance::SyslogContains("Failed to mkdir", LOG_ERR));

  // A second listing: the error directory exists, which is logged, and the
  // next invalid file still moves.
  appliance::WriteFile(Base("worse"), "[]");
  appliance::ClearSyslog();
  vexa::UniqueList paths(VLIBCListAlloc(512));
  // VEXAServiceCfgEnum lists full base paths instead of service names.
  ASSERT_EQ(VEXAServiceCfgEnum(paths.address()), 0);
  std::set<std::string> listedPaths;
  for (const auto &s : Strings(paths.get())) listedPaths.insert(s);
  EXPECT_EQ(listedPaths, (std::set<std::string>{Base("good"), std::string(kBaseDir) + "/.cfg"}));
  EXPECT_EQ(Names(errorDir), (std::set<std::string>{"bad.cfg", "worse.cfg"}));
  // Here the error directory already exists, so mkdir fails with EEXIST and this is logged, yet
  // the move still succeeds.
  EXPECT_TRUE(appliance::SyslogContains(
      R"(^servicecfg_enum:[0-9]+ Failed to mkdir \[/usr/vexa/etc/vexaservice.d/error\] errno=17/File exists$)",
      LOG_ERR));
}

TEST(ServiceCfgEnum, AFailedMoveIsLoggedAndTheListingGoesOn) {
  appliance::WriteFile(Base("bad"), "{");
  appliance::WriteFile(Base("good"), kMinimalBase);
  // The error directory's name is taken by a file: mkdir and rename fail.
  appliance::WriteFile(std::string(kBaseDir) + "/error", "x");
  appliance::ClearSyslog();
  vexa::UniqueList services(VLIBCListAlloc(512));
  ASSERT_EQ(VEXAServiceEnum(services.address()), 0);
  // The failed move does not stop the listing; the valid file is still returned.
  EXPECT_EQ(Strings(services.get()), std::vector<std::string>{"good"});
  EXPECT_TRUE(Exists(Base("bad")));
  EXPECT_TRUE(appliance::SyslogContains(
      R"(^servicecfg_enum:[0-9]+ Failed to move file \[/usr/vexa/etc/vexaservice.d/bad.cfg\] to \[/usr/vexa/etc/vexaservice.d/error/bad.cfg\] errno=20/Not a directory$)",
      LOG_ERR));
}

TEST(ServiceCfgEnum, BadArgumentsAndAMissingDirectory) {
  VLIBCList *none = nullptr;
  for (auto *routine : {&VEXAServiceCfgEnum, &VEXAServiceEnum}) {
    ClearErr();
    EXPECT_EQ(routine(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
    // A pointer to a null list is also rejected; the error code is not checked for it.
    EXPECT_EQ(routine(&none), -1);
  }
  // Without the base directory, listing services fails.
  fs::remove_all(kBaseDir);
  vexa::UniqueList services(VLIBCListAlloc(512));
  EXPECT_EQ(VEXAServiceEnum(services.address()), -1);
}

}  // namespace
