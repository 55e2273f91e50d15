// Items of a service's configuration: read from the merged view, written
// into the one layer the item table names.
#include <appliance.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <syslog.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vexa.h"
#include "vexa_owners.h"

namespace fs = std::filesystem;

namespace {

// The three layers of service "svc": base, override and runtime. In the merged view a later
// layer's top-level key replaces the earlier layer's whole value, as the get cases below show.
constexpr char kBase[] = "/usr/vexa/etc/vexaservice.d/svc.cfg";
constexpr char kOverride[] = "/usr/vexa/etc/vexaservice.override/svc.cfg";
constexpr char kRuntime[] = "/run/vexaservice/service/svc.cfg";
// The base used by several tests: volume "v1" and share "s1" inside required_resource, and custom
// "base" at the top level. VEXAServiceCfgValidate accepts it, as a later test checks.
constexpr char kBaseText[] =
    R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},)"
    R"("required_resource":{"volume":["v1"],"share":["s1"]},"custom":["base"]})";

// Zeroes the library's error state, so a check afterwards sees only the error code set by the call
// under test.
void ClearErr() { VLIBCErrSet(0, nullptr, 0); }

// lstat does not follow a symbolic link, so a link whose target is gone still counts as present.
bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A file's JSON in compact form, "missing" when there is none.
std::string Json(const char *path) {
  // An absent layer gives "missing" and an unparseable one gives "unparsed", so an expectation can
  // tell a layer that was never written from one that is broken.
  if (!Exists(path)) return "missing";
  const vexa::UniqueJson object(json_object_from_file(path));
  // JSON_C_TO_STRING_PLAIN prints without spaces, which is the form the expected strings in the
  // cases use.
  return object ? json_object_to_json_string_ext(object.get(), JSON_C_TO_STRING_PLAIN) : "unparsed";
}

using Strings = std::vector<std::string>;

// The list is passed to VLIBCListInsert by its address, so inserts go through the owner's pointer
// rather than a copy of it.
vexa::UniqueList ListOf(const Strings &strings) {
  vexa::UniqueList list(VLIBCListAlloc(512));
  for (const auto &s : strings) VLIBCListInsert(list.address(), s.c_str());
  return list;
}

// Copies the nItem strings in index order, so a comparison sees both their order and any
// duplicates.
Strings StringsOf(const VLIBCList *list) {
  Strings strings;
  for (int i = 0; i < list->nItem; ++i) strings.emplace_back(VLIBCListGet(list, i));
  return strings;
}

// The whole outcome of one get: return code, the list's strings afterwards and the error code.
// Defaulted equality lets one EXPECT_EQ compare all three, and PrintTo makes gtest print a
// mismatch readably, with the error in hex.
struct Got {
  int rc;
  Strings strings;
  int err;
  bool operator==(const Got &) const = default;
  friend void PrintTo(const Got &g, std::ostream *os) {
    *os << "{" << g.rc << ", [";
    for (const auto &s : g.strings) *os << "\"" << s << "\" ";
    *os << "], 0x" << std::hex << g.err << "}";
  }
};

// The list is pre-filled with before, so a case can show that a get adds to the caller's list
// rather than replacing it. For example, before {"b","z"} and a volume array ["a","a","b",5] end
// as {"b","z","a"}.
Got Get(int flag, const Strings &before = {}) {
  vexa::UniqueList list = ListOf(before);
  // Cleared after the list is built, so only the error from VEXAServiceCfgConfigInfoGet is
  // captured.
  ClearErr();
  const int rc = VEXAServiceCfgConfigInfoGet("svc", flag, list.address());
  return {rc, StringsOf(list.get()), VLIBCErrGet()};
}

// Pins each table entry: the flag an item is asked for with, its key, the section object that
// holds it (null for a top-level key) and its fileType. Custom is the only entry with fileType 2,
// and it is the item whose set writes the runtime layer; the other items write the override layer.
TEST(ServiceCfgItems, TheTableInItsOrder) {
  struct Row {
    int flag;
    const char *key, *section;
    int fileType;
  } expected[] = {
      {0x001, "volume", "required_resource", 1}, {0x002, "share", "required_resource", 1},
      {0x080, "custom", nullptr, 2},             {0x004, "upstart", "init_job_map", 1},
      {0x008, "sysv", "init_job_map", 1},        {0x010, "required_vexaservice", nullptr, 1},
      {0x020, "conflict_vexaservice", nullptr, 1}, {0x040, "firewall_section_map", nullptr, 1},
      {0x100, "request_service", nullptr, 1},
  };
  const VEXAServiceCfgInfoItem *table = VEXAServiceCfgInfoTableGet();
  size_t i = 0;
  // The table carries no length and ends at the first entry whose key is null. ASSERT_LT stops the
  // loop before expected is read past its end if the table is longer.
  for (; table[i].key != nullptr; ++i) {
    ASSERT_LT(i, std::size(expected));
    SCOPED_TRACE(expected[i].key);
    EXPECT_EQ(table[i].flag, expected[i].flag);
    EXPECT_STREQ(table[i].key, expected[i].key);
    EXPECT_STREQ(table[i].section, expected[i].section);
    EXPECT_EQ(table[i].fileType, expected[i].fileType);
  }
  // The count must match exactly, and the terminating entry's other fields must all be zero.
  EXPECT_EQ(i, std::size(expected));
  EXPECT_EQ(table[i].flag, 0);
  EXPECT_EQ(table[i].section, nullptr);
  EXPECT_EQ(table[i].fileType, 0);
}

// The base is written once; each case then starts with no override and no runtime layer. A flag
// must name exactly one item, so 0x3 (volume and share together) and 0 are rejected. A null
// section reads as empty, while a section that is not an object is a configuration error.
TEST(ServiceCfgItems, GetReadsTheMergedView) {
  appliance::WriteFile(kBase, kBaseText);
  struct Case {
    const char *name;
    const char *override_, *runtime;  // null: no file
    int flag;
    Strings before;
    Got expected;
  } cases[] = {
      {"from the base", nullptr, nullptr, VEXA_SERVICECFG_INFO_SHARE, {}, {0, {"s1"}, 0}},
      {"each string once, no number, a union with the list",
       R"({"required_resource":{"volume":["a","a","b",5]}})", nullptr,
       VEXA_SERVICECFG_INFO_VOLUME, {"b", "z"}, {0, {"b", "z", "a"}, 0}},
      {"a runtime custom wins", R"({"custom":["override"]})", R"({"custom":["runtime"]})",
       VEXA_SERVICECFG_INFO_CUSTOM, {}, {0, {"runtime"}, 0}},
      {"an override section replaces the base's whole",
       R"({"required_resource":{"volume":["v2"]}})", nullptr, VEXA_SERVICECFG_INFO_SHARE, {},
       {0, {}, 0}},
      {"section absent", nullptr, nullptr, VEXA_SERVICECFG_INFO_REQUEST, {"x"}, {0, {"x"}, 0}},
      {"section null", R"({"required_resource":null})", nullptr, VEXA_SERVICECFG_INFO_VOLUME, {},
       {0, {}, 0}},
      {"a section that is no object", R"({"required_resource":["v"]})", nullptr,
       VEXA_SERVICECFG_INFO_VOLUME, {}, {-1, {}, VLIBC_ERR_BAD_CONFIG}},
      {"two flags at once", nullptr, nullptr, 0x3, {}, {-1, {}, VLIBC_ERR_BAD_PARAMETER}},
      {"no flag", nullptr, nullptr, 0, {}, {-1, {}, VLIBC_ERR_BAD_PARAMETER}},
  };
  // In "an override section replaces the base's whole", the override's required_resource holds
  // only volume. The merged view therefore has no share, and the share get returns rc 0 with an
  // empty list.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Whole directories are removed, so each case sees only the layers it writes itself.
    fs::remove_all("/usr/vexa/etc/vexaservice.override");
    fs::remove_all("/run/vexaservice");
    if (c.override_ != nullptr) appliance::WriteFile(kOverride, c.override_);
    if (c.runtime != nullptr) appliance::WriteFile(kRuntime, c.runtime);
    EXPECT_EQ(Get(c.flag, c.before), c.expected);
  }
}

// With no configuration for svc, the get returns -1 but leaves the error code at 0; the failure
// shows only in the log.
TEST(ServiceCfgItems, GetWithoutABaseOrArguments) {
  EXPECT_EQ(Get(VEXA_SERVICECFG_INFO_CUSTOM), (Got{-1, {}, 0}));
  EXPECT_TRUE(appliance::SyslogContains("service config for service \\[svc\\] is not exist", LOG_ERR));
  vexa::UniqueList list(VLIBCListAlloc(512));
  VLIBCList *none = nullptr;
  // A null service name, a null list pointer and a pointer to a null list are each rejected with
  // VLIBC_ERR_BAD_PARAMETER.
  for (auto [service, lists] : {std::pair<const char *, VLIBCList **>{nullptr, list.address()},
                                {"svc", nullptr}, {"svc", &none}}) {
    ClearErr();
    EXPECT_EQ(VEXAServiceCfgConfigInfoGet(service, VEXA_SERVICECFG_INFO_CUSTOM, lists), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
  }
}

// Each case gives both layers before a set and their compact JSON after it; "missing" means the
// file must not exist, so a set creates only its item's layer. Duplicates are written as given. An
// empty list leaves an empty section. A null list removes the key, and keeps the section when the
// key sits in one. A replaced top-level key ends up after the others, and an empty file is
// rewritten as a new object.
TEST(ServiceCfgItems, SetRewritesTheItemsLayerOnly) {
  struct Case {
    const char *name;
    const char *override_, *runtime;  // before; null: no file
    int flag;
    const Strings *list;              // null: a null list
    const char *overrideAfter, *runtimeAfter;
  };
  const Strings ab{"a", "b"}, dup{"x", "x", "y"}, empty{};
  const Case cases[] = {
      {"volume without an override file", nullptr, nullptr, VEXA_SERVICECFG_INFO_VOLUME, &ab,
       R"({"required_resource":{"volume":["a","b"]}})", "missing"},
      {"volume beside other keys", R"({"k":"1","required_resource":{"share":["s"],"volume":["o"]}})",
       nullptr, VEXA_SERVICECFG_INFO_VOLUME, &ab,
       R"({"k":"1","required_resource":{"share":["s"],"volume":["a","b"]}})", "missing"},
      {"a section that is no object is replaced", R"({"init_job_map":"x","k":"1"})", nullptr,
       VEXA_SERVICECFG_INFO_SYSV, &ab, R"({"k":"1","init_job_map":{"sysv":["a","b"]}})",
       "missing"},
      {"custom makes the runtime directory", nullptr, nullptr, VEXA_SERVICECFG_INFO_CUSTOM, &ab,
       "missing", R"({"custom":["a","b"]})"},
      {"custom keeps the runtime's other keys", nullptr, R"({"custom":["old"],"other":[1]})",
       VEXA_SERVICECFG_INFO_CUSTOM, &ab, "missing", R"({"other":[1],"custom":["a","b"]})"},
      {"duplicates are kept", nullptr, nullptr, VEXA_SERVICECFG_INFO_REQUIRED, &dup,
       R"({"required_vexaservice":["x","x","y"]})", "missing"},
      {"an empty list keeps the section", R"({"required_resource":{"volume":["o"]}})", nullptr,
       VEXA_SERVICECFG_INFO_VOLUME, &empty, R"({"required_resource":{}})", "missing"},
      {"a null list keeps the section", R"({"init_job_map":{"upstart":["u"],"sysv":["s"]}})",
       nullptr, VEXA_SERVICECFG_INFO_SYSV, nullptr, R"({"init_job_map":{"upstart":["u"]}})",
       "missing"},
      {"a null top-level list removes the key", nullptr, R"({"custom":["old"],"k":"1"})",
       VEXA_SERVICECFG_INFO_CUSTOM, nullptr, "missing", R"({"k":"1"})"},
      {"an empty layer file is rewritten", "", nullptr, VEXA_SERVICECFG_INFO_REQUEST, &ab,
       R"({"request_service":["a","b"]})", "missing"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("/usr/vexa/etc/vexaservice.override");
    fs::remove_all("/run/vexaservice");
    if (c.override_ != nullptr) appliance::WriteFile(kOverride, c.override_);
    if (c.runtime != nullptr) appliance::WriteFile(kRuntime, c.runtime);
    // A default UniqueList holds null, which is how a case hands a null list to the set.
    vexa::UniqueList list;
    if (c.list != nullptr) list = ListOf(*c.list);
    // Every case here returns 0, including a null list, which removes the key instead of failing.
    EXPECT_EQ(VEXAServiceCfgConfigInfoSet("svc", c.flag, list.get()), 0);
    EXPECT_EQ(Json(kOverride), c.overrideAfter);
    EXPECT_EQ(Json(kRuntime), c.runtimeAfter);
  }
}

// Setting volume writes an override required_resource that holds only volume. Because a layer's
// section replaces the base's whole section, the merged view then shows no share, though the base
// still holds "s1".
TEST(ServiceCfgItems, VolumeSetHidesTheBasesShareInTheMergedView) {
  appliance::WriteFile(kBase, kBaseText);
  const vexa::UniqueList list = ListOf({"a"});
  ASSERT_EQ(VEXAServiceCfgConfigInfoSet("svc", VEXA_SERVICECFG_INFO_VOLUME, list.get()), 0);
  EXPECT_EQ(Get(VEXA_SERVICECFG_INFO_VOLUME), (Got{0, {"a"}, 0}));
  EXPECT_EQ(Get(VEXA_SERVICECFG_INFO_SHARE), (Got{0, {}, 0}));
}

// A set that cannot read its layer returns -1 and logs. An unparseable layer is kept byte for
// byte, while an override holding an array no longer exists after the failed set.
TEST(ServiceCfgItems, ALayerThatCannotBeReadIsNotOverwritten) {
  struct Case {
    const char *name;
    const char *path, *content;
    int flag;
    bool stays;
  } cases[] = {
      {"override holding an array is removed by the read", kOverride, "[1]",
       VEXA_SERVICECFG_INFO_VOLUME, false},
      {"corrupt runtime is left as it is", kRuntime, R"({"custom":["nxo-upgrade"],"k":)",
       VEXA_SERVICECFG_INFO_CUSTOM, true},
      {"corrupt override is left as it is", kOverride, "{bad", VEXA_SERVICECFG_INFO_SHARE, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("/usr/vexa/etc/vexaservice.override");
    fs::remove_all("/run/vexaservice");
    appliance::WriteFile(c.path, c.content);
    // Cleared so that the line matched below can only come from this set.
    appliance::ClearSyslog();
    const vexa::UniqueList list = ListOf({"a"});
    EXPECT_EQ(VEXAServiceCfgConfigInfoSet("svc", c.flag, list.get()), -1);
    EXPECT_TRUE(appliance::SyslogContains(
        "^servicecfg_config_info_set:[0-9]+ Failed to get json object for set service config "
        "info$",
        LOG_ERR));
    EXPECT_EQ(Exists(c.path), c.stays);
    if (c.stays) {
      EXPECT_EQ(appliance::ReadFile(c.path), c.content);
    }
  }
}

// json-c hands back the first value of a file and ignores what follows, so
// a set that wrote the layer back from it would drop the rest.
TEST(ServiceCfgItems, OnlyWhiteSpaceMayFollowTheValueOfALayerThatIsSet) {
  using namespace std::string_literals;
  // The layer may hold only space, tab, line feed and carriage return after its value. A vertical
  // tab, a NUL byte, a comment or any second value makes the set fail, and the 10000-character
  // paddings show the tail is checked however far it reaches.
  struct Case {
    const char *name;
    const char *path;
    // A std::string, so the NUL case keeps its embedded byte, which a const char pointer would cut
    // off.
    std::string content;
    int flag;
    const char *after;  // null: the set fails and leaves the file as it was
  } cases[] = {
      {"a second object", kOverride, R"({"required_resource":{"share":["s"]}} {"k":"1"})",
       VEXA_SERVICECFG_INFO_VOLUME, nullptr},
      {"a second object without a blank", kRuntime, R"({"custom":["nxo-upgrade"]}{"k":"1"})",
       VEXA_SERVICECFG_INFO_CUSTOM, nullptr},
      {"garbage", kRuntime, R"({"custom":["nxo-upgrade"],"k":"1"}garbage)",
       VEXA_SERVICECFG_INFO_CUSTOM, nullptr},
      {"garbage after a line feed", kOverride, "{\"k\":\"1\"}\nx\n", VEXA_SERVICECFG_INFO_SYSV,
       nullptr},
      {"a comment", kOverride, R"({"k":"1"} /* more */)", VEXA_SERVICECFG_INFO_SHARE, nullptr},
      {"a NUL byte", kRuntime, "{\"k\":\"1\"}\0"s, VEXA_SERVICECFG_INFO_CUSTOM, nullptr},
      {"a vertical tab", kRuntime, "{\"k\":\"1\"}\v", VEXA_SERVICECFG_INFO_CUSTOM, nullptr},
      {"garbage after an array", kOverride, "[1] x", VEXA_SERVICECFG_INFO_VOLUME, nullptr},
      {"garbage after a number", kOverride, "12x", VEXA_SERVICECFG_INFO_VOLUME, nullptr},
      {"garbage far behind the value", kOverride,
       "{\"k\":\"1\"}" + std::string(10000, ' ') + "x", VEXA_SERVICECFG_INFO_VOLUME, nullptr},
      {"blanks", kOverride, "  {\"k\":\"1\"}   ", VEXA_SERVICECFG_INFO_VOLUME,
       R"({"k":"1","required_resource":{"volume":["a"]}})"},
      {"tabs", kOverride, "{\"k\":\"1\"}\t\t", VEXA_SERVICECFG_INFO_VOLUME,
       R"({"k":"1","required_resource":{"volume":["a"]}})"},
      {"line feeds", kRuntime, "{\"k\":\"1\"}\n\n", VEXA_SERVICECFG_INFO_CUSTOM,
       R"({"k":"1","custom":["a"]})"},
      {"carriage returns", kRuntime, "{\"k\":\"1\"}\r\n\r", VEXA_SERVICECFG_INFO_CUSTOM,
       R"({"k":"1","custom":["a"]})"},
      {"white space across many blocks", kRuntime,
       "{\"k\":\"1\"}" + std::string(10000, '\n') + " \t\r", VEXA_SERVICECFG_INFO_CUSTOM,
       R"({"k":"1","custom":["a"]})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("/usr/vexa/etc/vexaservice.override");
    fs::remove_all("/run/vexaservice");
    appliance::WriteFile(c.path, c.content);
    appliance::ClearSyslog();
    const vexa::UniqueList list = ListOf({"a"});
    const int rc = VEXAServiceCfgConfigInfoSet("svc", c.flag, list.get());
    if (c.after == nullptr) {
      EXPECT_EQ(rc, -1);
      EXPECT_TRUE(appliance::SyslogContains(
          "^servicecfg_config_info_set:[0-9]+ Failed to get json object for set service config "
          "info$",
          LOG_ERR));
      // On failure the file is compared byte for byte, so even the trailing bytes json-c ignored
      // must survive unchanged.
      EXPECT_EQ(appliance::ReadFile(c.path), c.content);
    } else {
      EXPECT_EQ(rc, 0);
      // On success the layer is rewritten in compact form: surrounding white space is gone, and
      // the new item follows "k".
      EXPECT_EQ(Json(c.path), c.after);
    }
  }
}

// Only the set is strict: what json-c makes of such a file is what a read
// and the validation of a base file see.
TEST(ServiceCfgItems, ReadsTakeTheFirstValueOfALayerAsJsonCDoes) {
  // The base gets a second object appended; validation still returns 0 because json-c stops at the
  // first value.
  appliance::WriteFile(kBase, std::string(kBaseText) + R"( {"auto_start":1})");
  appliance::WriteFile(kOverride, R"({"k":"1"} {"k":"2"} garbage)");
  ClearErr();
  EXPECT_EQ(VEXAServiceCfgValidate(kBase), 0);
  // The override layer as read is only its first value, {"k":"1"}.
  const vexa::UniqueJson layer(VEXAServiceCfgRootObjectGetByType("svc", VEXA_SERVICECFG_OVERRIDE));
  ASSERT_NE(layer.get(), nullptr);
  EXPECT_STREQ(json_object_to_json_string_ext(layer.get(), JSON_C_TO_STRING_PLAIN), R"({"k":"1"})");
  char value[16] = {};
  // Returns 1 when the key holds a string; "k" comes from the override's first value.
  EXPECT_EQ(VEXAServiceCfgStringValueGet("svc", "k", value, sizeof value), 1);
  EXPECT_STREQ(value, "1");
  // Volume still comes from the base, since the override's first value has no required_resource.
  EXPECT_EQ(Get(VEXA_SERVICECFG_INFO_VOLUME), (Got{0, {"v1"}, 0}));
}

// 0x3 names two items, and 0x200 matches no entry in the table. Both are rejected before any layer
// directory is made, as the Exists checks after the loop show.
TEST(ServiceCfgItems, SetBadArguments) {
  const vexa::UniqueList list = ListOf({"a"});
  for (auto [service, flag] : {std::pair<const char *, int>{nullptr, VEXA_SERVICECFG_INFO_CUSTOM},
                               {"svc", 0x3}, {"svc", 0x200}}) {
    ClearErr();
    EXPECT_EQ(VEXAServiceCfgConfigInfoSet(service, flag, list.get()), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
  }
  EXPECT_FALSE(Exists("/run/vexaservice"));
  EXPECT_FALSE(Exists("/usr/vexa/etc/vexaservice.override"));
}

// A string is copied with rc 1 and truncated to fit, with room for the terminator: "abcdefgh" with
// size 5 gives "abcd". A null, absent or nested key returns 0 and leaves the buffer alone. A
// number or array returns -1 with VLIBC_ERR_BAD_CONFIG.
TEST(ServiceCfgStringValue, TopLevelStringsOfTheMergedView) {
  appliance::WriteFile(kBase, kBaseText);
  appliance::WriteFile(kOverride, R"({"name":"override","n":null,"num":5,"long":"abcdefgh"})");
  struct Case {
    const char *key;
    int size;
    int rc;
    const char *text;
    int err;
  } cases[] = {
      {"name", 32, 1, "override", 0},
      {"long", 5, 1, "abcd", 0},
      {"n", 32, 0, "keep", 0},
      {"absent", 32, 0, "keep", 0},
      {"volume", 32, 0, "keep", 0},  // only the top level counts
      {"num", 32, -1, "keep", VLIBC_ERR_BAD_CONFIG},
      {"custom", 32, -1, "keep", VLIBC_ERR_BAD_CONFIG},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key);
    // The preset "keep" shows which outcomes leave the buffer unwritten.
    char buffer[32] = "keep";
    ClearErr();
    EXPECT_EQ(VEXAServiceCfgStringValueGet("svc", c.key, buffer, c.size), c.rc);
    EXPECT_STREQ(buffer, c.text);
    EXPECT_EQ(VLIBCErrGet(), c.err);
  }
  char buffer[8];
  ClearErr();
  // A size of 0 or any null argument returns -1.
  EXPECT_EQ(VEXAServiceCfgStringValueGet("svc", "name", buffer, 0), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
  EXPECT_EQ(VEXAServiceCfgStringValueGet("svc", nullptr, buffer, 8), -1);
  EXPECT_EQ(VEXAServiceCfgStringValueGet("svc", "name", nullptr, 8), -1);
  EXPECT_EQ(VEXAServiceCfgStringValueGet(nullptr, "name", buffer, 8), -1);
}

// is_package counts only as exactly the string "yes", so case, trailing space or a JSON true all
// give 0. A runtime value, even null, replaces the base's value.
TEST(ServiceIsPackage, OnlyExactlyYes) {
  const std::string base = R"({"auto_start":"yes","init_job_map":{"upstart":["job"]})";
  struct Case {
    const char *baseValue;     // null: no "is_package" in the base
    const char *runtimeValue;  // null: no runtime file
    int expected;
  } cases[] = {
      {R"("yes")", nullptr, 1},
      {R"("Yes")", nullptr, 0},
      {R"("yes ")", nullptr, 0},
      {"true", nullptr, 0},
      {nullptr, nullptr, 0},
      {R"("no")", R"("yes")", 1},  // the runtime layer wins
      {R"("yes")", R"("no")", 0},
      {R"("yes")", "null", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.baseValue ? c.baseValue : "-") + " / " +
                 (c.runtimeValue ? c.runtimeValue : "-"));
    fs::remove_all("/run/vexaservice");
    // Splices the key before the closing brace; for example, baseValue "yes" with quotes makes the
    // base end in ,"is_package":"yes"}.
    appliance::WriteFile(kBase, base + (c.baseValue ? std::string(",\"is_package\":") + c.baseValue : "") + "}");
    if (c.runtimeValue != nullptr) {
      appliance::WriteFile(kRuntime, std::string("{\"is_package\":") + c.runtimeValue + "}");
    }
    EXPECT_EQ(VEXAServiceIsPackage("svc"), c.expected);
  }
  // A service with no configuration gives 0, the same result as "not a package".
  EXPECT_EQ(VEXAServiceIsPackage("absent"), 0);
  appliance::ClearSyslog();
  ClearErr();
  // A null name also gives 0, so only the error code and the log tell it apart.
  EXPECT_EQ(VEXAServiceIsPackage(nullptr), 0);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
  EXPECT_TRUE(appliance::SyslogContains(
      R"(^service_is_package:[0-9]+ Invaild Argument \(\(\(void \*\)0\) != szService\)=\[0\]
$)",
      LOG_ERR));
}

}  // namespace
