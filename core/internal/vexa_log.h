// The one place that writes the "<source>:<line> " prefix of the system's
// diagnostics. Each source file names itself once with VEXA_SOURCE("name");
// the name is the one the appliance's engineers see in the system log and in
// the error record, without build path or extension.
#pragma once

#include <syslog.h>

#include <vlibc.h>

// Logs "<source>:<line> <message>" at the given priority. errno is kept.
void VexaLog(int priority, const char *source, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

#define VEXA_SOURCE(name) \
  namespace { [[maybe_unused]] constexpr const char kVexaSource[] = name; }

#define VLOG(priority, format, ...) \
  VexaLog((priority), kVexaSource, __LINE__, format __VA_OPT__(, ) __VA_ARGS__)

// Records code in the error record with this file's source name and line.
#define VLIBC_ERR_SET(code) VLIBCErrSet((code), kVexaSource, __LINE__)
