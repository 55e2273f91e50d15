/*
 * Lets one process hold chosen system calls of its own for another process to answer.
 * HoldCallsFrom installs a seccomp filter that turns the named calls into user notifications. It
 * then passes the filter's listener descriptor over a Unix socket with SendDescriptor, and the
 * other side takes it with ReceiveDescriptor. The holder waits for each call with ReceiveHeldCall,
 * reads what the caller passed through its /proc entries, and ends the call with ContinueHeldCall
 * or FailHeldCall. Each read of the caller's memory or descriptors is checked afterwards against
 * the listener, so text is returned only while the call is still held.
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "appliance_held_calls.h"

namespace appliance {

namespace {

// A message of one byte with room for one descriptor beside it; it points
// into itself, so it stays where it was made.
struct DescriptorMessage {
  // CMSG_SPACE sizes the buffer for one aligned header carrying a single int.
  char control[CMSG_SPACE(sizeof(int))] = {};
  // A descriptor travels only beside ordinary data, so one byte goes with it, and a successful
  // exchange moves exactly 1 byte.
  char byte = 'd';
  iovec data{&byte, 1};
  msghdr message{};

  DescriptorMessage() {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  DescriptorMessage(const DescriptorMessage &) = delete;
  DescriptorMessage &operator=(const DescriptorMessage &) = delete;
};

}  // namespace

bool SendDescriptor(int socket, int fd) {
  DescriptorMessage sent;
  cmsghdr *header = CMSG_FIRSTHDR(&sent.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(header), &fd, sizeof(int));
  return sendmsg(socket, &sent.message, 0) == 1;
}

int ReceiveDescriptor(int socket) {
  DescriptorMessage received;
  // MSG_CMSG_CLOEXEC makes the received descriptor close-on-exec. A message of any other length,
  // or an error, yields -1.
  if (recvmsg(socket, &received.message, MSG_CMSG_CLOEXEC) != 1) return -1;
  const cmsghdr *header = CMSG_FIRSTHDR(&received.message);
  // Only a descriptor-passing header is accepted. A message sent without ancillary data has no
  // header at all.
  if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  memcpy(&fd, CMSG_DATA(header), sizeof(int));
  return fd;
}

void HoldCallsFrom(int socket, std::initializer_list<long> calls) {
  constexpr size_t kMost = 8;
  if (calls.size() == 0 || calls.size() > kMost) {
    dprintf(STDERR_FILENO, "seccomp: %zu calls to hold, 1 to %zu can be\n", calls.size(), kMost);
    _exit(127);
  }
  // Calls of another architecture go on; of this one, each call named
  // jumps over the allowing return to the one that notifies the listener.
  sock_filter filter[kMost + 6];
  // The program is four fixed instructions, one comparison per call and two returns, hence kMost +
  // 6 slots.
  size_t length = 0;
  filter[length++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
  filter[length++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);
  filter[length++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  filter[length++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
  size_t left = calls.size();
  for (const long call : calls) {
    // Call i of n (counting from 0) jumps left = n - i. That skips the n - i - 1 comparisons still
    // to come plus the allowing return. With three calls the first jumps 3 and the last jumps 1,
    // and both land on the notifying return.
    filter[length++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), static_cast<uint8_t>(left), 0);
    --left;
  }
  filter[length++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  filter[length++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF);
  sock_fprog program{static_cast<unsigned short>(length), filter};
  const int listener = static_cast<int>(
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
  if (listener < 0) {
    dprintf(STDERR_FILENO, "seccomp: %s\n", strerror(errno));
    _exit(127);
  }
  if (!SendDescriptor(socket, listener)) {
    dprintf(STDERR_FILENO, "send the seccomp listener: %s\n", strerror(errno));
    _exit(127);
  }
  // Once the listener is sent, both ends are closed here, so the receiver's copy is the one that
  // answers the held calls.
  close(listener);
  close(socket);
}

bool ReceiveHeldCall(int listener, seccomp_notif &call, int timeoutMs) {
  pollfd ready{listener, POLLIN, 0};
  // Returns false on timeout, on a poll error, or on readiness without POLLIN, such as a hang-up
  // once no process under the filter remains.
  if (poll(&ready, 1, timeoutMs) <= 0 || (ready.revents & POLLIN) == 0) return false;
  // The kernel takes only a cleared structure.
  memset(&call, 0, sizeof call);
  return ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) == 0;
}

namespace {

bool Answer(int listener, seccomp_notif_resp &answer) {
  // ENOENT means the held call is gone, its caller interrupted or dead. Nothing is left to answer,
  // so it counts as done.
  return ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer) == 0 || errno == ENOENT;
}

// Whether the held call is still waiting, so that what was read of its
// caller is the caller's.
bool StillHeld(int listener, const seccomp_notif &call) {
  uint64_t id = call.id;
  // The id is copied because the ioctl takes a pointer to a modifiable value.
  return ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

}  // namespace

bool ContinueHeldCall(int listener, uint64_t id) {
  seccomp_notif_resp answer{};
  answer.id = id;
  // CONTINUE lets the kernel run the call as if it had not been held. The error and val fields
  // stay zero from the value-initialization, as that flag requires.
  answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  return Answer(listener, answer);
}

bool FailHeldCall(int listener, uint64_t id, int error) {
  seccomp_notif_resp answer{};
  answer.id = id;
  // The caller sees a return of -1 with errno set to error. For example, FailHeldCall(l, id,
  // EACCES) stores -EACCES.
  answer.error = -error;
  answer.val = -1;
  return Answer(listener, answer);
}

std::string HeldCallDescriptorPath(int listener, const seccomp_notif &call, int fd) {
  // AT_FDCWD resolves against the caller's working directory; any other fd resolves against its
  // descriptor link, for example /proc/42/fd/3.
  const std::string link =
      "/proc/" + std::to_string(call.pid) + (fd == AT_FDCWD ? "/cwd" : "/fd/" + std::to_string(fd));
  char target[4096];
  const ssize_t length = readlink(link.c_str(), target, sizeof target);
  // readlink does not terminate its text, so only length bytes are used. An unreadable link, or a
  // call no longer held, gives an empty string.
  if (length <= 0 || !StillHeld(listener, call)) return "";
  return std::string(target, static_cast<size_t>(length));
}

std::string HeldCallString(int listener, const seccomp_notif &call, uint64_t address) {
  std::string text;
  const int memory = open(("/proc/" + std::to_string(call.pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (memory < 0) return text;
  // Page by page: the page after the string need not be mapped.
  constexpr uint64_t kPage = 4096;
  // The loop stops after a NUL, after a failed read, or once 4096 or more bytes have gathered.
  while (text.size() < 4096) {
    char chunk[kPage];
    // Each read stops at a page boundary. Starting at address 0x1ff0, the first read asks for 16
    // bytes and later ones ask for a whole page.
    const uint64_t want = kPage - address % kPage;
    const ssize_t got = pread(memory, chunk, want, static_cast<off_t>(address));
    if (got <= 0) break;
    const void *end = memchr(chunk, '\0', static_cast<size_t>(got));
    if (end != nullptr) {
      text.append(chunk, static_cast<size_t>(static_cast<const char *>(end) - chunk));
      break;
    }
    text.append(chunk, static_cast<size_t>(got));
    address += static_cast<uint64_t>(got);
  }
  close(memory);
  return StillHeld(listener, call) ? text : "";
}

std::string HeldCallPath(int listener, const seccomp_notif &call, int dir, uint64_t address) {
  const std::string path = HeldCallString(listener, call, address);
  // Absolute and empty paths return as read. A relative path is joined to dir's target, or
  // returned bare when that target cannot be resolved.
  if (path.empty() || path[0] == '/') return path;
  const std::string base = HeldCallDescriptorPath(listener, call, dir);
  return base.empty() ? path : base + "/" + path;
}

}  // namespace appliance
