// Shell command lines of the tool's stages, and the mount of the system
// disk's root partition at "/tmpRoot" that several checks share.
#pragma once

#include <sys/wait.h>

// The mount point of the disk's root partition while the tool works on it.
inline constexpr char kRootMountPoint[] = "/tmpRoot";

// Runs command through system(). 0 when the shell ran it and it exited with
// status 0; -1 otherwise (a null command, no shell, another exit status, or a
// signal that ended it), logged except for a null command.
int UPDTExecute(const char *command);

// Mounts device at "/tmpRoot" (made when absent) unless that very device is
// mounted there already; another device mounted there is mounted over. 0 when
// the device is mounted there; else the failing command's exit status (128 +
// the signal for a command that a signal ended, 255 without a shell), or -1
// for a null device.
int UPDTMountRootPartition(const char *device);

// Unmounts path: forced ("-f") in network-install mode, else recursively
// ("-R"). The exit status of umount as UPDTMountRootPartition counts it; -1
// for a null path.
int UPDTUmount(const char *path);

// The exit status of a system() result: its exit code; 128 + the signal when
// a signal ended the command (a failure, never the 0 of the exit bits); 255
// when no shell could be started (-1).
inline int ShellExitStatus(int status) {
  if (status == -1) return 255;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
