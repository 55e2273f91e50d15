/*
 * Gives tests that run inside the simulated appliance their ways to shape and inspect it:
 * one-packet requests over the control socket of the appliance's first process (sync,
 * clear-syslog, disk), file reads and writes, a parser for the syslog file, a program runner that
 * captures both outputs, and stubs that record their calls. Each helper reports a problem through
 * support::Fail, which marks the current test failed and throws, so callers just use the returned
 * values. A gtest environment registered at static initialisation stops the binary before any test
 * when it is not inside an appliance.
 */
#include "failure.h"
#include "appliance.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

#include "files.h"
#include "layout.h"

namespace appliance {
namespace {

using support::ErrnoText;
using support::Fail;

// One request to the appliance's first process; see layout::kControl.
void Request(const std::string &request) {
  // Any failure from socket through send leaves got at -1. SOCK_SEQPACKET keeps the request one
  // record, and the answer comes back in one recv of at most 4096 bytes. Anything but exactly "ok"
  // fails, with the answer as the message.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", layout::kControl);
  char answer[4096];
  ssize_t got = -1;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
    got = recv(fd, answer, sizeof answer, 0);
  // Taken before close, which may change errno; it is used only when got stays -1.
  std::string error = ErrnoText("request \"" + request + "\"");
  if (fd >= 0) close(fd);
  if (got < 0) Fail(error);
  if (std::string_view(answer, static_cast<size_t>(got)) != "ok")
    Fail("request \"" + request + "\": " + std::string(answer, static_cast<size_t>(got)));
}

// Splits "<pri>Mmm dd hh:mm:ss ident[pid]: message" as the C library sends it.
SyslogLine ParseLine(std::string raw) {
  // priority stays -1 when the line has no "<pri>" prefix; raw keeps the whole text.
  SyslogLine line{-1, {}, std::move(raw)};
  std::string_view rest = line.raw;
  // "<14>..." gives priority 14, and the rest starts after the '>'.
  if (size_t close = rest.find('>'); rest.starts_with('<') && close != std::string_view::npos) {
    line.priority = atoi(std::string(rest.substr(1, close - 1)).c_str());
    rest.remove_prefix(close + 1);
  }
  // The timestamp is known by shape alone: 16 characters, with blanks at 3, 6 and 15 and colons at
  // 9 and 12. Without that shape the text is left as it is.
  bool timestamp =
      rest.size() >= 16 && rest[3] == ' ' && rest[6] == ' ' && rest[9] == ':' && rest[12] == ':' && rest[15] == ' ';
  if (timestamp) rest.remove_prefix(16);
  // Everything up to the first ": " is ident[pid]; a message without ": " is kept whole.
  if (size_t colon = rest.find(": "); colon != std::string_view::npos) rest.remove_prefix(colon + 2);
  line.message = rest;
  return line;
}

void MakeParentDirs(const std::string &path) {
  // For "/a/b/c" this creates "/a/b". A bare name or a path right under "/" needs nothing.
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  if (!files::MakeDirs(path.substr(0, slash))) Fail(ErrnoText("mkdir -p " + path.substr(0, slash)));
}

void Drain(int fd, std::string &into, bool &open) {
  char buffer[65536];
  // read returns 0 at end of file, which marks the stream closed. An interrupted read leaves it
  // open for the next poll; any other error closes it.
  ssize_t got = read(fd, buffer, sizeof buffer);
  if (got > 0)
    into.append(buffer, static_cast<size_t>(got));
  else if (got == 0 || errno != EINTR)
    open = false;
}

// Outside an appliance a test would work on the host's own fixed paths.
class RequireAppliance : public ::testing::Environment {
 public:
  // gtest calls SetUp of global environments before the first test, so outside an appliance no
  // test reaches the host's paths.
  void SetUp() override {
    if (Inside()) return;
    fprintf(stderr,
            "This test binary works on the appliance's fixed paths and runs only inside the simulated "
            "appliance:\n    appliance-run -- %s\n",
            program_invocation_name);
    exit(1);
  }
};

// Registered as the program starts; gtest owns the environment from then on.
[[maybe_unused]] ::testing::Environment *const gRequireAppliance =
    ::testing::AddGlobalTestEnvironment(new RequireAppliance);

}  // namespace

// The marker, and the appliance's own first process: a file alone could
// also be found on a host.
bool Inside() {
  // /proc/1/comm holds the command name with a trailing newline. Inside the PID namespace, process
  // 1 is the launcher's clone, which keeps the name appliance-run.
  std::string marker, first;
  return files::ReadFile(layout::kMarker, marker) && marker == layout::kMarkerText &&
         files::ReadFile("/proc/1/comm", first) && first == "appliance-run\n";
}

void WriteFile(const std::string &path, std::string_view content, mode_t mode) {
  MakeParentDirs(path);
  // The chmod afterwards gives the file exactly mode, whatever mode an existing file had or the
  // umask took away.
  if (!files::WriteFile(path, content, mode) || chmod(path.c_str(), mode) != 0) Fail(ErrnoText("write " + path));
}

std::string ReadFile(const std::string &path) {
  std::string content;
  if (!files::ReadFile(path, content)) Fail(ErrnoText("read " + path));
  return content;
}

std::vector<SyslogLine> SyslogLines() {
  // The sync request comes first, so the file is read only after the first process has answered
  // it.
  Request("sync");
  std::string log = ReadFile(layout::kSyslog);
  std::vector<SyslogLine> lines;
  for (size_t pos = 0; pos < log.size();) {
    char *end = nullptr;
    // Records are "<length> <text>" followed by one separator byte. For "5 hello\n", length 5
    // gives start 2, the record "hello", and the next record at 8.
    unsigned long size = strtoul(log.c_str() + pos, &end, 10);
    size_t start = static_cast<size_t>(end - log.c_str()) + 1;
    // A length that is not followed by a blank, or that runs to or past the end of the file, fails
    // the whole read.
    if (*end != ' ' || start + size >= log.size()) Fail("damaged record in " + std::string(layout::kSyslog));
    lines.push_back(ParseLine(log.substr(start, size)));
    pos = start + size + 1;
  }
  return lines;
}

void ClearSyslog() { Request("clear-syslog"); }

bool SyslogContains(const std::string &pattern, int level) {
  const std::regex re(pattern);
  for (const SyslogLine &line : SyslogLines()) {
    // LOG_PRIMASK keeps the low three bits, the level: priority 14 gives 6 (LOG_INFO). A line
    // without a priority (-1) counts as level 7, LOG_DEBUG.
    if ((line.priority & LOG_PRIMASK) == level && std::regex_search(line.message, re)) return true;
  }
  return false;
}

void MakeBootPartition(int n, int sizeMiB) {
  if (n != 1 && n != 2) Fail("there is no boot partition " + std::to_string(n));
  // Names the device vexaboot1 or vexaboot2 and asks for ext2; AddBlockDevice sends the same
  // request with "none".
  Request("disk vexaboot" + std::to_string(n) + " " + std::to_string(sizeMiB) + " ext2");
}

void AddBlockDevice(const std::string &name, int sizeMiB) {
  Request("disk " + name + " " + std::to_string(sizeMiB) + " none");
}

void SetNetworkInstall(bool on) {
  // on removes /initrd (the mode that --no-initrd starts in); off creates it again, and an
  // existing /initrd counts as done.
  if (on ? !files::RemoveTree("/initrd") : mkdir("/initrd", 0755) != 0 && errno != EEXIST)
    Fail(ErrnoText(on ? "remove /initrd" : "mkdir /initrd"));
}

RunResult Run(const std::vector<std::string> &argv, std::string_view input) {
  if (argv.empty()) Fail("Run without a program");
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the parent's ends out of the program; the child's dup2 copies lack the flag
  // and survive exec.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) Fail(ErrnoText("pipe"));
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    std::vector<char *> args;
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails; 127 is the status a shell gives for a command it cannot run.
    dprintf(STDERR_FILENO, "%s: %s\n", args[0], strerror(errno));
    _exit(127);
  }
  // The child's ends are closed here so that out and err reach end of file once the program and
  // whatever inherited them exit.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid < 0) Fail(ErrnoText("fork"));

  // Feed the input and collect both outputs together, so that a program that
  // writes much before it reads cannot stall us.
  struct sigaction ignorePipe {
  }, previous{};
  ignorePipe.sa_handler = SIG_IGN;
  // With SIGPIPE ignored, a write to a program that stopped reading fails with EPIPE, which closes
  // in[1] instead of killing the test. The previous handler is restored afterwards.
  sigaction(SIGPIPE, &ignorePipe, &previous);
  // Non-blocking, so a full pipe makes write return early instead of waiting while outputs pile
  // up.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  RunResult result{0, {}, {}};
  bool outOpen = true, errOpen = true;
  size_t fed = 0;
  // With no input, stdin closes at once and the program sees end of file.
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  while (outOpen || errOpen) {
    // poll skips entries with a negative descriptor, so closed streams drop out without reshaping
    // the array.
    pollfd events[] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}, {in[1], POLLOUT, 0}};
    // An interrupted poll is retried.
    if (poll(events, 3, -1) < 0) continue;
    if (events[0].revents) Drain(out[0], result.out, outOpen);
    if (events[1].revents) Drain(err[0], result.err, errOpen);
    if (events[2].revents) {
      ssize_t written = write(in[1], input.data() + fed, input.size() - fed);
      if (written > 0) fed += static_cast<size_t>(written);
      // A partial write advances fed. Stdin closes once all input is written or writing fails.
      if (written < 0 || fed == input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  close(err[0]);
  sigaction(SIGPIPE, &previous, nullptr);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) Fail(ErrnoText("waitpid"));
  // Same encoding as the launcher's exit status: a program killed by signal 9 gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

void SetCksumFault(int runs) { WriteFile(layout::kCksumFault, std::to_string(runs) + "\n"); }

void InstallStub(const std::string &path, int exitCode, std::string_view out) {
  MakeParentDirs(path);
  // layout::StubDataDir derives the data directory from path. It holds exit and out, written here,
  // and calls, read by StubCalls.
  const std::string data = layout::StubDataDir(path);
  if (!files::MakeDirs(data)) Fail(ErrnoText("mkdir -p " + data));
  WriteFile(data + "/exit", std::to_string(exitCode) + "\n");
  WriteFile(data + "/out", out);
  // Unlinking first makes the stub a new file instead of one written over the old one at path.
  unlink(path.c_str());
  // The stub is a script whose first line names layout::kStubInterpreter.
  WriteFile(path, "#!" + std::string(layout::kStubInterpreter) + "\n", 0755);
}

std::vector<StubCall> StubCalls(const std::string &path) {
  std::string records;
  // A stub that was never called has no calls file; that means no calls, not a failure.
  if (!files::ReadFile(layout::StubDataDir(path) + "/calls", records)) {
    if (errno == ENOENT) return {};
    Fail(ErrnoText("read the calls of " + path));
  }
  size_t pos = 0;
  // Each field ends in a NUL byte; a field without one fails the whole read.
  auto field = [&]() {
    size_t end = records.find('\0', pos);
    if (end == std::string::npos) Fail("damaged call record of " + path);
    std::string value = records.substr(pos, end - pos);
    pos = end + 1;
    return value;
  };
  std::vector<StubCall> calls;
  while (pos < records.size()) {
    StubCall call;
    // One record holds an argument count, the arguments, cwd, an environment count and the
    // entries. The fields 2, /bin/x, -a, /, 0 (each NUL-ended) give argv {"/bin/x", "-a"}, cwd "/"
    // and no environment.
    for (int n = atoi(field().c_str()); n > 0; --n) call.argv.push_back(field());
    call.cwd = field();
    for (int n = atoi(field().c_str()); n > 0; --n) call.env.push_back(field());
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace appliance
