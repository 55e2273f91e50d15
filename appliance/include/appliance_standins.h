// Stand-ins beyond the plain recording stub of appliance.h: stubs whose
// answer depends on their first argument or that end by a signal, and a
// stand-in for a long-running daemon. Use only inside an appliance; problems
// are fatal gtest failures, as in appliance.h.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

namespace appliance {

// What a stub does for a call: prints out, then ends by signal when it is
// not 0, else exits with exitCode.
struct StubAnswer {
  int exitCode = 0;
  std::string out;
  int signal = 0;
};

// Calls of the stub at path (InstallStub first) whose first argument is
// firstArg get answer; other calls keep the stub's own answer.
void SetStubAnswer(const std::string &path, std::string_view firstArg, const StubAnswer &answer);

// Every call of the stub at path that has no answer of its own for its
// first argument ends by signal after printing the stub's output.
void SetStubSignal(const std::string &path, int signal);

// Starts a process named name (as /proc/<pid>/comm shows it, at most 15
// characters) that writes its id and a line feed to pidFile and ends after
// lifetime, or never when lifetime is negative. It is not a child of the
// caller (the appliance's first process reaps it), as a system daemon is
// not. Returns its id once the PID file is written.
pid_t StartDaemon(const std::string &name, const std::string &pidFile,
                  std::chrono::milliseconds lifetime);

// Whether the process exists and is not a zombie.
bool ProcessRunning(pid_t pid);

}  // namespace appliance
