// What tells that an archive on the volume is this patch's "hda1.tgz":
// the patch's own list line of it (its size, sample and the CRC that
// cksum computes), and the record of moves.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vexa.h>
#include <vlibc.h>

#include "settings/settings.h"
#include "stages/staging/staging_internal.h"
#include "units/patch_files/patch_files.h"
#include "vexa_fixed_names.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("updater")

namespace staging {
namespace {

enum class Cksum {
  kGot,        // cksum printed its CRC and size
  kFailed,     // it could not run, failed, or printed no such line
  kNotTheFile, // what the name holds now is no longer the regular file
               // the caller examined there
};

// "/usr/bin/cksum -o 3" with the open file as its standard input; the
// child ends when its input does, so the read of its output does too.
bool RunCksumOn(int input, char (&line)[kListLineSize]) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  const pid_t child = fork();
  if (child == 0) {
    dup2(input, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDERR_FILENO);
    execl("/usr/bin/cksum", "cksum", "-o", "3", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(out[1]);
  vexa::UniqueFile output(child > 0 ? fdopen(out[0], "r") : nullptr);
  if (!output) close(out[0]);
  if (child < 0) return false;
  const bool read = output && fgets(line, sizeof line, output.get()) != nullptr;
  if (output) {
    while (fgetc(output.get()) != EOF) {
    }
  }
  output.reset();
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return read && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The CRC and size that cksum prints for the regular file at path that the
// caller saw as seen. It is opened once, without following a link or
// waiting on a FIFO, and only the very file examined is read: a user who
// swaps a FIFO, link or device in meanwhile hangs nothing.
Cksum CksumOf(const char *path, const struct stat &seen, char (&crc)[16], char (&size)[16]) {
  const vexa::UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (!fd || fstat(fd.get(), &st) != 0 || (st.st_mode & S_IFMT) != S_IFREG || st.st_dev != seen.st_dev ||
      st.st_ino != seen.st_ino) {
    VLOG(LOG_ERR, "%s is no longer the file examined, not read", path);
    return Cksum::kNotTheFile;
  }
  char line[kListLineSize] = {};
  return RunCksumOn(fd.get(), line) && sscanf(line, "%15s %15s", crc, size) == 2 ? Cksum::kGot : Cksum::kFailed;
}

// A size field of a list line: digits only.
bool ParseSize(const char *text, long long &value) {
  if (*text == '\0' || strspn(text, "0123456789") != strlen(text)) return false;
  errno = 0;
  value = strtoll(text, nullptr, 10);
  return errno == 0;
}

// The patch's own list line of "hda1.tgz", its fields as read.
struct ArchiveLine {
  char crc[16] = {};
  char size[16] = {};
  long long sampleField = 0;
  long long sampleSum = 0;
  bool hasSample = false;
};

// Whether the patch's own "checksum.vexa" names name; its line in *found
// when given.
bool ListedName(const char *name, ArchiveLine *found) {
  char listPath[kPathSize];
  Join(listPath, updaterDir, kListName);
  vexa::UniqueFd fd;
  if (UPDTPatchFileKind(listPath, &fd) != PatchFileKind::kRegular) return false;
  vexa::UniqueFile list(fdopen(fd.get(), "r"));
  if (!list) return false;
  fd.release();
  char line[512], listed[256];
  ArchiveLine parsed;
  while (fgets(line, sizeof line, list.get()) != nullptr) {
    const int fields = sscanf(line, "%15s %15s %255s %lld %lld", parsed.crc, parsed.size, listed, &parsed.sampleField,
                              &parsed.sampleSum);
    if (fields < 3 || strcmp(listed, name) != 0) continue;
    parsed.hasSample = fields == 5;
    if (found != nullptr) *found = parsed;
    return true;
  }
  return false;
}

bool ListedArchive(ArchiveLine *found) { return ListedName(kArchiveSource, found); }

// What the patch's own list line of "hda1.tgz" says of the archive at path.
enum class LineMatch {
  kNoLine,        // no regular file there, or no line to hold it against
  kContradicted,  // its size or sample differs from the line's, or the CRC
                  // that cksum computed does
  kProven,        // cksum prints the line's CRC and size, and the sample agrees
  kOpen,          // nothing differs, but cksum could not run or the sample
                  // could not be read
};

LineMatch MatchPatchsArchive(const char *path) {
  // cksum and the sample read would wait for ever on a FIFO left there.
  struct stat st{};
  if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return LineMatch::kNoLine;
  ArchiveLine line;
  if (!ListedArchive(&line)) return LineMatch::kNoLine;
  long long listedSize = 0;
  if (!ParseSize(line.size, listedSize) || listedSize != st.st_size) return LineMatch::kContradicted;
  bool sampleRead = true;
  if (line.hasSample) {
    int64_t position = line.sampleField, sum = 0, bytes = 0;
    sampleRead = VEXACksumFileSampleGet(path, &position, &sum, &bytes) == 0;
    if (sampleRead && (sum != line.sampleSum || bytes != listedSize)) return LineMatch::kContradicted;
    if (!sampleRead) VLOG(LOG_ERR, "the sample of %s cannot be read", path);
  }
  char haveCrc[16], haveSize[16];
  switch (CksumOf(path, st, haveCrc, haveSize)) {
    case Cksum::kGot:
      break;
    case Cksum::kNotTheFile:
      return LineMatch::kNoLine;
    case Cksum::kFailed:
      VLOG(LOG_ERR, "%s agrees with %s in the patch's list but for its CRC, which cksum does not confirm", path,
           kArchiveSource);
      return LineMatch::kOpen;
  }
  if (strcmp(line.crc, haveCrc) != 0 || strcmp(line.size, haveSize) != 0) {
    VLOG(LOG_ERR, "%s is not %s of this patch: cksum gives %s %s, the patch's list %s %s", path, kArchiveSource,
         haveCrc, haveSize, line.crc, line.size);
    return LineMatch::kContradicted;
  }
  return sampleRead ? LineMatch::kProven : LineMatch::kOpen;
}

}  // namespace

bool PatchListsArchive() { return ListedArchive(nullptr); }

bool PatchListsName(const char *name) { return ListedName(name, nullptr); }

bool CrcAgreesWithPatchsLine(const char *path, const char *crc, const char *size) {
  ArchiveLine line;
  if (!ListedArchive(&line)) return true;
  if (strcmp(line.crc, crc) == 0 && strcmp(line.size, size) == 0) return true;
  VLOG(LOG_ERR, "%s is not %s of this patch: cksum gives %s %s, the patch's list %s %s", path, kArchiveSource, crc,
       size, line.crc, line.size);
  return false;
}

bool ArchiveCrcAgrees(const char *path) {
  char crc[16], size[16];
  struct stat st{};
  if (lstat(path, &st) != 0 || CksumOf(path, st, crc, size) != Cksum::kGot) {
    VLOG(LOG_ERR, "cksum of %s failed", path);
    return false;
  }
  return CrcAgreesWithPatchsLine(path, crc, size);
}

// The record's word goes first: the very file this patch moved is its
// archive whatever cksum says of it now (no single CRC may destroy the
// only copy). Without it, the patch's list line must prove it, and only
// for root's own file with no other name: a user's file holding the
// patch's bytes is not the archive any run staged.
ArchiveMatch JudgeMovedArchive(const char *path) {
  const Proof proof = ProveMove(kArchiveSource, path);
  if (proof == Proof::kProven) return ArchiveMatch::kProven;
  switch (MatchPatchsArchive(path)) {
    case LineMatch::kContradicted:
      return ArchiveMatch::kForeign;
    case LineMatch::kProven: {
      struct stat st{};
      return lstat(path, &st) == 0 && vexa::IsOwnSoleFile(st) ? ArchiveMatch::kProven : ArchiveMatch::kForeign;
    }
    case LineMatch::kOpen:
      return ArchiveMatch::kUnconfirmed;
    case LineMatch::kNoLine:
      break;
  }
  return proof == Proof::kUnknown ? ArchiveMatch::kUnconfirmed : ArchiveMatch::kForeign;
}

}  // namespace staging
