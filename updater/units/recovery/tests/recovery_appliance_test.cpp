// The recovery copy of the patch on the disk's root partition, and its
// check with -a.
#include <appliance.h>
#include <appliance_disks.h>
#include <appliance_volumes.h>
#include <gtest/gtest.h>
#include <patch_builder.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "units/recovery/recovery.h"

namespace {

// kPatch is where each patch is built and entered. kInspect is where the test mounts sda1 itself
// to look at it. kCopy is kRecoveryPatchDir below kInspect.
constexpr char kPatch[] = "/tmp/patch";
constexpr char kInspect[] = "/mnt/root";
constexpr char kCopy[] = "/mnt/root/.vexa/patch";

// Each char goes through unsigned char, so bytes above 127 reach tolower as valid values.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The lines of the patch's list that mention one of names, name by name.
std::string LinesFor(const std::vector<std::string> &names) {
  // A plain, case-insensitive substring match, taken name by name. A line is added once for each
  // name it contains. A last line without '\n' is taken to the end, and pos then stops the loop.
  const std::string list = appliance::ReadFile(std::string(kPatch) + "/checksum.vexa");
  std::string lines;
  for (const std::string &name : names) {
    for (size_t pos = 0; pos < list.size();) {
      const size_t end = list.find('\n', pos);
      const std::string line = list.substr(pos, end - pos + 1);
      if (Lower(line).find(Lower(name)) != std::string::npos) lines += line;
      pos = end == std::string::npos ? list.size() : end + 1;
    }
  }
  return lines;
}

// lstat, so a link counts as present even when its target does not exist.
bool Exists(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

bool Logged(const std::string &pattern) { return appliance::SyslogContains(pattern, LOG_ERR); }

// A fresh patch in kPatch with its payloads, entered as the tool enters its
// own directory.
void BuildRecoveryPatch(const std::vector<appliance::PatchFile> &extra,
                        const std::function<void(appliance::PatchRecipe &)> &adjust = {}) {
  // The old patch is removed first so no file of an earlier case stays in the listing. The chdir
  // matters because UPDTRecoveryCopy lists "." and greps "checksum.vexa" relative to it.
  appliance::Run({"/bin/rm", "-rf", kPatch});
  appliance::PatchRecipe recipe;
  recipe.extraFiles = extra;
  recipe.hda1 = appliance::ArchiveRecipe{};
  recipe.indexdbBytes = 100;
  if (adjust) adjust(recipe);
  appliance::BuildPatch(kPatch, recipe);
  ASSERT_EQ(chdir(kPatch), 0);
}

class RecoveryCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(appliance::Inside());
    appliance::AddFileSystemDevice("sda1", 16);
    BuildRecoveryPatch({});
  }

  void TearDown() override {
    // Whatever happened, the root partition is not left mounted.
    EXPECT_FALSE(appliance::IsMounted("/tmpRoot"));
    // The test's own inspection mount is dropped so the next test starts with sda1 unmounted.
    if (appliance::IsMounted(kInspect)) appliance::Unmount(kInspect);
  }

  // The plain files of the default patch, as they are copied.
  static std::vector<std::string> PlainFiles() {
    // The payloads hda1.tgz and indexdb.txz are left out: the copy must not hold them.
    return {"zImage", "rd.gz", "grub_cksum.vexa", "VERSION", "grub.conf"};
  }

  static void Inspect() { appliance::MountDevice("sda1", kInspect); }
};

TEST_F(RecoveryCopy, HoldsThePlainFilesWithTheirLinesAndVerifies) {
  ASSERT_EQ(UPDTRecoveryCopy(), 0);
  EXPECT_TRUE(Logged(R"(^updater:\d+ successfully backup image for System Migration in path \(/tmpRoot/\.vexa/patch\)\.$)"));

  Inspect();
  for (const std::string &name : PlainFiles()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(appliance::ReadFile(std::string(kCopy) + "/" + name),
              appliance::ReadFile(std::string(kPatch) + "/" + name));
  }
  for (const char *payload : {"hda1.tgz", "indexdb.txz"}) EXPECT_FALSE(Exists(std::string(kCopy) + "/" + payload));
  // The copy's list holds the patch's own lines for those files (in the
  // order of the directory listing, so compared as a set of lines).
  std::string copied = appliance::ReadFile(std::string(kCopy) + "/checksum.vexa");
  std::string expected = LinesFor(PlainFiles());
  auto sorted = [](const std::string &text) {
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < text.size();) {
      const size_t end = text.find('\n', pos);
      lines.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_EQ(sorted(copied), sorted(expected));
  // The copy's list is compared whole with the gathered file, which CopyInto copies and leaves in
  // /tmp.
  EXPECT_EQ(copied, appliance::ReadFile("/tmp/checksum.vexa.recover")) << "the collected lines stay in place";

  // The check then verifies kInspect plus kRecoveryPatchDir, which is kCopy.
  UPDTSetRecoverRoot(kInspect);
  EXPECT_EQ(UPDTRecoveryCheck(), 0);

  // One changed byte, then no copy at all.
  std::string kernel = appliance::ReadFile(std::string(kCopy) + "/zImage");
  // 0x5a is nonzero, so the middle byte always changes.
  kernel[kernel.size() / 2] ^= 0x5a;
  appliance::WriteFile(std::string(kCopy) + "/zImage", kernel);
  appliance::ClearSyslog();
  EXPECT_EQ(UPDTRecoveryCheck(), -1);
  EXPECT_TRUE(Logged(R"(^updater:\d+ fail to verify recover patch at /mnt/root/\.vexa/patch$)"));
  // Three ways the check fails: changed content, no copy below the root, and a root that does not
  // exist.
  appliance::Run({"/bin/rm", "-rf", kCopy});
  EXPECT_EQ(UPDTRecoveryCheck(), -1);
  UPDTSetRecoverRoot("/nowhere");
  EXPECT_EQ(UPDTRecoveryCheck(), -1);
}

TEST_F(RecoveryCopy, ARunRebuildsTheCopyFromScratch) {
  ASSERT_EQ(UPDTRecoveryCopy(), 0);
  Inspect();
  // A file from an earlier run must disappear, because CopyInto runs rm -rf on the target before
  // copying.
  appliance::WriteFile(std::string(kCopy) + "/stale", "from an older patch");
  appliance::Unmount(kInspect);
  ASSERT_EQ(UPDTRecoveryCopy(), 0);
  Inspect();
  EXPECT_FALSE(Exists(std::string(kCopy) + "/stale"));
  UPDTSetRecoverRoot(kInspect);
  EXPECT_EQ(UPDTRecoveryCheck(), 0);
}

TEST_F(RecoveryCopy, NamesAreNeverRunAndAPlantedLinkIsNotFollowed) {
  // Names full of shell syntax would create the "pwned" files if they reached a shell. The link
  // planted at the gathered-lines path must be neither followed nor kept. The file must be
  // replaced by a regular file with mode 0644, and the victim must stay unchanged.
  BuildRecoveryPatch({appliance::PatchFile::Text("x;touch${IFS}pwned;", "one"),
              appliance::PatchFile::Text("$(touch${IFS}pwned2)", "two")});
  appliance::WriteFile("/tmp/victim", "victim\n");
  ASSERT_EQ(symlink("/tmp/victim", "/tmp/checksum.vexa.recover"), 0);

  ASSERT_EQ(UPDTRecoveryCopy(), 0);
  for (const char *planted : {"/tmp/patch/pwned", "/tmp/patch/pwned2", "/pwned", "/pwned2", "/tmp/pwned"})
    EXPECT_FALSE(Exists(planted)) << planted;
  EXPECT_EQ(appliance::ReadFile("/tmp/victim"), "victim\n");
  struct stat st {};
  ASSERT_EQ(lstat("/tmp/checksum.vexa.recover", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  Inspect();
  // The odd names are copied as plain names and still verify against their lines.
  EXPECT_EQ(appliance::ReadFile(std::string(kCopy) + "/x;touch${IFS}pwned;"), "one");
  EXPECT_EQ(appliance::ReadFile(std::string(kCopy) + "/$(touch${IFS}pwned2)"), "two");
  UPDTSetRecoverRoot(kInspect);
  EXPECT_EQ(UPDTRecoveryCheck(), 0) << appliance::ReadFile(std::string(kCopy) + "/checksum.vexa");
}

struct FailureCase {
  const char *what;
  std::function<void()> arrange;
  // Regexes that must all appear in the log. copyLine says whether the failure came after the
  // copying began.
  std::vector<std::string> lines;  // logged, in this order among others
  bool copyLine;                   // "fail to back up image to ..."
  std::function<void()> undo = {};
};

std::vector<FailureCase> FailureCases() {
  std::vector<appliance::PatchFile> files;
  // 33 extra files on their own exceed the 32 name slots of UPDTRecoveryCopy, so the listing fails
  // before anything is mounted.
  for (int i = 0; i < 33; ++i) files.push_back(appliance::PatchFile::Text("file" + std::to_string(i), "x"));
  return {
      {"a name without a line in the patch's list",
       [] { BuildRecoveryPatch({}, [](appliance::PatchRecipe &s) { s.unlisted = {"rd.gz"}; }); },
       {R"(^updater:\d+ failed to get checksum, file\(rd\.gz\), Error\[1\]$)"},
       true},
      {"33 plain files",
       [files] { BuildRecoveryPatch(files); },
       {R"(^lib/system/system_patch_file_get:\d+ not enough space for rgszPathInfo\[\]\[\]$)",
        R"(^updater:\d+ fail to get system patch file names$)"},
       false},
      {"no root partition to mount",
       [] { appliance::Run({"/bin/rm", "-f", "/dev/sda1"}); },
       {R"(^updater_util:\d+ mount root partition failed\. devPath=/dev/sda1, path=/tmpRoot$)",
        R"(^updater:\d+ fail to mount root partition at /tmpRoot$)"},
       false},
      {"a disk too small for the files",
       [] {
         // Three MiB on a disk made with size 1: CheckRoom only logs "not enough space", and then
         // cp fails on the file.
         appliance::AddFileSystemDevice("sda1", 1);
         BuildRecoveryPatch({appliance::PatchFile("big.img", 3 * 1024 * 1024)});
       },
       {R"(^updater:\d+ not enough space\.$)",
        R"(^updater:\d+ fail to backup image files\. file\(\S+\), to path\(/tmpRoot/\.vexa/patch\)$)"},
       true},
      {"no room in /tmp for the collected lines",
       [] {
         // A small, full /tmp over the real one; the patch stays the
         // working directory.
         appliance::MountTmpfs("/tmp", 64);
         // The first write of the gathered lines then fails, and the message carries ENOSPC's text
         // through %m, with Error[-1].
         appliance::FillUp("/tmp");
       },
       {R"(^updater:\d+ failed to append to /tmp/checksum\.vexa\.recover \[No space left on device\]$)",
        R"(^updater:\d+ failed to get checksum, file\(\S+\), Error\[-1\]$)"},
       true,
       [] { appliance::Unmount("/tmp"); }},
      {"a patch without plain files",
       [] {
         appliance::Run({"/bin/rm", "-rf", kPatch});
         appliance::PatchRecipe recipe;
         // With no plain files, AppendLinesOf never runs, so the gathered file is never made after
         // the unlink and the final cp has nothing to copy.
         recipe.bootFiles.clear();
         recipe.version.reset();
         recipe.grubConf.reset();
         recipe.hda1 = appliance::ArchiveRecipe{};
         appliance::BuildPatch(kPatch, recipe);
         ASSERT_EQ(chdir(kPatch), 0);
       },
       {R"(^updater:\d+ failed to update recover patch checksum$)"},
       true},
  };
}

TEST_F(RecoveryCopy, FailuresAreLoggedAndOnlyADualHeadSystemEndsTheRun) {
  for (const bool dualHead : {false, true}) {
    for (const FailureCase &c : FailureCases()) {
      SCOPED_TRACE(std::string(c.what) + (dualHead ? " (dual head)" : ""));
      // The platform's answer is kept for the process: decide it per case
      // in a child.
      appliance::AddFileSystemDevice("sda1", 16);
      BuildRecoveryPatch({});
      c.arrange();
      appliance::ClearSyslog();
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        appliance::WriteFile(dualHead ? "/tmp/.dualhead" : "/tmp/.not.dualhead", "");
        const int rc = UPDTRecoveryCopy();
        unlink(dualHead ? "/tmp/.dualhead" : "/tmp/.not.dualhead");
        // The child turns the result into 61, 1 or 0 so the parent can read it from the exit
        // status. _exit keeps gtest's own teardown from running in the child.
        _exit(rc == kExitRecoveryCopyFailed ? 61 : rc == -1 ? 1 : 0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      // Every case fails, so only the dual-head answer decides between 61 and 1.
      EXPECT_EQ(WEXITSTATUS(status), dualHead ? 61 : 1);
      for (const std::string &line : c.lines) EXPECT_TRUE(Logged(line)) << line;
      EXPECT_EQ(Logged(R"(^updater:\d+ fail to back up image to /tmpRoot/\.vexa/patch$)"), c.copyLine);
      EXPECT_EQ(Logged(R"(^updater:\d+ Failed to backup image$)"), dualHead);
      EXPECT_FALSE(Logged("successfully backup image"));
      // The unmount runs after every failure, including a listing or a mount that failed.
      EXPECT_FALSE(appliance::IsMounted("/tmpRoot"));
      // Removes the tmpfs laid over /tmp, so the next round sees the real /tmp again.
      if (c.undo) c.undo();
    }
  }
}

}  // namespace
