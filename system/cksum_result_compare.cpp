#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "cksum_fields.h"
#include "vexa.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("cksum_result_compare")

int VEXACksumResultCompare(const char *szCrc, const char *szSize) {
  // Only the file the verification itself wrote counts, never one that a
  // link planted in /tmp points to, nor a FIFO there that would hold the
  // check up for as long as nobody writes into it.
  vexa::UniqueFd fd(
      open(vexa::cksum::kScratchPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return VLIBC_ERR_OPEN_FAILED;
  struct stat st{};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return VLIBC_ERR_OPEN_FAILED;
  vexa::UniqueFile scratch(fdopen(fd.get(), "r"));
  if (!scratch) return VLIBC_ERR_OPEN_FAILED;
  fd.release();

  char line[vexa::cksum::kLineSize];
  if (fgets(line, sizeof(line), scratch.get()) == nullptr) return VLIBC_ERR_CHECKSUM_MISMATCH;
  char crc[16];
  char size[16];
  vexa::cksum::FieldReader fields(line);
  if (!fields.Next(crc) || !fields.Next(size)) return VLIBC_ERR_CHECKSUM_MISMATCH;
  if (szCrc == nullptr || szSize == nullptr) return VLIBC_ERR_CHECKSUM_MISMATCH;
  if (strcmp(crc, szCrc) != 0 || strcmp(size, szSize) != 0) return VLIBC_ERR_CHECKSUM_MISMATCH;
  return 0;
}
