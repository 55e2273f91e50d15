// Shared by the fault suites: a whole run ended or disturbed on purpose,
// what it left judged against what the installed system held before, and a
// second run after the fault is gone.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <syslog.h>

#include <functional>
#include <string>
#include <vector>

#include <appliance.h>
#include <appliance_faults.h>
#include <installed_system.h>
#include <patch_builder.h>

#include "whole_run.h"

namespace fault_run {

// The same patch place and reader as the whole-run tests.
using whole_run::kPatch;
using whole_run::kTool;
using whole_run::kVolume;
using whole_run::ReadOr;

// What a run starts from: boot partition 2 as the installed system holds
// it, and the tar that the patch's archive decompresses to.
struct Prepared {
  appliance::BootFiles boot2;
  std::string tar;
};

// The patch every fault suite runs. Its sizes keep a run short: most of it
// is the verification pause.
inline appliance::PatchRecipe FaultPatch() { return appliance::RunnablePatchRecipe(); }

// The installed system and the patch, from scratch: what an earlier case in
// the same appliance left (staged files, a backup, a moved archive, a mount
// at "/tmp/bootmnt") goes first.
inline Prepared PrepareAfresh(const appliance::PatchRecipe &patch = FaultPatch()) {
  appliance::PowerCut();
  appliance::Run({"/bin/sh", "-c", "rm -rf /volume1/* /volume1/.[!.]* /tmp/update.progress /var/log/vexaupdate.log"});
  appliance::SetCksumFault(0);
  whole_run::MountVolume({});
  appliance::InstallSystem();
  appliance::BuildPatch(kPatch, patch);
  whole_run::FlushVolume();
  Prepared prepared;
  prepared.boot2 = appliance::ReadBootPartition(2);
  if (patch.hda1 && !patch.corruptHda1) prepared.tar = appliance::ArchiveTar(*patch.hda1, patch.seed);
  return prepared;
}

// The patch's tool started from "/" in the background.
inline std::vector<std::string> ToolArgv(const std::vector<std::string> &options = {}) {
  std::vector<std::string> argv = {kTool};
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

// "P:-16:" of "P:-16:      ", or the whole text when it does not parse.
inline std::string Head(const std::string &progress) {
  if (!appliance::ProgressParses(progress)) return progress.empty() ? "(none)" : "\"" + progress + "\"";
  return progress.substr(0, progress.find(':', 2) + 1);
}

// What a run left, judged: the boot partition against the set before it,
// the staged archive against its list, the progress file's form.
struct Judged {
  appliance::BootState boot;
  appliance::StagedState staged;
  std::string progress;
  bool progressParses = false;
  std::string Describe() const { return boot.Describe() + "; staged: " + staged.Describe(); }
};

inline Judged Judge(const Prepared &prepared) {
  Judged judged;
  judged.progress = appliance::ReadProgress();
  judged.progressParses = judged.progress.empty() || appliance::ProgressParses(judged.progress);
  judged.boot = appliance::InspectBoot(prepared.boot2, kVolume);
  judged.staged = appliance::InspectStaged(kVolume);
  return judged;
}

// The invariants that hold after anything: nothing lost, the progress file
// in its form, no staged archive that disagrees with its list.
inline void ExpectSound(const Judged &judged) {
  EXPECT_TRUE(judged.boot.NothingLost()) << judged.Describe();
  EXPECT_TRUE(judged.progressParses) << "\"" << judged.progress << "\"";
}

// A completed run: the new set verifies, the staged archive is the patch's
// tar with a list that agrees.
inline void ExpectCompleted(int status, const Judged &judged, const Prepared &prepared,
                            const std::string &output) {
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(Head(judged.progress), "R:0:");
  EXPECT_TRUE(judged.boot.verifies && !judged.boot.asBefore) << judged.Describe();
  EXPECT_FALSE(judged.boot.backupPresent);
  EXPECT_TRUE(judged.staged.Agree() && !judged.staged.archive.empty()) << judged.Describe();
  if (judged.staged.archive == "VexaUpgrade.tar" && !prepared.tar.empty()) {
    EXPECT_TRUE(ReadOr(std::string(kVolume) + "/VexaUpgrade.tar") == prepared.tar);
  }
}

// "0, new set verifies; staged: VexaUpgrade.tar with its list".
inline std::string RerunText(int status, const Judged &judged) {
  return std::to_string(status) + ", " + judged.Describe();
}

// Lets a run started with its flushes held go on from flush to flush,
// counting them from the first one after a log line that matches marker
// (that one is 1). At the cut-th counted flush (never for 0) beforeCut runs
// and the power is cut there. Returns how many counted flushes the run came
// to: cut when it was cut, fewer when it ended before.
inline int CutAtCountedFlush(appliance::BackgroundRun &run, const std::string &marker, int cut,
                             const std::function<void(int)> &atFlush = {},
                             const std::function<void()> &beforeCut = {}) {
  int seen = 0;
  while (run.WaitForFlush()) {
    if (seen > 0 || appliance::SyslogContains(marker, LOG_ERR)) ++seen;
    if (seen > 0 && atFlush) atFlush(seen);
    if (cut > 0 && seen == cut) {
      if (beforeCut) beforeCut();
      appliance::End(run, appliance::Ending::kPowerCut);
      break;
    }
    run.ContinueFlush();
  }
  return seen;
}

}  // namespace fault_run
