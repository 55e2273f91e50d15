// Options that only fill settings; the options that answer an invocation or
// report an error (and so touch the appliance's files) are run end to end in
// the appliance.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.h"
#include "settings/settings.h"
#include "report/report.h"

namespace {

// The settings are process-wide globals, so each case starts from a reset with volume "/volume1"
// and language "enu".
class OptionParsing : public ::testing::Test {
 protected:
  void SetUp() override {
    UPDTSettingsReset();
    UPDTSetVolumePath("/volume1");
    UPDTSetLanguageCode("enu");
  }
  void TearDown() override { UPDTSettingsReset(); }

  // Parses "updater" followed by args; returns whether an option answered.
  int Parse(std::vector<std::string> args, int *exitCode = nullptr) {
    args.insert(args.begin(), "updater");
    // Kept as a member so the strings that argv points into stay alive after Parse returns.
    storage_ = args;
    std::vector<char *> argv;
    for (std::string &arg : storage_) argv.push_back(arg.data());
    // Ends argv with a null pointer, as main receives it.
    argv.push_back(nullptr);
    // A sentinel, so a caller can tell whether the parser wrote an exit code.
    int code = 12345;
    const int answered = UPDTParseOptions(static_cast<int>(storage_.size()), argv.data(), &code);
    if (exitCode != nullptr) *exitCode = code;
    return answered;
  }

  std::vector<std::string> storage_;
};

}  // namespace

TEST_F(OptionParsing, NoOptionsKeepTheDefaults) {
  EXPECT_EQ(Parse({}), 0);
  EXPECT_STREQ(volumePath, "/volume1");
  EXPECT_STREQ(languageCode, "enu");
  EXPECT_EQ(groupUpdate, 0);
  EXPECT_EQ(smallUpdate, 0);
  EXPECT_EQ(forceDecompress, 0);
  // 'R' is the default final stage; -s turns it into 'S'.
  EXPECT_EQ(finalStage, 'R');
}

// Each case pairs arguments with a captureless lambda that converts to the plain function pointer
// check. An empty -l keeps "enu", -g without eMMC boot keeps the volume, and words that are not
// options are skipped.
TEST_F(OptionParsing, EachOptionSetsItsSetting) {
  struct Case {
    std::vector<std::string> args;
    bool (*check)();
  };
  const Case cases[] = {
      {{"-x"}, [] { return forceDecompress == 1; }},
      {{"-s"}, [] { return finalStage == 'S'; }},
      {{"-p"}, [] { return softCheck == 1 && std::string(programPath) == "updater"; }},
      {{"-v", "/volume2"}, [] { return std::string(volumePath) == "/volume2" && !smallUpdate; }},
      {{"-r", "/volume3"}, [] { return std::string(volumePath) == "/volume3" && smallUpdate == 1; }},
      {{"-d", "/volume1/patch"},
       [] { return std::string(volumePath) == "/volume1/patch" && diskCheck == 1; }},
      {{"-a", "/tmpRoot"}, [] { return std::string(recoverRoot) == "/tmpRoot" && recoverCheck == 1; }},
      {{"-k", "pre"}, [] { return hookPre == 1 && hookPost == 0; }},
      {{"-k", "post"}, [] { return hookPost == 1 && hookPre == 0; }},
      {{"-l", "chs"}, [] { return std::string(languageCode) == "chs"; }},
      {{"-l", ""}, [] { return std::string(languageCode) == "enu"; }},
      {{"-g"}, [] { return groupUpdate == 1 && std::string(volumePath) == "/volume1"; }},
      {{"stray", "-x", "words"}, [] { return forceDecompress == 1; }},
  };
  for (const Case &c : cases) {
    // All cases share one test, so SetUp is called by hand to reset the settings between them.
    SetUp();
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(Parse(c.args), 0);
    EXPECT_TRUE(c.check());
  }
}

// With eMMC boot, -g sets the volume to "/tmp", so whichever of -g and -v comes last decides the
// volume.
TEST_F(OptionParsing, LaterVolumeOptionWinsOverGroupOnEmmcBoot) {
  emmcBootSupported = 1;
  EXPECT_EQ(Parse({"-g", "-v", "/volume2"}), 0);
  EXPECT_STREQ(volumePath, "/volume2");

  SetUp();
  emmcBootSupported = 1;
  EXPECT_EQ(Parse({"-v", "/volume2", "-g"}), 0);
  EXPECT_STREQ(volumePath, "/tmp");
  EXPECT_EQ(groupUpdate, 1);
}

// Volume and recover root are cut to 31 characters, and the language to 7: the 40-character volume
// keeps 31 characters, and "abcdefghij" becomes "abcdefg".
TEST_F(OptionParsing, OverLongValuesAreCut) {
  const std::string volume = "/volume1/" + std::string(31, 'v');  // 40 characters
  const std::string root = "/" + std::string(39, 'r');
  EXPECT_EQ(Parse({"-v", volume, "-l", "abcdefghij", "-a", root}), 0);
  EXPECT_EQ(std::string(volumePath), volume.substr(0, 31));
  EXPECT_STREQ(languageCode, "abcdefg");
  EXPECT_EQ(std::string(recoverRoot), root.substr(0, 31));
}

TEST_F(OptionParsing, HelpPrintsUsageAndStopsParsing) {
  ::testing::internal::CaptureStdout();
  int exitCode = -5;
  // Returns 1 because -h answered the invocation, and sets the exit code to 0.
  EXPECT_EQ(Parse({"-x", "-h", "-s"}, &exitCode), 1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(forceDecompress, 1);  // before -h: taken
  EXPECT_EQ(finalStage, 'R');     // after -h: not looked at
  const std::string usage =
      "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"
      " -g: for group update\n"
      " -v: specify an avaible volume for upgrade task.\n"
      " -x: decompress hda1.tgz to VexaUpgrade.tar, default to mv hda1.tgz to "
      "VexaUpgrade.tar.gz\n"
      " -d: specify an upd@ter path and check version of system on disk.\n"
      " -a: check the recover patch is available or not.\n"
      " -k: execute pre/post hook\n"
      " -f: update factory partition.\n"
      " -b: update bios.\n";
  // ASSERT, so the substr below cannot be given an offset past the end.
  ASSERT_GE(out.size(), usage.size());
  EXPECT_EQ(out.substr(out.size() - usage.size()), usage);
  // One banner line before the usage lines.
  const std::string banner = out.substr(0, out.size() - usage.size());
  EXPECT_FALSE(banner.empty());
  // The banner's only newline is its last character, so it is exactly one line.
  EXPECT_EQ(banner.find('\n'), banner.size() - 1);
}
