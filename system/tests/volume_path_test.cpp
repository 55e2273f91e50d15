// Volume paths: what kind of volume a path names, and the root of the
// volume, snapshot or share that holds it. Only the text is looked at.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "vexa.h"

namespace {

struct ParseCase {
  std::string path;
  int result;
  int number;  // when 1
  int type;
};

// The order of kPrefixes decides. /volumeUSB3x meets /volumeUSB before /volume, and that type
// allows a non-digit tail, so atoi gives 3. /volume1abc, /volumeXyz and /volume-1 fail the
// digits-only rule of internal and X volumes, and they return 0 without trying a shorter prefix.
TEST(VEXAVolumePathParse, LongerPrefixesWinAndNumberedVolumesTakeDigitsOnly) {
  const ParseCase cases[] = {
      {"/volume1", 1, 1, 1},
      {"/volume12/share/dir", 1, 12, 1},
      {"/volume10", 1, 10, 1},
      {"/volume007/", 1, 7, 1},
      {"/volume", 1, 0, 1},
      {"/volume/", 1, 0, 1},
      {"/volumeX3", 1, 3, 2},
      {"/volumeX", 1, 0, 2},
      {"/volumeX3/share", 1, 3, 2},
      {"/volumeUSB2/usbshare1", 1, 2, 4},
      {"/volumeUSB", 1, 0, 4},
      {"/volumeUSBabc", 1, 0, 4},
      {"/volumeUSB3x", 1, 3, 4},
      {"/volumeSATA1/satashare", 1, 1, 8},
      {"/volumeSATA", 1, 0, 8},
      {"/volumeGluster7", 1, 7, 0x40},
      {"/volumeGluster", 1, 0, 0x40},
      {"/volume1abc", 0, 0, 0},
      {"/volumeXyz", 0, 0, 0},
      {"/volume1 ", 0, 0, 0},
      {"/volume-1", 0, 0, 0},
      {"/volume1.snap_3", 0, 0, 0},
      {"/Volume1", 0, 0, 0},
      {"/volum", 0, 0, 0},
      {"volume1", 0, 0, 0},
      {"/tmp", 0, 0, 0},
      {"", 0, 0, 0},
  };
  for (const ParseCase &c : cases) {
    SCOPED_TRACE(c.path);
    // The -7 sentinels show that the parser writes neither field unless it returns 1.
    VEXAVolumePathInfo info{-7, -7};
    EXPECT_EQ(VEXAVolumePathParse(c.path.c_str(), &info), c.result);
    if (c.result == 1) {
      EXPECT_EQ(info.number, c.number);
      EXPECT_EQ(info.type, c.type);
    } else {
      EXPECT_EQ(info.number, -7);
      EXPECT_EQ(info.type, -7);
    }
  }
}

// One expectation for VEXAVolumeRootPathGet; the type is checked only together with the root.
struct RootCase {
  std::string path;
  int result;
  std::string root;  // when 0
  int type;
};

// Forms are tried in a fixed order, and the first whose conversions all succeed wins.
// /volume12.snapx/d fails the snapshot form at the x with one conversion, then fits the plain form
// as /volume12. /volumeSATA/satashareABC fits only the last form, which accepts anything after the
// unnumbered SATA prefix.
TEST(VEXAVolumeRootPathGet, TheFirstFormThatFitsNamesTheRoot) {
  const RootCase cases[] = {
      {"/volume1.snap_3/dir", 0, "/volume1.snap_3", 1},
      {"/volume1.snap_3", 0, "/volume1.snap_3", 1},
      {"/volume1", 0, "/volume1", 1},
      {"/volume1abc", 0, "/volume1", 1},
      {"/volume1/share/dir", 0, "/volume1", 1},
      {"/volume12.snapx/d", 0, "/volume12", 1},
      {"/volumeGluster2/x", 0, "/volumeGluster2", 0x40},
      {"/volumeX4/share", 0, "/volumeX4", 2},
      {"/volumeUSB1/usbshare1-2/dir", 0, "/volumeUSB1/usbshare1-2", 4},
      {"/volumeUSB1/usbshare1-2", 0, "/volumeUSB1/usbshare1-2", 4},
      {"/volumeUSB1/usbshareABC/dir", 0, "/volumeUSB1/usbshareABC", 4},
      {"/volumeUSB1/usbshare", 0, "/volumeUSB1/usbshare", 4},
      {"/volumeUSB1/usbshare1", 0, "/volumeUSB1/usbshare1", 4},
      {"/volumeUSB1/photos/x", -1, "", 0},
      {"/volumeUSB1", -1, "", 0},
      {"/volumeSATA1/satashare2-3/d", 0, "/volumeSATA1/satashare2-3", 8},
      {"/volumeSATA1/satashare/d", 0, "/volumeSATA1/satashare", 8},
      {"/volumeSATA1/satashare", 0, "/volumeSATA1/satashare", 8},
      {"/volumeSATA1/satashareABC/d", -1, "", 0},
      {"/volumeSATA1/share/d", -1, "", 0},
      {"/volumeSATA/satashare4-5/d", 0, "/volumeSATA/satashare4-5", 8},
      {"/volumeSATA/satashareABC", 0, "/volumeSATA/satashare", 8},
      {"/volumeSATA/satashare", 0, "/volumeSATA/satashare", 8},
      {"/volumeSATA/other", -1, "", 0},
      {"/volume/share", -1, "", 0},
      {"/tmp/x", -1, "", 0},
      {"", -1, "", 0},
  };
  for (const RootCase &c : cases) {
    SCOPED_TRACE(c.path);
    VEXAVolumeRootPathInfo info;
    // Filling every byte with 'Z' lets the refused cases check, byte for byte, that the record
    // still holds exactly what it held before the call.
    memset(&info, 'Z', sizeof info);
    EXPECT_EQ(VEXAVolumeRootPathGet(c.path.c_str(), &info), c.result);
    if (c.result == 0) {
      EXPECT_EQ(info.szRootPath, c.root);
      EXPECT_EQ(info.type, c.type);
    } else {
      VEXAVolumeRootPathInfo untouched;
      memset(&untouched, 'Z', sizeof untouched);
      EXPECT_EQ(memcmp(&info, &untouched, sizeof info), 0);
    }
  }
}

// FormatRoot writes into 128 bytes, so any root keeps its first 127 characters and a terminator.
// Both SATA cases are refused because neither component is exactly satashare.
TEST(VEXAVolumeRootPathGet, LongRootsAndComponentsAreCut) {
  const std::string longShare = "usbshare" + std::string(200, 'x');
  const std::string hugeShare = "usbshare" + std::string(5000, 'y');
  const struct {
    std::string path;
    int result;
    std::string root;
  } cases[] = {
      {"/volumeUSB1/" + longShare + "/dir", 0, ("/volumeUSB1/" + longShare).substr(0, 127)},
      // A component beyond its 4096 bytes is read up to them; the root is
      // cut at 127 anyway.
      {"/volumeUSB1/" + hugeShare + "/dir", 0, ("/volumeUSB1/" + hugeShare).substr(0, 127)},
      {"/volumeSATA1/satashare" + std::string(5000, 'z') + "/dir", -1, ""},
      {"/volumeSATA1/" + std::string(4087, 'a') + "satashare/d", -1, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40));
    // Zeroed, so strlen and the string comparison always meet a terminator.
    VEXAVolumeRootPathInfo info{};
    EXPECT_EQ(VEXAVolumeRootPathGet(c.path.c_str(), &info), c.result);
    if (c.result == 0) {
      EXPECT_EQ(info.szRootPath, c.root);
      // Both long USB roots exceed 127 characters ("/volumeUSB1/" plus at least 208), so the cut
      // lands exactly at 127.
      EXPECT_EQ(strlen(info.szRootPath), 127u);
      EXPECT_EQ(info.type, 4);
    }
  }
}

// A null path or a null output record makes either function return -1 and record a bad-parameter
// error tagged with the parser's source name.
TEST(VolumePaths, NullArgumentsRecordABadParameter) {
  VEXAVolumePathInfo info{};
  VEXAVolumeRootPathInfo root{};
  const struct {
    const char *name;
    int (*call)(VEXAVolumePathInfo &, VEXAVolumeRootPathInfo &);
  } cases[] = {
      {"parse, null path", [](VEXAVolumePathInfo &i, VEXAVolumeRootPathInfo &) { return VEXAVolumePathParse(nullptr, &i); }},
      {"parse, null info", [](VEXAVolumePathInfo &, VEXAVolumeRootPathInfo &) { return VEXAVolumePathParse("/volume1", nullptr); }},
      {"root, null path", [](VEXAVolumePathInfo &, VEXAVolumeRootPathInfo &r) { return VEXAVolumeRootPathGet(nullptr, &r); }},
      {"root, null out", [](VEXAVolumePathInfo &, VEXAVolumeRootPathInfo &) { return VEXAVolumeRootPathGet("/volume1", nullptr); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A different code is seeded first, so the checks below see what the failing call itself
    // recorded.
    VLIBCErrSet(0x1100, "earlier", 1);
    EXPECT_EQ(c.call(info, root), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_STREQ(VLIBCErrFileGet(), "volume_path_parse");
  }
}

// Only null arguments touch the error record: a success and a refusal from each function leave the
// seeded 0x1100 in place.
TEST(VolumePaths, SuccessAndRefusalLeaveTheErrorRecord) {
  VLIBCErrSet(0x1100, "earlier", 1);
  VEXAVolumePathInfo info{};
  VEXAVolumeRootPathInfo root{};
  EXPECT_EQ(VEXAVolumePathParse("/volume1", &info), 1);
  EXPECT_EQ(VEXAVolumePathParse("/tmp", &info), 0);
  EXPECT_EQ(VEXAVolumeRootPathGet("/volume1/x", &root), 0);
  EXPECT_EQ(VEXAVolumeRootPathGet("/tmp", &root), -1);
  EXPECT_EQ(VLIBCErrGet(), 0x1100);
}

}  // namespace
