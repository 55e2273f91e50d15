/*
 * Builds patch directories and boot partitions on disk from recipes. BuildPatch writes each
 * requested file through Write, which replaces any entry without following links; it skips names
 * in leftOut and records what it wrote. It can then list those files with ChecksumLine, which
 * joins cksum's output with a sample checksum. Contents come from FileContent, seeded by the
 * recipe's seed and the file's name, so equal recipes give equal bytes; the system archive is a
 * one-file tar from ArchiveTar compressed by xz. InstallBootSetOn mounts a boot device, empties
 * it, writes its files and per-directory lists, and unmounts it even when a step throws.
 */
#include "patch_builder.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>

#include <vexa.h>

#include "files.h"

namespace appliance {
namespace {

[[noreturn]] void Throw(const std::string &what) {
  throw std::runtime_error("patch builder: " + what);
}
[[noreturn]] void ThrowErrno(const std::string &what) { Throw(what + ": " + strerror(errno)); }

bool Contains(const std::vector<std::string> &names, const std::string &name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Returns everything before the last slash: "a/b/c" gives "a/b", while a name without a slash
// gives "", and so does "/x".
std::string Parent(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Returns the part after the last slash, or the whole path when it has none.
std::string Base(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Parent directories are made as needed, so nested names such as boot/grub/grub.conf work.
void Write(const std::string &path, const std::string &content, mode_t mode) {
  const std::string parent = Parent(path);
  if (!parent.empty() && !files::MakeDirs(parent)) ThrowErrno("mkdir -p " + parent);
  // Replace whatever is there, a link included, without following it.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) ThrowErrno("unlink " + path);
  // O_EXCL with O_NOFOLLOW fails if something reappears at path between the unlink and the open.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) ThrowErrno("create " + path);
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t written = write(fd, content.data() + done, content.size() - done);
    // An interrupted write is retried. A zero-byte write counts as a failure, so the loop cannot
    // spin.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // errno is saved across close so the thrown text names the write's error.
      const int error = errno;
      close(fd);
      errno = error;
      ThrowErrno("write " + path);
    }
    done += static_cast<size_t>(written);
  }
  // fchmod sets the exact mode, which open's mode argument would have left narrowed by the umask.
  if (fchmod(fd, mode) != 0 || close(fd) != 0) ThrowErrno("close " + path);
}

std::string Content(const PatchFile &file, const std::string &seed) {
  // Explicit content wins over generated bytes of length file.size.
  return file.content ? *file.content : FileContent(file.name, file.size, seed);
}

// Standard output of /usr/bin/cksum -o 3 relative, run in dir.
std::string RunCksum(const std::string &dir, const std::string &relative) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) ThrowErrno("pipe");
  const pid_t pid = fork();
  if (pid < 0) ThrowErrno("fork");
  if (pid == 0) {
    // Exit 126 marks a setup failure in the child and 127 a failed exec; either one throws in the
    // parent.
    if (chdir(dir.c_str()) != 0 || dup2(pipeFds[1], STDOUT_FILENO) < 0) _exit(126);
    execl("/usr/bin/cksum", "cksum", "-o", "3", relative.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  // The parent closes its write end so ReadAll sees end of file once the child exits. Reading
  // before waiting keeps the child from blocking on a full pipe.
  close(pipeFds[1]);
  std::string out;
  const bool read = files::ReadAll(pipeFds[0], out);
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) ThrowErrno("waitpid cksum");
  }
  if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Throw("cksum -o 3 " + dir + "/" + relative + " failed");
  }
  return out;
}

// Lists the files of one directory below top in its own "checksum.vexa".
void ListDirectories(const std::string &top, const std::vector<std::string> &relatives) {
  // Example: "zImage" and "boot/grub/grub.conf" give one list at top naming zImage and one at
  // top/boot/grub naming grub.conf.
  std::map<std::string, std::vector<std::string>> byDir;
  for (const std::string &relative : relatives) byDir[Parent(relative)].push_back(Base(relative));
  for (const auto &[dir, names] : byDir) {
    WriteChecksumList(dir.empty() ? top : top + "/" + dir, names);
  }
}

// Rounds up: 0 gives 0, 1 and 1024 give 1, and 1025 gives 2.
uint64_t KiB(uint64_t bytes) { return (bytes + 1023) / 1024; }

// Runs argv to its end with its output collected; throws when it fails.
void MustRun(const std::vector<std::string> &argv) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) ThrowErrno("pipe");
  const pid_t pid = fork();
  if (pid < 0) ThrowErrno("fork");
  if (pid == 0) {
    // Standard error joins standard output, so a failure's message carries both. execvp searches
    // PATH for argv[0].
    if (dup2(pipeFds[1], STDOUT_FILENO) < 0 || dup2(pipeFds[1], STDERR_FILENO) < 0) _exit(126);
    std::vector<char *> args;
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipeFds[1]);
  std::string out;
  files::ReadAll(pipeFds[0], out);
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) ThrowErrno("waitpid " + argv[0]);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const std::string &arg : argv) line += (line.empty() ? "" : " ") + arg;
    Throw(line + " failed: " + out);
  }
}

// Garbles a stretch in the middle of the file, past the headers, so that
// the decompressor's integrity check refuses it.
void Garble(const std::string &path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) ThrowErrno("open " + path);
  // The stretch starts at half the file's size, so the headers at the start stay intact. XOR with
  // a nonzero constant changes every byte read.
  const off_t at = st.st_size / 2;
  unsigned char bytes[64] = {};
  const ssize_t got = pread(fd, bytes, sizeof bytes, at);
  for (unsigned char &byte : bytes) byte ^= 0x5A;
  const bool ok = got > 0 && pwrite(fd, bytes, static_cast<size_t>(got), at) == got;
  close(fd);
  if (!ok || st.st_size < 256) Throw("cannot garble " + path);
}

// "VERSION" as the recipe gives it, with the sizes of its payloads on request.
KeyValues VersionOf(const PatchRecipe &recipe) {
  KeyValues version = *recipe.version;
  if (!recipe.sizesFromPayloads) return version;
  uint64_t packages = 0;
  if (recipe.packages) {
    // Package sizes count content length where content is given, else size. For example, 40 KiB
    // and 24 KiB packages give packageextractsize 64.
    for (const PatchFile &file : *recipe.packages) packages += file.content ? file.content->size() : file.size;
  }
  // Only the sizes the file holds: a fault that leaves one out (or empties
  // the file) stays.
  const std::pair<const char *, uint64_t> sizes[] = {
      {"extractsize", recipe.hda1 ? KiB(recipe.hda1->tarBytes) : 0},
      {"packageextractsize", KiB(packages)},
      {"indexdbextractsize", KiB(recipe.indexdbBytes.value_or(0))},
      {"vexahdpackimgextractsize", KiB(recipe.vexahdpackImgBytes.value_or(0))}};
  for (const auto &[key, kib] : sizes) {
    for (auto &entry : version.entries) {
      // Only keys already present are replaced, and every entry with that key is.
      if (entry.first == key) entry.second = std::to_string(kib);
    }
  }
  return version;
}

}  // namespace

std::string BuildDirectory() { return VEXA_BUILD_DIR; }

PatchRecipe RunnablePatchRecipe() {
  // No "vender": the install finds the lines of that row under the
  // partition's name "vendor", which a patch's list does not hold.
  PatchRecipe recipe;
  recipe.extraFiles = {PatchFile::Text("texts/enu/strings",
                                     "not_enough_version=\"Please upgrade to %s first.\"\n"
                                     "incompatible_desc=\"These packages are not compatible:\"\n"
                                     "never_support_desc=\"These packages are no longer supported:\"\n"
                                     "full_volume_desc=\"The volume lacks room for the upgrade.\"\n"
                                     "confirm_continue=\"Do you want to continue?\"\n")};
  recipe.hda1 = ArchiveRecipe{256 * 1024, true, 1};
  recipe.packages = std::vector<PatchFile>{{"base.spk", 40 * 1024}, {"media.spk", 24 * 1024}};
  // With sizesFromPayloads, these give indexdbextractsize 12 and the image's extract size 20 in
  // VERSION.
  recipe.indexdbBytes = 12 * 1024;
  recipe.vexahdpackImgBytes = 20 * 1024;
  recipe.sizesFromPayloads = true;
  recipe.updaterBuild = BuildDirectory();
  return recipe;
}

std::string FileContent(const std::string &name, size_t size, const std::string &seed) {
  // FNV-1a of seed and name starts a xorshift generator.
  uint64_t state = 1469598103934665603ULL;
  for (const char c : seed + "/" + name) {
    state = (state ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  }
  // A zero state would make xorshift emit only zeros, so it is set to 1 instead.
  if (state == 0) state = 1;
  std::string content(size, '\0');
  for (char &c : content) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Each byte takes bits 24 to 31 of the state. A size of 0 gives an empty string.
    c = static_cast<char>(state >> 24);
  }
  return content;
}

// An existing key keeps its position with the new value, and a new key goes to the end, so Text
// follows the order of first setting.
KeyValues &KeyValues::Set(const std::string &key, const std::string &value) {
  for (auto &entry : entries) {
    if (entry.first == key) {
      entry.second = value;
      return *this;
    }
  }
  entries.emplace_back(key, value);
  return *this;
}

KeyValues &KeyValues::Remove(const std::string &key) {
  // Every entry with that key is removed; a missing key changes nothing.
  std::erase_if(entries, [&](const auto &entry) { return entry.first == key; });
  return *this;
}

std::string KeyValues::Text() const {
  std::string text;
  // Each entry becomes key="value" on its own line, with the value written as it stands.
  for (const auto &[key, value] : entries) text += key + "=\"" + value + "\"\n";
  return text;
}

KeyValues &SetExtractSizes(KeyValues &version, int64_t extract, int64_t packages, int64_t indexdb,
                           int64_t vexahdpackImg) {
  // Sets all four sizes, appending any key that is missing.
  return version.Set("extractsize", std::to_string(extract))
      .Set("packageextractsize", std::to_string(packages))
      .Set("indexdbextractsize", std::to_string(indexdb))
      .Set("vexahdpackimgextractsize", std::to_string(vexahdpackImg));
}

std::string ArchiveTar(const ArchiveRecipe &recipe, const std::string &seed) {
  constexpr uint64_t kBlock = 512;
  // The tar needs a header and two closing blocks, so it takes at least 1536 bytes, in whole
  // 512-byte blocks.
  if (recipe.tarBytes < 3 * kBlock || recipe.tarBytes % kBlock != 0)
    Throw("a tar of " + std::to_string(recipe.tarBytes) + " bytes cannot be made");
  // Example: tarBytes 262144 leaves a 260608-byte payload. Being whole blocks it needs no padding,
  // so the tar comes out exactly tarBytes long.
  const uint64_t size = recipe.tarBytes - 3 * kBlock;
  std::string payload;
  if (recipe.mixed) {
    // Text lines that compress well, then bytes that do not.
    const size_t textBytes = static_cast<size_t>(size / 2);
    while (payload.size() < textBytes)
      payload += "line " + std::to_string(payload.size()) + " of the system archive's text\n";
    // The text is cut to exactly half and the rest is generated: a 260608-byte payload gets 130304
    // bytes of each.
    payload.resize(textBytes);
    payload += FileContent("payload", static_cast<size_t>(size) - textBytes, seed);
  } else {
    payload = FileContent("payload", static_cast<size_t>(size), seed);
  }

  // One ustar header; its payload padded to whole blocks; two empty blocks.
  std::string header(kBlock, '\0');
  const auto field = [&](size_t offset, size_t width, const std::string &value) {
    // Values longer than their field are cut; shorter ones leave the rest of the field NUL.
    memcpy(&header[offset], value.data(), std::min(width, value.size()));
  };
  char octal[32];
  field(0, 100, "payload");
  field(100, 8, "0000644");
  field(108, 8, "0000000");
  field(116, 8, "0000000");
  snprintf(octal, sizeof octal, "%011llo", static_cast<unsigned long long>(size));
  field(124, 12, octal);
  field(136, 12, "00000000000");
  // The checksum field counts as eight spaces while the sum is taken.
  field(148, 8, "        ");
  field(156, 1, "0");
  field(257, 6, std::string("ustar\0", 6));
  field(263, 2, "00");
  unsigned sum = 0;
  for (const char c : header) sum += static_cast<unsigned char>(c);
  snprintf(octal, sizeof octal, "%06o", sum);
  // Six octal digits plus snprintf's NUL fill seven bytes, leaving the eighth a space, as ustar
  // expects.
  field(148, 7, std::string(octal, 7));
  payload.resize(static_cast<size_t>((size + kBlock - 1) / kBlock * kBlock), '\0');
  return header + payload + std::string(2 * kBlock, '\0');
}

void WriteArchive(const std::string &path, const ArchiveRecipe &recipe, const std::string &seed) {
  const std::string tar = ArchiveTar(recipe, seed);
  // The tar goes to a side file that xz reads. That file is removed whether or not xz succeeds.
  const std::string tarPath = path + ".building.tar";
  Write(tarPath, tar, 0600);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) ThrowErrno("unlink " + path);
  const pid_t pid = fork();
  if (pid < 0) ThrowErrno("fork");
  if (pid == 0) {
    // The child opens the output itself, with O_EXCL after the parent's unlink, and points stdout
    // at it for xz -c.
    const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0 || dup2(out, STDOUT_FILENO) < 0) _exit(126);
    char level[16];
    snprintf(level, sizeof level, "-%d", recipe.xzLevel);
    execl("/usr/bin/xz", "xz", "-c", level, tarPath.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) ThrowErrno("waitpid xz");
  }
  unlink(tarPath.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Throw("xz -c " + tarPath + " failed");
}

KeyValues DefaultPatchVersion() {
  KeyValues version;
  // The version matches DefaultSystemVersion's 6.2, with a later build number than its 7321.
  version.Set("unique", "vexa_x86_64_vx1000")
      .Set("majorversion", "6")
      .Set("minorversion", "2")
      .Set("buildphase", "1")
      .Set("productversion", "6.2")
      .Set("buildnumber", "7393")
      .Set("extractsize", "204800")
      .Set("packageextractsize", "10240")
      .Set("indexdbextractsize", "2048")
      .Set("vexahdpackimgextractsize", "4096");
  return version;
}

std::string ChecksumLine(const std::string &dir, const std::string &relative) {
  const std::string out = RunCksum(dir, relative);
  char crc[64] = {};
  char size[64] = {};
  // cksum -o 3 prints the CRC and the size first; output without both throws.
  if (sscanf(out.c_str(), "%63s %63s", crc, size) != 2) {
    Throw("unexpected cksum output for " + relative + ": " + out);
  }
  const std::string path = dir + "/" + relative;
  int64_t offset = -1;
  int64_t sum = 0;
  int64_t sampleSize = 0;
  // A nonzero return from the sample call throws with its code. The line's fourth field is
  // sampleSize plus offset.
  if (const int error = VEXACksumFileSampleGet(path.c_str(), &offset, &sum, &sampleSize)) {
    Throw("sample checksum of " + path + " failed: " + std::to_string(error));
  }
  // cksum prints the path as it was given: the relative one.
  return std::string(crc) + " " + size + " " + relative + " " +
         std::to_string(sampleSize + offset) + " " + std::to_string(sum) + "\n";
}

// Each relative name is listed as given, so it must be a path below dir.
void WriteChecksumList(const std::string &dir, const std::vector<std::string> &relatives) {
  std::string list;
  for (const std::string &relative : relatives) list += ChecksumLine(dir, relative);
  Write(dir + "/checksum.vexa", list, 0644);
}

void BuildPatch(const std::string &dir, const PatchRecipe &recipe) {
  if (!files::MakeDirs(dir)) ThrowErrno("mkdir -p " + dir);
  std::vector<std::string> written;
  // Names in leftOut are never written. written keeps the order in which files were put, which
  // becomes the order of the list.
  const auto put = [&](const std::string &name, const std::string &content, mode_t mode) {
    if (Contains(recipe.leftOut, name)) return;
    Write(dir + "/" + name, content, mode);
    written.push_back(name);
  };
  for (const PatchFile &file : recipe.bootFiles) put(file.name, Content(file, recipe.seed), file.mode);
  if (recipe.version) put("VERSION", VersionOf(recipe).Text(), 0644);
  if (recipe.grubConf) put("grub.conf", *recipe.grubConf, 0644);
  for (const std::string &marker : recipe.markers) put(marker, "", 0644);
  for (const PatchFile &file : recipe.extraFiles) put(file.name, Content(file, recipe.seed), file.mode);
  if (recipe.updaterBuild && !Contains(recipe.leftOut, "updater")) {
    MustRun({"cmake", "--install", *recipe.updaterBuild, "--prefix", dir});
    if (access((dir + "/updater").c_str(), X_OK) != 0) ThrowErrno("no updater installed into " + dir);
    written.push_back("updater");
  }
  // The archive is garbled after compression and the list is computed later, so its line matches
  // the garbled file.
  if (recipe.hda1 && !Contains(recipe.leftOut, "hda1.tgz")) {
    WriteArchive(dir + "/hda1.tgz", *recipe.hda1, recipe.seed);
    if (recipe.corruptHda1) Garble(dir + "/hda1.tgz");
    written.push_back("hda1.tgz");
  }
  // Packages are written even when named in leftOut and never join written, so the list does not
  // name them.
  if (recipe.packages) {
    if (!files::MakeDirs(dir + "/packages")) ThrowErrno("mkdir -p " + dir + "/packages");
    for (const PatchFile &file : *recipe.packages)
      Write(dir + "/packages/" + file.name, Content(file, recipe.seed), file.mode);
  }
  if (recipe.indexdbBytes) put("indexdb.txz", FileContent("indexdb.txz", *recipe.indexdbBytes, recipe.seed), 0644);
  if (recipe.vexahdpackImgBytes)
    put("vexahdpack_img.txz", FileContent("vexahdpack_img.txz", *recipe.vexahdpackImgBytes, recipe.seed), 0644);
  if (!recipe.writeList) return;

  std::string list;
  // Names in unlisted are written but not listed; extraListLines follow them verbatim.
  for (const std::string &name : written) {
    if (!Contains(recipe.unlisted, name)) list += ChecksumLine(dir, name);
  }
  for (const std::string &line : recipe.extraListLines) list += line + "\n";
  Write(dir + "/checksum.vexa", list, 0644);
}

BootSetRecipe DefaultBootSet2() {
  BootSetRecipe set;
  set.files = {{"zImage", 80 * 1024}, {"rd.gz", 144 * 1024}, {"grub_cksum.vexa", 280},
               {"vendor", 2 * 1024}};
  return set;
}

// Set 1 carries a grub.conf below boot/grub in place of set 2's vendor, so that file gets its own
// list in that directory.
BootSetRecipe DefaultBootSet1() {
  BootSetRecipe set;
  set.files = {{"zImage", 80 * 1024},
               {"rd.gz", 144 * 1024},
               {"grub_cksum.vexa", 280},
               PatchFile::Text("boot/grub/grub.conf", "default 0\ntimeout 3\ntitle factory\n")};
  return set;
}

void InstallBootSet(int n, const BootSetRecipe &recipe) {
  if (n != 1 && n != 2) Throw("no boot partition " + std::to_string(n));
  // Partition n maps to its device node named with n.
  InstallBootSetOn("/dev/vexaboot" + std::to_string(n), recipe);
}

void InstallBootSetOn(const std::string &device, const BootSetRecipe &recipe) {
  // The device path is appended, so each device mounts at its own path below /run/patch-builder.
  const std::string top = "/run/patch-builder" + device;
  if (!files::MakeDirs(top)) ThrowErrno("mkdir -p " + top);
  if (mount(device.c_str(), top.c_str(), "ext2", 0, nullptr) != 0) ThrowErrno("mount " + device);
  try {
    // Start from an empty file system (lost+found stays).
    const pid_t pid = fork();
    if (pid < 0) ThrowErrno("fork");
    if (pid == 0) {
      if (chdir(top.c_str()) != 0) _exit(126);
      // The globs match visible and dotted names but not . or ... An unmatched glob stays literal,
      // and rm -f ignores it.
      execl("/bin/sh", "sh", "-c", "for f in * .[!.]*; do [ \"$f\" = lost+found ] || rm -rf -- \"$f\"; done",
            static_cast<char *>(nullptr));
      _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) ThrowErrno("waitpid");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Throw("cannot empty " + device);

    std::vector<std::string> listed;
    for (const PatchFile &file : recipe.files) {
      Write(top + "/" + file.name, Content(file, recipe.seed), file.mode);
      if (!Contains(recipe.unlisted, file.name)) listed.push_back(file.name);
    }
    // One list is written per directory holding listed files.
    if (recipe.writeList) ListDirectories(top, listed);
  } catch (...) {
    // Unmounting before rethrowing keeps a failed install from leaving the device mounted.
    umount2(top.c_str(), 0);
    throw;
  }
  if (umount2(top.c_str(), 0) != 0) ThrowErrno("umount " + top);
}

// Any n other than 1 takes set 2's defaults, and the overload then rejects anything but 1 or 2.
void InstallBootSet(int n) { InstallBootSet(n, n == 1 ? DefaultBootSet1() : DefaultBootSet2()); }

}  // namespace appliance
