// Whole runs over a patch in which one name is a FIFO (or a socket, or a
// device) instead of a file. Nothing may wait on it: each run ends, with
// the code of a missing file at a required boot file, as if it were absent
// at an optional name, and with a failed staging at the system archive;
// and it leaves nothing mounted and the install flag down. A run that
// hangs fails its case within a minute. Each name is taken on a road that
// reads it: the texts only in a soft pre-check, "grub.conf" only in the
// copy onto the factory partition of a group update.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include <appliance.h>
#include <appliance_disks.h>
#include <appliance_faults.h>
#include <installed_system.h>
#include <patch_builder.h>

#include "whole_run.h"

using namespace whole_run;

namespace {

enum class Kind { kFifo, kSocket, kDevice };

struct Case {
  const char *label;  // the test's name
  const char *name;   // the patch name taken by it
  Kind kind;
  int exitCode;
  const char *progress;  // the progress file's head at the end
  bool groupUpdate = false;  // -g with ".update_vexaboot1"
  bool noFlash = false;      // the patch holds "noflashupdate"
  const char *logged = nullptr;  // a line the run must have logged
  bool softCheck = false;        // -p instead of a full run
};

const Case kCases[] = {
    // Required boot files: the code of a missing one.
    {"ZImage", "zImage", Kind::kFifo, 19, "P:-19:"},
    {"RdGz", "rd.gz", Kind::kFifo, 19, "P:-19:"},
    {"GrubCksum", "grub_cksum.vexa", Kind::kFifo, 19, "P:-19:"},
    {"ZImageSocket", "zImage", Kind::kSocket, 19, "P:-19:"},
    {"RdGzDevice", "rd.gz", Kind::kDevice, 19, "P:-19:"},
    // The patch's version and list: as when they are missing.
    {"Version", "VERSION", Kind::kFifo, 7, "A:-7:"},
    {"ChecksumList", "checksum.vexa", Kind::kFifo, 16, "P:-16:"},
    {"ChecksumListSocket", "checksum.vexa", Kind::kSocket, 16, "P:-16:"},
    // The system archive: a failed staging, never "nothing to stage".
    {"Hda1", "hda1.tgz", Kind::kFifo, 26, "C:-26:"},
    {"Hda1Device", "hda1.tgz", Kind::kDevice, 26, "C:-26:"},
    {"Hda1Socket", "hda1.tgz", Kind::kSocket, 26, "C:-26:"},
    // Optional names: absent.
    {"Vender", "vender", Kind::kFifo, 0, "R:0:"},
    {"BootLoaderScript", "uboot_do_upd.sh", Kind::kFifo, 0, "R:0:", false, false,
     R"(VEXARedBootUpdCheckAndApply\(\d+\): Skip bootloader update, no uboot_do_upd\.sh exists$)"},
    // Without a boot stage the recovery copy is the first to read the list.
    {"ChecksumListWithoutBootStage", "checksum.vexa", Kind::kFifo, 0, "R:0:", false, true,
     R"(^updater:\d+ failed to get checksum, file\(.*\), Error\[2\]$)"},
    {"Packages", "packages", Kind::kFifo, 0, "R:0:"},
    {"Indexdb", "indexdb.txz", Kind::kFifo, 0, "R:0:"},
    {"VexahdpackImg", "vexahdpack_img.txz", Kind::kFifo, 0, "R:0:"},
    {"VexahdpackImgDevice", "vexahdpack_img.txz", Kind::kDevice, 0, "R:0:"},
    {"Updater", "updater", Kind::kFifo, 0, "R:0:"},
    // The soft pre-check's texts: as when they are missing.
    {"TextsInASoftCheck", "texts/enu/strings", Kind::kFifo, 62, "", false, false,
     R"(^updater_util:\d+ Failed to get strings! /volume1/upd@te/texts/enu/strings\[)", true},
    // The copy onto the factory partition: as when "grub.conf" is missing.
    {"GrubConfInAGroupUpdate", "grub.conf", Kind::kFifo, 21, "P:-21:", true},
    {"GrubConfDeviceInAGroupUpdate", "grub.conf", Kind::kDevice, 21, "P:-21:", true},
};

// The case's label stands for it in test names and messages.
void PrintTo(const Case &c, std::ostream *out) { *out << c.label; }

// Puts a FIFO, a socket or a device node (the null device) at path.
void Plant(const std::string &path, Kind kind) {
  ASSERT_EQ(appliance::Run({"/bin/rm", "-rf", path}).status, 0);
  switch (kind) {
    case Kind::kFifo:
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
      break;
    case Kind::kDevice:
      ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
      break;
    case Kind::kSocket: {
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      ASSERT_GE(fd, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      ASSERT_LT(path.size(), sizeof address.sun_path);
      path.copy(address.sun_path, path.size());
      const int bound = bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
      close(fd);
      ASSERT_EQ(bound, 0);
      break;
    }
  }
}

class FileThatIsNoFile : public ::testing::TestWithParam<Case> {};

TEST_P(FileThatIsNoFile, EndsTheRunWithNothingMounted) {
  const Case &c = GetParam();
  appliance::PatchRecipe recipe = appliance::RunnablePatchRecipe();
  if (c.groupUpdate) recipe.markers.push_back(".update_vexaboot1");
  if (c.noFlash) recipe.markers.push_back("noflashupdate");
  const Prepared prepared = Prepare({}, recipe);
  const std::string path = std::string(kPatch) + "/" + c.name;
  Plant(path, c.kind);

  // The tool itself may be the name taken: the run then starts a copy of
  // it under the patch's path.
  std::vector<std::string> argv = {kTool};
  if (std::string(c.name) == "updater") {
    ASSERT_EQ(appliance::Run({"/bin/cp", UPDATER_BINARY, "/run/updater"}).status, 0);
    argv = {"/bin/bash", "-c", "exec -a \"$0\" \"$@\"", kTool, "/run/updater"};
  }
  if (c.groupUpdate) argv.push_back("-g");
  if (c.softCheck) argv.push_back("-p");

  appliance::BackgroundRun run(argv);
  const int exitCode = run.Wait(60000);
  EXPECT_EQ(exitCode, c.exitCode) << SyslogText();
  EXPECT_EQ(ProgressHead(), c.progress);
  if (c.logged != nullptr) {
    EXPECT_TRUE(appliance::SyslogContains(c.logged, LOG_ERR)) << c.logged;
  }
  EXPECT_FALSE(appliance::IsMounted("/tmp/bootmnt"));
  EXPECT_FALSE(appliance::IsMounted("/tmpRoot"));
  EXPECT_EQ(ReadOr("/proc/sys/kernel/vexa_install_flag").substr(0, 1), "0");
  // Whatever the road, the name is left as it was: nothing read it, moved
  // it or put it anywhere.
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode), false);
  // A run that failed put the old boot files back (a group update keeps
  // no backup); one that succeeded holds the new set.
  if (c.exitCode == 0 && !c.noFlash) {
    EXPECT_TRUE(appliance::InspectBoot(prepared.boot2, kVolume).verifies);
  } else if (c.exitCode != 0 && !c.groupUpdate) {
    EXPECT_EQ(appliance::ReadBootPartition(2), prepared.boot2);
    EXPECT_EQ(StagedLeft(), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(AtEveryPatchName, FileThatIsNoFile, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.label); });

}  // namespace
