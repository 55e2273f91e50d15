// Verification of a directory against its "checksum.vexa": every entry names
// a file with its cksum CRC and size and a four-byte sample; an optional
// totals line ("#Vexacksum") closes the list.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "cksum_fields.h"
#include "vexa.h"
#include "vexa_fixed_names.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("cksum_file_list_check")

namespace {

constexpr char kListName[] = "checksum.vexa";
constexpr char kTotalsWord[] = "Vexacksum";

struct Totals {
  int64_t sizes = 0;
  int64_t listed = 0;  // the entries' size-plus-position values
  int64_t sums = 0;
};

// Sums of hostile lists could overflow; such a list cannot be right anyway.
bool Add(int64_t &total, int64_t value) { return !__builtin_add_overflow(total, value, &total); }

// Writes what cksum reports for path into the scratch file. The scratch
// file is always a new file: /tmp is world-writable, so whatever stands at
// its name (a link, someone else's file, a directory) is never written
// through; the report is written under a fresh name and renamed over it
// whole, so nobody else may rewrite it before it is compared.
int WriteScratch(const char *path, const struct stat &st) {
  vexa::FixedFile made(vexa::cksum::kScratchPath, O_WRONLY, 0644);
  vexa::UniqueFd fd = made.ReleaseFd();
  if (!fd) return VLIBC_ERR_SYSTEM;
  vexa::UniqueFile scratch(fdopen(fd.get(), "w"));
  if (!scratch) return VLIBC_ERR_SYSTEM;
  fd.release();

  auto finish = [&](int failure) {
    if (fclose(scratch.release()) != 0) return failure;
    return made.Place() ? 0 : VLIBC_ERR_SYSTEM;
  };

  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    if (fputs("0 0\n", scratch.get()) == EOF) return VLIBC_ERR_SYSTEM;
    return finish(VLIBC_ERR_SYSTEM);
  }
  if (S_ISLNK(st.st_mode)) {
    if (fprintf(scratch.get(), "0 %ld\n", static_cast<long>(st.st_size)) < 0) {
      return VLIBC_ERR_SYSTEM;
    }
    return finish(VLIBC_ERR_SYSTEM);
  }

  FILE *report = VLIBCProcPopen("/usr/bin/cksum", "r", "-o", "3", path, nullptr);
  if (report == nullptr) return VLIBC_ERR_SYSTEM;
  char line[vexa::cksum::kLineSize];
  while (fgets(line, sizeof(line), report) != nullptr) {
    if (fputs(line, scratch.get()) == EOF) {
      VLIBCProcPclose(report);
      return VLIBC_ERR_WRITE_FAILED;
    }
  }
  if (VLIBCProcPclose(report) != 0) return VLIBC_ERR_SYSTEM;
  return finish(VLIBC_ERR_WRITE_FAILED);
}

int CheckEntry(const char *line, const char *dir, Totals &totals) {
  char crc[16];
  char size[16];
  char name[256];
  char listed[16];
  char sum[16];
  vexa::cksum::FieldReader fields(line);
  if (!fields.Next(crc) || !fields.Next(size) || !fields.Next(name) || !fields.Next(listed) ||
      !fields.Next(sum)) {
    return VLIBC_ERR_CHECKSUM_MISMATCH;
  }

  // Paths are cut at 255 characters, as the list's writers cut them.
  char path[256];
  if (snprintf(path, sizeof(path), "%s/%s", dir, name) < 0) return VLIBC_ERR_STAT_FAILED;
  struct stat st{};
  if (lstat(path, &st) != 0) return VLIBC_ERR_STAT_FAILED;
  if (const int rc = WriteScratch(path, st); rc != 0) return rc;

  int64_t offset = vexa::cksum::FieldNumber(listed);
  if (!Add(totals.listed, offset)) return VLIBC_ERR_CHECKSUM_MISMATCH;
  int64_t sampleSum = 0;
  int64_t sampleSize = 0;
  if (const int rc = VEXACksumFileSampleGet(path, &offset, &sampleSum, &sampleSize); rc != 0) {
    return rc;
  }
  if (sampleSum != vexa::cksum::FieldNumber(sum) ||
      sampleSize != vexa::cksum::FieldNumber(size) || !Add(totals.sums, sampleSum)) {
    return VLIBC_ERR_CHECKSUM_MISMATCH;
  }
  if (const int rc = VEXACksumResultCompare(crc, size); rc != 0) return rc;
  if (!Add(totals.sizes, sampleSize)) return VLIBC_ERR_CHECKSUM_MISMATCH;
  return 0;
}

// The text after the "#" of a totals line.
bool TotalsMatch(const char *text, const Totals &totals) {
  char word[16];
  char sizes[16];
  char listed[16];
  char sums[16];
  vexa::cksum::FieldReader fields(text);
  if (!fields.Next(word) || strcmp(word, kTotalsWord) != 0) return false;
  if (!fields.Next(sizes) || !fields.Next(listed) || !fields.Next(sums)) return false;
  return vexa::cksum::FieldNumber(sizes) == totals.sizes &&
         vexa::cksum::FieldNumber(listed) == totals.listed &&
         vexa::cksum::FieldNumber(sums) == totals.sums;
}

}  // namespace

namespace vexa::cksum {

int CheckList(FILE *list, const char *dir, int flag) {
  Totals totals;
  bool entrySeen = false;
  char line[kLineSize];
  for (;;) {
    if (fgets(line, sizeof(line), list) == nullptr) {
      // A list that cannot be read to its end has not been verified.
      if (ferror(list) || flag != 0) return VLIBC_ERR_CHECKSUM_MISMATCH;
      return entrySeen ? 0 : VLIBC_ERR_CHECKSUM_MISMATCH;
    }
    if (line[0] == '\n' || line[0] == '\0') return VLIBC_ERR_CHECKSUM_MISMATCH;
    if (line[0] == '#') {
      return entrySeen && TotalsMatch(line + 1, totals) ? 0 : VLIBC_ERR_CHECKSUM_MISMATCH;
    }
    if (const int rc = CheckEntry(line, dir, totals); rc != 0) return rc;
    if (ferror(list)) return VLIBC_ERR_CHECKSUM_MISMATCH;
    if (feof(list)) return flag != 0 ? VLIBC_ERR_CHECKSUM_MISMATCH : 0;
    entrySeen = true;
  }
}

}  // namespace vexa::cksum

int VEXACksumFileListCheck(const char *szDir, int flag) {
  if (szDir == nullptr) return VLIBC_ERR_NO_PATH;
  char listPath[256];
  if (snprintf(listPath, sizeof(listPath), "%s/%s", szDir, kListName) < 0) {
    return VLIBC_ERR_OPEN_FAILED;
  }
  // Opened without waiting, and read only as a regular file: a FIFO planted
  // at the list's name would hold the check up for as long as nobody writes.
  vexa::UniqueFd fd(open(listPath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st{};
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return VLIBC_ERR_OPEN_FAILED;
  vexa::UniqueFile list(fdopen(fd.get(), "r"));
  if (!list) return VLIBC_ERR_OPEN_FAILED;
  fd.release();
  return vexa::cksum::CheckList(list.get(), szDir, flag);
}

int VEXACksumDirCheck(const char *szDir) {
  if (szDir == nullptr || szDir[0] == '\0') return VLIBC_ERR_NO_PATH;
  return VEXACksumFileListCheck(szDir, 0);
}
