/*
 * Device simulator for tests: answers open, ioctl and close of the BIOS
 * device "/dev/vexabios" and the flash devices "/dev/mtd0".."/dev/mtd7",
 * which only a kernel driver of the appliance provides. Loaded into a test
 * process (linked or LD_PRELOAD), it leaves every other path and descriptor
 * to the C library.
 *
 * It is active only when its state directory exists (tests create it inside
 * the appliance). A device exists when its state file does:
 *   <state>/vexabios, <state>/mtd<N>
 * each holding lines of
 *   info <type> <flags> <size> <erasesize> <writesize> <oobsize>
 *                                  (flash devices: the MEMGETINFO answer)
 *   fail-open <errno>             (open fails)
 *   fail <request> <errno>        (that request fails; request in hex)
 *   reply <request> <hex bytes>   (the BIOS device writes these bytes back
 *                                  into the record of that request, as a
 *                                  driver answers a read-and-write request)
 *   fail-write <bytes>            (flash devices: the first write that
 *                                  reaches past that offset fails with EIO,
 *                                  once; the line then goes away)
 *
 * A flash device whose <state>/mtd<N>.data exists holds those bytes: open
 * never creates or truncates it, reads end at its size, a write replaces
 * bytes in place and one at the end fails with ENOSPC (a write that crosses
 * the end is cut short there). <state>/mtd<N>.length holds the bytes
 * written since the last format (the highest offset written), in decimal.
 * Without a .data file the device reads as empty and swallows writes.
 *
 * "/dev/mtd0" also carries the whole flash of the MSys layout (8 partitions
 * of 16384-byte erase blocks, 967 blocks in all, partition k being
 * "/dev/mtd<k>"):
 *   0x80084D1A  answers 8 pairs of signed 32-bit values into a 64-byte
 *               buffer: the size of partition k, its .length;
 *   0x40044D18  takes the number 967 itself (not a pointer) and erases every
 *               partition to 0xFF (lengths 0); any other number: EINVAL;
 *   0x40084D19  takes 8 unsigned 32-bit block counts and redivides the flash
 *               into partitions of those sizes, erased; a sum over 967:
 *               EINVAL. The .data files are resized in place, so the new
 *               division holds for every later process.
 * Loaded with LD_PRELOAD into the shell and the programs it starts (dd,
 * cksum), it gives them the same devices.
 * Every request is appended to <state>/requests:
 *   open <path> <flags in hex>
 *   ioctl <path> <request in hex> <the argument's bytes in hex, as sent>
 *   close <path>
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#define STATE_DIR "/run/vexa-devsim"
#define MEMGETINFO_REQUEST 0x80204D01UL
#define PARTITION_INFO_REQUEST 0x80084D1AUL
#define FORMAT_REQUEST 0x40044D18UL
#define DIVIDE_REQUEST 0x40084D19UL
#define MSYS_PARTITIONS 8
#define MSYS_BLOCKS 967U
#define MSYS_ERASE_BLOCK 16384U
#define MAX_FDS 1024

typedef int (*OpenFn)(const char *, int, ...);
typedef int (*OpenatFn)(int, const char *, int, ...);
typedef int (*IoctlFn)(int, unsigned long, ...);
typedef int (*CloseFn)(int);
typedef ssize_t (*WriteFn)(int, const void *, size_t);

static OpenFn realOpen;
static OpenatFn realOpenat;
static IoctlFn realIoctl;
static CloseFn realClose;
static WriteFn realWrite;

/* Device name ("vexabios", "mtd3") of each simulated descriptor. */
static char simulated[MAX_FDS][16];

static void *NextSymbol(const char *name) {
  void *symbol = dlsym(RTLD_NEXT, name);
  if (symbol == NULL) abort();
  return symbol;
}

static void Resolve(void) {
  if (realOpen != NULL) return;
  realOpenat = (OpenatFn)NextSymbol("openat");
  realIoctl = (IoctlFn)NextSymbol("ioctl");
  realClose = (CloseFn)NextSymbol("close");
  realWrite = (WriteFn)NextSymbol("write");
  realOpen = (OpenFn)NextSymbol("open");
}

int VexaDevsimLoaded(void) { return 1; }

/* "vexabios" or "mtd0".."mtd7" for the simulated paths, else NULL. */
static const char *DeviceName(const char *path) {
  if (path == NULL) return NULL;
  if (strcmp(path, "/dev/vexabios") == 0) return "vexabios";
  if (strncmp(path, "/dev/mtd", 8) == 0 && path[8] >= '0' && path[8] <= '7' && path[9] == '\0') {
    return path + 5;
  }
  return NULL;
}

static int Active(void) {
  struct stat st;
  return stat(STATE_DIR, &st) == 0 && S_ISDIR(st.st_mode);
}

static void Record(const char *line) {
  int fd = realOpen(STATE_DIR "/requests", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t length = strlen(line);
  ssize_t written = realWrite(fd, line, length);
  (void)written;
  realClose(fd);
}

/* Reads the device's state file; 0 when the device does not exist. */
static int ReadState(const char *device, char *text, size_t size) {
  char path[64];
  snprintf(path, sizeof(path), STATE_DIR "/%s", device);
  int fd = realOpen(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = read(fd, text, size - 1);
  realClose(fd);
  text[n > 0 ? n : 0] = '\0';
  return 1;
}

/* The errno that the state gives for key ("fail-open", or a request). */
static int FailureFor(const char *state, const char *key, unsigned long request) {
  const char *line = state;
  while (line != NULL && *line != '\0') {
    char word[16];
    unsigned long value = 0;
    int error = 0;
    if (strcmp(key, "fail-open") == 0) {
      if (sscanf(line, "%15s %d", word, &error) == 2 && strcmp(word, "fail-open") == 0) {
        return error;
      }
    } else if (sscanf(line, "%15s %lx %d", word, &value, &error) == 3 &&
               strcmp(word, "fail") == 0 && value == request) {
      return error;
    }
    line = strchr(line, '\n');
    if (line != NULL) ++line;
  }
  return 0;
}

static int SimulatedOpen(const char *path, const char *device, int flags) {
  char state[1024];
  char line[128];
  snprintf(line, sizeof(line), "open %s %x\n", path, (unsigned)flags);
  Record(line);
  if (!ReadState(device, state, sizeof(state))) {
    errno = ENOENT;
    return -1;
  }
  int error = FailureFor(state, "fail-open", 0);
  if (error != 0) {
    errno = error;
    return -1;
  }
  /* A device never comes into being or shrinks because it is opened. */
  char data[64];
  snprintf(data, sizeof(data), STATE_DIR "/%s.data", device);
  int fd = realOpen(data, flags & ~(O_CREAT | O_TRUNC | O_EXCL | O_TMPFILE));
  if (fd < 0 && errno == ENOENT) {
    fd = realOpen("/dev/null", (flags & O_ACCMODE) | (flags & O_CLOEXEC));
  }
  if (fd < 0) return -1;
  if (fd >= MAX_FDS) {
    realClose(fd);
    errno = EMFILE;
    return -1;
  }
  snprintf(simulated[fd], sizeof(simulated[fd]), "%s", device);
  return fd;
}

static int OpenAt(int dirfd, const char *path, int flags, mode_t mode) {
  Resolve();
  const char *device = DeviceName(path);
  if (device != NULL && Active()) return SimulatedOpen(path, device, flags);
  return realOpenat(dirfd, path, flags, mode);
}

static mode_t ModeArgument(int flags, va_list args) {
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) return va_arg(args, mode_t);
  return 0;
}

int open(const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return OpenAt(AT_FDCWD, path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return OpenAt(AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return OpenAt(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return OpenAt(dirfd, path, flags, mode);
}

int __open_2(const char *path, int flags) { return OpenAt(AT_FDCWD, path, flags, 0); }
int __open64_2(const char *path, int flags) { return OpenAt(AT_FDCWD, path, flags, 0); }

struct MtdInfo {
  uint8_t type;
  uint32_t flags;
  uint32_t size;
  uint32_t erasesize;
  uint32_t writesize;
  uint32_t oobsize;
  uint64_t padding;
};
_Static_assert(sizeof(struct MtdInfo) == 32, "MEMGETINFO answers 32 bytes");

static int AnswerMemGetInfo(const char *state, void *argument) {
  const char *line = state;
  while (line != NULL && *line != '\0') {
    unsigned type = 0;
    struct MtdInfo info;
    memset(&info, 0, sizeof(info));
    if (sscanf(line, "info %u %u %u %u %u %u", &type, &info.flags, &info.size, &info.erasesize,
               &info.writesize, &info.oobsize) == 6) {
      info.type = (uint8_t)type;
      memcpy(argument, &info, sizeof(info));
      return 0;
    }
    line = strchr(line, '\n');
    if (line != NULL) ++line;
  }
  errno = ENODATA;
  return -1;
}

/* Writes the reply that the state gives for request into the argument
 * (at most the request's size); nothing when there is none. */
static void Reply(const char *state, unsigned long request, void *argument) {
  const char *line = state;
  while (line != NULL && *line != '\0') {
    unsigned long value = 0;
    int consumed = 0;
    if (sscanf(line, "reply %lx %n", &value, &consumed) == 1 && consumed > 0 &&
        value == request) {
      const char *hex = line + consumed;
      size_t size = _IOC_SIZE(request);
      unsigned byte = 0;
      for (size_t i = 0; i < size && sscanf(hex, "%2x", &byte) == 1; ++i, hex += 2) {
        ((unsigned char *)argument)[i] = (unsigned char)byte;
      }
      return;
    }
    line = strchr(line, '\n');
    if (line != NULL) ++line;
  }
}

/* ---- Flash contents ---------------------------------------------------- */

static void DataPath(char *path, size_t size, int n, const char *suffix) {
  snprintf(path, size, STATE_DIR "/mtd%d.%s", n, suffix);
}

static long long ReadLength(int n) {
  char path[64];
  DataPath(path, sizeof(path), n, "length");
  int fd = realOpen(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[32];
  ssize_t got = read(fd, text, sizeof(text) - 1);
  realClose(fd);
  text[got > 0 ? got : 0] = '\0';
  return strtoll(text, NULL, 10);
}

static void WriteLength(int n, long long length) {
  char path[64];
  DataPath(path, sizeof(path), n, "length");
  int fd = realOpen(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char text[32];
  int used = snprintf(text, sizeof(text), "%lld\n", length);
  ssize_t written = realWrite(fd, text, (size_t)used);
  (void)written;
  realClose(fd);
}

/* The size of partition n; -1 when it has no contents. */
static long long DataSize(int n) {
  char path[64];
  struct stat st;
  DataPath(path, sizeof(path), n, "data");
  if (stat(path, &st) != 0) return -1;
  return (long long)st.st_size;
}

/* Gives partition n size bytes, all 0xFF, and nothing written. */
static int Erase(int n, long long size) {
  char path[64];
  DataPath(path, sizeof(path), n, "data");
  int fd = realOpen(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  int ok = ftruncate(fd, 0) == 0 && ftruncate(fd, (off_t)size) == 0;
  unsigned char erased[MSYS_ERASE_BLOCK];
  memset(erased, 0xFF, sizeof(erased));
  for (long long done = 0; ok && done < size;) {
    size_t chunk = size - done < (long long)sizeof(erased) ? (size_t)(size - done) : sizeof(erased);
    ssize_t written = pwrite(fd, erased, chunk, (off_t)done);
    if (written <= 0) ok = 0;
    else done += written;
  }
  realClose(fd);
  if (!ok) return -1;
  WriteLength(n, 0);
  return 0;
}

/* The offset of the write fault of device, or -1. */
static long long WriteFault(const char *state) {
  const char *line = state;
  while (line != NULL && *line != '\0') {
    long long offset = 0;
    if (sscanf(line, "fail-write %lld", &offset) == 1) return offset;
    line = strchr(line, '\n');
    if (line != NULL) ++line;
  }
  return -1;
}

/* The fault fires once: its line leaves the state file. */
static void ClearWriteFault(const char *device, const char *state) {
  char path[64];
  snprintf(path, sizeof(path), STATE_DIR "/%s", device);
  int fd = realOpen(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return;
  const char *line = state;
  while (line != NULL && *line != '\0') {
    const char *end = strchr(line, '\n');
    size_t length = end != NULL ? (size_t)(end - line + 1) : strlen(line);
    if (strncmp(line, "fail-write ", 11) != 0) {
      ssize_t written = realWrite(fd, line, length);
      (void)written;
    }
    line = end != NULL ? end + 1 : NULL;
  }
  realClose(fd);
}

/* The partition whose contents fd holds, or -1 for any other descriptor. */
static int ContentsOf(int fd) {
  char link[64], target[128];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, target, sizeof(target) - 1);
  if (length <= 0) return -1;
  target[length] = '\0';
  static const char prefix[] = STATE_DIR "/mtd";
  if (strncmp(target, prefix, sizeof(prefix) - 1) != 0) return -1;
  const char *rest = target + sizeof(prefix) - 1;
  if (rest[0] < '0' || rest[0] > '7' || strcmp(rest + 1, ".data") != 0) return -1;
  return rest[0] - '0';
}

static ssize_t FlashWrite(int fd, int n, const void *buffer, size_t count) {
  off_t offset = lseek(fd, 0, SEEK_CUR);
  struct stat st;
  if (offset < 0 || fstat(fd, &st) != 0) return realWrite(fd, buffer, count);
  char device[8], state[1024];
  snprintf(device, sizeof(device), "mtd%d", n);
  if (!ReadState(device, state, sizeof(state))) state[0] = '\0';
  long long fault = WriteFault(state);
  if (fault >= 0 && (long long)offset + (long long)count > fault) {
    if ((long long)offset >= fault) {
      ClearWriteFault(device, state);
      errno = EIO;
      return -1;
    }
    count = (size_t)(fault - (long long)offset);
  }
  if (count == 0) return 0;
  if (offset >= st.st_size) {
    errno = ENOSPC;
    return -1;
  }
  if ((long long)offset + (long long)count > (long long)st.st_size) {
    count = (size_t)(st.st_size - offset);
  }
  ssize_t written = realWrite(fd, buffer, count);
  if (written > 0 && (long long)offset + written > ReadLength(n)) {
    WriteLength(n, (long long)offset + written);
  }
  return written;
}

ssize_t write(int fd, const void *buffer, size_t count) {
  Resolve();
  int n = Active() ? ContentsOf(fd) : -1;
  if (n < 0) return realWrite(fd, buffer, count);
  return FlashWrite(fd, n, buffer, count);
}

/* ---- Requests --------------------------------------------------------- */

/* The bytes a request hands to the device: most point at a record of the
 * request's size; the format passes its number itself and the division
 * points at 8 block counts. */
static size_t ArgumentBytes(unsigned long request, void *argument, unsigned char *bytes,
                            size_t size) {
  if (request == FORMAT_REQUEST) {
    uint32_t value = (uint32_t)(uintptr_t)argument;
    memcpy(bytes, &value, sizeof(value));
    return sizeof(value);
  }
  if ((_IOC_DIR(request) & _IOC_WRITE) == 0 || argument == NULL) return 0;
  size_t length = request == DIVIDE_REQUEST ? MSYS_PARTITIONS * sizeof(uint32_t) : _IOC_SIZE(request);
  if (length > size) length = size;
  memcpy(bytes, argument, length);
  return length;
}

static int MsysRequest(unsigned long request, void *argument) {
  if (request == PARTITION_INFO_REQUEST) {
    int32_t pairs[2 * MSYS_PARTITIONS];
    for (int n = 0; n < MSYS_PARTITIONS; ++n) {
      long long size = DataSize(n);
      pairs[2 * n] = (int32_t)(size < 0 ? 0 : size);
      pairs[2 * n + 1] = (int32_t)(size < 0 ? 0 : ReadLength(n));
    }
    memcpy(argument, pairs, sizeof(pairs));
    return 0;
  }
  if (request == FORMAT_REQUEST) {
    if ((uintptr_t)argument != MSYS_BLOCKS) {
      errno = EINVAL;
      return -1;
    }
    for (int n = 0; n < MSYS_PARTITIONS; ++n) {
      long long size = DataSize(n);
      if (Erase(n, size < 0 ? 0 : size) != 0) {
        errno = EIO;
        return -1;
      }
    }
    return 0;
  }
  /* DIVIDE_REQUEST */
  uint32_t blocks[MSYS_PARTITIONS];
  memcpy(blocks, argument, sizeof(blocks));
  unsigned long long total = 0;
  for (int n = 0; n < MSYS_PARTITIONS; ++n) total += blocks[n];
  if (total > MSYS_BLOCKS) {
    errno = EINVAL;
    return -1;
  }
  for (int n = 0; n < MSYS_PARTITIONS; ++n) {
    if (Erase(n, (long long)blocks[n] * MSYS_ERASE_BLOCK) != 0) {
      errno = EIO;
      return -1;
    }
  }
  return 0;
}

static int SimulatedIoctl(int fd, unsigned long request, void *argument) {
  const char *device = simulated[fd];
  char line[1024];
  int used = snprintf(line, sizeof(line), "ioctl /dev/%s %lx ", device, request);
  unsigned char bytes[512];
  size_t size = ArgumentBytes(request, argument, bytes, sizeof(bytes));
  for (size_t i = 0; i < size && used + 3 < (int)sizeof(line); ++i) {
    used += snprintf(line + used, sizeof(line) - (size_t)used, "%02x", bytes[i]);
  }
  snprintf(line + used, sizeof(line) - (size_t)used, "\n");
  Record(line);

  char state[1024];
  if (!ReadState(device, state, sizeof(state))) state[0] = '\0';
  int error = FailureFor(state, "fail", request);
  if (error != 0) {
    errno = error;
    return -1;
  }
  if (strncmp(device, "mtd", 3) == 0) {
    if (request == MEMGETINFO_REQUEST) return AnswerMemGetInfo(state, argument);
    if (strcmp(device, "mtd0") == 0 &&
        (request == PARTITION_INFO_REQUEST || request == FORMAT_REQUEST ||
         request == DIVIDE_REQUEST)) {
      return MsysRequest(request, argument);
    }
    errno = ENOTTY;
    return -1;
  }
  if (_IOC_TYPE(request) != 'K') {
    errno = ENOTTY;
    return -1;
  }
  if ((_IOC_DIR(request) & _IOC_READ) != 0 && argument != NULL) Reply(state, request, argument);
  return 0;
}

int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void *argument = va_arg(args, void *);
  va_end(args);
  Resolve();
  if (fd >= 0 && fd < MAX_FDS && simulated[fd][0] != '\0') {
    return SimulatedIoctl(fd, request, argument);
  }
  return realIoctl(fd, request, argument);
}

int close(int fd) {
  Resolve();
  if (fd >= 0 && fd < MAX_FDS && simulated[fd][0] != '\0') {
    char line[64];
    snprintf(line, sizeof(line), "close /dev/%s\n", simulated[fd]);
    simulated[fd][0] = '\0';
    Record(line);
  }
  return realClose(fd);
}
