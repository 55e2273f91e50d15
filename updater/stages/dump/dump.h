// The two steps of a run that depend on the running build: the PostgreSQL
// dump of old systems before the success end, and the removal of the
// upgrade reason from package services at the failure end. Neither can
// change the run's exit code: every failure is logged (source "updater")
// and the run goes on.
#pragma once

// After the post-action: on a running build of 5873 or older (or one whose
// "/etc.defaults/VERSION" names no build), writes the script
// "/tmp/.@DDPGDUMP.sh", runs it with /bin/sh and removes it again; a newer
// build only removes a leftover script.
void UPDTDumpDatabases();

// At the failure end, when the running build's text is "7135" (the caller
// decides): takes "nxo-upgrade" out of the runtime item "custom" of every
// package service. szBuild is the text the caller read, for the log.
void UPDTResetUpgradeReason(const char *szBuild);
