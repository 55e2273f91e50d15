// What the fuzz harnesses share: taking an input apart, a private scratch
// directory for the routines that read or write files, a private view of
// the fixed paths, and the check that ends a run when a result disagrees
// with its model.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

namespace vexa_fuzz {

// Ends the run: a finding for libFuzzer, a failure for the replay.
[[noreturn]] inline void Fail(const char *file, int line, const char *what, const char *format,
                              ...) {
  fprintf(stderr, "%s:%d: check failed: %s\n  ", file, line, what);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  abort();
}

#define FUZZ_CHECK(condition, ...) \
  ((condition) ? (void)0 : ::vexa_fuzz::Fail(__FILE__, __LINE__, #condition, __VA_ARGS__))

// Reads an input from the front: single bytes and length-prefixed strings,
// then whatever is left. Past the end everything reads as zero or empty.
class Input {
 public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // A number in 0..count-1 (0 when count is 0).
  size_t Pick(size_t count) { return count == 0 ? 0 : Byte() % count; }
  // One length byte, then up to maxLength bytes.
  std::string String(size_t maxLength = 255) {
    const size_t length = std::min<size_t>({Byte(), maxLength, size_ - pos_});
    std::string text(reinterpret_cast<const char *>(data_ + pos_), length);
    pos_ += length;
    return text;
  }
  std::string Rest() {
    std::string text(reinterpret_cast<const char *>(data_ + pos_), size_ - pos_);
    pos_ = size_;
    return text;
  }
  bool Empty() const { return pos_ >= size_; }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};

// The text up to its first NUL, as a C routine sees it.
inline std::string CString(std::string_view text) {
  return std::string(text.substr(0, std::min(text.find('\0'), text.size())));
}

// A directory of this process's own below /tmp, removed when it exits.
inline const char *ScratchDir() {
  static char dir[] = "/tmp/vexa_fuzz.XXXXXX";
  static const bool made = [] {
    if (mkdtemp(dir) == nullptr) {
      perror("mkdtemp");
      abort();
    }
    atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    });
    return true;
  }();
  (void)made;
  return dir;
}

inline std::string ScratchPath(const char *name) { return std::string(ScratchDir()) + "/" + name; }

inline void WriteWhole(const std::string &path, std::string_view content) {
  unlink(path.c_str());
  FILE *file = fopen(path.c_str(), "wbe");
  if (file == nullptr || fwrite(content.data(), 1, content.size(), file) != content.size() ||
      fclose(file) != 0) {
    perror(path.c_str());
    abort();
  }
}

// libFuzzer's timeout alarm comes every few seconds, and its handler is put
// in without SA_RESTART: a routine blocked reading a program's output then
// sees EINTR, takes it for the end of the output, and closes the pipe on a
// program that has not written yet. The updater puts in no such handler, so
// that answer is this process's, not the routine's. libFuzzer puts its
// handler in after LLVMFuzzerInitialize: harnesses whose routines run
// programs call this at the top of every input. The handler stays.
inline void RestartAfterAlarm() {
  static bool done = false;
  if (done) return;
  struct sigaction action{};
  if (sigaction(SIGALRM, nullptr, &action) != 0) return;
  const bool installed = (action.sa_flags & SA_SIGINFO) != 0 ? action.sa_sigaction != nullptr
                                                             : action.sa_handler != SIG_DFL &&
                                                                   action.sa_handler != SIG_IGN;
  if (!installed) return;
  action.sa_flags |= SA_RESTART;
  done = sigaction(SIGALRM, &action, nullptr) == 0;
}

// Ends the process when the private view cannot be had. A harness that
// went on without it would either write the host's fixed names or, skipping
// its inputs, cover nothing and still look green: both are worse than a
// loud stop, which libFuzzer reports and the corpus replay fails on.
[[noreturn]] inline void IsolationFailed(const char *step) {
  fprintf(stderr, "isolation failed: %s: %s\n", step, strerror(errno));
  abort();
}

// Gives this process a mount namespace of its own in which /tmp is an empty
// tmpfs, the system log's socket is hidden and "/usr/bin/cksum" is the
// appliance's stand-in: routines that write fixed names in /tmp or log
// thousands of lines then touch nothing of the host's. Needs root (or user
// namespaces). Returns only when the view is in place and checked; every
// harness that reaches a fixed name or logs calls it first.
//
// The build tree may lie below /tmp itself, so the stand-in is bound before
// /tmp is covered, and the program itself is bound again at its name below
// the private /tmp. Inputs below /tmp must likewise be opened (the replay
// reads them all first) or named relative to a working directory taken
// before: the working directory keeps naming what it named, so scripts/fuzz
// passes relative paths.
inline void Isolate() {
  static const bool isolated = [] {
    struct stat hostTmp{};
    if (stat("/tmp", &hostTmp) != 0) IsolationFailed("the host's /tmp");
    if (unshare(CLONE_NEWNS) != 0) {
      const uid_t uid = geteuid();
      const gid_t gid = getegid();
      if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) IsolationFailed("a mount namespace (needs root)");
      auto put = [](const char *path, const std::string &text) {
        const int fd = open(path, O_WRONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && write(fd, text.data(), text.size()) ==
                                       static_cast<ssize_t>(text.size());
        if (fd >= 0) close(fd);
        return ok;
      };
      put("/proc/self/setgroups", "deny");
      if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
          !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        IsolationFailed("the user namespace's id maps");
      }
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) IsolationFailed("making / private");
#ifdef VEXA_FUZZ_CKSUM
    // Bound while the build tree can still be seen: it may lie below /tmp.
    struct stat standIn{};
    if (stat(VEXA_FUZZ_CKSUM, &standIn) != 0) IsolationFailed("the cksum stand-in " VEXA_FUZZ_CKSUM);
    if (mount(VEXA_FUZZ_CKSUM, "/usr/bin/cksum", nullptr, MS_BIND, nullptr) != 0) {
      IsolationFailed("binding the cksum stand-in on /usr/bin/cksum");
    }
    struct stat bound{};
    if (stat("/usr/bin/cksum", &bound) != 0 || bound.st_dev != standIn.st_dev || bound.st_ino != standIn.st_ino) {
      IsolationFailed("/usr/bin/cksum is not the stand-in");
    }
#endif
    // The sanitizers name functions (in crash stacks and in libFuzzer's
    // coverage report, which scripts/fuzz checks) by reading this program's
    // own file at the name it was started from; below /tmp that name is
    // about to be covered, so the file is held on to and bound there again.
    char exe[4096] = {};
    const ssize_t exeLength = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (exeLength <= 0 || exeLength >= static_cast<ssize_t>(sizeof exe - 1)) IsolationFailed("/proc/self/exe");
    const bool exeBelowTmp = strncmp(exe, "/tmp/", 5) == 0;
    const int exeFd = exeBelowTmp ? open(exe, O_PATH | O_CLOEXEC) : -1;
    if (exeBelowTmp && exeFd < 0) IsolationFailed(exe);
    if (mount("vexa-fuzz", "/tmp", "tmpfs", 0, "size=64m,mode=1777") != 0) IsolationFailed("a tmpfs on /tmp");
    struct statfs tmpFs{};
    struct stat ownTmp{};
    if (statfs("/tmp", &tmpFs) != 0 || tmpFs.f_type != TMPFS_MAGIC || stat("/tmp", &ownTmp) != 0 ||
        ownTmp.st_dev == hostTmp.st_dev) {
      IsolationFailed("/tmp is not the private tmpfs");
    }
    if (exeBelowTmp) {
      std::error_code error;
      std::filesystem::create_directories(std::filesystem::path(exe).parent_path(), error);
      const int placeholder = open(exe, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0500);
      if (error || placeholder < 0) IsolationFailed("this program's name below the private /tmp");
      close(placeholder);
      const std::string held = "/proc/self/fd/" + std::to_string(exeFd);
      struct stat own{};
      struct stat rebound{};
      if (mount(held.c_str(), exe, nullptr, MS_BIND, nullptr) != 0 ||
          mount(nullptr, exe, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0 ||
          fstat(exeFd, &own) != 0 || stat(exe, &rebound) != 0 || own.st_dev != rebound.st_dev ||
          own.st_ino != rebound.st_ino) {
        IsolationFailed("binding this program again at its name");
      }
      close(exeFd);
    }
    // An empty file over the log socket: syslog finds no listener there.
    struct stat st{};
    if (stat("/dev/log", &st) == 0) {
      const int fd = open("/tmp/.no-log", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) IsolationFailed("/tmp/.no-log");
      close(fd);
      if (mount("/tmp/.no-log", "/dev/log", nullptr, MS_BIND, nullptr) != 0) IsolationFailed("hiding /dev/log");
    }
    // The stand-in may be built with the sanitizers too: its leak check at
    // every exit would only slow each run down and, under load, fail it now
    // and then, which a harness would take for a changed answer.
    const char *asan = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":detect_leaks=0").c_str(), 1);
    return true;
  }();
  (void)isolated;
}

}  // namespace vexa_fuzz
