// The one place that writes the prefixes of the system's diagnostics; every
// line the libraries and the tool send to the system log goes through here.
//
// Each source file names itself once with VEXA_SOURCE("name"): the name the
// appliance's engineers see in the system log and in the error record,
// without build path or extension. Then, by the form a message takes:
//
//   VLOG(prio, fmt, ...)              "<source>:<line> <text>"  (most lines)
//   VLOG_NAMED(prio, name, fmt, ...)  "<name>(<line>): <text>"  (lines that
//                                     name their routine, or a source path)
//   VLOG_TIGHT(prio, fmt, ...)        "<source>(<line>)<text>"  (the file
//                                     system routines' argument check)
//   VLOG_BARE(prio, fmt, ...)         "<text>"                  (semaphore and
//                                     serial-line failures, credentials)
//
// The error record is printed inside a message as "[0x%04X %s:%d]" with
//   VLOG(LOG_ERR, "fork fail" VEXA_ERR_FMT, VEXA_ERR_ARGS);
// a record whose source was never set prints an empty name.
//
// Every form keeps errno, so a caller can log and then report errno.
#pragma once

#include <syslog.h>

#include <vlibc.h>

// "<source>:<line> <message>"
void VexaLog(int priority, const char *source, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// "<name>(<line>): <message>"
void VexaLogNamed(int priority, const char *name, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// "<source>(<line>)<message>"
void VexaLogTight(int priority, const char *source, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// "<message>"
void VexaLogBare(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The source name of the error record, "" when none was recorded.
const char *VexaErrFileText();

#define VEXA_SOURCE(name) \
  namespace { [[maybe_unused]] constexpr const char kVexaSource[] = name; }

#define VLOG(priority, format, ...) \
  VexaLog((priority), kVexaSource, __LINE__, format __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_NAMED(priority, name, format, ...) \
  VexaLogNamed((priority), (name), __LINE__, format __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_TIGHT(priority, format, ...) \
  VexaLogTight((priority), kVexaSource, __LINE__, format __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_BARE(priority, format, ...) VexaLogBare((priority), format __VA_OPT__(, ) __VA_ARGS__)

#define VEXA_ERR_FMT "[0x%04X %s:%d]"
#define VEXA_ERR_ARGS \
  static_cast<unsigned>(VLIBCErrGet()), VexaErrFileText(), VLIBCErrLineGet()

// Records code in the error record with this file's source name and line.
#define VLIBC_ERR_SET(code) VLIBCErrSet((code), kVexaSource, __LINE__)
