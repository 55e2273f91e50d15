// The installed-system fixture and the runnable patch: what a whole run
// reads is in place, and the patch passes the system's own checks.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include <appliance.h>
#include <appliance_disks.h>
#include <appliance_volumes.h>
#include <installed_system.h>
#include <patch_builder.h>
#include <vexa.h>

namespace {

// lstat does not follow links, so a symlink counts as present even if its target is missing; any
// stat failure reads as absent.
bool Exists(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Follows links and returns -1 when stat fails, so a missing file fails a "greater than zero"
// check instead of reading as empty.
off_t SizeOf(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Keeps only entries whose d_type is DT_REG, so subdirectories such as packages and texts stay
// out; a directory that cannot be opened gives an empty set.
std::set<std::string> PlainFiles(const std::string &dir) {
  std::set<std::string> names;
  DIR *stream = opendir(dir.c_str());
  // The ternary ends the loop at once when opendir failed, so readdir is never called on a null
  // stream.
  while (dirent *entry = stream ? readdir(stream) : nullptr) {
    if (entry->d_type == DT_REG) names.insert(entry->d_name);
  }
  if (stream) closedir(stream);
  return names;
}

// Produces the VERSION line form; KeyLine("extractsize", 3073) gives extractsize="3073" followed
// by a newline.
std::string KeyLine(const std::string &key, long long value) {
  return key + "=\"" + std::to_string(value) + "\"\n";
}

// Scoped read-only ext2 mount: the constructor creates the mount point, ignoring an existing one,
// and the destructor unmounts only after a successful mount, so each block leaves nothing mounted.
class Mounted {
 public:
  Mounted(const std::string &device, const std::string &at) : at_(at) {
    mkdir(at.c_str(), 0755);
    ok_ = mount(device.c_str(), at.c_str(), "ext2", MS_RDONLY, nullptr) == 0;
  }
  ~Mounted() {
    if (ok_) umount2(at_.c_str(), 0);
  }
  bool ok() const { return ok_; }

 private:
  std::string at_;
  bool ok_ = false;
};

}  // namespace

TEST(InstalledSystem, HoldsWhatARunReads) {
  // Default install; the later checks read its files, both boot devices, sda1, the partition table
  // and the volume.
  const appliance::InstalledSystem system = appliance::InstallSystem();
  EXPECT_EQ(system.volume, "/volume1");
  EXPECT_EQ(system.patchDir, "/volume1/upd@te");

  const std::string version = appliance::ReadFile("/etc.defaults/VERSION");
  EXPECT_NE(version.find("buildnumber=\"7321\"\n"), std::string::npos);
  EXPECT_NE(appliance::ReadFile("/etc.defaults/vexainfo.conf").find("unique=\"vexa_x86_64_vx1000\"\n"),
            std::string::npos);

  {
    Mounted boot2("/dev/vexaboot2", "/run/t-boot2");
    ASSERT_TRUE(boot2.ok());
    EXPECT_EQ(VEXACksumDirCheck("/run/t-boot2"), 0);
    EXPECT_TRUE(Exists("/run/t-boot2/vendor"));
  }
  {
    Mounted boot1("/dev/vexaboot1", "/run/t-boot1");
    ASSERT_TRUE(boot1.ok());
    EXPECT_EQ(VEXACksumDirCheck("/run/t-boot1/boot/grub"), 0);
  }
  {
    Mounted root("/dev/sda1", "/run/t-root");
    ASSERT_TRUE(root.ok());
    // The root partition must carry the same VERSION, byte for byte, as the running system.
    EXPECT_EQ(appliance::ReadFile("/run/t-root/etc.defaults/VERSION"), version);
  }

  uint64_t start = 0, id = 0;
  EXPECT_EQ(RCPartitionConfigs(1, "/dev/sda", &start, &id), 4980480);
  EXPECT_EQ(id, 0x83u);
  // The bare name "sda" is passed here, while the call above passes "/dev/sda".
  EXPECT_GT(RCPartitionConfigs(3, "sda", &start, &id), 0);
  EXPECT_GT(start, 1333331u);

  EXPECT_TRUE(appliance::IsMounted("/volume1"));
  // 512 MiB is 524288 KiB free on the fresh volume.
  EXPECT_EQ(appliance::FreeKiB("/volume1"), 512u * 1024);
}

TEST(InstalledSystem, ShapedOnRequest) {
  appliance::InstalledSystemRecipe recipe;
  recipe.version.Set("buildnumber", "5873");
  recipe.unique = "vexa_x86_64_vx2000";
  recipe.platformKeys = {{"support_dual_head", "yes"}};
  // Each recipe field is checked below; systemSectors reappears as partition 1's return value,
  // 530082.
  recipe.systemSectors = 530082;
  recipe.volumeMiB = 64;
  appliance::InstallSystem(recipe);

  EXPECT_NE(appliance::ReadFile("/etc.defaults/VERSION").find("buildnumber=\"5873\"\n"), std::string::npos);
  const std::string platform = appliance::ReadFile("/etc.defaults/vexainfo.conf");
  EXPECT_NE(platform.find("unique=\"vexa_x86_64_vx2000\"\n"), std::string::npos);
  EXPECT_NE(platform.find("support_dual_head=\"yes\"\n"), std::string::npos);
  uint64_t start = 0, id = 0;
  EXPECT_EQ(RCPartitionConfigs(1, "sda", &start, &id), 530082);
  EXPECT_EQ(appliance::FreeKiB("/volume1"), 64u * 1024);
}

TEST(InstalledSystem, KeepsAVolumeAlreadyMounted) {
  // Mounting an 8 MiB tmpfs first shows the install keeps it: 8192 KiB free rather than the
  // default 524288.
  appliance::MountTmpfs("/volume1", 8 * 1024);
  appliance::InstallSystem();
  EXPECT_EQ(appliance::FreeKiB("/volume1"), 8u * 1024);
}

TEST(RunnablePatch, EveryPlainFileIsListedAndTheListHolds) {
  const std::string dir = "/volume1/upd@te";
  appliance::InstallSystem();
  appliance::BuildPatch(dir, appliance::RunnablePatchRecipe());

  EXPECT_EQ(VEXACksumDirCheck(dir.c_str()), 0);
  const std::string list = appliance::ReadFile(dir + "/checksum.vexa");
  const std::set<std::string> plain = PlainFiles(dir);
  // Names that must be present as regular files at the top of the patch.
  for (const char *name : {"zImage", "rd.gz", "grub_cksum.vexa", "VERSION", "grub.conf", "updater",
                           "hda1.tgz", "indexdb.txz", "vexahdpack_img.txz"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(plain.count(name), 1u);
  }
  for (const std::string &name : plain) {
    if (name == "checksum.vexa") continue;
    SCOPED_TRACE(name);
    // The name is searched with a space on each side, so a name that is only part of a longer
    // listed one cannot pass.
    EXPECT_NE(list.find(" " + name + " "), std::string::npos);
  }
  // packages carries no list of its own, so the check cannot open one there, yet its contents are
  // in place.
  EXPECT_EQ(VEXACksumDirCheck((dir + "/packages").c_str()), VLIBC_ERR_OPEN_FAILED);
  EXPECT_TRUE(Exists(dir + "/packages/base.spk"));
  EXPECT_TRUE(Exists(dir + "/texts/enu/strings"));

  // The tool at the top is this build's, and it runs.
  EXPECT_EQ(appliance::ReadFile(dir + "/updater"), appliance::ReadFile(appliance::BuildDirectory() + "/updater/updater"));
  EXPECT_EQ(appliance::Run({dir + "/updater", "-h"}).status, 0);
}

TEST(RunnablePatch, VersionSizesComeFromThePayloads) {
  appliance::PatchRecipe recipe = appliance::RunnablePatchRecipe();
  // Sizes are expected in KiB, rounded up: 3146240 bytes give 3073, 1 byte gives 1, 2048 bytes
  // give 2, and 1025 plus 1024 give 3.
  recipe.hda1->tarBytes = 3 * 1024 * 1024 + 512;
  recipe.packages = std::vector<appliance::PatchFile>{{"a.spk", 1025}, {"b.spk", 1024}};
  recipe.indexdbBytes = 1;
  recipe.vexahdpackImgBytes = 2048;
  appliance::BuildPatch("/tmp/patch", recipe);

  const std::string version = appliance::ReadFile("/tmp/patch/VERSION");
  EXPECT_NE(version.find(KeyLine("extractsize", 3 * 1024 + 1)), std::string::npos) << version;
  EXPECT_NE(version.find(KeyLine("packageextractsize", 3)), std::string::npos) << version;
  EXPECT_NE(version.find(KeyLine("indexdbextractsize", 1)), std::string::npos) << version;
  EXPECT_NE(version.find(KeyLine("vexahdpackimgextractsize", 2)), std::string::npos) << version;
  // xz decompresses hda1.tgz back to exactly tarBytes, despite the .tgz name.
  const appliance::RunResult tar = appliance::Run({"/usr/bin/xz", "-dc", "/tmp/patch/hda1.tgz"});
  ASSERT_EQ(tar.status, 0);
  EXPECT_EQ(tar.out.size(), recipe.hda1->tarBytes);

  // Sizes of one's own choosing once the payloads no longer decide them.
  recipe.sizesFromPayloads = false;
  // With sizesFromPayloads off, the values set here survive the build, so extractsize reads 9.
  appliance::SetExtractSizes(*recipe.version, 9, 8, 7, 6);
  appliance::BuildPatch("/tmp/patch", recipe);
  EXPECT_NE(appliance::ReadFile("/tmp/patch/VERSION").find(KeyLine("extractsize", 9)), std::string::npos);
}

TEST(RunnablePatch, FaultsOnRequest) {
  appliance::PatchRecipe recipe = appliance::RunnablePatchRecipe();
  // Three faults at once: a garbled hda1 archive, two files left out, and grub.conf kept out of
  // the list.
  recipe.corruptHda1 = true;
  recipe.leftOut = {"updater", "indexdb.txz"};
  recipe.unlisted = {"grub.conf"};
  appliance::BuildPatch("/tmp/patch", recipe);

  // The list still holds for the garbled archive; xz refuses it.
  EXPECT_EQ(VEXACksumDirCheck("/tmp/patch"), 0);
  EXPECT_NE(appliance::Run({"/usr/bin/xz", "-t", "/tmp/patch/hda1.tgz"}).status, 0);
  EXPECT_FALSE(Exists("/tmp/patch/updater"));
  EXPECT_FALSE(Exists("/tmp/patch/indexdb.txz"));
  const std::string list = appliance::ReadFile("/tmp/patch/checksum.vexa");
  // grub.conf is present and non-empty yet unlisted; updater is missing from both the directory
  // and the list.
  EXPECT_EQ(list.find(" grub.conf "), std::string::npos);
  EXPECT_EQ(list.find(" updater "), std::string::npos);
  EXPECT_GT(SizeOf("/tmp/patch/grub.conf"), 0);

  // A build directory without the tool fails the build openly.
  recipe = appliance::RunnablePatchRecipe();
  // A build directory with no updater makes BuildPatch throw std::runtime_error.
  recipe.updaterBuild = "/tmp/no-such-build";
  EXPECT_THROW(appliance::BuildPatch("/tmp/patch2", recipe), std::runtime_error);
}
