/*
 * Sets up a program stub's scenario as files in its data directory and lets a test meet a call
 * that pauses. A scenario with hold creates a hold file. WaitStubHeld then polls until a held file
 * holds a pid, ReleaseStub deletes the hold file, and WaitStubDone polls until the held file is
 * gone. Tests use these in that order, after InstallStub.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>

#include "failure.h"
#include "appliance.h"
#include "appliance_stubs.h"
#include "files.h"
#include "layout.h"

namespace appliance {
namespace {

using support::ErrnoText;
using support::Fail;

void Put(const std::string &path, const std::string &content) {
  if (!files::WriteFile(path, content)) Fail("write " + path + ": " + strerror(errno));
}

void Remove(const std::string &path) {
  // A file that is already gone counts as removed, so Remove works whether or not an earlier
  // scenario left the file.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) Fail("unlink " + path + ": " + strerror(errno));
}

// Waits until ready() holds, checking every few milliseconds.
template <typename Ready>
bool WaitFor(Ready ready, int timeoutMs) {
  timespec start{}, now{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (ready()) return true;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // This stays right across a second boundary: from 1.9 s to 2.1 s it gives 1000 + (100000000 -
    // 900000000) / 1000000 = 200 ms.
    const long elapsedMs = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    // ready() is checked before the timeout is, so a timeout of 0 still gives one check.
    if (elapsedMs > timeoutMs) return false;
    // The 2 ms pause between checks lets a wait overshoot its timeout by about that much.
    usleep(2000);
  }
}

}  // namespace

void InstallStub(const std::string &path, const StubScenario &scenario) {
  InstallStub(path, scenario.exitCode, scenario.out);
  const std::string data = layout::StubDataDir(path);
  Put(data + "/out-bytes", std::to_string(scenario.outBytes) + "\n");
  Put(data + "/after-bytes", std::to_string(scenario.afterBytes) + "\n");
  // A held file left by an earlier scenario is removed, so WaitStubHeld cannot return its stale
  // pid.
  Remove(data + "/held");
  if (scenario.hold)
    Put(data + "/hold", "");
  else
    Remove(data + "/hold");
}

pid_t WaitStubHeld(const std::string &path, int timeoutMs) {
  const std::string held = layout::StubDataDir(path) + "/held";
  std::string pid;
  // An empty file is not yet a hold, because the pid may be written after the file is created.
  if (!WaitFor([&] { return files::ReadFile(held, pid) && !pid.empty(); }, timeoutMs))
    Fail("no call of " + path + " holds");
  return static_cast<pid_t>(atoi(pid.c_str()));
}

void ReleaseStub(const std::string &path) { Remove(layout::StubDataDir(path) + "/hold"); }

void WaitStubDone(const std::string &path, int timeoutMs) {
  const std::string held = layout::StubDataDir(path) + "/held";
  if (!WaitFor([&] { return access(held.c_str(), F_OK) != 0; }, timeoutMs))
    Fail("a call of " + path + " still holds");
}

}  // namespace appliance
