// The boot partition stage of a run (progress letter 'P'): the patch's new
// kernel, ramdisk and boot-loader files go onto the boot partition, with a
// backup of what they replace and a verification against the patch's
// checksum list; then the factory partition is checked and, in a group
// update that asks for it, receives the new kernel, ramdisk and "grub.conf".
//
// Runs in the tool's directory (the unpacked patch) and names the patch's
// files by their bare names. Reads updaterDir, groupUpdate, smallUpdate,
// hasBootPartitions and emmcBootSupported; writes noRollback, the boot file
// tables and the progress file. May change "/dev/vexaboot2" (or, on an eMMC
// system, "/dev/sda4"), "/dev/vexaboot1" in a group update, and the backup
// directory "vexab@ckup" on the volume.
#pragma once

#include "report/report.h"

// What the stage tells the run driver.
struct BootStageResult {
  // 0 when the stage completed or was skipped ("noflashupdate"); else the
  // exit code of the run.
  int exitCode;
  // The progress letter the failure end writes the negated code under:
  // kStageArguments for a failed removal of an old i211 archive, else
  // kStagePatch.
  ProgressStage stage;
  // The failure reaches the rollback test of the failure end (noRollback
  // was then set to 0 just before).
  bool rollbackTest;
};

// Runs the stage; the run goes on with the post-action when exitCode is 0.
BootStageResult UPDTBootStage();
