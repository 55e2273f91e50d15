// What the launcher was asked for: the shape of one appliance and the
// command to run in it.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

namespace appliance {

struct Config {
  std::vector<std::string> command;
  bool initrd = true;  // false: network-install mode, no /initrd
  int bootSizeMiB = 32;
  long volume1MiB = 0;  // a tmpfs volume of so many MiB at /volume1 (0: none)
  std::string version;    // content of /etc.defaults/VERSION
  std::string vexainfo;   // content of /etc.defaults/vexainfo.conf
  std::string hwVersion;  // content of /proc/sys/kernel/vexa_hw_version
  std::string toolDir;    // where appliance-run and its stand-ins were built
  std::string cwd;        // working directory of the command (if it exists inside)
  std::string tag;        // names this appliance's loop devices (see loops.h)
  sigset_t signalMask{};  // the launcher's own, before it blocked anything: the command's
};

// Runs in the launcher's child, which is the first process of fresh mount,
// PID, IPC and UTS namespaces: builds the appliance, runs the command and
// returns its exit status (125 when the appliance could not be built).
int RunInside(const Config &config);

}  // namespace appliance
