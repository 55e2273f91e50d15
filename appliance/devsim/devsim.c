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
#define MAX_FDS 1024

typedef int (*OpenFn)(const char *, int, ...);
typedef int (*OpenatFn)(int, const char *, int, ...);
typedef int (*IoctlFn)(int, unsigned long, ...);
typedef int (*CloseFn)(int);

static OpenFn realOpen;
static OpenatFn realOpenat;
static IoctlFn realIoctl;
static CloseFn realClose;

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
  ssize_t written = write(fd, line, length);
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
  int fd = realOpen("/dev/null", (flags & O_ACCMODE) | (flags & O_CLOEXEC));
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

static int SimulatedIoctl(int fd, unsigned long request, void *argument) {
  const char *device = simulated[fd];
  char line[1024];
  int used = snprintf(line, sizeof(line), "ioctl /dev/%s %lx ", device, request);
  size_t size = _IOC_SIZE(request);
  if ((_IOC_DIR(request) & _IOC_WRITE) != 0 && argument != NULL) {
    for (size_t i = 0; i < size && used + 3 < (int)sizeof(line); ++i) {
      used += snprintf(line + used, sizeof(line) - (size_t)used, "%02x",
                       ((const unsigned char *)argument)[i]);
    }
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
