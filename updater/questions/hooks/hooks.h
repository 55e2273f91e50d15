// Upgrade hooks: the answer to -k pre and -k post. Each hook is a row of a
// static table (an action compiled into the tool, the newest running build
// it applies to, and whether its failure stops the upgrade) and runs in a
// child process of its own, one at a time.
//
// Reads: "buildnumber" of "/etc.defaults/VERSION". Writes: nothing but the
// system log (source "updater_hook"); no progress.
//
// For the run driver: -k pre exits with HookRunAll(kHookKindPre) and -k post
// with HookRunAll(kHookKindPost); the exit status is the low 8 bits, so a
// hard pre-hook that could not run (-1) exits with 255.
#pragma once

#include <stdint.h>

struct HookEntry {
  uint32_t version;  // runs while the running build is at most this; 0: every build
  int (*action)();   // 0 is success; a null action ends the table
  int type;          // kHookTypeHard: a failure stops the upgrade flow
};

inline constexpr int kHookTypeHard = 2;
// The kind argument of HookRunAll: 1 the pre table, any other value the
// post table.
inline constexpr int kHookKindPre = 1;
inline constexpr int kHookKindPost = 0;

// -k pre: one hard hook that does nothing and succeeds. -k post: no hook.
extern const HookEntry preHookTable[];
extern const HookEntry postHookTable[];

// Takes nothing, returns 0.
int HookNoop();

// Runs the pre table (kind 1) or the post table. Returns 0, or for the pre
// table the result of the first hard hook that failed (later rows do not
// run then); the invocation exits with it.
int HookRunAll(int kind);

// HookRunAll over the given table: reads the running build and walks the
// rows up to the one whose action is null. kind as for HookRunAll.
int HookRunTable(const HookEntry *table, int kind);

// Runs one row when its version limit admits runningBuild (compared
// unsigned). 0 skipped or succeeded; the action's exit status (1..255) when
// it failed; -1 when it could not run, was ended by a signal, or entry is
// null.
int HookExecute(const HookEntry *entry, uint32_t runningBuild);

// Runs action in a child whose standard descriptors are /dev/null; the
// child ends with _exit(result), so only the low 8 bits reach us and
// nothing of the caller's stdio is flushed twice. The exit status (0..255);
// -1 when no child could be made, action is null, or a signal ended it.
int HookRunInChild(int (*action)());
