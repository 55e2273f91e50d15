#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "report/report.h"
#include "vexa_fixed_names.h"
#include "vexa_log.h"
#include "vexa_owners.h"
#include "vlibc.h"

VEXA_SOURCE("updater_util")

namespace {

// A busy lock is tried again this often, with this pause after each failed
// try: about 6.7 ms in all, so a reader holding the lock never stalls a run.
constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetryPauseUs = 337;

constexpr size_t kProgressTextSize = 24;
constexpr size_t kMessageTextSize = 1024;
constexpr size_t kLogLineExtra = 24;
constexpr size_t kTimeTextSize = 64;

// The status files live in /tmp, where anyone may plant something under
// their names before we write them. An existing file is written in place
// only when it is a regular file of ours with no other name: a reader keeps
// the file it opened, and the progress file is never truncated. Anything
// else there (a link, a FIFO, another user's file, a second name of some
// file, a directory) is neither written through nor left in place for a
// reader to take as our report: a new file of ours takes the name in one
// rename, which no one racing us can win.
bool OursAlone(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && vexa::IsOwnSoleFile(st);
}

vexa::UniqueFd OpenOwnStatusFile(const char *path) {
  vexa::UniqueFd fd(open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd && OursAlone(fd.get())) return fd;
  return {};
}

bool TakeLock(int fd, bool wait) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (!wait) return false;
  for (int retry = 0; retry < kLockRetries; ++retry) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    usleep(kLockRetryPauseUs);
  }
  return false;
}

bool WriteAtStart(int fd, const char *text, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = pwrite(fd, text + done, length - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The common writer. cutToText shortens the file to the text, under the
// same lock, so that no tail of an older, longer text survives.
int WriteLocked(const char *path, const char *text, int wait, bool cutToText) {
  if (path == nullptr || text == nullptr) return -1;
  const size_t length = strlen(text);
  if (vexa::UniqueFd fd = OpenOwnStatusFile(path)) {
    if (!TakeLock(fd.get(), wait != 0)) return -2;
    int result = WriteAtStart(fd.get(), text, length) ? 0 : -3;
    if (result == 0 && cutToText && ftruncate(fd.get(), static_cast<off_t>(length)) != 0) {
      result = -3;
    }
    flock(fd.get(), LOCK_UN);
    return result;
  }
  // A new file is nobody else's until it takes the name, and a reader
  // never sees it without its text.
  vexa::FixedFile file(path, O_RDWR, 0666);
  if (!file) return -1;
  if (!WriteAtStart(file.fd(), text, length)) return -3;
  return file.Place() ? 0 : -1;
}

}  // namespace

int UPDTWriteStatusFile(const char *path, const char *text, int wait) {
  return WriteLocked(path, text, wait, false);
}

int UPDTSetProgress(char stage, int value) {
  if (value > 100) value = 100;
  char text[kProgressTextSize];
  snprintf(text, sizeof(text), "%c:%d:      ", stage, value);
  return UPDTWriteStatusFile(kProgressFile, text, 1);
}

int UPDTSetMessage(const char *key, const char *value) {
  if (key == nullptr || value == nullptr) return -1;
  char text[kMessageTextSize];
  snprintf(text, sizeof(text), "%s=\"%s\"", key, value);
  return WriteLocked(kMessageFile, text, 1, true);
}

int UPDTSetMessageKey(const char *key, const char *value) {
  if (key == nullptr || value == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }
  // The key=value writer rightly refuses to write through a plant, but then
  // the plant would stay in place of the message: the name is made ours
  // first, the same way as for the other status writes.
  if (!OpenOwnStatusFile(kMessageFile) && !vexa::CreateFixedFile(kMessageFile, O_RDWR, 0666)) {
    VLIBC_ERR_SET(VLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  return VLIBCFileSetKeyValue(kMessageFile, key, value, "%s=\"%s\"\n");
}

void UPDTWriteLog(const char *message) {
  if (message == nullptr) return;
  const size_t size = strlen(message) + kLogLineExtra;
  vexa::UniqueHeap<char> line(static_cast<char *>(malloc(size)));
  if (!line) return;

  char timeText[kTimeTextSize] = {};
  const time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr) {
    strftime(timeText, sizeof(timeText), "%Y/%m/%d %H:%M:%S", &local);
  }
  snprintf(line.get(), size, "%s\t%s", timeText, message);
  VLIBCErrorLogSet(kUpdateLogFile, line.get());
}
