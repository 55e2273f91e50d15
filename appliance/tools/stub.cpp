// The generic stand-in for the appliance's own programs (sfdisk, the NCQ
// script, reboot, halt, poweroff, ...). A stub is a script whose "#!" line
// names this program, so the kernel starts us as
//     stub <path the stub was started by> <its arguments...>
// We append the call (arguments, working directory, environment) to the
// stub's "calls" file and play its scenario: "out" is copied to standard
// output, "exit" holds the exit code (0 when absent) and "signal", when
// present, names a signal that ends the stub instead of the exit. A call
// whose first argument has a scenario of its own (the directory
// "by-arg/<the argument in hex>") takes "out", "exit" and "signal" from
// there, so that one stub answers several queries; a scenario for the whole
// argument list ("by-args/<the arguments, each ended by a NUL but the last,
// in hex>") comes before that. Optional parts of the
// scenario, for programs whose duration or bulk output matters:
//   "out-bytes"    N more bytes of filler after "out" (a program that writes
//                  a large file through its standard output)
//   "hold"         while it exists, the stub waits after its output, with
//                  its pid in "held" (removed again when the stub ends)
//   "after-bytes"  N bytes of filler written once released
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files.h"
#include "layout.h"

extern char **environ;

namespace {

void AddField(std::string &record, std::string_view field) {
  record.append(field);
  record.push_back('\0');
}

bool IsDir(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The scenario directory of this call: the one of its whole argument list,
// else its first argument's own, else the stub's.
std::string ScenarioDir(const std::string &dataDir, int argc, char **argv) {
  if (argc < 3) return dataDir;
  std::string joined = argv[2];
  for (int i = 3; i < argc; ++i) {
    joined.push_back('\0');
    joined += argv[i];
  }
  if (std::string dir = dataDir + "/by-args/" + appliance::layout::HexName(joined); IsDir(dir)) return dir;
  std::string dir = dataDir + "/by-arg/" + appliance::layout::HexName(argv[2]);
  return IsDir(dir) ? dir : dataDir;
}

unsigned long long ScenarioNumber(const std::string &path) {
  std::string text;
  return appliance::files::ReadFile(path, text) ? strtoull(text.c_str(), nullptr, 10) : 0;
}

// Filler whose bytes vary, so that checksums of it mean something.
bool WriteFiller(unsigned long long count) {
  std::vector<char> block(65536);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 23);
  while (count > 0) {
    const size_t chunk = count < block.size() ? static_cast<size_t>(count) : block.size();
    if (!appliance::files::WriteAll(STDOUT_FILENO, std::string_view(block.data(), chunk))) return false;
    count -= chunk;
  }
  return true;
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
  WriteFiller(ScenarioNumber(dataDir + "/out-bytes"));

  const std::string hold = dataDir + "/hold", held = dataDir + "/held";
  if (access(hold.c_str(), F_OK) == 0) {
    appliance::files::WriteFile(held, std::to_string(getpid()) + "\n");
    while (access(hold.c_str(), F_OK) == 0) usleep(2000);
    WriteFiller(ScenarioNumber(dataDir + "/after-bytes"));
    unlink(held.c_str());
  }
  if (appliance::files::ReadFile(scenario + "/signal", sig) && atoi(sig.c_str()) > 0) {
    const int number = atoi(sig.c_str());
    signal(number, SIG_DFL);
    raise(number);  // a signal whose default is to go on falls through to "exit"
  }
  return appliance::files::ReadFile(scenario + "/exit", code) ? atoi(code.c_str()) : 0;
}
