// The virtual-machine edition's question: does the host the virtual
// machine runs on allow the upgrade? Up to build 7279 the preparation
// program decides; above it the tool asks the host tool for the host's
// system version and its virtualization package version and judges them.
//
// Reads: "buildnumber" of "/etc.defaults/VERSION"; runs
// "/usr/vexa/bin/vexavnxoupgradeprepare" or "/usr/vexa/bin/vexavnxotool".
// Writes: nothing but the system log (source "vnxo_updater").
#pragma once

// Results of VNXOUpgradePrepare and what the soft pre-check makes of them.
inline constexpr int kVnxoAllowed = 0;          // the pre-check goes on
inline constexpr int kVnxoHostTooOld = 1;       // exit code 59
inline constexpr int kVnxoCheckFailed = 2;      // exit code 60: a program did not run, or a bad answer
inline constexpr int kVnxoPackageTooOld = 3;    // exit code 63
inline constexpr int kVnxoNoRunningBuild = -1;  // exit code 60: no build number, or no memory

// Whether the host allows the upgrade: one of the results above.
int VNXOUpgradePrepare();
