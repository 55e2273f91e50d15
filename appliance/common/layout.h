// Where the simulated appliance keeps its own state, inside the appliance.
// The launcher, the stand-in programs and the test-support library all agree
// on these paths; nothing here exists on the host.
#pragma once

#include <limits.h>
#include <stdlib.h>

#include <string>
#include <string_view>

namespace appliance::layout {

// Everything the appliance adds for itself lives below this directory.
inline constexpr const char *kStateDir = "/run/appliance";
// Present only inside an appliance; its content identifies it.
inline constexpr const char *kMarker = "/run/appliance/marker";
inline constexpr const char *kMarkerText = "simulated appliance for the updater tests\n";
// Requests to the appliance's first process (SOCK_SEQPACKET, one request and
// one answer per connection): "sync", "clear-syslog",
// "disk NAME SIZE_MIB ext2|none".
inline constexpr const char *kControl = "/run/appliance/control";
// Every datagram that reached /dev/log, in order, each as
// "<length> <datagram>\n" so that datagrams holding line feeds stay whole.
inline constexpr const char *kSyslog = "/run/appliance/syslog";
// Number of further /usr/bin/cksum runs that print a wrong CRC.
inline constexpr const char *kCksumFault = "/run/appliance/cksum-fault";
// The appliance's own programs (links to the build's binaries); stub scripts
// name kStubInterpreter on their "#!" line.
inline constexpr const char *kBinDir = "/run/appliance/bin";
inline constexpr const char *kStubInterpreter = "/run/appliance/bin/stub";
// Per stub: <kStubsDir><canonical path of the stub>/{exit,out,signal,calls},
// and by-arg/<HexName(first argument)>/{exit,out,signal} for a first argument
// that has a scenario of its own, before them by-args/<HexName(the arguments
// joined by NULs)>/{exit,out,signal} for a whole argument list.
inline constexpr const char *kStubsDir = "/run/appliance/stubs";

// The directory holding a stub's scenario and call records. The stub's
// directory is made canonical so that "/sbin/reboot" and "/usr/sbin/reboot"
// name the same stub on a system whose /sbin links to /usr/sbin.
inline std::string StubDataDir(const std::string &stubPath) {
  std::string dir = ".", base = stubPath;
  if (auto slash = stubPath.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : stubPath.substr(0, slash);
    base = stubPath.substr(slash + 1);
  }
  char resolved[PATH_MAX];
  if (realpath(dir.c_str(), resolved) != nullptr) dir = resolved;
  if (dir == "/") dir.clear();
  return std::string(kStubsDir) + dir + "/" + base;
}

// The name under which a stub keeps the scenario for one first argument
// ("by-arg/<name>"): the argument's bytes in hex, so that any argument makes
// a valid file name.
inline std::string HexName(std::string_view argument) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name;
  for (unsigned char c : argument) {
    name.push_back(kDigits[c >> 4]);
    name.push_back(kDigits[c & 0xF]);
  }
  return name.empty() ? std::string("-") : name;
}

}  // namespace appliance::layout
