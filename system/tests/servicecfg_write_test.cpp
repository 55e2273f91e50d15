// Writing a configuration layer to a path of our choosing, merging layers
// and reading an item's strings out of an object: nothing here touches the
// appliance's own configuration directories.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "child_status.h"
#include "scratch_dir.h"
#include "vexa.h"
#include "vexa_owners.h"

namespace fs = std::filesystem;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Detects AddressSanitizer under Clang through __has_feature and under GCC through
// __SANITIZE_ADDRESS__, so the address-space test can skip itself.
#define VEXA_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(VEXA_TEST_ASAN)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

namespace {

// Zeroes the error state, so a check afterwards sees only the error from the call under test.
void ClearErr() { VLIBCErrSet(0, nullptr, 0); }

// A text that fails to parse is reported as a test failure along with the text, and the null
// object is still returned.
vexa::UniqueJson Parse(const char *text) {
  vexa::UniqueJson object(json_tokener_parse(text));
  EXPECT_TRUE(object) << text;
  return object;
}

std::string Compact(json_object *object) {
  return json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN);
}

// Runs in the scratch directory dir_. Names lists a directory's entries, so a test can assert that
// no temporary file is left beside the target.
class ServiceCfgWrite : public vexa_test::ScratchDirTest {
 protected:
  std::set<std::string> Names(const fs::path &dir) const {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
};

TEST_F(ServiceCfgWrite, MakesTheDirectoriesForRootAndAReadableFileWhateverTheUmask) {
  // A set-group-ID parent would hand its group on: the chown to 0:0 shows.
  ASSERT_EQ(chown(dir_.c_str(), 0, 4321), 0);
  // Mode 02700 makes the parent set-group-ID. Together with umask 077, this checks that the write
  // still makes the missing directories 0755 owned by 0:0 and the file 0644.
  ASSERT_EQ(chmod(dir_.c_str(), 02700), 0);
  const mode_t oldUmask = umask(077);
  const fs::path file = dir_ / "service/run/svc.cfg";
  const vexa::UniqueJson object =
      Parse(R"({"custom":["a","nxo-upgrade"],"is_package":"yes","n":{"k":[1,2]}})");

  ClearErr();
  EXPECT_EQ(VEXAServiceCfgObjectWrite(file.c_str(), object.get()), 0);
  // Restored straight after the write, so the restrictive umask affects nothing else in the
  // process.
  umask(oldUmask);
  EXPECT_EQ(VLIBCErrGet(), 0);

  for (const fs::path &dir : {dir_ / "service", dir_ / "service/run"}) {
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // Masking with 0777 leaves out the set-group-ID bit that the new directories inherit from the
    // parent.
    EXPECT_EQ(st.st_mode & 0777, 0755u) << dir;  // set-group-ID comes from the parent
    EXPECT_EQ(st.st_uid, 0u) << dir;
    EXPECT_EQ(st.st_gid, 0u) << dir;
  }
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // json-c's pretty form, read back as the same object.
  EXPECT_EQ(vexa_test::ReadAll(file),
            json_object_to_json_string_ext(object.get(), JSON_C_TO_STRING_PRETTY));
  const vexa::UniqueJson back(json_object_from_file(file.c_str()));
  ASSERT_TRUE(back);
  // json_object_equal compares content, so the pretty text must parse back to the same object.
  EXPECT_TRUE(json_object_equal(back.get(), object.get()));
  // Only svc.cfg remains, so no temporary file is left behind.
  EXPECT_EQ(Names(dir_ / "service/run"), std::set<std::string>{"svc.cfg"});
}

TEST_F(ServiceCfgWrite, ReplacesAnOldFileAndLeavesNoTemporaryFile) {
  const fs::path file = dir_ / "svc.cfg";
  vexa_test::WriteAll(file, R"({"old": "1"})");
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  const vexa::UniqueJson object = Parse(R"({"new":"2"})");
  EXPECT_EQ(VEXAServiceCfgObjectWrite(file.c_str(), object.get()), 0);
  const vexa::UniqueJson back(json_object_from_file(file.c_str()));
  EXPECT_EQ(Compact(back.get()), R"({"new":"2"})");
  // The old file's 0600 does not carry over; the replaced file is 0644.
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644));
  EXPECT_EQ(Names(dir_), std::set<std::string>{"svc.cfg"});
}

TEST_F(ServiceCfgWrite, AFailedRenameRemovesTheTemporaryFile) {
  // A directory where the file should go cannot be replaced by a file.
  const fs::path target = dir_ / "svc.cfg";
  fs::create_directory(target);
  vexa_test::WriteAll(target / "inside", "kept");
  const vexa::UniqueJson object = Parse(R"({"a":"b"})");
  ClearErr();
  // The target is a directory, so the rename fails. The error's file tag is
  // servicecfg_root_object_set.
  EXPECT_EQ(VEXAServiceCfgObjectWrite(target.c_str(), object.get()), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_RENAME_FAILED);
  EXPECT_STREQ(VLIBCErrFileGet(), "servicecfg_root_object_set");
  // The temporary file is gone, and the directory and its content are untouched.
  EXPECT_EQ(Names(dir_), std::set<std::string>{"svc.cfg"});
  EXPECT_EQ(vexa_test::ReadAll(target / "inside"), "kept");
}

// Each source key is removed from the destination and added again at its end with the source's
// whole value: {"b":"2"} into {"a":"1","b":"1","c":"1"} gives a, c, b. A non-object source, a null
// argument or merging an object into itself leaves the destination as it was.
TEST(ServiceCfgMerge, LaterKeysReplaceWholeValuesAndMoveToTheEnd) {
  struct Case {
    const char *source, *destination, *merged;
  } cases[] = {
      {R"({"b":"2"})", R"({"a":"1","b":"1","c":"1"})", R"({"a":"1","c":"1","b":"2"})"},
      {R"({"d":"4"})", R"({"a":"1"})", R"({"a":"1","d":"4"})"},
      // Nested objects are not merged.
      {R"({"required_resource":{"volume":["v"]}})",
       R"({"required_resource":{"volume":["x"],"share":["s"]},"z":"1"})",
       R"({"z":"1","required_resource":{"volume":["v"]}})"},
      {R"({"n":null})", R"({"n":"1","m":"2"})", R"({"m":"2","n":null})"},
      {R"({})", R"({"a":"1"})", R"({"a":"1"})"},
      // Only objects merge.
      {R"(["a"])", R"({"a":"1"})", R"({"a":"1"})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.source);
    const vexa::UniqueJson source = Parse(c.source), destination = Parse(c.destination);
    VEXAServiceCfgObjectMerge(source.get(), destination.get());
    EXPECT_EQ(Compact(destination.get()), c.merged);
  }
  const vexa::UniqueJson object = Parse(R"({"a":"1"})");
  VEXAServiceCfgObjectMerge(nullptr, object.get());
  VEXAServiceCfgObjectMerge(object.get(), nullptr);
  VEXAServiceCfgObjectMerge(object.get(), object.get());
  EXPECT_EQ(Compact(object.get()), R"({"a":"1"})");
}

// The destination holds the very same json_object as the source, and the value stays readable
// after the source's owner is reset, so the destination keeps a reference of its own.
TEST(ServiceCfgMerge, ValuesAreSharedAndOutliveTheSource) {
  vexa::UniqueJson source = Parse(R"({"list":["x"]})");
  const vexa::UniqueJson destination = Parse(R"({})");
  VEXAServiceCfgObjectMerge(source.get(), destination.get());
  json_object *inSource = nullptr, *inDestination = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(source.get(), "list", &inSource));
  ASSERT_TRUE(json_object_object_get_ex(destination.get(), "list", &inDestination));
  EXPECT_EQ(inSource, inDestination);
  source.reset();
  EXPECT_EQ(Compact(destination.get()), R"({"list":["x"]})");
}

// The strings of a list, in order.
std::vector<std::string> Strings(const VLIBCList *list) {
  std::vector<std::string> strings;
  for (int i = 0; i < list->nItem; ++i) strings.emplace_back(VLIBCListGet(list, i));
  return strings;
}

// Adds each string of the key's array that the list does not yet hold, skipping non-strings and
// repeats. It returns the list's total count afterwards, not the number added: before {"b","z"}
// and ["a","a","b",5] give 3. A key that is absent, null or not an array gives 0 and leaves the
// list as it was.
TEST(ServiceCfgListFromArray, AddsEachNewStringOnceAndCountsTheWholeList) {
  using Strings_ = std::vector<std::string>;
  struct Case {
    const char *object;
    Strings_ before;
    int count;
    Strings_ after;
  } cases[] = {
      {R"({"volume":["a","a","b",5]})", {"b", "z"}, 3, {"b", "z", "a"}},
      {R"({"volume":["a",null,true,{"x":"y"},["c"],"c"]})", {}, 2, {"a", "c"}},
      {R"({"volume":[]})", {"b"}, 1, {"b"}},
      {R"({"volume":"a"})", {"b"}, 0, {"b"}},
      {R"({"volume":null})", {"b"}, 0, {"b"}},
      {R"({"other":["a"]})", {"b"}, 0, {"b"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.object);
    const vexa::UniqueJson object = Parse(c.object);
    vexa::UniqueList list(VLIBCListAlloc(512));
    for (const auto &s : c.before) VLIBCListInsert(list.address(), s.c_str());
    EXPECT_EQ(VEXAServiceCfgListGetFromArray(object.get(), "volume", list.address()), c.count);
    EXPECT_EQ(Strings(list.get()), c.after);
  }
}

TEST(ServiceCfgListFromArray, ManyStringsGrowTheList) {
  std::string text = R"({"k":[)";
  // Builds 200 strings of 21 to 23 characters, far more than an allocation of 512 holds, so the
  // list must grow; the last one ends in "199".
  for (int i = 0; i < 200; ++i) text += (i ? ",\"" : "\"") + std::string(20, 'a') + std::to_string(i) + "\"";
  text += "]}";
  const vexa::UniqueJson object = Parse(text.c_str());
  vexa::UniqueList list(VLIBCListAlloc(512));
  EXPECT_EQ(VEXAServiceCfgListGetFromArray(object.get(), "k", list.address()), 200);
  EXPECT_EQ(Strings(list.get()).back(), std::string(20, 'a') + "199");
}

TEST(ServiceCfgListFromArray, AListThatCannotGrowFailsRatherThanMissAString) {
  // The sanitizer reserves more address space than any limit leaves.
  if (kAddressSanitizer) GTEST_SKIP() << "address-space limit under AddressSanitizer";
  // Runs in a forked child, so the address-space limit never reaches the test process.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A 32 MiB string (32 << 20 bytes).
    const std::string big(32 << 20, 'x');
    json_object *object = json_object_new_object();
    json_object *array = json_object_new_array();
    json_object_array_add(array, json_object_new_string(big.c_str()));
    json_object_object_add(object, "k", array);
    VLIBCList *list = VLIBCListAlloc(512);
    VLIBCListInsert(&list, "first");
    // No room left for a list block that holds the big string.
    long pages = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr || fscanf(statm, "%ld", &pages) != 1) _exit(2);
    fclose(statm);
    // The limit is the current virtual size (the first field of statm, counted in pages) plus 8
    // MiB, too little to hold a copy of the 32 MiB string. Exit codes 2 and 3 mark setup failures,
    // kept apart from 1 for a wrong result.
    const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (8 << 20);
    const rlimit rl{limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
    VLIBCErrSet(0, nullptr, 0);
    const int rc = VEXAServiceCfgListGetFromArray(object, "k", &list);
    // Success means -1 with VLIBC_ERR_OUT_OF_MEMORY and the list still holding only "first", with
    // no partial insert.
    _exit(rc == -1 && VLIBCErrGet() == VLIBC_ERR_OUT_OF_MEMORY && list->nItem == 1 ? 0 : 1);
  }
  EXPECT_EQ(vexa_test::WaitExitCode(child), 0);
}

TEST(ServiceCfgListFromArray, BadArguments) {
  const vexa::UniqueJson object = Parse(R"({"k":["a"]})");
  vexa::UniqueList list(VLIBCListAlloc(512));
  VLIBCList *none = nullptr;
  struct Case {
    json_object *object;
    const char *key;
    VLIBCList **list;
  } cases[] = {
      {nullptr, "k", list.address()},
      {object.get(), nullptr, list.address()},
      {object.get(), "k", nullptr},
      {object.get(), "k", &none},
  };
  // Each bad argument returns -1 with VLIBC_ERR_BAD_PARAMETER, and the list stays empty.
  for (const auto &c : cases) {
    ClearErr();
    EXPECT_EQ(VEXAServiceCfgListGetFromArray(c.object, c.key, c.list), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
  }
  EXPECT_EQ(list.get()->nItem, 0);
}

}  // namespace
