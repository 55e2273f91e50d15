// The generic stand-in for the appliance's own programs (sfdisk, the NCQ
// script, reboot, halt, poweroff, ...). A stub is a script whose "#!" line
// names this program, so the kernel starts us as
//     stub <path the stub was started by> <its arguments...>
// We append the call (arguments, working directory, environment) to the
// stub's "calls" file and play its scenario: "out" is copied to standard
// output, "exit" holds the exit code (0 when absent) and "signal", when
// present, names a signal that then ends the stub instead. A call whose first
// argument has a scenario of its own (the directory "by-arg/<the argument in
// hex>") plays that one instead, so one stub can answer several queries.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "files.h"
#include "layout.h"

extern char **environ;

namespace {

void AddField(std::string &record, std::string_view field) {
  record.append(field);
  record.push_back('\0');
}

// The scenario directory of this call: the first argument's own, else the
// stub's.
std::string ScenarioDir(const std::string &dataDir, int argc, char **argv) {
  if (argc < 3) return dataDir;
  std::string dir = dataDir + "/by-arg/" + appliance::layout::HexName(argv[2]);
  struct stat st {};
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? dir : dataDir;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "stub: start me through a script whose first line is \"#!%s\"\n",
            appliance::layout::kStubInterpreter);
    return 127;
  }
  const std::string dataDir = appliance::layout::StubDataDir(argv[1]);

  // One record: argc, the arguments, the working directory, the number of
  // environment entries and the entries, each ended by a NUL.
  std::string record;
  AddField(record, std::to_string(argc - 1));
  for (int i = 1; i < argc; ++i) AddField(record, argv[i]);
  char cwd[4096];
  AddField(record, getcwd(cwd, sizeof cwd) != nullptr ? cwd : "");
  size_t envCount = 0;
  while (environ[envCount] != nullptr) ++envCount;
  AddField(record, std::to_string(envCount));
  for (size_t i = 0; i < envCount; ++i) AddField(record, environ[i]);

  if (!appliance::files::MakeDirs(dataDir)) {
    fprintf(stderr, "stub: cannot create %s: %s\n", dataDir.c_str(), strerror(errno));
    return 127;
  }
  // One write with O_APPEND keeps records of concurrent calls apart.
  std::string callsPath = dataDir + "/calls";
  if (!appliance::files::WriteFile(callsPath, record, 0644, O_APPEND)) {
    fprintf(stderr, "stub: cannot record the call in %s: %s\n", callsPath.c_str(), strerror(errno));
    return 127;
  }

  const std::string scenario = ScenarioDir(dataDir, argc, argv);
  std::string out, code, sig;
  if (appliance::files::ReadFile(scenario + "/out", out)) appliance::files::WriteAll(STDOUT_FILENO, out);
  if (appliance::files::ReadFile(scenario + "/signal", sig) && atoi(sig.c_str()) > 0) {
    const int number = atoi(sig.c_str());
    signal(number, SIG_DFL);
    raise(number);  // a signal whose default is to go on falls through to "exit"
  }
  return appliance::files::ReadFile(scenario + "/exit", code) ? atoi(code.c_str()) : 0;
}
