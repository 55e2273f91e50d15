// Test support for the simulated appliance (see appliance/README.md).
//
// Test files named <name>_appliance_test.cpp are linked with this library
// and run each TEST case as root inside its own fresh appliance; such a
// binary refuses to run outside one. Every function here reports a problem
// as a fatal gtest failure and then ends the current test by throwing.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace appliance {

// True inside a simulated appliance.
bool Inside();

// Writes a whole file, creating its parent directories.
void WriteFile(const std::string &path, std::string_view content, mode_t mode = 0644);
std::string ReadFile(const std::string &path);

// One datagram that reached /dev/log.
struct SyslogLine {
  int priority;         // as sent: facility | level, e.g. LOG_USER | LOG_ERR
  std::string message;  // what the program logged: the text after the
                        // "<pri>timestamp ident[pid]: " header, unchanged
                        // (a trailing line feed the program logged stays)
  std::string raw;      // the whole datagram
};
// Every line logged since the appliance started (or since ClearSyslog), in
// order, including lines sent just before the call.
std::vector<SyslogLine> SyslogLines();
void ClearSyslog();
// Whether a line logged at level (LOG_ERR, LOG_INFO, ...; the facility does
// not count) has a message in which pattern (std::regex) is found.
bool SyslogContains(const std::string &pattern, int level);

// Replaces /dev/vexaboot<n> (n = 1 or 2) by a fresh, empty ext2 file system.
void MakeBootPartition(int n, int sizeMiB);
// Adds (or replaces) the block device /dev/<name>, sizeMiB of zeros, e.g.
// "md0", "sda", "sda1".
void AddBlockDevice(const std::string &name, int sizeMiB);

// Network-install mode: on removes /initrd, off recreates it.
void SetNetworkInstall(bool on);

struct RunResult {
  int status;  // exit code, or 128 + signal when a signal ended it
  std::string out, err;
};
// Runs argv[0] (searched in PATH) with input on its standard input. Inside a
// TEST body write appliance::Run: testing::Test has a member named Run.
RunResult Run(const std::vector<std::string> &argv, std::string_view input = {});

// The next `runs` runs of /usr/bin/cksum print a wrong CRC.
void SetCksumFault(int runs);

// Puts a stub at path (replacing what is there): each call is recorded, the
// stub prints out on its standard output and exits with exitCode. Calls
// recorded before are kept. Stubs are in place from the start for
// /sbin/sfdisk, /usr/vexa/etc/rc.d/J30DisableNCQ.sh, reboot, halt, poweroff,
// shutdown, systemctl and /usr/bin/pg_dumpall (exit code 0, no output).
void InstallStub(const std::string &path, int exitCode = 0, std::string_view out = {});

struct StubCall {
  std::vector<std::string> argv;  // argv[0] is the path the stub was started by
  std::string cwd;
  std::vector<std::string> env;  // "NAME=value"
};
// The calls of the stub at path, oldest first.
std::vector<StubCall> StubCalls(const std::string &path);

}  // namespace appliance
