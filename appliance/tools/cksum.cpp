// Stand-in for the appliance's /usr/bin/cksum. The platform's tool takes
// "-o 3" to select the POSIX CRC and prints "<crc> <size> <path>" with the
// path exactly as given (no path when it reads standard input). GNU cksum
// refuses "-o", hence this program.
//
// Fault switch: while the file layout::kCksumFault holds a number N > 0, a
// run decrements it and prints a CRC that is off by one, so that tests can
// make a verification fail a given number of times.
//
// Hold switch: while the file kCksumHold exists, a run stops twice for each
// input: before it opens it (a file argument) or looks at it (standard
// input), and once it has it open, before it reads a byte. At each stop it
// makes kCksumHeld, holding "<pid> start <name>" or "<pid> opened <type>
// <name>" (the type of what it opened: f, d, p, c, b, s or ?; the name "-"
// for standard input), and waits until that file is gone again (or the
// switch is): a test acts at the very instant a cksum starts, and learns
// what it got. One cksum is held at a time; a second waits for the name.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "layout.h"
#include "posix_crc.h"

namespace {

using appliance::crc::PosixCksum;

const std::string kCksumHold = std::string(appliance::layout::kStateDir) + "/cksum-hold";
const std::string kCksumHeld = std::string(appliance::layout::kStateDir) + "/cksum-held";

bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Stops at one step while the hold switch is on; the test sees the text
// whole, since the file appears under its name only once written.
void HoldAt(const std::string &step) {
  if (!Exists(kCksumHold)) return;
  const std::string text = std::to_string(getpid()) + " " + step + "\n";
  const std::string mine = kCksumHeld + "." + std::to_string(getpid());
  const int fd = open(mine.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!written) {
    unlink(mine.c_str());
    return;
  }
  // Another cksum held meanwhile keeps the name until it is let go.
  while (link(mine.c_str(), kCksumHeld.c_str()) != 0) {
    if (errno != EEXIST || !Exists(kCksumHold)) {
      unlink(mine.c_str());
      return;
    }
    usleep(500);
  }
  unlink(mine.c_str());
  while (Exists(kCksumHeld) && Exists(kCksumHold)) usleep(500);
  // Let go by the switch alone: the name is this run's to clear.
  if (!Exists(kCksumHold)) {
    char seen[64] = {};
    const int held = open(kCksumHeld.c_str(), O_RDONLY | O_CLOEXEC);
    if (held >= 0) {
      const ssize_t got = read(held, seen, sizeof seen - 1);
      close(held);
      if (got > 0 && std::string_view(seen, static_cast<size_t>(got)) == text) unlink(kCksumHeld.c_str());
    }
  }
}

char TypeLetter(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return '?';
  switch (st.st_mode & S_IFMT) {
    case S_IFREG:
      return 'f';
    case S_IFDIR:
      return 'd';
    case S_IFIFO:
      return 'p';
    case S_IFCHR:
      return 'c';
    case S_IFBLK:
      return 'b';
    case S_IFSOCK:
      return 's';
    default:
      return '?';
  }
}

// Takes one run off the fault counter; true when this run must lie.
bool TakeFault() {
  int fd = open(appliance::layout::kCksumFault, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool fault = false;
  if (flock(fd, LOCK_EX) == 0) {
    char text[32] = {};
    ssize_t got = pread(fd, text, sizeof text - 1, 0);
    long runs = got > 0 ? strtol(text, nullptr, 10) : 0;
    if (runs > 0) {
      fault = true;
      std::string rest = std::to_string(runs - 1) + "\n";
      // Should the count not be written back, this run still lies; the
      // next one finds the old count and lies too, which a test notices.
      if (ftruncate(fd, 0) == 0) {
        ssize_t written = pwrite(fd, rest.data(), rest.size(), 0);
        (void)written;
      }
    }
  }
  close(fd);
  return fault;
}

// Returns false (after a message) when the input cannot be read.
bool Checksum(int fd, const char *name, PosixCksum &crc) {
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    fprintf(stderr, "cksum: %s: %s\n", name, strerror(EISDIR));
    return false;
  }
  // Large enough that the reads cost little next to the CRC, small enough
  // to stay in the cache between the read and the CRC.
  static unsigned char buffer[128 * 1024];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "cksum: %s: %s\n", name, strerror(errno));
      return false;
    }
    crc.Add(buffer, static_cast<size_t>(got));
  }
}

}  // namespace

int main(int argc, char **argv) {
  int first = 1;
  if (first < argc && std::string_view(argv[first]) == "-o" && first + 1 < argc) {
    if (std::string_view(argv[first + 1]) != "3") {
      fprintf(stderr, "cksum: only the POSIX CRC (-o 3) is simulated\n");
      return 1;
    }
    first += 2;
  } else if (first < argc && std::string_view(argv[first]) == "-o3") {
    first += 1;
  }
  if (first < argc && std::string_view(argv[first]) == "--") ++first;
  if (first < argc && argv[first][0] == '-' && argv[first][1] != '\0') {
    fprintf(stderr, "usage: cksum [-o 3] [file ...]\n");
    return 1;
  }

  const uint32_t skew = TakeFault() ? 1 : 0;
  if (first == argc) {
    HoldAt("start -");
    HoldAt(std::string("opened ") + TypeLetter(STDIN_FILENO) + " -");
    PosixCksum crc;
    if (!Checksum(STDIN_FILENO, "stdin", crc)) return 1;
    uint64_t size = crc.length();
    printf("%u %llu\n", crc.Finish() + skew, static_cast<unsigned long long>(size));
    return 0;
  }
  int status = 0;
  for (int i = first; i < argc; ++i) {
    HoldAt(std::string("start ") + argv[i]);
    int fd = open(argv[i], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      fprintf(stderr, "cksum: %s: %s\n", argv[i], strerror(errno));
      status = 1;
      continue;
    }
    HoldAt(std::string("opened ") + TypeLetter(fd) + " " + argv[i]);
    PosixCksum crc;
    bool ok = Checksum(fd, argv[i], crc);
    close(fd);
    if (!ok) {
      status = 1;
      continue;
    }
    uint64_t size = crc.length();
    printf("%u %llu %s\n", crc.Finish() + skew, static_cast<unsigned long long>(size), argv[i]);
  }
  return status;
}
