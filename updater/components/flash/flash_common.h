// Checks that the flash patcher's routines share before they build a
// command line or a path. Internal to components/flash.
#pragma once

#include <stddef.h>

#include <string_view>

namespace flash_internal {

// Equal without regard to case (ASCII).
bool EqualNoCase(std::string_view a, std::string_view b);

// A name or path that may stand inside double quotes of a shell line.
bool QuotableInCommand(std::string_view text);

// updaterDir is absolute and holds no character the shell splits or
// expands; logged under routine otherwise.
bool UpdaterDirUsable(const char *routine);

// A FIS name as stored (at most 16 bytes, NUL-terminated or not).
std::string_view FisName(const char (&name)[16]);

// A FIS or row name that goes into a file name or command: present, at most
// 15 characters and quotable; logged under routine otherwise.
bool NameUsable(const char *routine, std::string_view name, bool present);

// snprintf that refuses to cut: false (logged under routine) when the text
// does not fit.
bool Format(const char *routine, char *buffer, size_t size, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace flash_internal
