// Core support library of the appliance platform.
//
// Routines report failure through their result and, where documented,
// through the process-wide error record read with VLIBCErrGet().
#pragma once

#include <pwd.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <string>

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
// absent (VLIBC_ERR_KEY_NOT_FOUND) or -1 (VLIBC_ERR_BUF_TOO_SMALL for a value
// too long for size). In first-match mode only a value that is returned
// touches the buffer; in last-match mode it may keep an earlier line's value.
// A null buffer with size 0 only measures.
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

// Flags of VLIBCFileEnumDir and VLIBCFileLineMatch (one word serves both).
inline constexpr int VLIBC_FILE_MATCH_PREFIX = 0x002;   // pattern at the start
inline constexpr int VLIBC_FILE_MATCH_SUFFIX = 0x004;   // at the end (before the last newline)
inline constexpr int VLIBC_FILE_ENUM_DIR = 0x040;       // list directories
inline constexpr int VLIBC_FILE_ENUM_REG = 0x080;       // list regular files
inline constexpr int VLIBC_FILE_MATCH_NOCASE = 0x400;   // compare upper-cased (UTF-8)

// 1 when path names a regular file (links followed), else 0.
int VLIBCFileExist(const char *path);
// Creates an empty file at path unless a regular file is there. 0 or -1.
int VLIBCFileTouch(const char *path);
// Appends the names of dir's entries of the kinds flags select (both when
// neither is given; links count as what they point to) and, with a
// pattern, that pass VLIBCFileLineMatch. Returns the list's count or -1.
int VLIBCFileEnumDir(const char *dir, const char *pattern, VLIBCList **list, int flags);
// 1 when line holds pattern (anywhere, at its start or at its end), else 0.
// A line beginning with ';' or '#' never matches.
int VLIBCFileLineMatch(const char *line, const char *pattern, int flags);

// ---------------------------------------------------------------------------
// Platform keys and serial line

// Answers from "/etc.defaults/vexainfo.conf", read at the first call and
// kept for the life of the process; every problem reads as 0.
int VLIBCConfIsUsbNook();
int VLIBCConfIsVMPlatform();
// Also kept across processes in "/tmp/.dualhead" and "/tmp/.not.dualhead".
int VLIBCConfSupportDualHead();
int VLIBCConfSupportRaid();
int VLIBCConfSupportUart2();
// 1 when key's value is "yes" (any case), else 0. Read at every call.
int VLIBCConfKeyIsYes(const char *key);

// 9600 baud, 8 data bits, no parity, one stop bit, raw input. 0, or -1 for
// a negative descriptor.
int VLIBCSerialPortSetup(int fd);

// ---------------------------------------------------------------------------
// Lock-file table

// One lock file of the platform under "/run/vexasdk/lock/" and the stream
// the thread holds open on it. A table is an array of such rows ended by a
// row whose bit is 0.
struct VLIBCFileLockEntry {
  FILE *stream;       // null while closed
  const char *path;   // full path of the lock file
  uint32_t bit;       // the lock's single-bit identifier; 0 ends the table
  int holdCount;
  int secondCount;
};

// Rows of a table, the terminating row not included.
inline constexpr int VLIBC_FILE_LOCK_ROWS = 28;

// Static initialiser (runs before main): creates the thread key of the
// tables and registers VLIBCFileLockTableForkChild as fork child handler.
void VLIBCFileLockTableInit();
// The calling thread's table, created on its first call; null on failure.
VLIBCFileLockEntry *VLIBCFileLockTableGet();
// Closes every open stream of the calling thread's table and zeroes the
// hold counts. 0, or -1 when a close failed or no table could be had.
int VLIBCFileLockTableClose();
// Fork child handler: closes the forking thread's open lock files.
void VLIBCFileLockTableForkChild();
// Thread-key destructor: closes the table's streams and frees it.
void VLIBCFileLockTableFree(VLIBCFileLockEntry *table);

// ---------------------------------------------------------------------------
// Credentials

// Switch the identity of the process to an account: supplementary groups,
// then group and user ids. "Effective only" changes just the effective ids
// (root can take them back); otherwise real, effective and saved ids change.
// Failures are logged at LOG_AUTH|LOG_ERR; the error record is not touched.
bool InitCredentialGroups(const char *szUser, gid_t gid);
bool SetEffectiveCredentials(uid_t uid, gid_t gid);
// True when a program file of this group runs with effective ids only.
bool IsEffectiveOnlyGroup(uid_t uid, gid_t gid);
bool ApplyCredentials(struct passwd pw, bool effectiveOnly);
bool ApplyCredentialsByName(const char *szUser, bool effectiveOnly);
bool ApplyCredentialsByName(const std::string &user, bool effectiveOnly);
// Switches to the owner of the file (its own link with followLinks false);
// effective ids only when the file's group id is 1.
bool ApplyCredentialsByExecutable(const char *szPath, bool followLinks);
bool ApplyCredentialsByExecutable(const std::string &path, bool followLinks);
// The Reset forms first take root back as the effective identity.
bool ResetCredentials(struct passwd pw, bool effectiveOnly);
bool ResetCredentialsByName(const char *szUser, bool effectiveOnly);
bool ResetCredentialsByName(const std::string &user, bool effectiveOnly);
bool ResetCredentialsByExecutable(const char *szPath, bool followLinks);
bool ResetCredentialsByExecutable(const std::string &path, bool followLinks);

// ---------------------------------------------------------------------------
// Forking and running programs

// What a child of VLIBCProcFork does before it goes on (applied in the
// order PRIORITY, CLEAN_ENV, CLOSE_LOCKS/CLOSE_FDS, NULL_STDIO, CLOSE_FDS,
// DETACH, SETSID, CHDIR_ROOT).
inline constexpr int VLIBC_FORK_NULL_STDIO = 0x01;   // /dev/null on 0, 1 and 2
inline constexpr int VLIBC_FORK_CLOSE_LOCKS = 0x02;  // close the lock files
inline constexpr int VLIBC_FORK_CLOSE_FDS = 0x04;    // lock files and every fd from 3
inline constexpr int VLIBC_FORK_CLEAN_ENV = 0x08;    // keep only PATH
inline constexpr int VLIBC_FORK_CHDIR_ROOT = 0x10;   // working directory "/"
inline constexpr int VLIBC_FORK_SETSID = 0x20;       // new session
inline constexpr int VLIBC_FORK_DETACH = 0x40;       // second fork, nobody waits
inline constexpr int VLIBC_FORK_PRIORITY = 0x80;     // nice value 0
// VLIBCProcExecl only: take the credentials of the program file's owner.
inline constexpr int VLIBC_EXEC_CREDENTIALS = 0x100;

// The flags VLIBCProcExeclDefault always uses.
inline constexpr int VLIBC_EXECL_DEFAULT_FLAGS = 0xBB;

// Parent: the child's id (with DETACH: 1 detached, -1 failed); child: 0;
// -1 when the fork fails.
int VLIBCProcFork(int flags);
// Runs path with the arguments that follow (up to a null pointer; path is
// the program's argv[0]) and waits for it. Exit code 0..255 (255 also when
// it could not be executed), or -1 when it could not be started or waited
// for or a signal ended it.
int VLIBCProcExecl(const char *path, int flags, ...);
// VLIBCProcExecl with flags 0xBB and at most four arguments (null ends them).
int VLIBCProcExeclDefault(const char *path, const char *arg1, const char *arg2,
                          const char *arg3, const char *arg4);
// Forks a child whose standard descriptors are /dev/null; the caller waits.
int VLIBCProcForkCloseIO();
// 1 when a process with this id exists, else 0.
int VLIBCProcAlive(pid_t pid);
// The number at the start of the file; 0 when there is none; -1 when the
// file cannot be opened.
int VLIBCPidFileRead(const char *path);
// fgets and write, retried up to three attempts in all when a signal
// interrupts them; errno is left as it was before the call.
char *VLIBCProcFgets(char *buffer, int size, FILE *stream);
ssize_t VLIBCProcWrite(int fd, const void *buffer, size_t count);

// ---------------------------------------------------------------------------
// Program streams

// Runs path with argv (no shell) and hands the caller one end of a pipe.
// Mode letters: r (read the program's output) or w (write its input),
// B (r: output and error output), E (r: error output only), e (keep the
// caller's end close-on-exec), p (run as the program file's owner).
// Null on failure; a program that cannot be executed exits with 127.
FILE *VLIBCProcPopenArgv(const char *path, const char *mode, char *const argv[]);
// Same, with the arguments after mode up to a null pointer (path is argv[0]).
FILE *VLIBCProcPopen(const char *path, const char *mode, ...);
// Closes a stream of VLIBCProcPopen* and waits for its program: the raw
// wait status, 0 when the program was reaped elsewhere, -1 on failure.
int VLIBCProcPclose(FILE *stream);
// The spin lock of the list of open streams.
void VLIBCProcPopenListLock();
void VLIBCProcPopenListUnlock();
// Static initialiser (runs before main): frees the list lock in every child.
void VLIBCPopenInit();

