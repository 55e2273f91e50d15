// Builds unpacked upgrade patches and installed boot-file sets inside the
// simulated appliance (see appliance/README.md).
//
// Usable from gtest and from a plain program alike: a problem is reported by
// throwing std::runtime_error (inside a TEST body gtest reports it as a
// failure of that test). The contents are deterministic: a file's bytes
// follow from its name, its size and a seed, so an "old" installed set and a
// "new" patch differ while every run builds the same bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace appliance {

// size bytes derived from name and seed.
std::string FileContent(const std::string &name, size_t size, const std::string &seed);

// One file below a patch or a boot partition: its path relative to the top
// and either its size (content by FileContent) or its exact content.
struct PatchFile {
  PatchFile(std::string name, size_t size, mode_t mode = 0644)
      : name(std::move(name)), size(size), mode(mode) {}
  // A file with exactly this content.
  static PatchFile Text(std::string name, std::string content, mode_t mode = 0644) {
    PatchFile file(std::move(name), content.size(), mode);
    file.content = std::move(content);
    return file;
  }

  std::string name;
  size_t size = 0;
  std::optional<std::string> content;
  mode_t mode = 0644;
};

// Key=value lines in their order, written as key="value".
struct KeyValues {
  std::vector<std::pair<std::string, std::string>> entries;

  // Replaces the key's value, or appends the key.
  KeyValues &Set(const std::string &key, const std::string &value);
  // Leaves the key out.
  KeyValues &Remove(const std::string &key);
  std::string Text() const;
};

// A patch's "VERSION" with every key the tool reads: the appliance's model
// "vexa_x86_64_vx1000", version 6.2 build 7393 (the appliance runs 6.2
// build 7321), phase 1, product version "6.2", and small sizes in KB.
KeyValues DefaultPatchVersion();

// Sets the four extract sizes (KB) of a patch's "VERSION": "extractsize",
// "packageextractsize", "indexdbextractsize", "vexahdpackimgextractsize".
KeyValues &SetExtractSizes(KeyValues &version, int64_t extract, int64_t packages, int64_t indexdb,
                           int64_t vexahdpackImg);

// The system archive "hda1.tgz": an xz-compressed tar of exactly tarBytes
// (a multiple of 512, at least 1536): one member "payload" holding
// tarBytes - 1536 bytes. Mixed content is half text that compresses well
// and half bytes that do not; otherwise every byte is random-looking.
struct ArchiveRecipe {
  uint64_t tarBytes = 64 * 1024;
  bool mixed = false;
  int xzLevel = 1;
};

// Writes the archive to path (replacing what is there). The tar itself,
// what "xz -dc" gives back, is returned by ArchiveTar.
void WriteArchive(const std::string &path, const ArchiveRecipe &recipe, const std::string &seed = "new");
std::string ArchiveTar(const ArchiveRecipe &recipe, const std::string &seed = "new");

// What BuildPatch writes, in this order: the boot files, "VERSION", the
// texts, "grub.conf", the markers, the extra files; then "checksum.vexa"
// with one line for every file written before it (in that order), unless a
// file is named in `unlisted`. Names in `leftOut` are not written at all
// (nor listed). Later developers add payloads here: a field with a default
// that writes nothing keeps every existing caller as it is.
struct PatchRecipe {
  std::string seed = "new";
  // "zImage", "rd.gz", "grub_cksum.vexa"; add "vender", "hda1.tgz",
  // "updater" as a test needs them.
  std::vector<PatchFile> bootFiles = {
      {"zImage", 96 * 1024}, {"rd.gz", 160 * 1024}, {"grub_cksum.vexa", 300}};
  std::optional<KeyValues> version = DefaultPatchVersion();  // nullopt: no "VERSION"
  std::optional<std::string> grubConf = "default 0\ntimeout 3\ntitle NXO\n";
  // Empty files, e.g. "noflashupdate", ".update_vexaboot1".
  std::vector<std::string> markers;
  // Files with their own content, e.g. "texts/enu/strings", "uboot_do_upd.sh".
  std::vector<PatchFile> extraFiles;
  bool writeList = true;                 // "checksum.vexa"
  std::vector<std::string> unlisted;     // files the list has no line for
  std::vector<std::string> leftOut;      // files not written at all
  std::vector<std::string> extraListLines;  // appended to the list as given
                                            // (a line end is added)

  // Payloads, written after the extra files (and listed like them, except
  // what lies in "packages/").
  std::optional<ArchiveRecipe> hda1;            // "hda1.tgz"
  std::optional<std::vector<PatchFile>> packages;  // "packages/" and its files
  std::optional<size_t> indexdbBytes;         // "indexdb.txz" of so many bytes
  std::optional<size_t> vexahdpackImgBytes;   // "vexahdpack_img.txz"

  // For a patch that a whole run takes (RunnablePatchRecipe); the defaults
  // write nothing more.
  // The four extract sizes that "VERSION" holds (KB, rounded up) follow
  // from the payloads written: the archive's tar, the packages' files, the
  // index and the image archive (0 for one that is absent). A size key left
  // out of `version` stays out.
  bool sizesFromPayloads = false;
  // The build directory whose `updater` is put at the top of the patch with
  // "cmake --install <build> --prefix <patch>", and listed like the others.
  std::optional<std::string> updaterBuild;
  // "hda1.tgz" is garbled after it was compressed (and listed as it then
  // is): the checks pass, decompressing it fails.
  bool corruptHda1 = false;
};

// The build tree this support library was built in: where `updater` is.
std::string BuildDirectory();

// A patch that a whole run accepts over the default appliance system (6.2
// build 7321, "vexa_x86_64_vx1000"): the default boot files, "VERSION"
// 6.2 build 7393 whose sizes come from the payloads, "grub.conf", the texts
// "texts/enu/strings", a 256 KiB system archive "hda1.tgz", "packages/",
// "indexdb.txz", "vexahdpack_img.txz" and `updater` from BuildDirectory(),
// then "checksum.vexa" with a line for every plain file. Faults are made by
// changing the returned recipe: `leftOut`, `unlisted`, `version`, `markers`,
// `corruptHda1`, `sizesFromPayloads` = false with SetExtractSizes, ...
PatchRecipe RunnablePatchRecipe();

// Writes the patch into dir (made when absent; existing files are replaced).
void BuildPatch(const std::string &dir, const PatchRecipe &recipe = {});

// The checksum line of dir/relative as the patch tools write it: cksum -o 3
// run in dir (CRC, size, the path as given), then size plus sample position
// and the sample sum of VEXACksumFileSampleGet, ending in a line feed.
std::string ChecksumLine(const std::string &dir, const std::string &relative);

// Writes dir/"checksum.vexa" with the lines of the given files, in order.
void WriteChecksumList(const std::string &dir, const std::vector<std::string> &relatives);

// An installed set of boot files on /dev/vexaboot<n>: the files, then the
// list "checksum.vexa" of the root's files (those in subdirectories belong
// to the list of their own directory, e.g. "boot/grub/checksum.vexa" on
// boot partition 1).
struct BootSetRecipe {
  std::string seed = "old";
  std::vector<PatchFile> files;
  bool writeList = true;
  std::vector<std::string> unlisted;
};

// The set a boot partition 2 holds after an earlier upgrade: "zImage",
// "rd.gz", "grub_cksum.vexa" and "vendor".
BootSetRecipe DefaultBootSet2();
// The factory partition: the same kernel files at the root, and
// "boot/grub/grub.conf" with its own list in "boot/grub/".
BootSetRecipe DefaultBootSet1();

// Replaces the content of /dev/vexaboot<n> (n = 1 or 2) by the set. The
// partition is mounted for that at a private mount point and unmounted
// again, without the boot lock: call it while the partition is not in use.
void InstallBootSet(int n, const BootSetRecipe &recipe);
void InstallBootSet(int n);  // DefaultBootSet1 or DefaultBootSet2
// The same on any block device that holds an ext2 file system, e.g. the
// eMMC boot partition "/dev/sda4" of a system without boot partitions.
void InstallBootSetOn(const std::string &device, const BootSetRecipe &recipe);
}  // namespace appliance
