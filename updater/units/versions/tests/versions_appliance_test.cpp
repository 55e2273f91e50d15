// The version readers on files below a scratch root and in a patch
// directory, with the lines they log.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <appliance.h>
#include <syslog.h>
#include <unistd.h>

#include "units/versions/versions.h"

namespace {

// What was logged since the last ClearSyslog, each line with its number
// taken out: "updater_util: <text>".
std::vector<std::string> Logged() {
  // Matches the "updater_util:" tag and the number after it, up to the blank that follows.
  static const std::regex prefix(R"(^updater_util:[0-9]+ )");
  std::vector<std::string> texts;
  for (const appliance::SyslogLine &line : appliance::SyslogLines()) {
    // LOG_PRIMASK drops the facility bits, so only the level is compared: every line these readers
    // log is expected at LOG_ERR.
    EXPECT_EQ(line.priority & LOG_PRIMASK, LOG_ERR) << line.message;
    texts.push_back(std::regex_replace(line.message, prefix, "updater_util: "));
  }
  return texts;
}

constexpr char kRoot[] = "/tmp/root";
// The double slash comes from joining the root with a name that starts with a slash, as the reader
// does with "%s/%s".
constexpr char kConf[] = "/tmp/root//etc.defaults/vexainfo.conf";
constexpr char kVersion[] = "/tmp/root//etc.defaults/VERSION";

const std::string kGoodConf = "unique=\"VX1815\"\nos_name=\"NXO2\"\n";
const std::string kGoodVersion =
    "majorversion=\"6\"\nminorversion=\"0\"\nbuildphase=\"2\"\nproductversion=\"6.0\"\n"
    "buildnumber=\"5565\"\n";

class SystemInfoReader : public ::testing::Test {
 protected:
  // Reads with *err preset to 42, which success leaves alone.
  int Read(const std::string &conf, const std::string &version) {
    // Both files are rewritten on each read; an empty string leaves an empty file.
    appliance::WriteFile(std::string(kRoot) + "/etc.defaults/vexainfo.conf", conf);
    appliance::WriteFile(std::string(kRoot) + "/etc.defaults/VERSION", version);
    // Cleared after the files are written, so Logged() sees only the reader's lines.
    appliance::ClearSyslog();
    // info_ is reset so no field from an earlier case can satisfy this one.
    info_ = SystemInfo{};
    err_ = 42;
    return UPDTGetSystemInfo(kRoot, &info_, &err_);
  }

  SystemInfo info_{};
  int err_ = 42;
};

}  // namespace

TEST_F(SystemInfoReader, ValidRecordsAndTheirNumbers) {
  struct Case {
    const char *name;
    std::string version;
    // versionCode is major * 100 + minor % 100: 6.0 gives 600, 5.123 gives 500 + 23 = 523 while
    // minor itself stays 123, and 1.0 gives 100, the smallest code above the rejected 99.
    int major, minor, versionCode, build, buildphase;
  } const cases[] = {
      {"six point zero", kGoodVersion, 6, 0, 600, 5565, 2},
      {"minor counts modulo 100",
       "majorversion=5\nminorversion=123\nbuildphase=1\nbuildnumber=4000\n", 5, 123, 523, 4000, 1},
      {"1.0 is the smallest accepted", "majorversion=1\nminorversion=0\nbuildphase=0\nbuildnumber=1\n",
       1, 0, 100, 1, 0},
      {"letters after the digits are ignored",
       "majorversion=6\nminorversion=2\nbuildphase=3beta\nbuildnumber=7321abc\n", 6, 2, 602, 7321, 3},
      {"quoted and blank-padded values",
       "majorversion = \"7\"\nminorversion=\" 1\"\nbuildphase=\"0\"\nbuildnumber=\"  -12\"\n", 7, 1, 701,
       -12, 0},
  };
  // Numbers are read with strtol, which skips leading blanks and stops at the first non-digit:
  // "3beta" gives 3 and "  -12" gives -12, and a negative build number passes since only 0 is
  // rejected.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Read(kGoodConf, c.version), 0);
    // Success never touches err, so the preset 42 survives.
    EXPECT_EQ(err_, 42);
    EXPECT_EQ(info_.major, c.major);
    EXPECT_EQ(info_.minor, c.minor);
    EXPECT_EQ(info_.versionCode, c.versionCode);
    EXPECT_EQ(info_.build, c.build);
    EXPECT_EQ(info_.buildphase, c.buildphase);
    EXPECT_STREQ(info_.unique, "VX1815");
    EXPECT_TRUE(Logged().empty());
  }
}

TEST_F(SystemInfoReader, OptionalKeysNeverFail) {
  struct Case {
    const char *name;
    std::string conf, version;
    // os_name falls back to "NXO" when absent or too long for its 9-byte buffer (nine characters);
    // productversion is empty when absent, and when longer than 32 characters it is also logged.
    const char *osName, *productversion;
    std::vector<std::string> logged;
  } const cases[] = {
      {"both present", kGoodConf, kGoodVersion, "NXO2", "6.0", {}},
      {"no os_name", "unique=VX1815\n", kGoodVersion, "NXO", "6.0", {}},
      {"os_name of nine characters", "unique=VX1815\nos_name=ABCDEFGHI\n", kGoodVersion, "NXO",
       "6.0", {}},
      {"os_name of eight characters", "unique=VX1815\nos_name=ABCDEFGH\n", kGoodVersion,
       "ABCDEFGH", "6.0", {}},
      {"no productversion", kGoodConf,
       "majorversion=6\nminorversion=0\nbuildphase=2\nbuildnumber=5565\n", "NXO2", "", {}},
      {"productversion of 33 characters", kGoodConf,
       "majorversion=6\nminorversion=0\nbuildphase=2\nproductversion=" + std::string(33, 'p') +
           "\nbuildnumber=5565\n",
       "NXO2", "",
       {std::string("updater_util: fail to read porduct version in ") + kVersion}},
      {"productversion of 32 characters", kGoodConf,
       "majorversion=6\nminorversion=0\nbuildphase=2\nproductversion=" + std::string(32, 'p') +
           "\nbuildnumber=5565\n",
       "NXO2", "pppppppppppppppppppppppppppppppp", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // None of these cases fail: both keys are optional.
    ASSERT_EQ(Read(c.conf, c.version), 0);
    EXPECT_EQ(err_, 42);
    EXPECT_STREQ(info_.osName, c.osName);
    EXPECT_STREQ(info_.productversion, c.productversion);
    // Only the over-long product version writes a log line.
    EXPECT_EQ(Logged(), c.logged);
  }
}

TEST_F(SystemInfoReader, TheFirstFailureNamesTheError) {
  // The suffix each version-file line ends with.
  const std::string in = std::string(" in ") + kVersion;
  struct Case {
    const char *name;
    std::string conf, version;
    // 8 for a problem with the platform file, 6 for one with the version file; reading stops at
    // the first failure, so only one code is set.
    int err;
    // The lines logged, in order: a failing product version is logged and reading goes on, so that
    // case shows two lines.
    std::vector<std::string> logged;
  } const cases[] = {
      {"no model", "os_name=NXO\n", kGoodVersion, 8,
       {std::string("updater_util: fail to read company in ") + kConf}},
      {"no model and no version file either", "", "", 8,
       {std::string("updater_util: fail to read company in ") + kConf}},
      {"model of 129 characters", "unique=" + std::string(129, 'm') + "\n", kGoodVersion, 8,
       {std::string("updater_util: fail to read company in ") + kConf}},
      {"empty version file", kGoodConf, "", 6, {"updater_util: fail to read major version" + in}},
      {"major of five characters", kGoodConf,
       "majorversion=10000\nminorversion=0\nbuildphase=2\nbuildnumber=5565\n", 6,
       {"updater_util: fail to read major version" + in}},
      {"no minor", kGoodConf, "majorversion=6\nbuildphase=2\nbuildnumber=5565\n", 6,
       {"updater_util: fail to read minor version" + in}},
      {"no build phase", kGoodConf, "majorversion=6\nminorversion=0\nbuildnumber=5565\n", 6,
       {"updater_util: fail to read buildphase" + in}},
      {"no build number after a bad product version", kGoodConf,
       "majorversion=6\nminorversion=0\nbuildphase=2\nproductversion=" + std::string(40, 'p') + "\n",
       6,
       {"updater_util: fail to read porduct version" + in,
        "updater_util: fail to read buildnumber" + in}},
      {"build number of nine digits", kGoodConf,
       "majorversion=6\nminorversion=0\nbuildphase=2\nbuildnumber=123456789\n", 6,
       {"updater_util: fail to read buildnumber" + in}},
      {"build number 0", kGoodConf,
       "majorversion=6\nminorversion=0\nbuildphase=2\nbuildnumber=0\n", 6,
       {"updater_util: bad buildnumber or version of system in [/tmp/root]: 0, 6, 0"}},
      {"build number without digits", kGoodConf,
       "majorversion=6\nminorversion=0\nbuildphase=2\nbuildnumber=abc\n", 6,
       {"updater_util: bad buildnumber or version of system in [/tmp/root]: abc, 6, 0"}},
      {"version 0.99", kGoodConf,
       "majorversion=0\nminorversion=99\nbuildphase=2\nbuildnumber=5565\n", 6,
       {"updater_util: bad buildnumber or version of system in [/tmp/root]: 5565, 0, 99"}},
      {"a key with nothing after its equals sign is missing", kGoodConf,
       "majorversion=\nminorversion=0\nbuildphase=2\nbuildnumber=5565\n", 6,
       {"updater_util: fail to read major version" + in}},
  };
  // The platform file is read before the version file, so with both bad only the model failure
  // shows. Values too long for their buffers fail as absent ones do: five digits for a major, nine
  // for a build number, 129 characters for the model.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A build number that strtol reads as 0, such as "0" or "abc", and a code of 99 or less, such
    // as 0.99, fail only after every key was read, and the line shows the raw text and the root.
    EXPECT_EQ(Read(c.conf, c.version), -1);
    EXPECT_EQ(err_, c.err);
    EXPECT_EQ(Logged(), c.logged);
  }
}

TEST_F(SystemInfoReader, TheRunningSystemIsReadBelowSlash) {
  appliance::WriteFile("/etc.defaults/vexainfo.conf", "unique=\"vx1815\"\n");
  appliance::WriteFile("/etc.defaults/VERSION",
                       "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"1\"\nbuildnumber=\"7300\"\n");
  SystemInfo info{};
  int err = 42;
  ASSERT_EQ(UPDTGetSystemInfo("/", &info, &err), 0);
  // 6 * 100 + 2 = 602.
  EXPECT_EQ(info.versionCode, 602);
  EXPECT_STREQ(info.unique, "vx1815");

  // Rewritten without unique, the same platform file now fails with err 8.
  appliance::WriteFile("/etc.defaults/vexainfo.conf", "os_name=NXO\n");
  appliance::ClearSyslog();
  // Below "/" the joined paths start with three slashes, as the expected line shows.
  EXPECT_EQ(UPDTGetSystemInfo("/", &info, &err), -1);
  EXPECT_EQ(err, 8);
  EXPECT_EQ(Logged(), std::vector<std::string>{
                          "updater_util: fail to read company in ///etc.defaults/vexainfo.conf"});
}

TEST_F(SystemInfoReader, NullArgumentsLeaveErrAlone) {
  SystemInfo info{};
  int err = 42;
  appliance::ClearSyslog();
  // Each null argument fails before any file is read, logs "bad parameters" and leaves err at 42.
  EXPECT_EQ(UPDTGetSystemInfo(nullptr, &info, &err), -1);
  EXPECT_EQ(UPDTGetSystemInfo(kRoot, nullptr, &err), -1);
  EXPECT_EQ(UPDTGetSystemInfo(kRoot, &info, nullptr), -1);
  EXPECT_EQ(err, 42);
  EXPECT_EQ(Logged(), std::vector<std::string>(3, "updater_util: bad parameters"));
}

// A root too long for the 128-byte path would have the reader look at a cut
// name, some other file.
TEST_F(SystemInfoReader, ARootTooLongForThePathIsAnError) {
  // "/tmp/" plus 96 characters is 101; with "/" and the 27 characters of
  // "/etc.defaults/vexainfo.conf" the path needs 129, two more than the 127 a 128-byte buffer
  // holds.
  const std::string root = "/tmp/" + std::string(96, 'r');
  // The first 127 characters are what snprintf leaves in the buffer, and what the log line shows.
  const std::string cut = (root + "//etc.defaults/vexainfo.conf").substr(0, 127);
  appliance::WriteFile(cut, kGoodConf);  // what a cut path would name
  // Both the cut and the full path hold a good file, so only the length check can make the read
  // fail.
  appliance::WriteFile(root + "/etc.defaults/vexainfo.conf", kGoodConf);
  appliance::WriteFile(root + "/etc.defaults/VERSION", kGoodVersion);
  SystemInfo info{};
  int err = 42;
  appliance::ClearSyslog();
  EXPECT_EQ(UPDTGetSystemInfo(root.c_str(), &info, &err), -1);
  // err 8 because the platform file's path is joined, and refused, first.
  EXPECT_EQ(err, 8);
  EXPECT_EQ(Logged(), std::vector<std::string>{"updater_util: the file [" + cut + "]"});
}

namespace {

constexpr char kPatch[] = "/tmp/patch";
constexpr char kPatchVersion[] = "/tmp/patch/VERSION";

// Every required key with a valid value, plus the optional productversion.
const std::string kGoodPatch =
    "unique=\"VX1815\"\nmajorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"1\"\n"
    "productversion=\"6.2\"\nbuildnumber=\"7321\"\nextractsize=\"204800\"\n"
    "packageextractsize=\"10240\"\nindexdbextractsize=\"2048\"\n"
    "vexahdpackimgextractsize=\"4096\"\n";

// text without the line of key.
std::string Without(const std::string &key, const std::string &text = kGoodPatch) {
  // "(^|\n)" ties the key to the start of a line, so "extractsize" never matches inside
  // "packageextractsize"; "$1" puts the newline back.
  return std::regex_replace(text, std::regex("(^|\n)" + key + "=[^\n]*\n"), "$1");
}

// text with key's value replaced.
std::string With(const std::string &key, const std::string &value,
                 const std::string &text = kGoodPatch) {
  // The line stays where it was, with only its value changed.
  return std::regex_replace(text, std::regex("(^|\n)" + key + "=[^\n]*\n"),
                            "$1" + key + "=" + value + "\n");
}

class PatchVersionReader : public ::testing::Test {
 protected:
  int Read(const std::string &version, mode_t mode = 0644) {
    // The whole directory goes, so each read starts from this file alone; mode sets its permission
    // bits.
    appliance::Run({"rm", "-rf", kPatch});
    appliance::WriteFile(kPatchVersion, version, mode);
    return ReadAgain();
  }
  // Reads whatever the directory holds now, with syslog, info_ and err_ reset as in Read.
  int ReadAgain(const char *dir = kPatch) {
    appliance::ClearSyslog();
    info_ = PatchVersionInfo{};
    err_ = 42;
    return UPDTGetPatchVersionInfo(dir, &info_, &err_);
  }

  PatchVersionInfo info_{};
  int err_ = 42;
};

}  // namespace

TEST_F(PatchVersionReader, AGoodFileFillsEveryField) {
  ASSERT_EQ(Read(With("extractsize", "\"4398046511104\"")), 0);
  EXPECT_EQ(err_, 42);
  // The reader hands the value back without its quotes.
  EXPECT_STREQ(info_.unique, "VX1815");
  EXPECT_STREQ(info_.productversion, "6.2");
  EXPECT_EQ(info_.major, 6);
  EXPECT_EQ(info_.minor, 2);
  EXPECT_EQ(info_.buildphase, 1);
  EXPECT_EQ(info_.build, 7321);
  EXPECT_EQ(info_.versionCode, 602);
  EXPECT_EQ(info_.extractsize, 4398046511104);  // 4 PiB in KB: beyond 32 bits
  EXPECT_EQ(info_.packageextractsize, 10240);
  EXPECT_EQ(info_.indexdbextractsize, 2048);
  EXPECT_EQ(info_.vexahdpackimgextractsize, 4096);
  EXPECT_TRUE(Logged().empty());
}

TEST_F(PatchVersionReader, OnlyARegularFileItsOwnerMayReadIsRead) {
  struct Case {
    const char *name;
    const char *setUp;  // shell commands run in /tmp/patch after the good file is written
    int result;
  } const cases[] = {
      {"owner read only", "chmod 0400 VERSION", 0},
      {"a link to the file", "mv VERSION real && ln -s real VERSION", 0},
      {"empty", ": > VERSION", -1},
      {"read for group and others only", "chmod 0044 VERSION", -1},
      {"a directory", "rm VERSION && mkdir VERSION && chmod 0755 VERSION", -1},
      {"a link to nothing", "rm VERSION && ln -s missing VERSION", -1},
      {"missing", "rm VERSION", -1},
      {"a FIFO", "rm VERSION && mkfifo -m 0644 VERSION", -1},
  };
  // stat follows links, so a link to a good file passes and one to nothing fails; beyond that the
  // target must be a regular, non-empty file with the owner's read bit, which 0044 lacks.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    appliance::Run({"rm", "-rf", kPatch});
    appliance::WriteFile(kPatchVersion, kGoodPatch);
    // The good file is written first and each setUp changes it in place inside /tmp/patch.
    ASSERT_EQ(appliance::Run({"sh", "-c", std::string("cd /tmp/patch && ") + c.setUp}).status, 0);
    EXPECT_EQ(ReadAgain(), c.result);
    if (c.result == 0) {
      EXPECT_EQ(err_, 42);
      EXPECT_TRUE(Logged().empty());
    } else {
      // Every rejection of the file gives err 7 and the same single line naming the path.
      EXPECT_EQ(err_, 7);
      EXPECT_EQ(Logged(), std::vector<std::string>{"updater_util: the file [/tmp/patch/VERSION]"});
    }
  }
}

TEST_F(PatchVersionReader, TheFirstFailureNamesTheError) {
  struct Case {
    const char *name;
    std::string version;
    int err;
    // Expected lines in order; a missing model is the one failure that logs none.
    std::vector<std::string> logged;
  } const cases[] = {
      {"no model, reported only by its code", Without("unique"), 9, {}},
      {"no model and no major", Without("majorversion", Without("unique")), 9, {}},
      {"no major", Without("majorversion"), 7, {"updater_util: Fail to read new major version"}},
      {"no minor", Without("minorversion"), 7, {"updater_util: Fail to read new minor version"}},
      {"no build phase", Without("buildphase"), 7, {"updater_util: Fail to read new build phase"}},
      {"no build number", Without("buildnumber"), 7,
       {"updater_util: Fail to read new build number"}},
      {"build number of nine digits", With("buildnumber", "123456789"), 7,
       {"updater_util: Fail to read new build number"}},
      {"no extract size", Without("extractsize"), 7, {"updater_util: Fail to get patch size"}},
      {"extract size of 128 characters", With("extractsize", std::string(128, '1')), 7,
       {"updater_util: Fail to get patch size"}},
      {"no package size", Without("packageextractsize"), 7,
       {"updater_util: Fail to get package size"}},
      {"no index size", Without("indexdbextractsize"), 7,
       {"updater_util: Fail to get indexdb size"}},
      {"no image size", Without("vexahdpackimgextractsize"), 7,
       {"updater_util: Fail to get vexahdpack size"}},
      {"a bad product version is only logged, then the build number fails",
       Without("buildnumber", With("productversion", std::string(33, 'p'))), 7,
       {"updater_util: Fail to read new product version",
        "updater_util: Fail to read new build number"}},
      {"build number 0", With("buildnumber", "0"), 7,
       {"updater_util: bad buildnumber or version of patch in [/tmp/patch/VERSION]: 0, 6, 2"}},
      {"version 0.99", With("minorversion", "99", With("majorversion", "0")), 7,
       {"updater_util: bad buildnumber or version of patch in [/tmp/patch/VERSION]: 7321, 0, 99"}},
  };
  // The model is read before the numbers, so without both it still fails with 9; every other case
  // fails with 7. Too-long values fail as absent ones do: a nine-digit build number, a
  // 128-character extract size.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Build number 0 and version 0.99 (0 * 100 + 99 = 99) pass every read and fail the final range
    // check, whose line names the file path.
    EXPECT_EQ(Read(c.version), -1);
    EXPECT_EQ(err_, c.err);
    EXPECT_EQ(Logged(), c.logged);
  }
}

TEST_F(PatchVersionReader, AMissingOrLongProductVersionIsNoFailure) {
  // An absent product version leaves the field empty and logs nothing.
  ASSERT_EQ(Read(Without("productversion")), 0);
  EXPECT_STREQ(info_.productversion, "");
  EXPECT_TRUE(Logged().empty());

  // 33 characters are too long for the 33-byte buffer: logged, left empty, and the read still
  // returns 0.
  ASSERT_EQ(Read(With("productversion", std::string(33, 'p'))), 0);
  EXPECT_STREQ(info_.productversion, "");
  EXPECT_EQ(Logged(), std::vector<std::string>{"updater_util: Fail to read new product version"});
}

TEST_F(PatchVersionReader, NullArgumentsLeaveErrAlone) {
  PatchVersionInfo info{};
  int err = 42;
  appliance::ClearSyslog();
  // As with the system reader, all three null cases log the same line and leave err at 42.
  EXPECT_EQ(UPDTGetPatchVersionInfo(nullptr, &info, &err), -1);
  EXPECT_EQ(UPDTGetPatchVersionInfo(kPatch, nullptr, &err), -1);
  EXPECT_EQ(UPDTGetPatchVersionInfo(kPatch, &info, nullptr), -1);
  EXPECT_EQ(err, 42);
  EXPECT_EQ(Logged(), std::vector<std::string>(3, "updater_util: bad parameters"));
}

// The soft pre-check hands over directories of up to 1023 characters; cut to
// 511, the path would name another file ("VERSIO" here) and read it.
TEST_F(PatchVersionReader, ADirectoryTooLongForThePathIsAnError) {
  std::string dir = "/tmp";
  while (dir.size() < 505) dir += "/" + std::string(std::min<size_t>(200, 505 - dir.size() - 1), 'd');
  ASSERT_EQ(dir.size(), 505u);
  // 505 + 8 = 513 characters, two more than the 511 a 512-byte buffer holds.
  const std::string cut = (dir + "/VERSION").substr(0, 511);
  // A good file waits at the cut path, so only the length check can refuse the read.
  appliance::WriteFile(cut, kGoodPatch);
  appliance::WriteFile(dir + "/VERSION", kGoodPatch);
  EXPECT_EQ(ReadAgain(dir.c_str()), -1);
  // err 7, the same code a missing or unusable file gives.
  EXPECT_EQ(err_, 7);
  EXPECT_EQ(Logged(), std::vector<std::string>{"updater_util: the file [" + cut + "]"});
}
