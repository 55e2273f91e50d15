// Every hook runs in a child of its own: whatever an action does to the
// process (descriptors, memory, a crash) stays there, and the tool keeps
// only the answer.
#include <errno.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "questions/hooks/hooks.h"
#include "vexa_log.h"

VEXA_SOURCE("updater_hook")

namespace {

constexpr char kVersionFile[] = "/etc.defaults/VERSION";
constexpr int kBuildNumberSize = 16;
// The exit status of a child whose action ended by an exception: what an
// action returning -1 gives.
constexpr int kActionThrew = 255;

// The running build; 0 when the version file cannot be read, which lets
// every hook run.
uint32_t RunningBuild() {
  char buildNumber[kBuildNumberSize] = {};
  if (VLIBCFileGetKeyValue(kVersionFile, "buildnumber", buildNumber, sizeof buildNumber, 0) < 0)
    VLOG(LOG_ERR, "Failed to get buildnum from %s", kVersionFile);
  return static_cast<uint32_t>(strtol(buildNumber, nullptr, 10));
}

}  // namespace

int HookNoop() { return 0; }

const HookEntry preHookTable[] = {
    {0, HookNoop, kHookTypeHard},
    {0, nullptr, 0},
};

const HookEntry postHookTable[] = {
    {0, nullptr, 0},
};

int HookRunInChild(int (*action)()) {
  if (action == nullptr) {
    VLOG(LOG_ERR, "bad parameter");
    return -1;
  }
  const int pid = VLIBCProcForkCloseIO();
  if (pid == 0) {
    // The child must end here whatever the action does: an exception
    // leaving it would run the tool's own code a second time in the child.
    int result = 0;
    try {
      result = action();
    } catch (...) {
      result = kActionThrew;
    }
    _exit(result);
  }
  if (pid < 0) {
    VLOG(LOG_ERR, "fork failed");
    return -1;
  }

  // A wait that finds no child (someone else reaped it) counts as success,
  // as the core's exec routine counts it.
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) break;
  }
  // A hook that crashed or was killed has not done its work.
  if (WIFSIGNALED(status)) return -1;
  return WEXITSTATUS(status);
}

int HookExecute(const HookEntry *entry, uint32_t runningBuild) {
  if (entry == nullptr) {
    VLOG(LOG_ERR, "bad parameter");
    return -1;
  }
  if (entry->version != 0) {
    if (entry->version < runningBuild) return 0;
    VLOG(LOG_ERR, "execute hook action for version: %d", static_cast<int>(entry->version));
  }
  const int result = HookRunInChild(entry->action);
  if (result != 0) {
    VLOG(LOG_ERR, "failed to execute action: %d", static_cast<int>(entry->version));
    return result;
  }
  return 0;
}

int HookRunTable(const HookEntry *table, int kind) {
  if (table == nullptr) {
    VLOG(LOG_ERR, "bad parameter");
    return -1;
  }
  const uint32_t build = RunningBuild();
  for (const HookEntry *row = table; row->action != nullptr; ++row) {
    const int result = HookExecute(row, build);
    if (result == 0) continue;
    if (kind != kHookKindPre) {
      VLOG(LOG_ERR, "post-hook of version %d failed, err=%d", static_cast<int>(row->version), result);
    } else if (row->type == kHookTypeHard) {
      VLOG(LOG_ERR, "upgrade flow is interruptted by hard type pre-hook, err=%d", result);
      return result;
    }
  }
  return 0;
}

int HookRunAll(int kind) {
  return HookRunTable(kind == kHookKindPre ? preHookTable : postHookTable, kind);
}
