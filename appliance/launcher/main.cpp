// appliance-run: runs a command as root inside a fresh simulated appliance
// and returns its exit status. See appliance/README.md.
//
// The launcher stays outside as the parent of the appliance: when the
// appliance ends (or this process is killed, which kills the appliance
// through its parent-death signal) nothing of it is left on the host. The
// only host-wide things an appliance uses are loop devices; they detach
// themselves when their last user goes, and the launcher waits for that
// before it returns.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "config.h"
#include "files.h"
#include "loops.h"

namespace {

constexpr const char *kUsage =
    "usage: appliance-run [options] [--] [COMMAND [ARG...]]\n"
    "Runs COMMAND (default: an interactive shell) as root in a fresh simulated appliance\n"
    "and exits with its status (128+N when signal N ended it, 125 when the appliance\n"
    "could not be built).\n"
    "  --no-initrd        network-install mode: no /initrd\n"
    "  --boot-size MIB    size of /dev/vexaboot1 and /dev/vexaboot2 (default 32)\n"
    "  --volume1 MIB      a volume of MIB (a tmpfs) mounted at /volume1\n"
    "  --version FILE     content of /etc.defaults/VERSION\n"
    "  --vexainfo FILE    content of /etc.defaults/vexainfo.conf\n"
    "  --hw-version TEXT  content of /proc/sys/kernel/vexa_hw_version\n"
    "  --shell            run an interactive shell (the default without COMMAND)\n";

constexpr const char *kDefaultVersion =
    "majorversion=\"6\"\n"
    "minorversion=\"2\"\n"
    "productversion=\"6.2\"\n"
    "buildphase=\"GM\"\n"
    "buildnumber=\"7321\"\n";
constexpr const char *kDefaultVexainfo =
    "unique=\"vexa_x86_64_vx1000\"\n"
    "os_name=\"NXO\"\n";
constexpr const char *kDefaultHwVersion = "VX1000\n";

[[noreturn]] void Usage(const char *problem) {
  if (problem) fprintf(stderr, "appliance-run: %s\n", problem);
  fputs(kUsage, problem ? stderr : stdout);
  exit(problem ? 125 : 0);
}

void ParseArguments(int argc, char **argv, appliance::Config &config) {
  config.version = kDefaultVersion;
  config.vexainfo = kDefaultVexainfo;
  config.hwVersion = kDefaultHwVersion;
  int i = 1;
  auto value = [&](const char *option) -> std::string {
    if (i + 1 >= argc) Usage((std::string(option) + " needs a value").c_str());
    return argv[++i];
  };
  auto fileValue = [&](const char *option) {
    std::string path = value(option), content;
    if (!appliance::files::ReadFile(path, content)) {
      fprintf(stderr, "appliance-run: %s %s: %s\n", option, path.c_str(), strerror(errno));
      exit(125);
    }
    return content;
  };
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.empty() || arg[0] != '-') break;
    if (arg == "-h" || arg == "--help") Usage(nullptr);
    if (arg == "--no-initrd") {
      config.initrd = false;
    } else if (arg == "--boot-size") {
      config.bootSizeMiB = atoi(value("--boot-size").c_str());
      if (config.bootSizeMiB < 1 || config.bootSizeMiB > 4096) Usage("--boot-size takes 1 to 4096 (MiB)");
    } else if (arg == "--volume1") {
      config.volume1MiB = atol(value("--volume1").c_str());
      if (config.volume1MiB < 1 || config.volume1MiB > 65536) Usage("--volume1 takes 1 to 65536 (MiB)");
    } else if (arg == "--version") {
      config.version = fileValue("--version");
    } else if (arg == "--vexainfo") {
      config.vexainfo = fileValue("--vexainfo");
    } else if (arg == "--hw-version") {
      config.hwVersion = value("--hw-version");
    } else if (arg == "--shell") {
      // the default when no command follows
    } else {
      Usage(("unknown option " + std::string(arg)).c_str());
    }
  }
  for (; i < argc; ++i) config.command.emplace_back(argv[i]);
  if (config.command.empty()) {
    const char *shell = access("/bin/bash", X_OK) == 0 ? "/bin/bash" : "/bin/sh";
    config.command = {shell, "-i"};
  }
}

std::string Dirname(const std::string &path) { return path.substr(0, path.rfind('/')); }

volatile pid_t gAppliance = -1;

void Forward(int sig) {
  if (gAppliance > 0) kill(gAppliance, sig);
}

}  // namespace

int main(int argc, char **argv) {
  appliance::Config config;
  ParseArguments(argc, argv, config);
  if (geteuid() != 0) {
    fprintf(stderr, "appliance-run: must run as root (it mounts, and it uses loop devices)\n");
    return 125;
  }
  char self[PATH_MAX] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
    perror("appliance-run: /proc/self/exe");
    return 125;
  }
  config.toolDir = Dirname(self);
  for (const char *tool : {"appliance-stub", "appliance-cksum"}) {
    if (access((config.toolDir + "/" + tool).c_str(), X_OK) != 0) {
      fprintf(stderr, "appliance-run: %s/%s is missing\n", config.toolDir.c_str(), tool);
      return 125;
    }
  }
  char cwd[PATH_MAX];
  config.cwd = getcwd(cwd, sizeof cwd) ? cwd : "/";
  config.tag = appliance::OwnTag();
  appliance::SweepStaleLoops();

  // The child learns through this pipe whether we died before it asked to
  // be killed with us.
  int alive[2];
  if (pipe2(alive, O_CLOEXEC) != 0) {
    perror("appliance-run: pipe");
    return 125;
  }
  // A stop request is passed on to the appliance's first process, which
  // would drop it while it builds the appliance (the first process of a PID
  // namespace ignores what it neither handles nor blocks): it starts with
  // them blocked and takes them up once the command runs.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  sigprocmask(SIG_BLOCK, &stops, &config.signalMask);
  fflush(nullptr);
  pid_t child =
      static_cast<pid_t>(syscall(SYS_clone, CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWUTS | SIGCHLD, nullptr,
                                 nullptr, nullptr, nullptr));
  if (child == 0) {
    close(alive[1]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    pollfd launcher{alive[0], POLLIN, 0};
    if (poll(&launcher, 1, 0) != 0) _exit(125);
    close(alive[0]);
    _exit(appliance::RunInside(config));
  }
  close(alive[0]);
  if (child < 0) {
    perror("appliance-run: clone");
    return 125;
  }
  gAppliance = child;
  struct sigaction forward {};
  forward.sa_handler = Forward;
  sigaction(SIGTERM, &forward, nullptr);
  sigaction(SIGHUP, &forward, nullptr);
  sigprocmask(SIG_SETMASK, &config.signalMask, nullptr);
  // Keys typed at the terminal reach the command directly; we stay to clean up.
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);

  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      perror("appliance-run: waitpid");
      return 125;
    }
  }
  bool released = appliance::ReleaseLoops(config.tag);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (!released && code == 0) code = 125;  // the host is not as it was
  return code;
}
