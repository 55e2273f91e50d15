/*
 * Runs as the appliance's first process: it sets up its sockets and signal descriptor, makes the
 * two boot disks, forks the command, then loops on poll until the command has been reaped. Each
 * pass first appends waiting /dev/log datagrams to the syslog file, then answers one control
 * request, then handles signals. Disk requests from the boot setup and from the control socket
 * both go through MakeDisks, which keeps each loop device open in disks_ for as long as Init
 * lives.
 */
#include "init.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string_view>
#include <vector>

#include "files.h"
#include "layout.h"
#include "loops.h"
#include "vexa_owners.h"

namespace appliance {
namespace {

// One disk to create: sizeMiB of loop-backed memory, formatted as ext2 only when ext2 is set.
struct DiskRequest {
  std::string name;  // the node is /dev/<name>
  int sizeMiB;
  bool ext2;
};

// Accepts only names that stay directly inside /dev: at most 32 letters, digits, '_', '-' or '.',
// and not "." or "..". So "sdb1" passes, while "../sda" and "a/b" fail.
bool ValidDiskName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 32) return false;
  for (char c : name)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  return true;
}

// Returns an empty descriptor on any failure. When a path is longer than sun_path, snprintf cuts
// it short.
vexa::UniqueFd BoundSocket(int type, const char *path, mode_t mode) {
  vexa::UniqueFd fd(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
  // Removes a node left at the path, because bind fails on an existing file.
  unlink(path);
  if (!fd || bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || chmod(path, mode) != 0) {
    fprintf(stderr, "appliance-run: socket %s: %s\n", path, strerror(errno));
    return {};
  }
  return fd;
}

// The three descriptors that poll watches are valid only after Start has succeeded, and Run calls
// it first.
class Init {
 public:
  Init(const Config &config, int loopControl) : config_(config), loopControl_(loopControl) {}

  int Run() {
    if (!Start()) return 125;
    for (;;) {
      // Each pass blocks until at least one of the three descriptors (signals, syslog, control) is
      // ready.
      pollfd events[] = {{signals_.get(), POLLIN, 0}, {log_.get(), POLLIN, 0}, {control_.get(), POLLIN, 0}};
      if (poll(events, 3, -1) < 0) {
        if (errno == EINTR) continue;
        fprintf(stderr, "appliance-run: poll: %s\n", strerror(errno));
        return 125;
      }
      // Lines logged before a request must be in the file when it is answered.
      if (events[1].revents) DrainLog();
      if (events[2].revents) Serve();
      // Signals come last, so log lines and a request that arrive together with the command's exit
      // are still handled before Run returns.
      if (events[0].revents && HandleSignals()) return commandStatus_;
    }
  }

 private:
  bool Start() {
    sigset_t handled;
    sigemptyset(&handled);
    for (int sig : {SIGCHLD, SIGTERM, SIGHUP}) sigaddset(&handled, sig);
    // The signals must be blocked before the signalfd is made; otherwise they would be delivered
    // in the usual way and never reach the descriptor.
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    signals_.reset(signalfd(-1, &handled, SFD_CLOEXEC));
    syslog_.reset(open(layout::kSyslog, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    log_ = BoundSocket(SOCK_DGRAM | SOCK_NONBLOCK, "/dev/log", 0666);
    control_ = BoundSocket(SOCK_SEQPACKET, layout::kControl, 0600);
    if (!signals_ || !syslog_ || !log_ || !control_ || listen(control_.get(), 16) != 0) {
      fprintf(stderr, "appliance-run: cannot start the appliance's services: %s\n", strerror(errno));
      return false;
    }
    std::string error;
    // Both boot disks exist before the command starts, so it never sees them missing.
    if (!MakeDisks({{"vexaboot1", config_.bootSizeMiB, true}, {"vexaboot2", config_.bootSizeMiB, true}}, error)) {
      fprintf(stderr, "appliance-run: %s\n", error.c_str());
      return false;
    }
    command_ = fork();
    if (command_ == 0) {
      // The command runs with the launcher's original signal mask, not the blocked set Init uses.
      sigprocmask(SIG_SETMASK, &config_.signalMask, nullptr);
      std::vector<char *> argv;
      for (const std::string &arg : config_.command) argv.push_back(const_cast<char *>(arg.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      fprintf(stderr, "appliance-run: %s: %s\n", argv[0], strerror(errno));
      _exit(127);
    }
    if (command_ < 0) {
      fprintf(stderr, "appliance-run: fork: %s\n", strerror(errno));
      return false;
    }
    return true;
  }

  // True once the command has ended.
  bool HandleSignals() {
    // One SIGCHLD reading reaps every child that has exited, so orphans that end up under this
    // process are collected as well. A signal that stays in the descriptor wakes poll again.
    signalfd_siginfo info;
    while (read(signals_.get(), &info, sizeof info) == sizeof info) {
      if (info.ssi_signo != SIGCHLD) {
        // SIGTERM and SIGHUP are passed on to the command, which decides whether the appliance
        // ends.
        kill(command_, static_cast<int>(info.ssi_signo));
        continue;
      }
      int status;
      pid_t pid;
      while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        if (pid != command_) continue;
        // A command killed by a signal reports 128 plus the signal's number; for example, SIGKILL
        // (9) gives 137.
        commandStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      }
      return false;
    }
    return false;
  }

  // /dev/log queues only a few datagrams before senders block, so it is
  // emptied whenever anything arrives.
  void DrainLog() {
    for (;;) {
      // With MSG_TRUNC, recv returns the datagram's full length even when it did not fit. The loop
      // ends when the socket is empty (EAGAIN) or on any error other than EINTR.
      ssize_t got = recv(log_.get(), datagram_.data(), datagram_.size(), MSG_DONTWAIT | MSG_TRUNC);
      if (got < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // A datagram larger than the 256 KiB buffer is stored cut to 262144 bytes.
      size_t size = std::min(static_cast<size_t>(got), datagram_.size());
      // Each record is written as "<length> <bytes>\n". The length prefix lets a message that
      // contains newlines be read back without ambiguity.
      std::string record = std::to_string(size) + " ";
      record.append(datagram_.data(), size);
      record.push_back('\n');
      files::WriteAll(syslog_.get(), record);
    }
  }

  void Serve() {
    vexa::UniqueFd connection(accept4(control_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) return;
    // The 5-second timeouts limit how long one slow client can stall the whole loop.
    timeval timeout{5, 0};
    setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    char request[256];
    // On SOCK_SEQPACKET, one recv reads one message; anything past 255 bytes is dropped.
    ssize_t got = recv(connection.get(), request, sizeof request - 1, 0);
    if (got <= 0) return;
    std::string answer = Answer(std::string_view(request, static_cast<size_t>(got)));
    send(connection.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
  }

  std::string Answer(std::string_view request) {
    DrainLog();
    if (request == "sync") return "ok";
    if (request == "clear-syslog") return ftruncate(syslog_.get(), 0) == 0 ? "ok" : "error: truncate the syslog";
    char name[64], kind[8];
    int sizeMiB;
    std::string text(request);
    // For example, "disk sdb 64 ext2" makes /dev/sdb with 64 MiB and formats it. Text after the
    // third field is ignored, and %63s stops at the first space.
    if (sscanf(text.c_str(), "disk %63s %d %7s", name, &sizeMiB, kind) == 3) {
      std::string error;
      if (!ValidDiskName(name) || sizeMiB < 1 || sizeMiB > 4096 ||
          (strcmp(kind, "ext2") != 0 && strcmp(kind, "none") != 0))
        return "error: bad disk request \"" + text + "\"";
      return MakeDisks({{name, sizeMiB, strcmp(kind, "ext2") == 0}}, error) ? "ok" : "error: " + error;
    }
    return "error: unknown request \"" + text + "\"";
  }

  // Attaches every disk, then formats them side by side.
  bool MakeDisks(const std::vector<DiskRequest> &disks, std::string &error) {
    // All devices are attached before any format starts. If one attach fails, the devices attached
    // before it stay attached and no disk is formatted.
    for (const DiskRequest &disk : disks) {
      int fd = AttachLoop(loopControl_.get(), config_.tag, "/dev/" + disk.name, disk.sizeMiB, error);
      if (fd < 0) return false;
      // Closing the old descriptor lets autoclear detach the device this name used before, once
      // nothing else holds it.
      disks_[disk.name].reset(fd);  // lets go of the device this node named before
    }
    bool ok = true;
    std::vector<std::pair<pid_t, std::string>> formats;
    for (const DiskRequest &disk : disks) {
      if (!disk.ext2) continue;
      std::string node = "/dev/" + disk.name;
      pid_t pid = fork();
      if (pid == 0) {
        sigprocmask(SIG_SETMASK, &config_.signalMask, nullptr);
        // mkfs runs with stdin and stdout on /dev/null, so only its errors reach the launcher's
        // stderr.
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        execl("/sbin/mkfs.ext2", "mkfs.ext2", "-q", "-F", "-E", "nodiscard", node.c_str(), nullptr);
        fprintf(stderr, "appliance-run: /sbin/mkfs.ext2: %s\n", strerror(errno));
        _exit(127);
      }
      if (pid < 0) {
        error = "cannot start mkfs.ext2 for " + node + ": " + strerror(errno);
        ok = false;
        continue;
      }
      formats.emplace_back(pid, node);
    }
    // The formats run in parallel and are waited for here one at a time. A failure in any of them
    // makes the whole request fail and keeps only the last error text.
    for (const auto &[pid, node] : formats) {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "cannot make an ext2 file system on " + node;
        ok = false;
      }
    }
    return ok;
  }

  const Config &config_;
  vexa::UniqueFd loopControl_, signals_, syslog_, log_, control_;
  std::map<std::string, vexa::UniqueFd> disks_;  // keep the loop devices attached
  // Sized at 256 KiB to hold most whole datagrams.
  std::vector<char> datagram_ = std::vector<char>(256 * 1024);
  // Stays -1 until the fork in Start.
  pid_t command_ = -1;
  int commandStatus_ = 0;
};

}  // namespace

// Init keeps a reference to config, so config must outlive this call, which it does.
int RunInit(const Config &config, int loopControl) { return Init(config, loopControl).Run(); }

}  // namespace appliance
