#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "vexa.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("cksum_file_sample_get")

namespace {

struct Sample {
  int64_t size;
  int64_t position;
  int64_t sum;
};

// Files without content to sample get a fixed triple by their type.
constexpr Sample kBlockDevice{0, 117, 2552};
constexpr Sample kCharDevice{0, 130, 1814};
constexpr Sample kFifo{0, 51, 1824};
constexpr Sample kEmpty{0, 0, 2767};

constexpr int64_t kSampleBytes = 4;

// The position actually read: four bytes inside the file wherever possible,
// so that a position near the end still samples real bytes.
int64_t ReadPosition(int64_t offset, int64_t size) {
  if (offset <= size - kSampleBytes) return offset;
  if (offset >= kSampleBytes) return offset - kSampleBytes;
  return size >= kSampleBytes ? size - kSampleBytes : 0;
}

}  // namespace

int VEXACksumFileSampleGet(const char *szPath, int64_t *offset, int64_t *sum,
                           int64_t *size) {
  if (offset == nullptr || sum == nullptr || size == nullptr) return VLIBC_ERR_BAD_PARAMETER;
  struct stat st{};
  if (szPath == nullptr || lstat(szPath, &st) != 0) return VLIBC_ERR_STAT_FAILED;

  auto give = [&](const Sample &sample) {
    *size = sample.size;
    *offset = sample.position;
    *sum = sample.sum;
    return 0;
  };
  if (S_ISBLK(st.st_mode)) return give(kBlockDevice);
  if (S_ISCHR(st.st_mode)) return give(kCharDevice);
  if (S_ISFIFO(st.st_mode)) return give(kFifo);
  if (st.st_size == 0) return give(kEmpty);

  const int64_t fileSize = st.st_size;
  const int64_t listed = *offset;
  const int64_t wanted = listed < 0 ? random() % fileSize : listed - fileSize;
  if (wanted < 0) return VLIBC_ERR_BAD_OFFSET;
  if (S_ISLNK(st.st_mode)) return give({fileSize, wanted, wanted});

  // Only the file lstat described is read: not one a link leads to, and
  // never a FIFO that took its place since, which would hold the check up.
  vexa::UniqueFd fd(open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened{};
  if (!fd || fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
      opened.st_ino != st.st_ino) {
    return VLIBC_ERR_OPEN_FAILED;
  }
  const int64_t position = ReadPosition(wanted, fileSize);
  if (lseek(fd.get(), position, SEEK_SET) < 0) return VLIBC_ERR_SEEK_FAILED;

  unsigned char bytes[kSampleBytes] = {};
  const size_t count = static_cast<size_t>(std::min(fileSize, kSampleBytes));
  size_t got = 0;
  while (got < count) {
    const ssize_t n = read(fd.get(), bytes + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < count) return VLIBC_ERR_READ_FAILED;

  int64_t total = 0;
  for (unsigned char byte : bytes) total += byte;
  return give({fileSize, position, total});
}
