// Core support library of the appliance platform.
//
// Routines report failure through their result and, where documented,
// through the process-wide error record read with VLIBCErrGet().
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

// ---------------------------------------------------------------------------
// Error state and log lines

// Error codes: 16-bit values with the low byte 0.
inline constexpr int VLIBC_ERR_BUF_TOO_SMALL = 0x0100;
inline constexpr int VLIBC_ERR_OUT_OF_MEMORY = 0x0200;
inline constexpr int VLIBC_ERR_NO_SUCH_FILE = 0x0700;
inline constexpr int VLIBC_ERR_EXISTS = 0x0800;
inline constexpr int VLIBC_ERR_OPEN_FAILED = 0x0900;
inline constexpr int VLIBC_ERR_READ_FAILED = 0x0A00;
inline constexpr int VLIBC_ERR_WRITE_FAILED = 0x0B00;
inline constexpr int VLIBC_ERR_BAD_PARAMETER = 0x0D00;
inline constexpr int VLIBC_ERR_KEY_NOT_FOUND = 0x2000;
inline constexpr int VLIBC_ERR_SEEK_FAILED = 0x2600;
inline constexpr int VLIBC_ERR_STAT_FAILED = 0x2700;
inline constexpr int VLIBC_ERR_RENAME_FAILED = 0x2800;
inline constexpr int VLIBC_ERR_OPERATION_FAILED = 0x2A00;
inline constexpr int VLIBC_ERR_NO_PATH = 0x3100;
inline constexpr int VLIBC_ERR_BAD_OFFSET = 0x3200;
inline constexpr int VLIBC_ERR_CHECKSUM_MISMATCH = 0x3800;
inline constexpr int VLIBC_ERR_MKDIR_FAILED = 0x3C00;
inline constexpr int VLIBC_ERR_BAD_CONFIG = 0x4000;
inline constexpr int VLIBC_ERR_UNICODE = 0x8000;
inline constexpr int VLIBC_ERR_SYSTEM = 0x8100;
inline constexpr int VLIBC_ERR_FORK_FAILED = 0x9700;
inline constexpr int VLIBC_ERR_NOT_DIRECTORY = 0xA100;
inline constexpr int VLIBC_ERR_LIST_DUMP_OVERFLOW = 0xBF00;
inline constexpr int VLIBC_ERR_PCLOSE_FAILED = 0xE300;

// Records a failure: code, the source name of the recording file and the
// line of the failed check. Leaves errno alone.
void VLIBCErrSet(int code, const char *file, int line);
int VLIBCErrGet();
const char *VLIBCErrFileGet();
int VLIBCErrLineGet();

// Appends text and a newline to path and forces it to storage.
// 0 when the line was written, -1 otherwise.
int VLIBCErrorLogSet(const char *path, const char *text);

// ---------------------------------------------------------------------------
// Unicode upper-casing and comparison

#include <unicode/umachine.h>  // UChar

struct UCollator;

// Upper-cases a NUL-terminated UTF-8 text with the root locale's full case
// mapping (one character may become several). Returns the length in bytes of
// the result, or -1. destination receives the result when it fits with its
// terminator (length < size), else the empty string. size 0 only measures;
// destination may then be null.
int VLIBCUnicodeUTF8StrUpper(const char *source, char *destination, int size);

// Upper-cases a NUL-terminated UTF-16 text into *destination, a malloc'd
// buffer of capacity units. A buffer too small is reallocated and
// *destination replaced: the caller frees *destination in every case.
// Returns the length in units of the result, or -1.
int VLIBCUnicodeUTF16StrUpper(const UChar *source, UChar **destination, int capacity);

// Compares two UTF-8 texts without regard to case (both are upper-cased
// first) in the root collation order: -1, 0 or 1; -2 on error.
int VLIBCUnicodeUTF8StrCaseCmp(const char *first, const char *second);

// The process-wide root collator, opened at the first call and kept open
// until the process ends; null when it cannot be opened (tried again on the
// next call).
UCollator *VLIBCUnicodeOpenCollator();

// ---------------------------------------------------------------------------
// String list

// ---------------------------------------------------------------------------
// String splitting and trimming

// ---------------------------------------------------------------------------
// Key=value files

// ---------------------------------------------------------------------------
// Files and directory listing

// ---------------------------------------------------------------------------
// Platform keys and serial line

// ---------------------------------------------------------------------------
// Lock-file table

// ---------------------------------------------------------------------------
// Credentials

// ---------------------------------------------------------------------------
// Forking and running programs

// ---------------------------------------------------------------------------
// Program streams

