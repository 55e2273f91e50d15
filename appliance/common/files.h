// Small file helpers shared by the launcher, the stand-in programs and the
// test-support library. They report failure through their result and errno.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace appliance::files {

// mkdir -p: creates every missing directory of path.
inline bool MakeDirs(const std::string &path, mode_t mode = 0755) {
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    std::string prefix = path.substr(0, pos);
    if (!prefix.empty() && mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) return true;
  }
}

inline bool ReadAll(int fd, std::string &content) {
  char buffer[65536];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.append(buffer, static_cast<size_t>(got));
  }
}

inline bool ReadFile(const std::string &path, std::string &content) {
  content.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ReadAll(fd, content);
  int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

inline bool WriteAll(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t written = write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// Replaces the file's content (creating it with mode when missing).
inline bool WriteFile(const std::string &path, std::string_view content, mode_t mode = 0644, int extraFlags = O_TRUNC) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extraFlags, mode);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, content);
  int saved = errno;
  if (close(fd) != 0 && ok) return false;
  errno = saved;
  return ok;
}

// rm -rf: removes path and everything below it, without following links.
// A missing path counts as removed.
inline bool RemoveTree(const std::string &path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0;
  auto removeOne = [](const char *entry, const struct stat *, int, struct FTW *) { return remove(entry); };
  return nftw(path.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

// A field of /proc/mounts or mountinfo with its octal escapes ("\040" for a
// blank) resolved.
inline std::string UnescapeMountField(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      out.push_back(static_cast<char>(strtol(std::string(field.substr(i + 1, 3)).c_str(), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

}  // namespace appliance::files
