// Stubs with more of a scenario than appliance::InstallStub gives: bulk
// output (a decompressor writing N bytes into its redirected output) and a
// hold, so that a test sees the caller while the program still runs and
// decides when it ends. Like appliance.h, every function reports a problem
// as a fatal gtest failure and ends the current test by throwing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace appliance {

struct StubScenario {
  int exitCode = 0;
  std::string out;          // printed first
  uint64_t outBytes = 0;    // then so many bytes of filler
  bool hold = false;        // then wait until ReleaseStub
  uint64_t afterBytes = 0;  // filler written once released
};

// Puts a stub at path (replacing what is there) that plays the scenario on
// every call; calls recorded before are kept (appliance::StubCalls).
void InstallStub(const std::string &path, const StubScenario &scenario);

// Waits until a call of the holding stub at path has written its output and
// holds; its pid.
pid_t WaitStubHeld(const std::string &path, int timeoutMs = 20000);
// Lets every holding call of the stub go on (and later calls pass).
void ReleaseStub(const std::string &path);
// Waits until a released call has written the rest and ended.
void WaitStubDone(const std::string &path, int timeoutMs = 20000);

}  // namespace appliance
