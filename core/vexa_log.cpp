/*
 * Formats printf-style messages into a std::string and passes them to syslog. Three entry points
 * prefix the source and line in different layouts, and one adds no prefix. errno is restored after
 * every call, so the caller's error value survives logging. VexaErrFileText turns a null recorded
 * error file into an empty string.
 */
#include "vexa_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

std::string Format(const char *format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  // A first pass with no buffer measures the text; args is copied because a va_list cannot be
  // walked twice.
  const int needed = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message;
  if (needed > 0) {
    // One extra byte holds the NUL that vsnprintf writes, and is then trimmed so the string holds
    // only the text; a zero or negative measure leaves the message empty.
    message.resize(static_cast<size_t>(needed) + 1);
    vsnprintf(message.data(), message.size(), format, args);
    message.resize(static_cast<size_t>(needed));
  }
  return message;
}

// Formatting may touch errno (a failed allocation, a bad multibyte
// sequence); the caller's errno is what a following %m or report wants.
class KeepErrno {
 public:
  KeepErrno() : saved_(errno) {}
  ~KeepErrno() { errno = saved_; }

 private:
  int saved_;
};

}  // namespace

void VexaLog(int priority, const char *source, int line, const char *format, ...) {
  KeepErrno keep;
  va_list args;
  va_start(args, format);
  const std::string message = Format(format, args);
  va_end(args);
  syslog(priority, "%s:%d %s", source, line, message.c_str());
}

void VexaLogNamed(int priority, const char *name, int line, const char *format, ...) {
  KeepErrno keep;
  va_list args;
  va_start(args, format);
  const std::string message = Format(format, args);
  va_end(args);
  syslog(priority, "%s(%d): %s", name, line, message.c_str());
}

void VexaLogTight(int priority, const char *source, int line, const char *format, ...) {
  KeepErrno keep;
  va_list args;
  va_start(args, format);
  const std::string message = Format(format, args);
  va_end(args);
  syslog(priority, "%s(%d)%s", source, line, message.c_str());
}

void VexaLogBare(int priority, const char *format, ...) {
  KeepErrno keep;
  va_list args;
  va_start(args, format);
  const std::string message = Format(format, args);
  va_end(args);
  syslog(priority, "%s", message.c_str());
}

const char *VexaErrFileText() {
  const char *file = VLIBCErrFileGet();
  return file == nullptr ? "" : file;
}
