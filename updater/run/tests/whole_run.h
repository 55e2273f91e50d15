// Helpers of the whole-run tests: an installed system with a patch unpacked
// into "/volume1/upd@te", the patch's own `updater` run from there, and the
// status files, logs and partitions read back afterwards.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <appliance.h>
#include <appliance_disks.h>
#include <appliance_faults.h>
#include <appliance_volumes.h>
#include <installed_system.h>
#include <patch_builder.h>
#include <vexa.h>

namespace whole_run {

inline constexpr char kVolume[] = "/volume1";
inline constexpr char kPatch[] = "/volume1/upd@te";
inline constexpr char kTool[] = "/volume1/upd@te/updater";
inline constexpr char kBackup[] = "/volume1/vexab@ckup";
inline constexpr char kProgress[] = "/tmp/update.progress";
inline constexpr char kUpdateLog[] = "/var/log/vexaupdate.log";
inline constexpr char kMessage[] = "/tmp/update.message";
inline constexpr char kSuccessLine[] = "Congratulations!! The update has been completed!!";
inline constexpr char kUpgradeLine[] = "Upgrade from version 6.2.7321 to version 6.2.7393";

inline bool Exists(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

inline std::string ReadOr(const std::string &path, const std::string &otherwise = "") {
  std::string content;
  FILE *file = fopen(path.c_str(), "rb");
  if (file == nullptr) return otherwise;
  char buffer[65536];
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, file)) > 0;) content.append(buffer, got);
  fclose(file);
  return content;
}

// A directory's files (by prefix + their path below dir, with their bytes)
// and directories (the same with a trailing "/"), read without following a
// link; what is neither shows as "(not a file)".
using Tree = std::map<std::string, std::string>;
inline void ReadTreeInto(const std::string &dir, const std::string &prefix, Tree &tree) {
  DIR *listing = opendir(dir.c_str());
  if (listing == nullptr) return;
  while (const dirent *entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      tree[prefix + name + "/"] = "";
      ReadTreeInto(path, prefix + name + "/", tree);
    } else {
      tree[prefix + name] = S_ISREG(st.st_mode) ? ReadOr(path) : "(not a file)";
    }
  }
  closedir(listing);
}

// The volume's disk: room for every payload of these tests, their backup
// and a staged archive side by side.
inline constexpr int kVolumeMiB = 128;

// The volume on a disk of its own (an ext4 file system on a block device),
// so that a power cut takes from it what was not flushed, as from the boot
// partitions; unless the system asks for a volume of a given size, or one
// is there already.
inline void MountVolume(const appliance::InstalledSystemRecipe &system) {
  if (system.volumeMiB == 0 && !appliance::IsMounted(kVolume))
    appliance::MountDiskVolume(kVolume, kVolumeMiB, "volume1");
}

// Everything the fixture wrote is on the disks, so that a power cut puts
// only a run's own writes at stake. The boot partitions and the root
// partition are written through mounts of their own that are gone already.
inline void FlushVolume() {
  const int volume = open(kVolume, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(volume, 0) << kVolume;
  EXPECT_EQ(syncfs(volume), 0) << kVolume;
  close(volume);
}

// What a run starts from: the installed system, the patch, and the boot
// partitions and payloads as they were before the tool touched them.
struct Prepared {
  appliance::PatchRecipe patch;
  appliance::BootFiles boot2;
  appliance::BootFiles boot1;
  std::string hda1;  // the patch's "hda1.tgz"
  std::string tar;   // what "xz -dc hda1.tgz" gives
};

inline Prepared Prepare(const appliance::InstalledSystemRecipe &system = {},
                        const appliance::PatchRecipe &patch = appliance::RunnablePatchRecipe()) {
  MountVolume(system);
  appliance::InstallSystem(system);
  appliance::BuildPatch(kPatch, patch);
  FlushVolume();
  Prepared prepared;
  prepared.patch = patch;
  prepared.boot2 = appliance::ReadBootPartition(2);
  prepared.boot1 = appliance::ReadBootPartition(1);
  prepared.hda1 = ReadOr(std::string(kPatch) + "/hda1.tgz");
  if (patch.hda1 && !patch.corruptHda1) prepared.tar = appliance::ArchiveTar(*patch.hda1, patch.seed);
  return prepared;
}

// The patch's tool, started from "/" by its path.
inline appliance::RunResult RunTool(const std::vector<std::string> &options = {}) {
  std::vector<std::string> argv = {kTool};
  argv.insert(argv.end(), options.begin(), options.end());
  return appliance::Run(argv);
}

// The same program started under another invocation path (argv[0]).
inline appliance::RunResult RunToolAs(const std::string &argv0, const std::vector<std::string> &options = {},
                                      const std::string &program = kTool) {
  std::vector<std::string> argv = {"/bin/bash", "-c", "exec -a \"$0\" \"$@\"", argv0, program};
  argv.insert(argv.end(), options.begin(), options.end());
  return appliance::Run(argv);
}

// "R:0:" of "R:0:        ": the letter, the value and both colons, when
// only blanks follow them; the whole text otherwise.
inline std::string ProgressHead() {
  const std::string text = ReadOr(kProgress);
  const size_t first = text.find(':');
  const size_t second = first == std::string::npos ? first : text.find(':', first + 1);
  if (second == std::string::npos) return text;
  if (text.find_first_not_of(' ', second + 1) != std::string::npos) return text;
  return text.substr(0, second + 1);
}

// The update log's messages, without their times.
inline std::vector<std::string> UpdateLog() {
  const std::string text = ReadOr(kUpdateLog);
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    const size_t tab = line.find('\t');
    lines.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    pos = end + 1;
  }
  return lines;
}

inline std::string LastUpdateLogLine() {
  const std::vector<std::string> lines = UpdateLog();
  return lines.empty() ? "" : lines.back();
}

// The system log so far, one message a line: printed beside a failed
// expectation, it tells what the tool did.
inline std::string SyslogText() {
  std::string text;
  for (const appliance::SyslogLine &line : appliance::SyslogLines()) text += line.message + "\n";
  return text;
}

inline std::string FailureLine(int code) {
  return "Failed to accomplish the update! (errno = " + std::to_string(code) + ")";
}

// A file system on a device, mounted read-only at a private point while in
// scope.
class MountedDevice {
 public:
  MountedDevice(const std::string &device, const std::string &at) : at_(at) {
    mkdir(at.c_str(), 0755);
    ok_ = mount(device.c_str(), at.c_str(), "ext2", MS_RDONLY, nullptr) == 0;
  }
  ~MountedDevice() {
    if (ok_) umount2(at_.c_str(), 0);
  }
  MountedDevice(const MountedDevice &) = delete;
  MountedDevice &operator=(const MountedDevice &) = delete;
  bool ok() const { return ok_; }
  const std::string &dir() const { return at_; }

 private:
  std::string at_;
  bool ok_ = false;
};

// The lines of the patch's own list that name one of the given files.
inline std::string PatchListLines(const std::vector<std::string> &names) {
  const std::string list = ReadOr(std::string(kPatch) + "/checksum.vexa");
  std::string lines;
  for (const std::string &name : names) {
    for (size_t pos = 0; pos < list.size();) {
      const size_t end = list.find('\n', pos);
      const std::string line = list.substr(pos, end - pos + 1);
      if (line.find(" " + name + " ") != std::string::npos) lines += line;
      pos = end == std::string::npos ? list.size() : end + 1;
    }
  }
  return lines;
}

inline std::vector<std::string> Names(const appliance::BootFiles &files) {
  std::vector<std::string> names;
  for (const auto &[name, content] : files) names.push_back(name);
  return names;
}

// Nothing staged is left on the volume.
inline std::vector<std::string> StagedLeft() {
  std::vector<std::string> left;
  for (const char *name : {"VexaUpgrade.tar", "VexaUpgrade.tar.gz", "VexaUpgradePackages", "VexaUpgradeIndexdb.txz",
                           "VexaUpgradeVexahdpackImg.txz"}) {
    if (Exists(std::string(kVolume) + "/" + name)) left.push_back(name);
  }
  return left;
}

// The payloads are where the patch brought them.
inline void ExpectPayloadsInThePatch(const Prepared &prepared) {
  EXPECT_EQ(ReadOr(std::string(kPatch) + "/hda1.tgz"), prepared.hda1);
  EXPECT_TRUE(Exists(std::string(kPatch) + "/packages/base.spk"));
  EXPECT_TRUE(Exists(std::string(kPatch) + "/indexdb.txz"));
  EXPECT_TRUE(Exists(std::string(kPatch) + "/vexahdpack_img.txz"));
}

// Never lost: the old boot files are on the partition or in the backup (or
// the new set verifies there).
inline void ExpectBootFilesNotLost(const Prepared &prepared) {
  const appliance::BootState state = appliance::InspectBoot(prepared.boot2, kVolume);
  EXPECT_TRUE(state.NothingLost()) << state.Describe();
}

}  // namespace whole_run
