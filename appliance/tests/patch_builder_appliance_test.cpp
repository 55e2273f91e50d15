// The patch builder and the installed boot-file sets: what they write is
// what the system's own checks accept.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <string>

#include <appliance.h>
#include <patch_builder.h>
#include <vexa.h>

namespace {

// Every test builds into this one directory, and the paths read below spell it out as
// "/tmp/patch/...", so changing it means changing those as well.
constexpr char kPatch[] = "/tmp/patch";

// lstat rather than stat, so a dangling symbolic link left in a file's place still counts as
// existing and fails an EXPECT_FALSE.
bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

// With no recipe, BuildPatch writes the default patch, and VEXACksumDirCheck returns 0 when the
// directory agrees with its checksum.vexa list. The default contents are pinned here, so tests
// that rely on them notice a change.
TEST(PatchBuilder, TheDefaultPatchPassesItsOwnList) {
  appliance::BuildPatch(kPatch);
  EXPECT_EQ(VEXACksumDirCheck(kPatch), 0);
  // Compared by value, so the builder must produce the same bytes from the same name, size and tag
  // every time.
  EXPECT_EQ(appliance::ReadFile("/tmp/patch/zImage"), appliance::FileContent("zImage", 96 * 1024, "new"));
  EXPECT_EQ(appliance::ReadFile("/tmp/patch/grub.conf"), "default 0\ntimeout 3\ntitle NXO\n");
  const std::string version = appliance::ReadFile("/tmp/patch/VERSION");
  EXPECT_NE(version.find("unique=\"vexa_x86_64_vx1000\"\n"), std::string::npos);
  EXPECT_NE(version.find("buildnumber=\"7393\"\n"), std::string::npos);
  // One line per file, in the order written, the path relative.
  const std::string list = appliance::ReadFile("/tmp/patch/checksum.vexa");
  // Blanks bound each name as a whole field. Each match must lie at or after the previous one, so
  // the lines come in the order zImage, rd.gz, grub_cksum.vexa, VERSION, grub.conf.
  size_t previous = 0;
  for (const char *name : {" zImage ", " rd.gz ", " grub_cksum.vexa ", " VERSION ", " grub.conf "}) {
    SCOPED_TRACE(name);
    const size_t at = list.find(name);
    ASSERT_NE(at, std::string::npos);
    EXPECT_GE(at, previous);
    previous = at;
  }
  // Five line feeds means the five files above and no other line, so the list does not name
  // itself.
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 5);
}

// leftOut keeps rd.gz off both disk and list, unlisted drops hda1.tgz's line only,
// grubConf.reset() drops grub.conf, markers and extraFiles add listed files, and version edits the
// VERSION keys.
TEST(PatchBuilder, FilesAndLinesLeftOutOnRequest) {
  appliance::PatchRecipe recipe;
  recipe.bootFiles.push_back({"hda1.tgz", 5000});
  recipe.markers = {"noflashupdate", ".update_vexaboot1"};
  recipe.extraFiles = {appliance::PatchFile::Text("texts/enu/strings", "[update]\nok=\"OK\"\n")};
  recipe.version->Remove("extractsize").Set("buildnumber", "9000");
  recipe.grubConf.reset();
  recipe.leftOut = {"rd.gz"};
  recipe.unlisted = {"hda1.tgz"};
  appliance::BuildPatch(kPatch, recipe);

  EXPECT_FALSE(Exists("/tmp/patch/rd.gz"));
  EXPECT_FALSE(Exists("/tmp/patch/grub.conf"));
  EXPECT_EQ(appliance::ReadFile("/tmp/patch/noflashupdate"), "");
  EXPECT_EQ(appliance::ReadFile("/tmp/patch/texts/enu/strings"), "[update]\nok=\"OK\"\n");
  const std::string version = appliance::ReadFile("/tmp/patch/VERSION");
  EXPECT_EQ(version.find("\nextractsize="), std::string::npos);
  EXPECT_NE(version.find("buildnumber=\"9000\"\n"), std::string::npos);
  const std::string list = appliance::ReadFile("/tmp/patch/checksum.vexa");
  EXPECT_EQ(list.find("hda1.tgz"), std::string::npos);
  EXPECT_EQ(list.find("rd.gz"), std::string::npos);
  EXPECT_NE(list.find(" texts/enu/strings "), std::string::npos);
  EXPECT_NE(list.find(" noflashupdate "), std::string::npos);
  // The check still passes with hda1.tgz written but unlisted, so files without a line do not fail
  // it.
  EXPECT_EQ(VEXACksumDirCheck(kPatch), 0);

  // A list line for a file that is not written fails the check.
  recipe.extraListLines = {"4294967295 3 missing 3 0"};
  // Building again with the same recipe replaces the patch, so the one difference from the passing
  // build above is the extra line.
  appliance::BuildPatch(kPatch, recipe);
  EXPECT_NE(VEXACksumDirCheck(kPatch), 0);
}

TEST(PatchBuilder, TheCksumFaultSwitchSpoilsTheLinesWritten) {
  // With the switch set, the list no longer matches the files, and the check reports the specific
  // VLIBC_ERR_CHECKSUM_MISMATCH rather than just any non-zero result.
  appliance::SetCksumFault(1);
  appliance::BuildPatch(kPatch);
  EXPECT_EQ(VEXACksumDirCheck(kPatch), VLIBC_ERR_CHECKSUM_MISMATCH);
}

// Both partitions are mounted at /tmp/bootmnt, so each Mount is paired with an Umount before the
// next one.
TEST(InstalledBootSet, EachPartitionPassesItsLists) {
  ASSERT_EQ(VEXABoot1Mount(), 0);
  EXPECT_NE(VEXACksumDirCheck("/tmp/bootmnt"), 0);  // an empty partition has no list
  VEXABoot1Umount();

  appliance::InstallBootSet(1);
  appliance::InstallBootSet(2);
  ASSERT_EQ(VEXABoot1Mount(), 0);
  EXPECT_EQ(VEXACksumDirCheck("/tmp/bootmnt"), 0);
  // Partition 1 carries two lists, one at its root and one in boot/grub, each checked separately.
  EXPECT_EQ(VEXACksumDirCheck("/tmp/bootmnt/boot/grub"), 0);
  EXPECT_EQ(appliance::ReadFile("/tmp/bootmnt/boot/grub/grub.conf"),
            "default 0\ntimeout 3\ntitle factory\n");
  // The root's list names only the root's files.
  EXPECT_EQ(appliance::ReadFile("/tmp/bootmnt/checksum.vexa").find("grub.conf"), std::string::npos);
  VEXABoot1Umount();

  ASSERT_EQ(VEXABoot2Mount(), 0);
  EXPECT_EQ(VEXACksumDirCheck("/tmp/bootmnt"), 0);
  EXPECT_EQ(appliance::ReadFile("/tmp/bootmnt/vendor"), appliance::FileContent("vendor", 2048, "old"));
  VEXABoot2Umount();
}

TEST(InstalledBootSet, ReplacesWhatWasThereAndCanLeaveALineOut) {
  ASSERT_EQ(VEXABoot2Mount(), 0);
  // A file that is not part of the set shows whether installing replaces the partition's contents
  // or only adds to them.
  appliance::WriteFile("/tmp/bootmnt/i211Tools.tgz", "earlier\n");
  VEXABoot2Umount();

  appliance::BootSetRecipe set = appliance::DefaultBootSet2();
  // As in PatchRecipe, unlisted writes vendor but leaves out its line, and the check still passes
  // without it.
  set.unlisted = {"vendor"};
  appliance::InstallBootSet(2, set);
  ASSERT_EQ(VEXABoot2Mount(), 0);
  EXPECT_FALSE(Exists("/tmp/bootmnt/i211Tools.tgz"));
  EXPECT_TRUE(Exists("/tmp/bootmnt/vendor"));
  EXPECT_EQ(appliance::ReadFile("/tmp/bootmnt/checksum.vexa").find("vendor"), std::string::npos);
  EXPECT_EQ(VEXACksumDirCheck("/tmp/bootmnt"), 0);
  VEXABoot2Umount();
}
