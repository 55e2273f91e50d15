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

// A list of strings kept with its bookkeeping in one heap block: this header,
// then the item pointers growing upward, free space, and the strings packed
// downward from the end of the block. A full block is replaced by one of
// twice the size, so routines that may grow a list take it by address; any
// pointer into the old block is then invalid. Strings of removed items stay
// in the block until it is next expanded or cleared.
struct VLIBCList {
  int cbSize;        // size of the whole block in bytes, at least 512
  int nItem;         // number of items
  int cbFree;        // bytes between the item pointers and the lowest string
  int sortMode;      // VLIBC_LIST_UNSORTED, VLIBC_LIST_SORTED or VLIBC_LIST_SORTED_NOCASE
  char *pszStrLow;   // lowest string byte; the end of the block when none
  char *pszEmpty;    // the block's last byte, always NUL: the string of a gap
  char *rgpszItem[]; // nItem item pointers
};

inline constexpr int VLIBC_LIST_UNSORTED = 0;
inline constexpr int VLIBC_LIST_SORTED = 1;            // byte order (strcmp)
inline constexpr int VLIBC_LIST_SORTED_NOCASE = 0x10;  // VLIBCUnicodeUTF8StrCaseCmp order
inline constexpr int VLIBC_LIST_MIN_SIZE = 512;

// A new empty list of size bytes (512 when less), or null.
VLIBCList *VLIBCListAlloc(int size);
void VLIBCListFree(VLIBCList *list);
// Empties the list, keeping its block size and sort mode.
void VLIBCListClear(VLIBCList *list);
// The string at index (inside the block), or null.
const char *VLIBCListGet(const VLIBCList *list, int index);
// Inserts a copy of string at index (the sorted position in a sorted list);
// an index past the end leaves gaps (empty strings) before it. Returns the
// index used, or -1; on failure *list still holds the valid list.
int VLIBCListInsertIdx(VLIBCList **list, int index, const char *string);
int VLIBCListInsert(VLIBCList **list, const char *string);
int VLIBCListInsertHead(VLIBCList **list, const char *string);
// Removes the item and returns its string, which stays readable until the
// block is next expanded, cleared or freed; null on failure.
const char *VLIBCListRemove(VLIBCList *list, int index);
const char *VLIBCListRemoveHead(VLIBCList *list);
const char *VLIBCListRemoveTail(VLIBCList *list);
// The index of an item equal to string (gaps never match), or -1.
int VLIBCListFind(const VLIBCList *list, const char *string);
// Joins the items with separator into buffer (size bytes with the NUL).
// Returns the length of the joined text, or -1.
int VLIBCListDump2Str(const VLIBCList *list, const char *separator, char *buffer, int size);
// Searches items first..last of a sorted list: the index of an equal item,
// or the complement (~) of the index where string would be inserted.
int VLIBCListBSearch(const VLIBCList *list, int last, int first, const char *string,
                     int caseInsensitive);
// A block of twice the size holding the same items (the old block is
// freed), or null with the old list untouched.
VLIBCList *VLIBCListExpand(VLIBCList *list);

// ---------------------------------------------------------------------------
// String splitting and trimming

// The next non-empty token of the string *cursor points into, cut in place
// as strsep does (every delimiter becomes a NUL); null when none is left.
char *VLIBCStringSep(char **cursor, const char *delimiters);

// Appends the non-empty tokens of a copy of text to *list. Returns how many
// were appended, or -1 (tokens appended before a failure stay).
int VLIBCStringTok(const char *text, const char *delimiters, VLIBCList **list);

// Removes tab, LF, CR and space from both ends, then one pair of double
// quotes enclosing the rest. In place when destination is null or equal to
// source; otherwise destination needs room for strlen(source) + 1 bytes.
// Returns the length of the result, or -1.
int VLIBCStringTrimSpace(char *source, char *destination);

// ---------------------------------------------------------------------------
// Key=value files
//
// One key, '=' and a value per line; ';' or '#' in the first column starts a
// comment. Key and value are trimmed as VLIBCStringTrimSpace trims. A key
// with nothing after its '=' (or without '=') counts as absent.

// Reads the value of key (first matching line; the last one with flag bit
// 0 set) into buffer. Returns the value's length plus one, 0 when the key is
// absent (VLIBC_ERR_KEY_NOT_FOUND) or -1 (a value too long for size leaves
// the buffer untouched). A null buffer with size 0 only measures.
int VLIBCFileGetKeyValue(const char *path, const char *key, char *buffer, int size, int flags);

inline constexpr int VLIBC_KEY_VALUE_LAST_MATCH = 0x1;

// Sets key to value by rewriting the file atomically (temporary file in the
// same directory, synced, given the old owner and mode, renamed over it); a
// missing file is created with the single line. format receives the key text
// and the value (null means "%s=%s\n"). 1 on success, -1 on failure, the
// old file then being left as it was.
int VLIBCFileSetKeyValue(const char *path, const char *key, const char *value,
                         const char *format);

// 1 when line is no comment and its trimmed key equals key, else 0. Cuts the
// line at the '=' that ends its key: pass a copy.
int VLIBCFileLineKeyMatch(char *line, const char *key);

// 1 when the value of key equals expected without regard to ASCII case,
// ifAbsent when the key is absent or has no value, 0 otherwise and on any
// failure.
int VLIBCFileCheckKeyValue(const char *path, const char *key, const char *expected,
                           int ifAbsent);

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

