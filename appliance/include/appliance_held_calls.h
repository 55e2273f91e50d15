// System calls of a program held at their start until the test answers
// them: the program takes on a seccomp filter between its fork and its
// exec, and the filter's listener, passed to the test over a socket, gets
// each call of the system calls named, from the program and from whatever
// it starts. BackgroundRun's held flushes are made of this; a test holds
// other calls of a program it starts itself the same way.
#pragma once

#include <linux/seccomp.h>
#include <stdint.h>

#include <initializer_list>
#include <string>

namespace appliance {

// A descriptor sent over a unix socket (SCM_RIGHTS) with one byte; false
// when it did not go.
bool SendDescriptor(int socket, int fd);
// The descriptor that came over the socket (close-on-exec), -1 when none
// came.
int ReceiveDescriptor(int socket);

// In the child between its fork and its exec: from here on every call of
// one of the system calls numbered (x86-64 numbers, at most eight) waits at
// its start until the holder of the listener answers it. The listener goes
// over the socket (ReceiveDescriptor takes it), and the socket is closed. A
// child that cannot do this says why on its standard error and ends with
// 127.
void HoldCallsFrom(int socket, std::initializer_list<long> calls);

// Waits up to timeoutMs for the next held call; false when none came (or
// its caller went before it was read).
bool ReceiveHeldCall(int listener, seccomp_notif &call, int timeoutMs);
// Lets the held call go on, or ends it at once with -1 and errno set to
// error (the call never reaches the kernel). A caller killed meanwhile has
// nothing left to answer, which is no failure; false (errno set) when the
// answer did not go otherwise.
bool ContinueHeldCall(int listener, uint64_t id);
bool FailHeldCall(int listener, uint64_t id, int error);

// What a held call names, seen from its caller, which is stopped in the
// call, so its descriptors and memory hold still. Each is empty when the
// caller went meanwhile: the call's id is checked again after the caller's
// /proc was read, for a caller killed whose pid another process took.
//   the path its descriptor fd names, as /proc/<pid>/fd shows it
//   (AT_FDCWD: its working directory);
std::string HeldCallDescriptorPath(int listener, const seccomp_notif &call, int fd);
//   the string at address in its memory (a path argument; at most 4096
//   bytes);
std::string HeldCallString(int listener, const seccomp_notif &call, uint64_t address);
//   the path that the pair of a directory descriptor (AT_FDCWD or one of
//   the caller's) and the path string at address names, as an *at call
//   takes them: a relative path below the directory's, an absolute one as
//   it is; relative when the directory cannot be read.
std::string HeldCallPath(int listener, const seccomp_notif &call, int dir, uint64_t address);

}  // namespace appliance
